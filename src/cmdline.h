// The daemon's command line: none for a running daemon, --help and
// --version for an operator (and the manual page generated from --help).
// Nothing here touches the install root, the log or the board, so asking a
// board's daemon what it is never disturbs the one that runs.
//
// Results: the exit statuses below. Threads: main, before any other thread.
#ifndef CARMASTER_CMDLINE_H
#define CARMASTER_CMDLINE_H

// Exit statuses other than the start-up failure's 255; --help lists them.
enum {
  EXIT_USAGE = 2,            // an argument the daemon does not know
  EXIT_ALREADY_RUNNING = 4,  // another daemon holds the install root's lock
};

enum class CmdlineAction { RunDaemon, Exit };

// Reads the arguments. With no argument the daemon runs (RunDaemon);
// --help and --version print on standard output and set *status to 0;
// anything else prints the usage on standard error and sets *status to
// EXIT_USAGE. In both latter cases main returns *status at once.
CmdlineAction cmdline_parse(int argc, char **argv, int *status);

#endif
