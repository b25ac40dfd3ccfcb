// Owns the daemon's arguments and its usage text. Runs on the main thread
// before anything else, and prints only: no file, log or pin is touched.
#include "cmdline.h"

#include <cstdio>
#include <cstring>

#ifndef CARMASTER_VERSION
#define CARMASTER_VERSION "0.0.0"
#endif

namespace {

// The manual page is generated from this text: keep its sections.
const char kUsage[] =
    "Usage: carmaster [--help | --version]\n"
    "\n"
    "The on-board control daemon of a remote-controlled car, tank, boat or camera\n"
    "pan-tilt head: drives the board's GPIO and PWM outputs from JSON commands\n"
    "over MQTT. Started without arguments, normally by systemd (carmaster.service).\n"
    "\n"
    "Options:\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Environment:\n"
    "  CARMASTER_ROOT     install root (default /home/orangepi/car/master)\n"
    "  CARMASTER_BOARD    GPIO back end: wiringpi (default) or sim, the simulated board\n"
    "  CARMASTER_<KEY>    any key of <install root>/carmaster.conf\n"
    "\n"
    "Exit status:\n"
    "  0    --help, --version, or an orderly shutdown\n"
    "  2    an unknown argument\n"
    "  4    another daemon runs on the same install root\n"
    "  255  start-up failed (the log names the step)\n";

}  // namespace

CmdlineAction cmdline_parse(int argc, char **argv, int *status) {
  *status = 0;
  if (argc <= 1) return CmdlineAction::RunDaemon;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return CmdlineAction::Exit;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("carmaster %s\n", CARMASTER_VERSION);
    return CmdlineAction::Exit;
  }
  if (argc == 2)
    std::fprintf(stderr, "carmaster: unknown argument '%s'\n", argv[1]);
  else
    std::fprintf(stderr, "carmaster: takes at most one argument\n");
  std::fputs(kUsage, stderr);
  *status = EXIT_USAGE;
  return CmdlineAction::Exit;
}
