// carctl: the app-side command-line client of carmaster. It speaks the
// device's protocol over the same broker the device uses, so a person (or a
// script) can drive, query and debug a device without writing JSON by hand,
// and it can stand in for the server that confirms access tokens, so that a
// bench set-up works without one.
//
// One process, one thread: the broker client is driven by explicit calls to
// the library's network loop, so no state here is shared between threads.
// The only asynchronous thing is the SIGINT/SIGTERM handler, which sets an
// atomic flag that the loops read.
//
// Secrets (broker password, access token, Wi-Fi pass phrase) come from a
// file or the environment, never from the command line, and are never
// printed: what carctl prints of a command or a verification request leaves
// them out.
#include <mosquitto.h>

#include <cjson/cJSON.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifndef CARCTL_VERSION
#define CARCTL_VERSION "0"
#endif

namespace {

// ---- exit codes (documented in --help and the README) --------------------

enum ExitCode {
  kExitOk = 0,
  kExitUsage = 1,     // bad command line, or a secret that cannot be read
  kExitBroker = 2,    // the broker cannot be reached, refused us, or the connection was lost
  kExitTimeout = 3,   // the awaited reply (or count of messages) did not come in time
  kExitDevice = 4,    // the device answered and reported a failure
};

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

// ---- small holders ------------------------------------------------------

struct JsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

struct FileCloser {
  void operator()(FILE *f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string print_json(const cJSON *root) {
  char *text = cJSON_PrintUnformatted(root);
  if (!text) return std::string();
  std::string out(text);
  cJSON_free(text);
  return out;
}

void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "carctl: %s\n", buf);
}

// ---- standard output ----------------------------------------------------

// Everything meant for a script's pipe goes through out_line. A reader that
// went away (`carctl watch | head -1`) ends carctl at once with status 0, as
// head-style pipelines expect; any other write error ends it with a message
// and status 1. SIGPIPE stays ignored, so these checks are what notices.
bool g_output_closed = false;
int g_output_status = kExitOk;

void output_failed(int err) {
  if (g_output_closed) return;
  g_output_closed = true;
  g_stop.store(true);
  if (err != EPIPE) {
    fail("cannot write to standard output: %s", std::strerror(err));
    g_output_status = kExitUsage;
  }
}

bool out_line(const std::string &line) {
  if (g_output_closed) return false;
  errno = 0;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) == EOF) {
    output_failed(errno ? errno : EIO);
    return false;
  }
  return true;
}

// True once the reader of a pipe on standard output has gone: the long
// waits look every pass, so `watch | grep -m1 heartbeat` ends when grep
// does, not at the next line carctl would print.
bool output_reader_gone() {
  if (g_output_closed) return true;
  struct pollfd p = {STDOUT_FILENO, 0, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLERR)) output_failed(EPIPE);
  return g_output_closed;
}

// The loops of the commands that wait: interrupted, or nobody reads.
bool should_stop() { return g_stop.load() || output_reader_gone(); }

using Clock = std::chrono::steady_clock;

// The time stamp of a printed line: "HH:MM:SS.mmm" of the local time, the
// prefix of every line watch and verifier print, or with utc the full
// "2026-01-02T03:04:05.678Z" of a --json line.
std::string time_text(bool utc = false) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  if (utc)
    gmtime_r(&tv.tv_sec, &tm);
  else
    localtime_r(&tv.tv_sec, &tm);
  char date[32];
  std::strftime(date, sizeof date, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d%s", static_cast<int>(tv.tv_usec / 1000) % 1000, utc ? "Z" : "");
  return std::string(date) + ms;
}

// First line of a file, without its line end. False (with a message) when
// the file cannot be read or the line is empty. A path of "-" reads
// standard input.
bool read_secret_file(const std::string &path, const char *what, std::string *out) {
  File owned;
  FILE *f = stdin;
  if (path != "-") {
    owned.reset(std::fopen(path.c_str(), "r"));
    if (!owned) {
      fail("cannot read the %s file %s: %s", what, path.c_str(), std::strerror(errno));
      return false;
    }
    f = owned.get();
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (st.st_mode & 077) != 0)
      fail("warning: the %s file %s can be read by others (chmod 600 it)", what, path.c_str());
  }
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
    if (line.size() > 65536) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    fail("the %s file %s is empty", what, path.c_str());
    return false;
  }
  *out = line;
  return true;
}

const char *env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return (v && *v) ? v : fallback;
}

bool parse_long(const std::string &text, long lo, long hi, long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parse_double(const std::string &text, double lo, double hi, double *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A whole number in lo..hi, or a usage message that names the argument,
// its own range (with what the values mean) and what was given.
bool whole_arg(const std::string &name, const std::string &text, long lo, long hi, long *out,
               const char *meaning = "") {
  if (parse_long(text, lo, hi, out)) return true;
  fail("%s must be a whole number %ld..%ld%s, not \"%s\"", name.c_str(), lo, hi, meaning, text.c_str());
  return false;
}

bool number_arg(const std::string &name, const std::string &text, double lo, double hi, double *out,
                const char *unit) {
  if (parse_double(text, lo, hi, out)) return true;
  fail("%s must be a number %g..%g%s, not \"%s\"", name.c_str(), lo, hi, unit, text.c_str());
  return false;
}

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ---- command line -------------------------------------------------------

// Every option, the commands it applies to ("*" = all) and whether it takes
// a value. An option given to a command it does not apply to is a usage
// error, so a typo never silently changes nothing.
struct OptionSpec {
  const char *name;
  char short_name;
  bool takes_value;
  const char *commands;  // space-separated command names, or "*"
};

const OptionSpec kOptions[] = {
    {"host", 'H', true, "*"},
    {"port", 'p', true, "*"},
    {"user", 'u', true, "*"},
    {"password-file", 0, true, "*"},
    {"cafile", 0, true, "*"},
    {"device", 'd', true, "*"},
    {"timeout", 't', true, "*"},
    {"verbose", 'v', false, "*"},
    {"help", 'h', false, "*"},
    {"token-file", 0, true, "drive pin reload verifier"},
    {"token-time", 0, true, "drive pin reload"},
    {"valid", 0, true, "drive pin reload"},
    {"type", 0, true, "drive"},
    {"hold", 0, true, "drive pin"},
    {"every", 0, true, "drive pin"},
    {"no-token", 0, false, "reload"},
    {"key", 0, true, "audio"},
    {"volume", 0, true, "audio"},
    {"status", 0, true, "audio"},
    {"wait", 0, false, "audio wifi-change"},
    {"json", 0, false, "wifi-scan watch"},
    {"passphrase-file", 0, true, "wifi-change"},
    {"date", 0, true, "rename"},
    {"all", 'a', false, "watch verifier"},
    {"count", 'n', true, "watch verifier"},
    {"commands", 0, false, "watch"},
    {"all-angles", 0, false, "watch"},
    {"refuse", 0, false, "verifier"},
    {"accept", 0, true, "verifier"},
};

const OptionSpec *find_option(const std::string &name, char short_name) {
  for (const OptionSpec &o : kOptions)
    if ((short_name && o.short_name == short_name) || (!short_name && name == o.name)) return &o;
  return nullptr;
}

bool option_applies(const OptionSpec &o, const std::string &command) {
  if (std::strcmp(o.commands, "*") == 0) return true;
  const std::string list = std::string(" ") + o.commands + " ";
  return list.find(" " + command + " ") != std::string::npos;
}

struct Args {
  std::string command;               // "drive", "wifi-scan", ...
  std::vector<std::string> words;    // positional arguments after the command
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool has(const std::string &name) const { return values.count(name) || flags.count(name); }
  std::string get(const std::string &name, const std::string &fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

// The manual page is generated from this text and the commands' (help2man):
// keep "Usage:", the headings that end in ':' and two spaces between an
// option and its meaning.
const char kMainHelp[] =
    "Usage: carctl [options] COMMAND [arguments]\n"
    "\n"
    "The app-side client of the carmaster daemon: sends the device's commands over\n"
    "MQTT, shows what it reports, and can confirm its access tokens in place of the\n"
    "server.\n"
    "\n"
    "Commands:\n"
    "  drive MODE VAL          move: MODE 1 forward, 2 back, 3 left, 4 right; VAL 0..255\n"
    "  pin PIN VAL             switch one output on (VAL 1) or off (VAL 0)\n"
    "  reload                  reload the camera page (with a token; --no-token: without)\n"
    "  audio URL               play a clip from URL\n"
    "  wifi scan               list the networks the device sees\n"
    "  wifi change SSID        move the device to another Wi-Fi network\n"
    "  rename NEW_ID           give the device a new 14-character ID (it reboots)\n"
    "  reboot                  reboot the device's board\n"
    "  watch                   print heartbeats, tank angles and replies, one line each\n"
    "  verifier                answer the device's token verification requests\n"
    "  help [COMMAND]          this text, or the help of one command\n"
    "\n"
    "Options for every command:\n"
    "  -H, --host HOST         broker host (CARCTL_HOST, default localhost)\n"
    "  -p, --port PORT         broker port (CARCTL_PORT, default 1883)\n"
    "  -u, --user USER         broker user (CARCTL_USER; none: connect without\n"
    "                          credentials)\n"
    "  --password-file F       broker password: first line of F (CARCTL_PASSWORD_FILE);\n"
    "                          else the environment variable CARCTL_PASSWORD. Never\n"
    "                          taken from the command line.\n"
    "  --cafile F              speak TLS, trusting the CA certificate in F\n"
    "                          (CARCTL_CAFILE); the broker's certificate and host name\n"
    "                          are checked\n"
    "  -d, --device ID         the device ID (CARCTL_DEVICE)\n"
    "  -t, --timeout SECONDS   how long to wait for the broker and for a reply\n"
    "                          (default 10)\n"
    "  -v, --verbose           say on standard error what was sent where\n"
    "  -h, --help              help (also: carctl help COMMAND)\n"
    "  --version               the version\n"
    "\n"
    "Exit status:\n"
    "  0                       done (also when the reader of the output went away)\n"
    "  1                       usage error, or a secret or CA file that cannot be read\n"
    "  2                       the broker cannot be reached, refused us, or the\n"
    "                          connection was lost\n"
    "  3                       no answer (or not --count messages) in time\n"
    "  4                       the device reported a failure\n";

struct CommandHelp {
  const char *command;
  const char *text;
};

const CommandHelp kHelp[] = {
    {"drive",
     "Usage: carctl drive MODE VAL [--type N] [--hold SECONDS [--every MS]]\n"
     "                  [--token-file F] [--token-time EPOCH | --valid SECONDS]\n"
     "\n"
     "Sends one motion command (message type 3): MODE 1 forward, 2 backward, 3 left,\n"
     "4 right (pan-tilt head: 1 up, 2 down, 3 right, 4 left), VAL the magnitude 0..255.\n"
     "The device stops by itself half a second after the last command; --hold\n"
     "repeats the command every --every milliseconds (default 100) for SECONDS.\n"
     "\n"
     "  --type N            the command's type byte (default 1; logged by the device)\n"
     "  --token-file F      the access token: first line of F (CARCTL_TOKEN_FILE);\n"
     "                      else the environment variable CARCTL_TOKEN\n"
     "  --token-time EPOCH  the token's expiry in seconds since 1970 (CARCTL_TOKEN_TIME)\n"
     "  --valid SECONDS     or: the token expires SECONDS from now (default 3600)\n"},
    {"pin",
     "Usage: carctl pin PIN VAL [--hold SECONDS [--every MS]] [token options]\n"
     "\n"
     "Switches one output (message type 4): PIN the board's pin number, VAL 1 on or\n"
     "0 off. Token options as for drive; --hold repeats as for drive (the device\n"
     "resets its outputs half a second after the last command).\n"},
    {"reload",
     "Usage: carctl reload [token options] | carctl reload --no-token\n"
     "\n"
     "Reloads the camera page on the device's desktop: message type 2 with the access\n"
     "token (token options as for drive), or with --no-token message type 2012,\n"
     "which needs none.\n"},
    {"audio",
     "Usage: carctl audio URL [--key K] [--volume V] [--status N] [--wait]\n"
     "\n"
     "Asks the device to play the clip at URL (message type 2001).\n"
     "  --key K      key echoed in the device's answer (default: a fresh random one)\n"
     "  --volume V   volume factor (default 0.8)\n"
     "  --status N   request status (default 0 = play; others only store the values)\n"
     "  --wait       wait (up to --timeout) for the answer after the clip has played,\n"
     "               print it, and exit 4 when the playback failed\n"},
    {"wifi",
     "Usage: carctl wifi scan [--json]\n"
     "       carctl wifi change SSID [--passphrase-file F] [--wait]\n"
     "\n"
     "wifi scan     asks for the networks the device sees (message type 2003), waits\n"
     "              for the answer and prints the connected network and the list,\n"
     "              strongest first (--json: the answer as received).\n"
     "wifi change   moves the device to SSID (message type 2004). The pass phrase is\n"
     "              the first line of --passphrase-file F (\"-\" reads standard input)\n"
     "              or the environment variable CARCTL_WIFI_PASSPHRASE.\n"
     "  --wait      follow the change (up to --timeout, default 120 s). One that\n"
     "              fails is answered: printed, exit 4. One that works reboots the\n"
     "              device without an answer: carctl waits until its heartbeat has\n"
     "              stopped and come back, prints the device's report, exits 0;\n"
     "              with --verbose a line per stage on standard error (sent, device\n"
     "              gone, device back). Exit 3 when it did not come back in time.\n"},
    {"rename",
     "Usage: carctl rename NEW_ID [--date YYYYMMDDHHMM]\n"
     "\n"
     "Gives the device a new 14-character ID (message type 2002). The device backs up\n"
     "its ID file under the date (default: now) and reboots under the new ID.\n"},
    {"reboot",
     "Usage: carctl reboot\n"
     "\n"
     "Reboots the device's board (message type 2011).\n"},
    {"watch",
     "Usage: carctl watch [--all] [--commands] [--all-angles] [--count N] [--json]\n"
     "\n"
     "Prints what one device (--device) or every device (--all) reports, one line\n"
     "each: heartbeats, tank angles (when they change; --all-angles: every one),\n"
     "answers and verification requests; with --commands also the commands and\n"
     "verdicts sent to it. Runs until interrupted; --count N ends after N lines and\n"
     "--timeout then limits the wait (exit 3 when fewer came). Tokens and pass\n"
     "phrases are never printed.\n"
     "  --json   one JSON object a line instead: \"time\" (UTC), \"device\", \"topic\",\n"
     "           \"message_type\" (null without an envelope) and \"payload\", the\n"
     "           message as received with its secrets left out.\n"
     "A reader that goes away (carctl watch | head -1) ends watch with status 0.\n"},
    {"verifier",
     "Usage: carctl verifier [--all] [--refuse | --accept F] [--count N]\n"
     "\n"
     "Stands in for the server that confirms access tokens: answers every\n"
     "verification request of one device (--device) or every device (--all) with a\n"
     "verdict (message type 2006) on ser2dev/ID, and prints one line per verdict.\n"
     "  (default)    confirm every token\n"
     "  --refuse     refuse every token\n"
     "  --accept F   confirm the tokens listed in F (one a line), refuse others\n"
     "  --count N    end after N verdicts (--timeout then limits the wait)\n"
     "Runs until interrupted.\n"},
};

// The help of one command (or, for "", the main help) on standard output.
// False, with a usage message, for a word that is no command.
bool print_help(const std::string &command) {
  if (command.empty()) {
    std::fputs(kMainHelp, stdout);
    return true;
  }
  std::string key = command;
  if (key.rfind("wifi", 0) == 0) key = "wifi";
  for (const CommandHelp &h : kHelp) {
    if (key == h.command) {
      std::fputs(h.text, stdout);
      std::fputs("\nSee carctl --help for the broker options and the exit status.\n", stdout);
      return true;
    }
  }
  fail("no help for %s: it is no command (carctl --help lists them)", command.c_str());
  return false;
}

// The words that name a command (or wifi's two), for telling them from a
// host name after -h.
bool is_command_word(const std::string &w) {
  static const std::set<std::string> words = {"drive", "pin",    "reload", "audio", "wifi",  "scan",
                                              "change", "rename", "reboot", "watch", "verifier", "help"};
  return words.count(w) > 0;
}

// Splits the command line. Options may come before or after the command.
// Returns false (with a message) on a usage error; *help_only is set when
// help was asked for.
bool parse_args(int argc, char **argv, Args *args, bool *help_only) {
  std::vector<std::pair<const OptionSpec *, std::string>> given;
  std::vector<std::string> words;
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (only_words || a.size() < 2 || a[0] != '-' || a == "-") {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      only_words = true;
      continue;
    }
    const OptionSpec *spec = nullptr;
    std::string value;
    bool has_inline = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_inline = true;
      }
      if (name == "password" || name == "token" || name == "passphrase") {
        fail("--%s is not accepted: secrets never go on the command line (use --%s-file or the "
             "environment)",
             name.c_str(), name.c_str());
        return false;
      }
      if (name == "version") {
        std::printf("carctl %s\n", CARCTL_VERSION);
        *help_only = true;
        return true;
      }
      spec = find_option(name, 0);
    } else if (a.size() == 2) {
      spec = find_option("", a[1]);
      // mosquitto_pub's habit: -h HOST. Here -h is help and the host is -H;
      // a word after -h that is no command is that mistake.
      if (a[1] == 'h' && i + 1 < argc && argv[i + 1][0] != '-' && !is_command_word(argv[i + 1])) {
        fail("-h is help; the broker host is given with -H (carctl -H %s ...)", argv[i + 1]);
        return false;
      }
      if (a[1] == 'P') {
        fail("-P is not accepted: the broker password never goes on the command line "
             "(use --password-file or CARCTL_PASSWORD)");
        return false;
      }
    }
    if (!spec) {
      fail("unknown option %s (carctl --help lists them)", a.c_str());
      return false;
    }
    if (spec->takes_value && !has_inline) {
      if (i + 1 >= argc) {
        fail("option %s needs a value", a.c_str());
        return false;
      }
      value = argv[++i];
    } else if (!spec->takes_value && has_inline) {
      fail("option --%s takes no value", spec->name);
      return false;
    }
    given.emplace_back(spec, value);
  }

  bool help = false;
  for (auto &g : given)
    if (std::strcmp(g.first->name, "help") == 0) help = true;
  if (!words.empty() && words[0] == "help") {
    if (words.size() > 2 && !(words[1] == "wifi" && words.size() == 3)) {
      fail("help takes one command (carctl help COMMAND)");
      return false;
    }
    if (!print_help(words.size() > 1 ? words[1] : "")) return false;
    *help_only = true;
    return true;
  }
  if (words.empty()) {
    if (help) {
      std::fputs(kMainHelp, stdout);
      *help_only = true;
      return true;
    }
    std::fputs(kMainHelp, stderr);
    return false;
  }

  args->command = words[0];
  size_t first = 1;
  if (args->command == "wifi") {
    if (words.size() < 2 || (words[1] != "scan" && words[1] != "change")) {
      if (help) {
        print_help("wifi");
        *help_only = true;
        return true;
      }
      fail("wifi needs scan or change (carctl help wifi)");
      return false;
    }
    args->command = "wifi-" + words[1];
    first = 2;
  }
  static const std::set<std::string> known = {"drive",  "pin",   "reload", "audio",   "wifi-scan",
                                              "wifi-change", "rename", "reboot", "watch", "verifier"};
  if (!known.count(args->command)) {
    fail("unknown command %s (carctl --help lists them)", words[0].c_str());
    return false;
  }
  if (help) {
    print_help(args->command);
    *help_only = true;
    return true;
  }
  args->words.assign(words.begin() + static_cast<long>(first), words.end());
  for (auto &g : given) {
    if (!option_applies(*g.first, args->command)) {
      fail("option --%s does not apply to %s", g.first->name, words[0].c_str());
      return false;
    }
    if (g.first->takes_value)
      args->values[g.first->name] = g.second;
    else
      args->flags.insert(g.first->name);
  }
  return true;
}

bool expect_words(const Args &args, size_t n, const char *usage) {
  if (args.words.size() == n) return true;
  fail("%s: expected %s (carctl help %s)", args.command.c_str(), usage,
       args.command.rfind("wifi", 0) == 0 ? "wifi" : args.command.c_str());
  return false;
}

// ---- broker session -----------------------------------------------------

struct Received {
  std::string topic;
  std::string payload;
};

// One broker connection, driven from this thread by explicit loop calls.
class Session {
 public:
  ~Session() {
    if (m_) {
      if (connected_) {
        mosquitto_disconnect_v5(m_, 0, nullptr);
        // Let the DISCONNECT go out; nothing else is pending at this point.
        for (int i = 0; i < 10 && connected_; ++i) mosquitto_loop(m_, 20, 1);
      }
      mosquitto_destroy(m_);
    }
    if (lib_) mosquitto_lib_cleanup();
  }

  std::function<void(const Received &)> on_message;

  // Connects and waits for the broker's answer; the subscriptions are made
  // (and renewed after a reconnect) once it accepted. kExitOk or kExitBroker.
  int open(const std::string &host, int port, const std::string &user, const std::string *password,
           const std::string &cafile, double timeout_s, bool verbose) {
    verbose_ = verbose;
    host_ = host;
    port_ = port;
    mosquitto_lib_init();
    lib_ = true;
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) {
      fail("cannot create a broker client");
      return kExitBroker;
    }
    // The daemon's own session settings: MQTT 5, and no Nagle delay, since
    // drive commands are small and their timing matters.
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password ? password->c_str() : nullptr);
    if (!cafile.empty()) {
      // The library only says "invalid arguments" for a file it cannot
      // open: say which file and why.
      File ca(std::fopen(cafile.c_str(), "r"));
      if (!ca) {
        fail("cannot read the CA file %s: %s", cafile.c_str(), std::strerror(errno));
        return kExitUsage;
      }
      int tls = mosquitto_tls_set(m_, cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
      if (tls == MOSQ_ERR_SUCCESS) tls = mosquitto_tls_insecure_set(m_, false);
      if (tls != MOSQ_ERR_SUCCESS) {
        fail("cannot use the CA file %s: %s", cafile.c_str(), mosquitto_strerror(tls));
        return kExitUsage;
      }
    }
    mosquitto_connect_v5_callback_set(m_, &Session::connect_cb);
    mosquitto_disconnect_v5_callback_set(m_, &Session::disconnect_cb);
    mosquitto_publish_v5_callback_set(m_, &Session::publish_cb);
    mosquitto_subscribe_v5_callback_set(m_, &Session::subscribe_cb);
    mosquitto_message_v5_callback_set(m_, &Session::message_cb);

    errno = 0;
    const int rc = mosquitto_connect_async(m_, host.c_str(), port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
      const int err = errno;
      fail("cannot reach the broker at %s:%d: %s", host.c_str(), port, connect_error(rc, err).c_str());
      return kExitBroker;
    }
    const auto deadline = Clock::now() + to_duration(timeout_s);
    while (!connected_ && connack_ < 0) {
      if (g_stop.load()) return kExitBroker;
      if (Clock::now() >= deadline) {
        fail("no answer from the broker at %s:%d within %.1f s", host.c_str(), port, timeout_s);
        return kExitBroker;
      }
      errno = 0;
      const int lrc = mosquitto_loop(m_, 50, 1);
      const int err = errno;
      if (lrc != MOSQ_ERR_SUCCESS && !(lrc == MOSQ_ERR_ERRNO && err == EINTR)) {
        if (connack_ > 0) break;
        fail("cannot reach the broker at %s:%d: %s", host.c_str(), port, connect_error(lrc, err).c_str());
        return kExitBroker;
      }
    }
    if (!connected_) {
      fail("the broker at %s:%d refused the connection: %s", host.c_str(), port,
           mosquitto_reason_string(connack_));
      return kExitBroker;
    }
    const int rc_sub = wait_subscribed(deadline);
    if (rc_sub == kExitOk && verbose_ && !subs_.empty()) {
      std::string list;
      for (const std::string &t : subs_) list += " " + t;
      std::fprintf(stderr, "carctl: listening on%s\n", list.c_str());
    }
    return rc_sub;
  }

  // Subscriptions to make now and after every reconnect. Call before open()
  // or after it (then it waits for the acknowledgement).
  void add_subscription(const std::string &topic) { subs_.push_back(topic); }

  // Publishes (QoS 0, not retained) and waits until the library has written
  // it to the broker. kExitOk or kExitBroker.
  int publish(const std::string &topic, const std::string &payload, double timeout_s) {
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), 0, false, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      fail("cannot publish on %s: %s", topic.c_str(), mosquitto_strerror(rc));
      return kExitBroker;
    }
    const auto deadline = Clock::now() + to_duration(timeout_s);
    while (!published_.count(mid)) {
      if (Clock::now() >= deadline) {
        fail("the broker did not take the message in time");
        return kExitBroker;
      }
      const int code = step(50);
      if (code != kExitOk) return code;
    }
    published_.erase(mid);
    return kExitOk;
  }

  // One pass of the network loop. kExitOk, or kExitBroker when the
  // connection is gone.
  int step(int timeout_ms) {
    const int rc = mosquitto_loop(m_, timeout_ms, 1);
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_ERRNO && errno == EINTR)) return kExitOk;
    fail("lost the connection to the broker: %s", mosquitto_strerror(rc));
    return kExitBroker;
  }

  // For the long-running commands: one loop pass, reconnecting (every
  // second, until interrupted) when the connection is lost.
  void step_or_reconnect(int timeout_ms) {
    int rc = mosquitto_loop(m_, timeout_ms, 1);
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_ERRNO && errno == EINTR)) return;
    fail("lost the connection to the broker (%s); reconnecting", mosquitto_strerror(rc));
    while (!should_stop()) {
      for (int i = 0; i < 10 && !should_stop(); ++i) usleep(100 * 1000);
      if (should_stop()) return;
      rc = mosquitto_reconnect(m_);
      if (rc == MOSQ_ERR_SUCCESS) return;  // the connect callback subscribes again
    }
  }

 private:
  static std::chrono::steady_clock::duration to_duration(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  }

  // What went wrong before the broker's answer, in words: a peer that
  // closes the connection leaves the library with an errno of 0.
  static std::string connect_error(int rc, int err) {
    if (rc == MOSQ_ERR_CONN_LOST || (rc == MOSQ_ERR_ERRNO && (err == 0 || err == ECONNRESET || err == EPIPE)))
      return "the connection was closed before the broker answered";
    if (rc == MOSQ_ERR_PROTOCOL || rc == MOSQ_ERR_MALFORMED_PACKET)
      return "the peer answered with something that is not MQTT";
    if (rc == MOSQ_ERR_TLS) return "the TLS handshake failed (certificate or host name not accepted)";
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
    return mosquitto_strerror(rc);
  }

  int wait_subscribed(Clock::time_point deadline) {
    while (acked_ < static_cast<int>(pending_.size()) || !subscribed_once_) {
      if (Clock::now() >= deadline) {
        fail("the broker did not acknowledge the subscriptions in time");
        return kExitBroker;
      }
      const int code = step(50);
      if (code != kExitOk) return code;
    }
    if (!refused_.empty()) {
      fail("%s", refused_.c_str());
      return kExitBroker;
    }
    return kExitOk;
  }

  static void connect_cb(struct mosquitto *m, void *self, int rc, int, const mosquitto_property *) {
    Session *s = static_cast<Session *>(self);
    s->connack_ = rc;
    if (rc != 0) return;
    s->connected_ = true;
    s->pending_.clear();
    s->acked_ = 0;
    for (const std::string &t : s->subs_) {
      int mid = 0;
      if (mosquitto_subscribe_v5(m, &mid, t.c_str(), 0, 0, nullptr) == MOSQ_ERR_SUCCESS) s->pending_[mid] = t;
    }
    if (s->subs_.empty()) s->subscribed_once_ = true;
    if (s->verbose_) std::fprintf(stderr, "carctl: connected to %s:%d\n", s->host_.c_str(), s->port_);
  }

  static void disconnect_cb(struct mosquitto *, void *self, int, const mosquitto_property *) {
    static_cast<Session *>(self)->connected_ = false;
  }

  static void publish_cb(struct mosquitto *, void *self, int mid, int, const mosquitto_property *) {
    static_cast<Session *>(self)->published_.insert(mid);
  }

  // A reason code of 0x80 or above is the broker's refusal: what carctl
  // waits for would never come, so it says why and ends.
  static void subscribe_cb(struct mosquitto *, void *self, int mid, int count, const int *codes,
                           const mosquitto_property *) {
    Session *s = static_cast<Session *>(self);
    auto it = s->pending_.find(mid);
    if (it == s->pending_.end()) return;
    s->acked_++;
    const int code = count > 0 && codes ? codes[0] : 0x80;
    if (code >= 0x80 && s->refused_.empty())
      s->refused_ = "the broker refused the subscription to " + it->second + ": " + mosquitto_reason_string(code);
    if (s->acked_ >= static_cast<int>(s->pending_.size())) s->subscribed_once_ = true;
  }

  static void message_cb(struct mosquitto *, void *self, const struct mosquitto_message *msg,
                         const mosquitto_property *) {
    Session *s = static_cast<Session *>(self);
    if (!s->on_message || !msg) return;
    Received r;
    r.topic = msg->topic ? msg->topic : "";
    if (msg->payload && msg->payloadlen > 0)
      r.payload.assign(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen));
    s->on_message(r);
  }

  struct mosquitto *m_ = nullptr;
  bool lib_ = false;
  bool verbose_ = false;
  std::string host_;
  int port_ = 0;
  bool connected_ = false;
  int connack_ = -1;
  std::vector<std::string> subs_;
  std::map<int, std::string> pending_;  // SUBSCRIBEs by message identifier
  std::string refused_;                 // the first refusal, as carctl reports it
  int acked_ = 0;
  bool subscribed_once_ = false;
  std::set<int> published_;
};

// ---- the common settings of a run -----------------------------------------

struct Context {
  Args args;
  std::string host;
  int port = 1883;
  std::string user;
  std::string password;
  bool has_password = false;
  std::string cafile;
  std::string device;
  double timeout_s = 10.0;
  bool verbose = false;
};

bool load_context(const Args &args, Context *ctx) {
  ctx->args = args;
  ctx->host = args.get("host", env_or("CARCTL_HOST", "localhost"));
  long port = 0;
  const std::string port_text = args.get("port", env_or("CARCTL_PORT", "1883"));
  if (!whole_arg(args.has("port") ? "--port" : "CARCTL_PORT", port_text, 1, 65535, &port)) return false;
  ctx->port = static_cast<int>(port);
  ctx->user = args.get("user", env_or("CARCTL_USER", ""));
  const std::string pw_file = args.get("password-file", env_or("CARCTL_PASSWORD_FILE", ""));
  if (!pw_file.empty()) {
    if (!read_secret_file(pw_file, "password", &ctx->password)) return false;
    ctx->has_password = true;
  } else if (const char *pw = std::getenv("CARCTL_PASSWORD")) {
    ctx->password = pw;
    ctx->has_password = true;
  }
  ctx->cafile = args.get("cafile", env_or("CARCTL_CAFILE", ""));
  ctx->device = args.get("device", env_or("CARCTL_DEVICE", ""));
  const std::string timeout_text = args.get("timeout", "");
  if (!timeout_text.empty() && !number_arg("--timeout", timeout_text, 0.0, 86400.0, &ctx->timeout_s, " (seconds)"))
    return false;
  ctx->verbose = args.flags.count("verbose") > 0;
  return true;
}

bool need_device(const Context &ctx) {
  if (ctx.device.empty()) {
    fail("%s needs the device ID: --device ID or CARCTL_DEVICE", ctx.args.command.c_str());
    return false;
  }
  if (ctx.device.find_first_of("/+#") != std::string::npos) {
    fail("a device ID holds no '/', '+' or '#'");
    return false;
  }
  return true;
}

int open_session(const Context &ctx, Session *s) {
  return s->open(ctx.host, ctx.port, ctx.user, ctx.has_password ? &ctx.password : nullptr, ctx.cafile,
                 ctx.timeout_s, ctx.verbose);
}

// ---- envelopes ----------------------------------------------------------

// {"head":{"message_type":N},"body":{...}}: the order in which the app
// sends it. Takes body.
std::string envelope(int type, cJSON *body) {
  Json root(cJSON_CreateObject());
  cJSON *head = cJSON_CreateObject();
  cJSON_AddNumberToObject(head, "message_type", type);
  cJSON_AddItemToObject(root.get(), "head", head);
  cJSON_AddItemToObject(root.get(), "body", body ? body : cJSON_CreateObject());
  return print_json(root.get());
}

struct Token {
  std::string text;
  std::string expiry;  // decimal seconds since the epoch
};

bool load_token(const Context &ctx, Token *t) {
  const std::string file = ctx.args.get("token-file", env_or("CARCTL_TOKEN_FILE", ""));
  if (!file.empty()) {
    if (!read_secret_file(file, "token", &t->text)) return false;
  } else if (const char *tok = std::getenv("CARCTL_TOKEN"); tok && *tok) {
    t->text = tok;
  } else {
    fail("%s needs an access token: --token-file F, CARCTL_TOKEN_FILE or CARCTL_TOKEN",
         ctx.args.command.c_str());
    return false;
  }
  if (ctx.args.values.count("token-time") && ctx.args.values.count("valid")) {
    fail("%s: give --token-time or --valid, not both", ctx.args.command.c_str());
    return false;
  }
  const std::string at = ctx.args.get("token-time", env_or("CARCTL_TOKEN_TIME", ""));
  if (!at.empty() && !ctx.args.values.count("valid")) {
    if (!all_digits(at) || at.size() > 12) {
      fail("%s must be the expiry in whole seconds since 1970, not \"%s\"",
           ctx.args.has("token-time") ? "--token-time" : "CARCTL_TOKEN_TIME", at.c_str());
      return false;
    }
    t->expiry = at;
    return true;
  }
  long valid = 3600;
  if (ctx.args.values.count("valid") &&
      !whole_arg("--valid", ctx.args.get("valid"), -100000000L, 100000000L, &valid, " (seconds from now)"))
    return false;
  long long expiry = static_cast<long long>(std::time(nullptr)) + valid;
  if (expiry < 0) expiry = 0;
  t->expiry = std::to_string(expiry);
  return true;
}

void add_token(cJSON *body, const Token &t) {
  cJSON_AddStringToObject(body, "token", t.text.c_str());
  cJSON_AddStringToObject(body, "token_time", t.expiry.c_str());
}

// ---- describing what goes over the wire (watch, verbose) -----------------

const char *audio_status_text(int s) {
  switch (s) {
    case 0: return "play";
    case 1: return "played";
    case 2: return "failed";
    case 5: return "no key";
    default: return "stored";
  }
}

const char *wifi_status_text(int s) {
  switch (s) {
    case 0: return "on the default network, online";
    case 1: return "changed, online";
    case 2: return "change did not take, previous network kept";
    case 3: return "change did not take, previous network offline, moving to the default network";
    case 4: return "connection tool could not be started";
    case 5: return "no network with that SSID";
    case 6: return "wrong pass phrase";
    case 7: return "connection failed, rebooting";
    case 8: return "no internet on the new network, back on the default network";
    default: return "unknown status";
  }
}

std::string str_member(const cJSON *obj, const char *name, const char *fallback = "") {
  const cJSON *j = cJSON_GetObjectItem(obj, name);
  return cJSON_IsString(j) ? j->valuestring : fallback;
}

bool num_member(const cJSON *obj, const char *name, double *out) {
  const cJSON *j = cJSON_GetObjectItem(obj, name);
  if (!cJSON_IsNumber(j)) return false;
  *out = j->valuedouble;
  return true;
}

std::string num_text(const cJSON *obj, const char *name) {
  double v;
  if (!num_member(obj, name, &v)) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

std::string describe_scan(const cJSON *body) {
  std::string line = "wifi scan: connected " + quoted(str_member(body, "current_connected"));
  const cJSON *list = cJSON_GetObjectItem(body, "available_wifi");
  if (cJSON_IsArray(list)) {
    const cJSON *e;
    bool first = true;
    cJSON_ArrayForEach(e, list) {
      line += first ? "; " : ", ";
      first = false;
      line += quoted(str_member(e, "ssid")) + " " + num_text(e, "strength");
    }
    if (first) line += "; no network at 50 or more";
  }
  return line;
}

// One line for a message the device published; empty when it is not shown
// (the heartbeat's copy on the bare ID topic).
std::string describe_device_message(const std::string &kind, const cJSON *root) {
  if (kind == "angle") {
    double a;
    if (!num_member(root, "angle", &a)) return "tank angle ?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "tank angle %.2f deg", a);
    return buf;
  }
  const cJSON *head = cJSON_GetObjectItem(root, "head");
  const cJSON *body = cJSON_GetObjectItem(root, "body");
  double type_d;
  if (!cJSON_IsObject(head) || !num_member(head, "message_type", &type_d) || !cJSON_IsObject(body))
    return "message without an envelope";
  const int type = static_cast<int>(type_d);
  switch (type) {
    case 1: {
      if (kind == "bare") return "";  // the same heartbeat also came on dev2app/
      std::string line = "heartbeat " + str_member(body, "V", "?") + " V " + str_member(body, "I", "?") +
                         " A cpu " + str_member(body, "Tem", "?") + " ip " + str_member(body, "ip", "?");
      const std::string version = trim(str_member(body, "version"));
      if (!version.empty()) line += " version " + version;
      if (cJSON_GetObjectItem(body, "N") || cJSON_GetObjectItem(body, "E"))
        line += " at " + str_member(body, "N", "?") + "," + str_member(body, "E", "?");
      return line;
    }
    case 3001: {
      double st = -1;
      num_member(body, "status", &st);
      return "audio " + std::string(audio_status_text(static_cast<int>(st))) + " (status " +
             num_text(body, "status") + ") key " + quoted(str_member(body, "key")) + " volume " +
             num_text(body, "volume") + " link " + str_member(body, "audioLink");
    }
    case 3003:
      return describe_scan(body);
    case 3004: {
      double st = -1;
      num_member(body, "wifi_status", &st);
      return "wifi status " + num_text(body, "wifi_status") + " (" + wifi_status_text(static_cast<int>(st)) +
             ") ssid " + quoted(str_member(body, "wifi_ssid"));
    }
    case 3006:
      // "data" holds the token: never shown.
      return "verification request " + str_member(body, "only_id", "?");
    default:
      return "message type " + std::to_string(type);
  }
}

// One line for a command or verdict sent to the device, secrets left out.
std::string describe_command(const cJSON *root) {
  const cJSON *head = cJSON_GetObjectItem(root, "head");
  const cJSON *body = cJSON_GetObjectItem(root, "body");
  double type_d;
  if (!cJSON_IsObject(head) || !num_member(head, "message_type", &type_d)) return "> message without an envelope";
  const int type = static_cast<int>(type_d);
  const bool token = cJSON_GetObjectItem(body, "token") != nullptr;
  const std::string tok = token ? " (token until " + str_member(body, "token_time", "?") + ")" : " (no token)";
  switch (type) {
    case 2:
      return "> reload" + tok;
    case 3: {
      const cJSON *p = cJSON_GetObjectItem(body, "pwm_ctrl");
      return "> drive mode " + num_text(p, "mode") + " val " + num_text(p, "val") + tok;
    }
    case 4: {
      const cJSON *p = cJSON_GetObjectItem(body, "pin_setctrl");
      return "> pin " + num_text(p, "pin") + " val " + num_text(p, "val") + tok;
    }
    case 2001:
      return "> audio " + str_member(body, "audioLink") + " volume " + num_text(body, "volume") + " status " +
             num_text(body, "status");
    case 2002:
      return "> rename to " + str_member(body, "id") + " (backup " + str_member(body, "date") + ")";
    case 2003:
      return "> wifi scan";
    case 2004:
      return "> wifi change to " + quoted(str_member(body, "wifi_ssid"));
    case 2006:
      return "> verdict " + std::string(str_member(body, "status") == "1" ? "confirmed" : "refused") + " for " +
             str_member(body, "only_id", "?");
    case 2011:
      return "> reboot";
    case 2012:
      return "> reload (no token)";
    default:
      return "> message type " + std::to_string(type);
  }
}

// Text that is valid UTF-8: every byte that does not belong to a well-formed
// sequence becomes U+FFFD, so a --json line stays JSON whatever came in.
std::string valid_utf8(const std::string &in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= in.size() && !(len == 2 && c < 0xC2) && !(len == 4 && c > 0xF4);
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len == 3) {
      const unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
    }
    if (ok && len == 4) {
      const unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

// Message type of an envelope, or -1.
int envelope_type(const cJSON *root) {
  const cJSON *head = cJSON_GetObjectItem(root, "head");
  double t;
  if (!cJSON_IsObject(head) || !num_member(head, "message_type", &t)) return -1;
  return static_cast<int>(t);
}

// ---- the commands -------------------------------------------------------

int send_once(const Context &ctx, int type, cJSON *body_owned) {
  Json body(body_owned);
  Session s;
  int rc = open_session(ctx, &s);
  if (rc != kExitOk) return rc;
  const std::string payload = envelope(type, body.release());
  const std::string topic = "app2dev/" + ctx.device;
  rc = s.publish(topic, payload, ctx.timeout_s);
  if (rc == kExitOk && ctx.verbose) std::fprintf(stderr, "carctl: sent message type %d on %s\n", type, topic.c_str());
  return rc;
}

// Sends the command built by make_body once, or every `every` ms for
// `hold` seconds (until interrupted).
int send_repeated(const Context &ctx, int type, const std::function<cJSON *()> &make_body) {
  double hold = 0;
  long every = 100;
  if (ctx.args.values.count("hold") && !number_arg("--hold", ctx.args.get("hold"), 0.0, 86400.0, &hold, " (seconds)"))
    return kExitUsage;
  if (ctx.args.values.count("every") &&
      !whole_arg("--every", ctx.args.get("every"), 10, 60000, &every, " (milliseconds)"))
    return kExitUsage;
  if (hold <= 0) return send_once(ctx, type, make_body());

  Session s;
  int rc = open_session(ctx, &s);
  if (rc != kExitOk) return rc;
  const std::string topic = "app2dev/" + ctx.device;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
  auto next = Clock::now();
  int sent = 0;
  while (!g_stop.load() && Clock::now() < end) {
    rc = s.publish(topic, envelope(type, make_body()), ctx.timeout_s);
    if (rc != kExitOk) return rc;
    sent++;
    next += std::chrono::milliseconds(every);
    while (!g_stop.load() && Clock::now() < next && Clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next, end) - Clock::now());
      rc = s.step(static_cast<int>(std::max<long>(1, std::min<long>(left.count(), 50))));
      if (rc != kExitOk) return rc;
    }
  }
  if (ctx.verbose) std::fprintf(stderr, "carctl: sent message type %d on %s %d times\n", type, topic.c_str(), sent);
  return kExitOk;
}

int cmd_drive(const Context &ctx) {
  if (!expect_words(ctx.args, 2, "MODE VAL")) return kExitUsage;
  long mode, val, type = 1;
  if (!whole_arg("drive: MODE", ctx.args.words[0], 1, 4, &mode, " (1 forward, 2 back, 3 left, 4 right)") ||
      !whole_arg("drive: VAL", ctx.args.words[1], 0, 255, &val) ||
      (ctx.args.values.count("type") && !whole_arg("drive: --type", ctx.args.get("type"), 0, 255, &type)))
    return kExitUsage;
  if (!need_device(ctx)) return kExitUsage;
  Token tok;
  if (!load_token(ctx, &tok)) return kExitUsage;
  return send_repeated(ctx, 3, [&] {
    cJSON *body = cJSON_CreateObject();
    cJSON *pwm = cJSON_AddObjectToObject(body, "pwm_ctrl");
    cJSON_AddNumberToObject(pwm, "type", static_cast<double>(type));
    cJSON_AddNumberToObject(pwm, "mode", static_cast<double>(mode));
    cJSON_AddNumberToObject(pwm, "val", static_cast<double>(val));
    cJSON_AddObjectToObject(body, "pin_setctrl");
    add_token(body, tok);
    return body;
  });
}

int cmd_pin(const Context &ctx) {
  if (!expect_words(ctx.args, 2, "PIN VAL")) return kExitUsage;
  long pin, val;
  if (!whole_arg("pin: PIN", ctx.args.words[0], 0, 255, &pin, " (the board's pin number)") ||
      !whole_arg("pin: VAL", ctx.args.words[1], 0, 1, &val, " (0 off, 1 on)"))
    return kExitUsage;
  if (!need_device(ctx)) return kExitUsage;
  Token tok;
  if (!load_token(ctx, &tok)) return kExitUsage;
  return send_repeated(ctx, 4, [&] {
    cJSON *body = cJSON_CreateObject();
    cJSON_AddObjectToObject(body, "pwm_ctrl");
    cJSON *p = cJSON_AddObjectToObject(body, "pin_setctrl");
    cJSON_AddNumberToObject(p, "pin", static_cast<double>(pin));
    cJSON_AddNumberToObject(p, "val", static_cast<double>(val));
    add_token(body, tok);
    return body;
  });
}

int cmd_reload(const Context &ctx) {
  if (!expect_words(ctx.args, 0, "no arguments")) return kExitUsage;
  const bool no_token = ctx.args.flags.count("no-token") > 0;
  if (no_token && (ctx.args.has("token-file") || ctx.args.has("token-time") || ctx.args.has("valid"))) {
    fail("reload: --no-token takes no token options");
    return kExitUsage;
  }
  if (!need_device(ctx)) return kExitUsage;
  if (no_token) return send_once(ctx, 2012, cJSON_CreateObject());
  Token tok;
  if (!load_token(ctx, &tok)) return kExitUsage;
  cJSON *body = cJSON_CreateObject();
  add_token(body, tok);
  return send_once(ctx, 2, body);
}

// What a request waits for. on_message sees every message on the bare ID
// topic (where the device answers) and on_tick runs on every loop pass;
// each returns the exit code once the outcome is known, -1 while it is not.
// on_timeout says what did not come.
struct Awaited {
  std::function<int(const Received &, const cJSON *)> on_message;
  std::function<int(Clock::time_point)> on_tick;
  std::function<void(double timeout_s)> on_timeout;
};

// The common case: the first answer that `match` accepts decides, through
// `done`.
Awaited first_answer(const Context &ctx, std::function<bool(const cJSON *)> match,
                     std::function<int(const Received &, const cJSON *)> done) {
  Awaited w;
  w.on_message = [match, done](const Received &r, const cJSON *root) { return match(root) ? done(r, root) : -1; };
  const std::string device = ctx.device;
  w.on_timeout = [device](double timeout_s) { fail("no answer from %s within %.1f s", device.c_str(), timeout_s); };
  return w;
}

// Subscribes to the bare ID topic, sends the request and waits until the
// outcome is known or the time is up.
int request_reply(const Context &ctx, int type, cJSON *body_owned, const Awaited &w, double timeout_s) {
  Json body(body_owned);
  Session s;
  int outcome = -1;
  s.add_subscription(ctx.device);
  s.on_message = [&](const Received &r) {
    if (outcome >= 0) return;
    Json root(cJSON_ParseWithLength(r.payload.data(), r.payload.size()));
    if (root) outcome = w.on_message(r, root.get());
  };
  int rc = open_session(ctx, &s);
  if (rc != kExitOk) return rc;
  const std::string topic = "app2dev/" + ctx.device;
  rc = s.publish(topic, envelope(type, body.release()), ctx.timeout_s);
  if (rc != kExitOk) return rc;
  if (ctx.verbose) std::fprintf(stderr, "carctl: sent message type %d on %s\n", type, topic.c_str());
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_s));
  while (outcome < 0) {
    if (should_stop()) return kExitTimeout;
    const auto now = Clock::now();
    if (w.on_tick) outcome = w.on_tick(now);
    if (outcome >= 0) break;
    if (now >= deadline) {
      w.on_timeout(timeout_s);
      return kExitTimeout;
    }
    rc = s.step(50);
    if (rc != kExitOk) return rc;
  }
  return outcome;
}

std::string random_key() {
  std::random_device rd;
  char buf[32];
  std::snprintf(buf, sizeof buf, "carctl-%08x", static_cast<unsigned>(rd()));
  return buf;
}

int cmd_audio(const Context &ctx) {
  if (!expect_words(ctx.args, 1, "URL")) return kExitUsage;
  double volume = 0.8;
  long status = 0;
  if (ctx.args.values.count("volume") &&
      !number_arg("audio: --volume", ctx.args.get("volume"), 0.0, 100.0, &volume, " (a factor, 1 = as recorded)"))
    return kExitUsage;
  if (ctx.args.values.count("status") &&
      !whole_arg("audio: --status", ctx.args.get("status"), -2147483647L, 2147483647L, &status))
    return kExitUsage;
  if (!need_device(ctx)) return kExitUsage;
  const std::string key = ctx.args.get("key", random_key());
  cJSON *body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "audioLink", ctx.args.words[0].c_str());
  cJSON_AddStringToObject(body, "key", key.c_str());
  cJSON_AddNumberToObject(body, "status", static_cast<double>(status));
  cJSON_AddNumberToObject(body, "volume", volume);
  if (!ctx.args.flags.count("wait")) return send_once(ctx, 2001, body);
  return request_reply(
      ctx, 2001, body,
      first_answer(ctx, [key](const cJSON *root) {
        if (envelope_type(root) != 3001) return false;
        const cJSON *b = cJSON_GetObjectItem(root, "body");
        double st;
        return str_member(b, "key") == key && num_member(b, "status", &st) && (st == 1 || st == 2);
      },
      [](const Received &, const cJSON *root) {
        out_line(describe_device_message("bare", root));
        double st = 0;
        num_member(cJSON_GetObjectItem(root, "body"), "status", &st);
        return st == 1 ? kExitOk : kExitDevice;
      }),
      ctx.timeout_s);
}

int cmd_wifi_scan(const Context &ctx) {
  if (!expect_words(ctx.args, 0, "no arguments")) return kExitUsage;
  if (!need_device(ctx)) return kExitUsage;
  const bool json = ctx.args.flags.count("json") > 0;
  return request_reply(
      ctx, 2003, cJSON_CreateObject(),
      first_answer(ctx, [](const cJSON *root) { return envelope_type(root) == 3003; },
      [json](const Received &r, const cJSON *root) {
        if (json) {
          out_line(r.payload);
          return kExitOk;
        }
        const cJSON *body = cJSON_GetObjectItem(root, "body");
        const std::string current = str_member(body, "current_connected");
        out_line("connected: " + (current.empty() ? std::string("(none)") : current));
        const cJSON *list = cJSON_GetObjectItem(body, "available_wifi");
        const cJSON *e;
        cJSON_ArrayForEach(e, list) {
          char strength[16];
          std::snprintf(strength, sizeof strength, "%4s", num_text(e, "strength").c_str());
          if (!out_line(strength + std::string("  ") + str_member(e, "ssid"))) break;
        }
        return kExitOk;
      }),
      ctx.timeout_s);
}

// Follows a Wi-Fi change from outside. A change that fails is answered
// (3004, status 4..8) once the device is back on its old network. One that
// works is not answered: the device reboots, so its heartbeat stops; after
// the restart its start-up check reports the network it is on (status 1, or
// 0 on the default network) and the heartbeat comes back. Status 2 or 3
// from that check means the change did not take after all.
//
// While the change runs, the device's broker client is held by it, so its
// heartbeats stop too and come late in a burst, the failure answer right
// behind them. A device counts as back, therefore, on a heartbeat after a
// start-up report, or on two heartbeats at least a second apart after it
// had gone silent, without a failure answer between them.
class ChangeFollower {
 public:
  ChangeFollower(bool verbose, Clock::time_point sent) : verbose_(verbose), last_seen_(sent) {}

  bool went_away() const { return gone_; }

  int message(const cJSON *root, Clock::time_point now) {
    const int type = envelope_type(root);
    if (type == 3004) {
      double st = -1;
      num_member(cJSON_GetObjectItem(root, "body"), "wifi_status", &st);
      report_ = describe_device_message("bare", root);
      if (st != 0 && st != 1) {
        out_line(report_);
        return kExitDevice;
      }
      restarted_ = true;
      stage("the device reports: " + report_);
      return -1;
    }
    if (type != 1) return -1;
    const std::string ip = str_member(cJSON_GetObjectItem(root, "body"), "ip", "?");
    if (has_heartbeat_) period_ = std::chrono::duration<double>(now - last_heartbeat_).count();
    has_heartbeat_ = true;
    last_heartbeat_ = now;
    last_seen_ = now;
    const bool back = restarted_ || (gone_ && first_back_set_ && now - first_back_ >= std::chrono::seconds(1));
    if (gone_ && !first_back_set_) {
      first_back_set_ = true;
      first_back_ = now;
    }
    if (!back) return -1;
    stage("device back, heartbeat from ip " + ip);
    out_line(restarted_ ? report_ : "wifi change done: the device is back (ip " + ip + ")");
    return kExitOk;
  }

  // Notices the device going silent: three heartbeat periods without one.
  int tick(Clock::time_point now) {
    const double period = std::min(10.0, std::max(1.0, period_));
    if (!gone_ && now - last_seen_ > std::chrono::duration<double>(3 * period)) {
      gone_ = true;
      char buf[96];
      std::snprintf(buf, sizeof buf, "device gone (no heartbeat for %.0f s)", 3 * period);
      stage(buf);
    }
    return -1;
  }

 private:
  void stage(const std::string &what) const {
    if (verbose_) std::fprintf(stderr, "carctl: %s\n", what.c_str());
  }

  bool verbose_;
  Clock::time_point last_seen_;
  Clock::time_point last_heartbeat_{};
  Clock::time_point first_back_{};
  double period_ = 3.0;  // the daemon's heartbeat: every 30 ticks of 100 ms
  bool has_heartbeat_ = false;
  bool gone_ = false;
  bool first_back_set_ = false;
  bool restarted_ = false;
  std::string report_;
};

int cmd_wifi_change(const Context &ctx) {
  if (!expect_words(ctx.args, 1, "SSID")) return kExitUsage;
  if (!need_device(ctx)) return kExitUsage;
  std::string passphrase;
  const std::string file = ctx.args.get("passphrase-file", "");
  if (!file.empty()) {
    if (!read_secret_file(file, "pass phrase", &passphrase)) return kExitUsage;
  } else if (const char *p = std::getenv("CARCTL_WIFI_PASSPHRASE")) {
    passphrase = p;
  } else {
    fail("wifi change needs the pass phrase: --passphrase-file F (\"-\": standard input) or "
         "CARCTL_WIFI_PASSPHRASE");
    return kExitUsage;
  }
  cJSON *body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "wifi_ssid", ctx.args.words[0].c_str());
  cJSON_AddStringToObject(body, "wifi_password", passphrase.c_str());
  if (!ctx.args.flags.count("wait")) return send_once(ctx, 2004, body);
  // A change holds the device 15 s (30 s when it falls back), and one that
  // works adds a reboot and the daemon's start-up.
  const double timeout = ctx.args.values.count("timeout") ? ctx.timeout_s : 120.0;
  auto follower = std::make_shared<ChangeFollower>(ctx.verbose, Clock::now());
  Awaited w;
  w.on_message = [follower](const Received &, const cJSON *root) { return follower->message(root, Clock::now()); };
  w.on_tick = [follower](Clock::time_point now) { return follower->tick(now); };
  const std::string device = ctx.device;
  w.on_timeout = [follower, device](double timeout_s) {
    if (follower->went_away())
      fail("%s went away after the change and did not come back within %.1f s", device.c_str(), timeout_s);
    else
      fail("no answer from %s within %.1f s", device.c_str(), timeout_s);
  };
  return request_reply(ctx, 2004, body, w, timeout);
}

int cmd_rename(const Context &ctx) {
  if (!expect_words(ctx.args, 1, "NEW_ID")) return kExitUsage;
  const std::string &id = ctx.args.words[0];
  if (id.size() != 14 || id.find_first_of("/+# \t\r\n") != std::string::npos) {
    fail("rename: a device ID is 14 characters without '/', '+', '#' or spaces");
    return kExitUsage;
  }
  std::string date = ctx.args.get("date", "");
  if (date.empty()) {
    const time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M", &tm);
    date = buf;
  } else if (date.size() != 12 || !all_digits(date)) {
    fail("rename: --date is YYYYMMDDHHMM (twelve digits)");
    return kExitUsage;
  }
  if (!need_device(ctx)) return kExitUsage;
  cJSON *body = cJSON_CreateObject();
  cJSON_AddStringToObject(body, "id", id.c_str());
  cJSON_AddStringToObject(body, "date", date.c_str());
  return send_once(ctx, 2002, body);
}

int cmd_reboot(const Context &ctx) {
  if (!expect_words(ctx.args, 0, "no arguments")) return kExitUsage;
  if (!need_device(ctx)) return kExitUsage;
  return send_once(ctx, 2011, cJSON_CreateObject());
}

// Target of watch/verifier: one device or all. Empty when misused.
bool pick_target(const Context &ctx, bool *all) {
  *all = ctx.args.flags.count("all") > 0;
  if (*all) return true;
  return need_device(ctx);
}

// Runs the loop of a long-running command until interrupted, until `count`
// events (when > 0) or, with a count, until the timeout.
int run_until(const Context &ctx, Session &s, long count, const long &events) {
  const bool limited = count > 0;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ctx.timeout_s));
  while (!should_stop()) {
    if (limited && events >= count) return kExitOk;
    if (limited && ctx.args.values.count("timeout") && Clock::now() >= deadline) return kExitTimeout;
    s.step_or_reconnect(100);
  }
  return (limited && events < count) ? kExitTimeout : kExitOk;
}

bool parse_count(const Context &ctx, long *count) {
  *count = 0;
  if (ctx.args.values.count("count") && !whole_arg("--count", ctx.args.get("count"), 1, 1000000000L, count))
    return false;
  return true;
}

// The device ID that a topic names: "<prefix>/<ID>" or the bare "<ID>".
std::string topic_device(const std::string &topic, std::string *kind) {
  const size_t slash = topic.find('/');
  if (slash == std::string::npos) {
    *kind = "bare";
    return topic;
  }
  const std::string prefix = topic.substr(0, slash);
  if (prefix == "dev2app") *kind = "dev2app";
  else if (prefix == "dev_rtinfo") *kind = "angle";
  else if (prefix == "app2dev" || prefix == "ser2dev") *kind = "command";
  else *kind = "other";
  return topic.substr(slash + 1);
}

// One --json line of watch: {"time","device","topic","message_type",
// "payload"}. The payload is the message as received (a JSON value, or a
// string when it is not JSON) with the secrets left out: a command's
// "token", a change's "wifi_password", a verification request's "data".
std::string watch_json_line(const std::string &device, const Received &r, const cJSON *root) {
  Json line(cJSON_CreateObject());
  cJSON_AddStringToObject(line.get(), "time", time_text(true).c_str());
  cJSON_AddStringToObject(line.get(), "device", device.c_str());
  cJSON_AddStringToObject(line.get(), "topic", r.topic.c_str());
  const int type = root ? envelope_type(root) : -1;
  if (type >= 0)
    cJSON_AddNumberToObject(line.get(), "message_type", type);
  else
    cJSON_AddNullToObject(line.get(), "message_type");
  if (root) {
    cJSON *payload = cJSON_Duplicate(root, true);
    cJSON *body = cJSON_GetObjectItem(payload, "body");
    if (cJSON_IsObject(body)) {
      cJSON_DeleteItemFromObjectCaseSensitive(body, "token");
      cJSON_DeleteItemFromObjectCaseSensitive(body, "wifi_password");
      if (type == 3006) cJSON_DeleteItemFromObjectCaseSensitive(body, "data");
    }
    cJSON_AddItemToObject(line.get(), "payload", payload);
  } else {
    cJSON_AddStringToObject(line.get(), "payload", r.payload.c_str());
  }
  // Bytes that are not UTF-8 can only sit inside strings: replacing them
  // keeps the line JSON.
  return valid_utf8(print_json(line.get()));
}

int cmd_watch(const Context &ctx) {
  if (!expect_words(ctx.args, 0, "no arguments")) return kExitUsage;
  bool all = false;
  long count = 0;
  if (!pick_target(ctx, &all) || !parse_count(ctx, &count)) return kExitUsage;
  const bool commands = ctx.args.flags.count("commands") > 0;
  const bool all_angles = ctx.args.flags.count("all-angles") > 0;
  const bool json = ctx.args.flags.count("json") > 0;
  const std::string id = all ? "+" : ctx.device;

  Session s;
  s.add_subscription("dev2app/" + id);
  s.add_subscription("dev_rtinfo/" + id);
  s.add_subscription(id);
  if (commands) {
    s.add_subscription("app2dev/" + id);
    s.add_subscription("ser2dev/" + id);
  }
  long printed = 0;
  std::map<std::string, double> last_angle;
  s.on_message = [&](const Received &r) {
    if (count > 0 && printed >= count) return;
    std::string kind;
    const std::string dev = topic_device(r.topic, &kind);
    if (kind == "other") return;
    Json root(cJSON_ParseWithLength(r.payload.data(), r.payload.size()));
    std::string line;
    if (!root) {
      if (kind == "bare" && all) return;  // "+" also matches topics that are none of ours
      line = "not JSON (" + std::to_string(r.payload.size()) + " bytes on " + r.topic + ")";
    } else if (kind == "command") {
      line = describe_command(root.get());
    } else {
      if (kind == "bare" && all && envelope_type(root.get()) < 0) return;
      if (kind == "angle" && !all_angles) {
        double a;
        if (num_member(root.get(), "angle", &a)) {
          auto it = last_angle.find(dev);
          if (it != last_angle.end() && std::fabs(it->second - a) < 0.005) return;
          last_angle[dev] = a;
        }
      }
      line = describe_device_message(kind, root.get());
    }
    if (line.empty()) return;
    if (out_line(json ? watch_json_line(dev, r, root.get()) : time_text() + " " + dev + " " + line)) printed++;
  };
  const int rc = open_session(ctx, &s);
  if (rc != kExitOk) return rc;
  return run_until(ctx, s, count, printed);
}

int cmd_verifier(const Context &ctx) {
  if (!expect_words(ctx.args, 0, "no arguments")) return kExitUsage;
  bool all = false;
  long count = 0;
  if (!pick_target(ctx, &all) || !parse_count(ctx, &count)) return kExitUsage;
  const bool refuse = ctx.args.flags.count("refuse") > 0;
  std::set<std::string> accepted;
  const bool use_list = ctx.args.values.count("accept") > 0;
  if (refuse && use_list) {
    fail("verifier: --refuse and --accept exclude each other");
    return kExitUsage;
  }
  if (use_list) {
    File f(std::fopen(ctx.args.get("accept").c_str(), "r"));
    if (!f) {
      fail("cannot read the token list %s: %s", ctx.args.get("accept").c_str(), std::strerror(errno));
      return kExitUsage;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, f.get())) {
      std::string t = trim(line);
      if (!t.empty()) accepted.insert(t);
    }
  }

  Session s;
  s.add_subscription(all ? "+" : ctx.device);
  long answered = 0;
  std::vector<std::pair<std::string, std::string>> to_send;  // topic, payload
  s.on_message = [&](const Received &r) {
    if (r.topic.find('/') != std::string::npos) return;
    Json root(cJSON_ParseWithLength(r.payload.data(), r.payload.size()));
    if (!root || envelope_type(root.get()) != 3006) return;
    const cJSON *body = cJSON_GetObjectItem(root.get(), "body");
    const std::string only_id = str_member(body, "only_id");
    if (only_id.empty()) return;
    const std::string token = str_member(body, "data");
    const bool ok = !refuse && (!use_list || accepted.count(token) > 0);
    cJSON *verdict = cJSON_CreateObject();
    cJSON_AddStringToObject(verdict, "status", ok ? "1" : "0");
    cJSON_AddStringToObject(verdict, "only_id", only_id.c_str());
    to_send.emplace_back("ser2dev/" + r.topic, envelope(2006, verdict));
    out_line(time_text() + " " + r.topic + " request " + only_id + ": " + (ok ? "confirmed" : "refused"));
  };
  int rc = open_session(ctx, &s);
  if (rc != kExitOk) return rc;
  const bool limited = count > 0;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ctx.timeout_s));
  while (!should_stop()) {
    // Verdicts are published outside the message callback, in arrival order.
    while (!to_send.empty()) {
      auto v = to_send.front();
      to_send.erase(to_send.begin());
      rc = s.publish(v.first, v.second, ctx.timeout_s);
      if (rc != kExitOk) return rc;
      answered++;
    }
    if (limited && answered >= count) return kExitOk;
    if (limited && ctx.args.values.count("timeout") && Clock::now() >= deadline) return kExitTimeout;
    s.step_or_reconnect(100);
  }
  return (limited && answered < count) ? kExitTimeout : kExitOk;
}

int run_command(const Context &ctx) {
  const std::string &c = ctx.args.command;
  if (c == "drive") return cmd_drive(ctx);
  if (c == "pin") return cmd_pin(ctx);
  if (c == "reload") return cmd_reload(ctx);
  if (c == "audio") return cmd_audio(ctx);
  if (c == "wifi-scan") return cmd_wifi_scan(ctx);
  if (c == "wifi-change") return cmd_wifi_change(ctx);
  if (c == "rename") return cmd_rename(ctx);
  if (c == "reboot") return cmd_reboot(ctx);
  if (c == "watch") return cmd_watch(ctx);
  if (c == "verifier") return cmd_verifier(ctx);
  return kExitUsage;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Args args;
  bool help_only = false;
  if (!parse_args(argc, argv, &args, &help_only)) return kExitUsage;
  if (help_only) return kExitOk;
  Context ctx;
  if (!load_context(args, &ctx)) return kExitUsage;

  const int rc = run_command(ctx);
  // A reader that went away decides the status: 0 for a closed pipe.
  return g_output_closed ? g_output_status : rc;
}
