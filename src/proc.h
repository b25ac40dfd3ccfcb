// The one way the daemon starts an external program: directly, with an
// argument vector, found on PATH. No shell ever sees an argument, so text
// that came from a message (an SSID, a URL, a device ID) cannot change what
// runs.
//
// Results: raw wait statuses, -1 when nothing started; exit_code_of reads
// them. Threads: any; nothing here is shared.
#ifndef CARMASTER_PROC_H
#define CARMASTER_PROC_H

#include <sys/types.h>

#include <string>
#include <vector>

// The exit code of a finished program as a shell shows it: its exit status,
// 128 + the signal that ended it, or 127 for a wait status of -1 (the
// program could not be started). 0 means it ran and succeeded.
int exit_code_of(int wait_status);

// Runs the program and waits for it. Returns the raw wait status, or -1
// when it could not be started (the child's exec failure shows as exit 127).
int run_program(const std::vector<std::string> &argv);

// Runs the program with its standard output on a pipe and waits for it;
// the output (at most max_bytes, the rest read and dropped) lands in *out.
// With with_stderr its standard error joins the same pipe (tools such as
// nmcli report their failures there). Returns the raw wait status, or -1
// when it could not be started.
int run_program_output(const std::vector<std::string> &argv, std::string *out,
                       size_t max_bytes = 1 << 20, bool with_stderr = false);

// Starts the program without waiting for it. extra_env holds "NAME=value"
// entries added to the daemon's own environment for this child only (each
// replaces a variable of the same name); the daemon's environment is never
// changed, so no thread races another's getenv. When out_fd is given, the
// child's standard output is a pipe whose read end (close-on-exec) lands in
// *out_fd for the caller to read and close. Returns the child's pid, which
// the caller reaps with waitpid, or -1 with errno set when it could not be
// started (for example ENOENT when the program is not on PATH).
pid_t start_program(const std::vector<std::string> &argv,
                    const std::vector<std::string> &extra_env = {}, int *out_fd = nullptr);

#endif
