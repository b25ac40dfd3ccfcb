// The broker's message path from the raw payload: on_message copies,
// parses and hands the root to device_message_receive, which checks the
// envelope and runs the handler of its type, gates included. The clock
// stands past the stale window; the handlers drive the simulated board; the
// programs they start are answered in-process through the program runner's
// seams (a started process cost a millisecond per input); publications land
// in a sink.
//
// The first input byte picks the model set up before the message (0101 to
// 0401, or none); the rest is the payload as the broker would deliver it.
//
// Beyond "no crash, no leak, no undefined behaviour", each input is checked
// for what a message must never do: touch an output its model did not set
// up, write a duty outside the channel's range, or publish anything that is
// not JSON on a topic other than the bare device-ID topic.
#include <fcntl.h>
#include <unistd.h>

#include <mosquitto.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "audioplay.h"
#include "fileopen.h"
#include "fuzz_support.h"
#include "gpio_common.h"
#include "gpio_pwm_car.h"
#include "mqtt.h"
#include "mqtt_verify.h"
#include "publish.h"
#include "seams.h"
#include "sim_board.h"
#include "thread_main.h"

namespace {

const char kId[] = "FZ0101FUZZ0001";
const int64_t kNow = 1700000000;  // token_time above this is unexpired

fuzzsupport::Root root;

int64_t fixed_clock() { return kNow; }

int check_publication(const char *topic, const char *payload, size_t len) {
  if (std::strcmp(topic, TOPIC3) != 0) {
    std::fprintf(stderr, "published on %s\n", topic);
    std::abort();
  }
  std::string text(payload, len);
  cJSON *j = cJSON_Parse(text.c_str());
  if (!j) {
    std::fprintf(stderr, "published text is not JSON\n");
    std::abort();
  }
  cJSON_Delete(j);
  return 0;
}

// The programs the handlers start, answered as the board's tools would on a
// quiet day: every one exits 0; nmcli sees three networks and is on "home",
// iwgetid names it. xdotool finds no browser window: for each window the
// camera refresh starts a thread that reaps its child after the input, and
// libFuzzer then checks the input for leaks, a scan of the whole heap that
// costs a hundred inputs (the unit suite covers that path).
std::string tool_output(const std::vector<std::string> &argv) {
  std::string joined;
  for (const std::string &a : argv) joined += a + " ";
  if (argv[0] == "nmcli" && joined.find("ACTIVE,SSID") != std::string::npos) return "yes:home\nno:cafe\n";
  if (argv[0] == "nmcli" && joined.find("SSID,SIGNAL") != std::string::npos)
    return "home:82\ncafe:64\ndepot:58\n";
  if (argv[0] == "iwgetid") return "home\n";
  return "";
}

// Set when a handler asked for the reboot that ends an ID change (or a
// plain reboot): the ID file and its backups are put back before the next
// input. Other inputs leave the root alone, so no input pays for a disk
// write it did not cause.
bool reboot_asked = false;

int stand_in_run(const std::vector<std::string> &argv) {
  if (argv.empty()) return -1;
  if (argv.back() == "reboot") reboot_asked = true;
  return 0;
}

int stand_in_run_output(const std::vector<std::string> &argv, std::string *out, size_t max_bytes, bool) {
  if (argv.empty()) return -1;
  *out = tool_output(argv).substr(0, max_bytes);
  return 0;
}

pid_t stand_in_start(const std::vector<std::string> &argv, const std::vector<std::string> &, int *out_fd) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (out_fd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const std::string text = tool_output(argv);
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    close(fds[1]);
    *out_fd = fds[0];
  }
  return getpid();  // not a child of ours: the caller's wait ends at once
}

void set_up_model(uint8_t pick) {
  gpioCount = 0;
  gpio_softpwmCount = 0;
  AppExit_pin_pwm.store(0);
  count_mode = 0;
  sim::sim_clear_events();
  // Every row of the model table, and no model at all.
  const size_t row = pick % (model_table_size + 1);
  if (row < model_table_size) model_table[row].setup();
}

void reset_gate() {
  secret_key.clear();
  secret_key_index = true;
  service_verify = true;
  gverify_index = 0;
  only_id_middle[0] = '\0';
  MutexLock lock(gverify_mutex);
  gverify_count = 12001;
}

// Keeps the ID backups the ID change makes from piling up over a long run.
void tidy_root() {
  const std::string backups = root.file("deviceback");
  if (fuzzsupport::count_entries(backups) > 64) fuzzsupport::empty_folder(backups);
  fuzzsupport::write_text(root.file("Deviceld.txt"), std::string(kId) + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = fuzzsupport::make_root("mqtt");
  fuzzsupport::write_text(root.file("nm/depot.nmconnection"), "[wifi]\nssid=depot\n[wifi-security]\npsk=fuzz-psk\n");
  fuzzsupport::open_quiet_log(root);
  std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", kId);
  std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", kId);
  std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", kId);
  std::snprintf(TOPIC4_middle, sizeof TOPIC4_middle, "ser2dev/%s", kId);
  topic_middle_value();
  gStart = 0;
  seams.wall_clock_s = fixed_clock;
  seams.publish_sink = check_publication;
  seams.run_program = stand_in_run;
  seams.run_program_output = stand_in_run_output;
  seams.start_program = stand_in_start;
  tidy_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  set_up_model(data[0]);
  reset_gate();
  if (reboot_asked) tidy_root();
  reboot_asked = false;

  // Outputs the set-up configured: a message may move these and no other.
  std::set<int> outputs = {2, 21};
  for (const sim::Event &e : sim::sim_events())
    if (e.op == sim::Op::PinMode || e.op == sim::Op::SoftPwmCreate) outputs.insert(e.pin);
  sim::sim_clear_events();

  // The library hands the callback its own buffer, not zero-ended.
  std::vector<uint8_t> payload(data + 1, data + size);
  struct mosquitto_message m;
  std::memset(&m, 0, sizeof m);
  m.topic = TOPIC_middle;
  m.payload = payload.empty() ? nullptr : payload.data();
  m.payloadlen = static_cast<int>(payload.size());
  on_message(nullptr, nullptr, &m);

  for (const sim::Event &e : sim::sim_events()) {
    if (!outputs.count(e.pin)) {
      std::fprintf(stderr, "%s on pin %d, which the model did not set up\n", sim::sim_op_name(e.op), e.pin);
      std::abort();
    }
    if (e.op == sim::Op::SoftPwmWrite && (e.value < 0 || e.value > 100)) {
      std::fprintf(stderr, "softPwmWrite(%d, %lld) outside 0..100\n", e.pin, e.value);
      std::abort();
    }
    if (e.op == sim::Op::PwmWrite) {
      const unsigned range = sim::sim_pin(e.pin).pwm_range;
      if (range != 0 && (e.value < 0 || e.value > static_cast<long long>(range))) {
        std::fprintf(stderr, "pwmWrite(%d, %lld) outside 0..%u\n", e.pin, e.value, range);
        std::abort();
      }
    }
    if (e.op == sim::Op::DigitalWrite && e.value != 0 && e.value != 1) {
      std::fprintf(stderr, "digitalWrite(%d, %lld)\n", e.pin, e.value);
      std::abort();
    }
  }
  // What the input allocated goes with it: libFuzzer checks every input
  // whose mallocs outnumber its frees for leaks.
  sim::sim_clear_events();
  // A play request is stored for the audio thread, which does not run here.
  MutexLock lock(audio_mutex);
  audio_status = 7;
  return 0;
}
