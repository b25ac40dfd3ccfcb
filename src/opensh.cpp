// Owns the camera page launcher and the browser reload.
//  - opencamsh runs on the camera thread, blocked while the browser runs;
//    gwebcam and the relaunch pause state are touched by that thread only.
//  - refresh_cam runs on the MQTT thread. The X authority file is handed to
//    the programs it starts through their own environment, so the daemon's
//    environment is never changed while other threads start programs.
//  - The reload children run on their own; one detached waiter thread per
//    reload reaps them, so none is left behind as a zombie.
#include "opensh.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fileopen.h"
#include "holders.h"
#include "log.h"
#include "proc.h"
#include "seams.h"
#include "settings.h"

char gwebcam[254];

namespace {

// A browser that ends sooner than this did not really start; the next
// launch then waits, 1 s doubling up to 30 s, so a desktop that is not
// there yet does not get a browser started several times a second.
constexpr long kLastedMs = 2000;
constexpr long kFirstPauseMs = 1000;
constexpr long kLongestPauseMs = 30000;
long next_pause_ms = kFirstPauseMs;

std::string desktop_user() {
  std::string user = setting("desktop_user", "orangepi");
  return user.empty() ? "orangepi" : user;
}

std::string xauthority_env() {
  return "XAUTHORITY=" + setting("xauthority_file", "/home/orangepi/.Xauthority");
}


void wait_pid(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void *reap_children(void *arg) {
  std::unique_ptr<std::vector<pid_t>> pids(static_cast<std::vector<pid_t> *>(arg));
  for (pid_t pid : *pids) wait_pid(pid);
  return nullptr;
}

// Reaps the reload children without holding up the MQTT thread; when no
// waiter thread can be made, waits for them here instead.
void reap_in_background(std::vector<pid_t> pids) {
  if (pids.empty()) return;
  auto *owned = new std::vector<pid_t>(std::move(pids));
  pthread_attr_t attr;
  (void)pthread_attr_init(&attr);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t waiter;
  int rc = seam_thread_create(&waiter, &attr, reap_children, owned);
  (void)pthread_attr_destroy(&attr);
  if (rc != 0) reap_children(owned);
}

}  // namespace

std::string camera_page_address() {
  topic_middle_value();
  return "https://" + setting("camera_host") + "?dev=" + TOPIC3;
}

int opencamsh() {
  if (!setting_present("camera_host")) my_zlog_warn("camera_host is not set");
  const std::string address = camera_page_address();
  const std::string user = desktop_user();
  std::snprintf(gwebcam, sizeof gwebcam,
                "su - %s -c \"chromium-browser --use-fake-ui-for-media-stream %s\"", user.c_str(),
                address.c_str());
  // The address reaches the login shell as its first positional parameter,
  // never as part of the command text.
  const int64_t started_ms = monotonic_ms();
  (void)run_program({"su", "-", user, "-c", "exec chromium-browser --use-fake-ui-for-media-stream \"$1\"",
               "sh", address});
  const long lasted_ms = static_cast<long>(monotonic_ms() - started_ms);
  my_zlog_debug("%s", gwebcam);
  my_zlog_debug("open cam");
  if (lasted_ms < kLastedMs) {
    my_zlog_debug("browser ended after %ld ms, next launch in %ld ms", lasted_ms, next_pause_ms);
    if (seams.camera_pause)
      seams.camera_pause(next_pause_ms);
    else
      sleep_ms(next_pause_ms);
    next_pause_ms = next_pause_ms * 2 > kLongestPauseMs ? kLongestPauseMs : next_pause_ms * 2;
  } else {
    next_pause_ms = kFirstPauseMs;
  }
  return 0;
}

int refresh_cam() {
  const std::string xauth = xauthority_env();
  int out_fd = -1;
  // A fixed command text: nothing from outside is in it.
  pid_t search = start_program({"/bin/sh", "-c", "xdotool search --class \"chromium-browser\""},
                               {xauth}, &out_fd);
  if (search < 0) {
    std::fprintf(stderr, "Failed to execute search command: %s\n", std::strerror(errno));
    return -1;
  }
  FilePtr out(fdopen(out_fd, "r"));
  if (!out) {
    int err = errno;
    (void)close(out_fd);
    wait_pid(search);
    std::fprintf(stderr, "Failed to execute search command: %s\n", std::strerror(err));
    return -1;
  }
  std::vector<pid_t> children;
  char id[32];
  while (std::fgets(id, sizeof id, out.get())) {
    id[std::strcspn(id, "\r\n")] = '\0';
    if (id[0] == '\0') continue;
    char command[96];
    std::snprintf(command, sizeof command, "xdotool windowactivate --sync %s key Ctrl+r", id);
    pid_t child = start_program({"xdotool", "windowactivate", "--sync", id, "key", "Ctrl+r"}, {xauth});
    if (child < 0) {
      int err = errno;
      bool exec_failed = err == ENOENT || err == EACCES || err == ENOEXEC || err == ENOTDIR;
      std::fprintf(stderr, "%s: %s\n", exec_failed ? "Failed to execute command" : "Failed to fork",
                   std::strerror(err));
      continue;
    }
    std::printf("Executing in child process: %s\n", command);
    (void)std::fflush(stdout);
    children.push_back(child);
  }
  out.reset();
  wait_pid(search);
  reap_in_background(std::move(children));
  my_zlog_debug("刷新成功");
  return 0;
}
