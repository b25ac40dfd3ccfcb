// The simulated board: implements the board calls of board_gpio.h on a
// machine without the board (reached through sim_board_ops when the `board`
// setting is sim, and in the in-process suites), plus the test API of
// sim_board.h.
//
// Owns every pin's state, the record of calls (in memory and, for a running
// daemon, the trace file named by CARMASTER_SIM_TRACE), the sensor input
// file named by CARMASTER_SIM_INPUT, the I2C bus with its two chips
// (sim_i2c.cpp) and the infrared detector's waveform.
//
// Threads: the daemon calls in from its MQTT thread, watchdog, heartbeat and
// pool workers at once, and tests call the API beside them. One mutex guards
// all of the state above, trace writes included, so the trace lines come in
// call order. delay/delayMicroseconds touch no state and take no lock.
#include "board_backend.h"
#include "board_gpio.h"
#include "sim_board.h"
#include "sim_i2c.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

namespace sim {

namespace {

struct CjsonDeleter {
  void operator()(cJSON *json) const { cJSON_Delete(json); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

// The detector waveform as it plays: the step it is at, since when, and how
// often that step has been read.
struct IrWave {
  bool fed = false;
  std::vector<IrStep> steps;
  size_t at = 0;
  int64_t step_start_ns = 0;
  int reads = 0;           // of the current step
  int64_t met_ns = 0;      // when the current step had its reads
  std::vector<std::vector<int64_t>> read_ns;  // per step, its first two reads
};

struct Board {
  std::mutex mutex;
  PinState pins[kPinCount];
  int setup_result = 0;
  std::deque<Event> events;
  size_t event_limit = kDefaultEventLimit;

  bool trace_checked = false;  // CARMASTER_SIM_TRACE looked at
  int trace_fd = -1;
  bool trace_bus = false;

  bool input_checked = false;  // CARMASTER_SIM_INPUT looked at
  std::string input_path;
  std::string input_seen;      // content last read from it
  // The file's identity at that read, and the wall-clock time just before it.
  bool input_stamped = false;
  struct stat input_stat = {};
  int64_t input_read_ns = 0;

  detail::I2cBus bus;

  IrWave ir;
};

// Never destroyed: daemon threads may still call in while the process exits.
Board &board() {
  static Board *b = new Board;
  return *b;
}

bool valid_pin(int pin) { return pin >= 0 && pin < kPinCount; }

int64_t ns_of(const struct timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

int64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return ns_of(ts);
}

int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

void open_trace(Board &b) {
  if (b.trace_fd >= 0) close(b.trace_fd);
  b.trace_fd = -1;
  b.trace_checked = true;
  const char *path = getenv("CARMASTER_SIM_TRACE");
  // The bus pins change state thousands of times per sensor reading, and
  // the heartbeat reads the sensors every few seconds: in the trace they
  // would bury the outputs that end-to-end tests and the demo watch. They
  // stay in the in-memory record; CARMASTER_SIM_TRACE_BUS=1 traces them too.
  const char *bus = getenv("CARMASTER_SIM_TRACE_BUS");
  b.trace_bus = bus && strcmp(bus, "1") == 0;
  if (path && *path) {
    b.trace_fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  const char *limit = getenv("CARMASTER_SIM_EVENT_LIMIT");
  if (limit && *limit) {
    char *end = nullptr;
    unsigned long long v = strtoull(limit, &end, 10);
    if (end && *end == '\0' && limit[0] != '-') {
      b.event_limit = static_cast<size_t>(v);
      // No record at all: the bus's decoded log and register writes go too.
      b.bus.keep_records(v > 0);
    }
  }
}

void record(Board &b, Op op, int pin, long long value, int range = 0) {
  if (!b.trace_checked) open_trace(b);
  Event e;
  e.t_ns = monotonic_ns();
  e.op = op;
  e.pin = pin;
  e.value = value;
  e.range = op == Op::SoftPwmCreate ? range : 0;
  if (b.event_limit > 0) {
    b.events.push_back(e);
    while (b.events.size() > b.event_limit) b.events.pop_front();
  }
  if (b.trace_fd < 0) return;
  if (!b.trace_bus && (pin == kSdaPin || pin == kSclPin)) return;
  char line[192];
  int n;
  if (op == Op::SoftPwmCreate) {
    n = snprintf(line, sizeof line, "{\"t\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%lld,\"range\":%d}\n",
                 static_cast<long long>(e.t_ns), sim_op_name(op), pin, value, range);
  } else {
    n = snprintf(line, sizeof line, "{\"t\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%lld}\n",
                 static_cast<long long>(e.t_ns), sim_op_name(op), pin, value);
  }
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    // One write per line: O_APPEND keeps lines whole beside other writers.
    ssize_t written = write(b.trace_fd, line, static_cast<size_t>(n));
    (void)written;
  }
}

uint16_t raw16(const cJSON *item) {
  double v = item->valuedouble;
  if (v < -32768) v = -32768;
  if (v > 65535) v = 65535;
  return static_cast<uint16_t>(static_cast<int32_t>(v) & 0xFFFF);
}

void apply_input(Board &b, const cJSON *root) {
  const cJSON *ina = cJSON_GetObjectItemCaseSensitive(root, "ina226");
  if (cJSON_IsObject(ina)) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(ina, "present");
    if (cJSON_IsBool(item)) b.bus.ina.present = cJSON_IsTrue(item);
    item = cJSON_GetObjectItemCaseSensitive(ina, "bus_raw");
    if (cJSON_IsNumber(item)) b.bus.ina.bus_raw = raw16(item);
    item = cJSON_GetObjectItemCaseSensitive(ina, "current_raw");
    if (cJSON_IsNumber(item)) b.bus.ina.current_raw = static_cast<int16_t>(raw16(item));
  }
  const cJSON *ads = cJSON_GetObjectItemCaseSensitive(root, "ads1115");
  if (cJSON_IsObject(ads)) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(ads, "present");
    if (cJSON_IsBool(item)) b.bus.ads.present = cJSON_IsTrue(item);
    const cJSON *raw = cJSON_GetObjectItemCaseSensitive(ads, "raw");
    if (cJSON_IsArray(raw)) {
      int n = std::min(cJSON_GetArraySize(raw), 4);
      for (int i = 0; i < n; i++) {
        const cJSON *value = cJSON_GetArrayItem(raw, i);
        if (cJSON_IsNumber(value)) b.bus.ads.raw[i] = static_cast<int16_t>(raw16(value));
      }
    }
  }
}

// A file's modification time has the kernel's coarse clock tick (or a
// file system's own, up to 2 s), so a rewrite of the same size within one
// tick leaves the time as it was: a file is read again at every call until
// a read has been made this long after its time.
constexpr int64_t kInputSettleNs = 3000000000LL;

// Whether the file is surely what was read last: same file, size and time,
// and the last read came after the time had settled.
bool input_unchanged(const Board &b, const struct stat &st) {
  return b.input_stamped && st.st_dev == b.input_stat.st_dev && st.st_ino == b.input_stat.st_ino &&
         st.st_size == b.input_stat.st_size && ns_of(st.st_mtim) == ns_of(b.input_stat.st_mtim) &&
         b.input_read_ns > ns_of(st.st_mtim) + kInputSettleNs;
}

// Called at every START on the bus and when a test asks for chip values.
// The small file is read whole and compared with what was seen last, unless
// its identity shows it cannot have changed since: a tank reads its angle
// every 45 ms, and the simulation's own reads are not the daemon's cost.
void poll_input(Board &b) {
  if (!b.input_checked) {
    const char *path = getenv("CARMASTER_SIM_INPUT");
    b.input_path = path ? path : "";
    b.input_checked = true;
  }
  if (b.input_path.empty()) return;
  struct stat st;
  if (stat(b.input_path.c_str(), &st) != 0) return;
  if (input_unchanged(b, st)) return;
  const int64_t before_ns = clock_ns(CLOCK_REALTIME);
  int fd = open(b.input_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > (1u << 20)) break;  // not a sensor file
  }
  close(fd);
  b.input_stamped = true;
  b.input_stat = st;
  b.input_read_ns = before_ns;
  if (content == b.input_seen) return;
  b.input_seen = content;
  CjsonPtr root(cJSON_Parse(content.c_str()));
  if (!root || !cJSON_IsObject(root.get())) return;  // bad JSON: keep the last values
  apply_input(b, root.get());
}

// The master's side of the bus lines follows pins 0 and 1: an output written
// low pulls its line down; an input or an output written high lets the
// pull-up hold it high.
void update_bus(Board &b) {
  const PinState &sda = b.pins[kSdaPin];
  const PinState &scl = b.pins[kSclPin];
  bool sda_released = !(sda.mode == BOARD_OUTPUT && sda.level == 0);
  bool scl_high = !(scl.mode == BOARD_OUTPUT && scl.level == 0);
  if (b.bus.master_lines(sda_released, scl_high, monotonic_ns())) poll_input(b);
}

// The detector's level for a read at now; the read counts for its step. A
// step ends once it has lasted its time and had its reads, at the later of
// the two moments; the next one starts there.
int ir_read(Board &b, int64_t now) {
  IrWave &w = b.ir;
  if (!w.fed || now < w.step_start_ns) return 1;
  while (w.at < w.steps.size()) {
    const IrStep &s = w.steps[w.at];
    const int64_t min_end = w.step_start_ns + static_cast<int64_t>(std::max(s.min_us, 0)) * 1000;
    if (w.reads < s.reads || now < min_end) break;
    const int64_t end = std::max(min_end, w.met_ns);
    w.at++;
    w.step_start_ns = end;
    w.reads = 0;
    w.met_ns = end;
  }
  if (w.at >= w.steps.size()) return 1;
  if (++w.reads == w.steps[w.at].reads) w.met_ns = now;
  if (w.read_ns[w.at].size() < 2) w.read_ns[w.at].push_back(now);
  return w.steps[w.at].level;
}

void sleep_ns(int64_t ns) {
  timespec req;
  req.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  req.tv_nsec = static_cast<long>(ns % 1000000000LL);
  timespec rem;
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ---- test API ------------------------------------------------------------

int64_t sim_now_ns() { return monotonic_ns(); }

const char *sim_op_name(Op op) {
  switch (op) {
    case Op::PinMode: return "pinMode";
    case Op::DigitalWrite: return "digitalWrite";
    case Op::PwmWrite: return "pwmWrite";
    case Op::PwmSetClock: return "pwmSetClock";
    case Op::PwmSetRange: return "pwmSetRange";
    case Op::SoftPwmCreate: return "softPwmCreate";
    case Op::SoftPwmWrite: return "softPwmWrite";
  }
  return "?";
}

void sim_reset() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  for (PinState &p : b.pins) p = PinState();
  b.setup_result = 0;
  b.events.clear();
  b.event_limit = kDefaultEventLimit;
  b.bus.reset();
  b.ir = IrWave();
  b.input_checked = false;
  b.input_seen.clear();
  b.input_stamped = false;
}

void sim_set_setup_result(int result) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.setup_result = result;
}

PinState sim_pin(int pin) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  return valid_pin(pin) ? b.pins[pin] : PinState();
}

void sim_set_event_limit(size_t limit) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.event_limit = limit;
  while (b.events.size() > limit) b.events.pop_front();
}

std::vector<Event> sim_events() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  return std::vector<Event>(b.events.begin(), b.events.end());
}

std::vector<Event> sim_events(Op op, int pin) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  std::vector<Event> out;
  for (const Event &e : b.events) {
    if (e.op == op && (pin < 0 || e.pin == pin)) out.push_back(e);
  }
  return out;
}

void sim_clear_events() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.events.clear();
}

void sim_trace_reopen() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  open_trace(b);
}

void sim_set_ina226(const Ina226Values &values) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.bus.ina.present = values.present;
  b.bus.ina.bus_raw = values.bus_raw;
  b.bus.ina.current_raw = values.current_raw;
}

void sim_set_ads1115(const Ads1115Values &values) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.bus.ads.present = values.present;
  std::copy(values.raw, values.raw + 4, b.bus.ads.raw);
}

Ina226Values sim_ina226() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  poll_input(b);
  Ina226Values v;
  v.present = b.bus.ina.present;
  v.bus_raw = b.bus.ina.bus_raw;
  v.current_raw = b.bus.ina.current_raw;
  return v;
}

Ads1115Values sim_ads1115() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  poll_input(b);
  Ads1115Values v;
  v.present = b.bus.ads.present;
  std::copy(b.bus.ads.raw, b.bus.ads.raw + 4, v.raw);
  return v;
}

std::vector<RegWrite> sim_chip_writes(Chip chip) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  const detail::I2cChip &c = chip == Chip::Ina226 ? static_cast<detail::I2cChip &>(b.bus.ina)
                                                  : static_cast<detail::I2cChip &>(b.bus.ads);
  return std::vector<RegWrite>(c.writes.begin(), c.writes.end());
}

int sim_chip_register(Chip chip, uint8_t reg) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  poll_input(b);
  return chip == Chip::Ina226 ? b.bus.ina.reg_read(reg) : b.bus.ads.reg_read(reg);
}

std::vector<I2cToken> sim_i2c_log() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  return std::vector<I2cToken>(b.bus.log.begin(), b.bus.log.end());
}

std::string sim_i2c_log_text() {
  std::string text;
  for (const I2cToken &t : sim_i2c_log()) {
    if (!text.empty()) text += ' ';
    char item[8];
    switch (t.kind) {
      case I2cToken::Start: text += "S"; break;
      case I2cToken::RepeatedStart: text += "Sr"; break;
      case I2cToken::Stop: text += "P"; break;
      case I2cToken::Write:
      case I2cToken::Read:
        snprintf(item, sizeof item, "%c%02X%c", t.kind == I2cToken::Write ? 'w' : 'r', t.byte,
                 t.acked ? '+' : '-');
        text += item;
        break;
    }
  }
  return text;
}

void sim_clear_i2c_log() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.bus.log.clear();
}

std::vector<BusError> sim_bus_errors() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  return std::vector<BusError>(b.bus.errors.begin(), b.bus.errors.end());
}

void sim_clear_bus_errors() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.bus.errors.clear();
}

void sim_ir_feed_paced(const std::vector<IrStep> &steps, int64_t start_ns) {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  b.ir = IrWave();
  b.ir.fed = true;
  b.ir.steps = steps;
  b.ir.step_start_ns = start_ns;
  b.ir.met_ns = start_ns;
  b.ir.read_ns.resize(steps.size());
}

void sim_ir_feed(const std::vector<std::pair<int, int>> &segments, int64_t start_ns) {
  std::vector<IrStep> steps;
  for (const auto &s : segments) steps.push_back(IrStep{s.first ? 1 : 0, s.second, 0});
  sim_ir_feed_paced(steps, start_ns);
}

std::vector<std::vector<int64_t>> sim_ir_step_reads() {
  Board &b = board();
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.ir.read_ns;
}

}  // namespace sim

// ---- the board calls -------------------------------------------------------

// The simulated board's side of the board calls, reached through
// sim_board_ops (board_backend.h).

using sim::Board;
using sim::Op;

namespace {

int sim_setup() {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  const char *fail = getenv("CARMASTER_SIM_SETUP_FAIL");
  if (fail && strcmp(fail, "1") == 0) return -1;
  return b.setup_result;
}

void sim_pin_mode(int pin, int mode) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::PinMode, pin, mode);
  if (!sim::valid_pin(pin)) return;
  b.pins[pin].mode = mode;
  if (pin == sim::kSdaPin || pin == sim::kSclPin) sim::update_bus(b);
}

void sim_digital_write(int pin, int value) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::DigitalWrite, pin, value);
  if (!sim::valid_pin(pin)) return;
  b.pins[pin].level = value != BOARD_LOW ? 1 : 0;
  if (pin == sim::kSdaPin || pin == sim::kSclPin) sim::update_bus(b);
}

int sim_digital_read(int pin) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (pin == sim::kSdaPin) return b.bus.sda() ? 1 : 0;
  if (pin == sim::kSclPin) return b.bus.scl() ? 1 : 0;
  if (!sim::valid_pin(pin)) return 0;
  if (b.pins[pin].mode == BOARD_OUTPUT) return b.pins[pin].level;
  if (pin == sim::kIrDetectorPin) return sim::ir_read(b, sim::monotonic_ns());
  return 0;  // nothing else is wired to an input
}

void sim_pwm_write(int pin, int value) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::PwmWrite, pin, value);
  if (sim::valid_pin(pin)) b.pins[pin].pwm_duty = value;
}

void sim_pwm_set_clock(int pin, int divisor) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::PwmSetClock, pin, divisor);
  if (sim::valid_pin(pin)) b.pins[pin].pwm_clock = divisor;
}

void sim_pwm_set_range(int pin, unsigned int range) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::PwmSetRange, pin, range);
  if (sim::valid_pin(pin)) b.pins[pin].pwm_range = range;
}

int sim_soft_pwm_create(int pin, int initialValue, int pwmRange) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::SoftPwmCreate, pin, initialValue, pwmRange);
  if (!sim::valid_pin(pin) || pwmRange <= 0) return -1;
  sim::PinState &p = b.pins[pin];
  p.mode = BOARD_OUTPUT;
  p.soft_created = true;
  p.soft_range = pwmRange;
  p.soft_duty = sim::clamp(initialValue, 0, pwmRange);
  return 0;
}

void sim_soft_pwm_write(int pin, int value) {
  Board &b = sim::board();
  std::lock_guard<std::mutex> lock(b.mutex);
  sim::record(b, Op::SoftPwmWrite, pin, value);
  if (!sim::valid_pin(pin) || !b.pins[pin].soft_created) return;
  b.pins[pin].soft_duty = sim::clamp(value, 0, b.pins[pin].soft_range);
}

void sim_delay(unsigned int howLong) { sim::sleep_ns(static_cast<int64_t>(howLong) * 1000000LL); }

void sim_delay_microseconds(unsigned int howLong) {
  int64_t ns = static_cast<int64_t>(howLong) * 1000LL;
  if (howLong < 100) {
    // A sleep this short overshoots by tens of microseconds; the bus timing
    // wants the wait close to what was asked, so spin on the clock.
    int64_t until = sim::monotonic_ns() + ns;
    while (sim::monotonic_ns() < until) {
    }
    return;
  }
  sim::sleep_ns(ns);
}

}  // namespace

const BoardOps sim_board_ops = {
    sim_setup,           sim_pin_mode,          sim_digital_write,   sim_digital_read,
    sim_pwm_write,       sim_pwm_set_clock,     sim_pwm_set_range,   sim_soft_pwm_create,
    sim_soft_pwm_write,  sim_delay,             sim_delay_microseconds,
};
