// The wiringpi back end: the board vendor's GPIO library, loaded at run time.
// The daemon is never linked against it, so one package serves every board
// and builds where the library does not exist. Loaded by name as the
// dynamic linker finds it ("libwiringPi.so"); a board that has only the
// versioned file the vendor's package installs ("libwiringPi.so.<version>")
// is served by looking for it in the library path and the system library
// folders, the highest version first. Every call of board_gpio.h is
// resolved before any is made: a library that lacks one moves nothing.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "board_backend.h"

// The shapes the daemon was written against; the library is trusted to
// have them, since a dynamic symbol carries no type.
static_assert(std::is_same<decltype(&pwmSetClock), void (*)(int, int)>::value,
              "this library variant takes the pin first");
static_assert(std::is_same<decltype(&pwmSetRange), void (*)(int, unsigned int)>::value,
              "this library variant takes the pin first");
static_assert(std::is_same<decltype(&softPwmCreate), int (*)(int, int, int)>::value,
              "softPwmCreate (pin, initial, range)");

namespace {

const char kLibraryName[] = "libwiringPi.so";
const char kHint[] = "board = sim runs the simulated board";

#if defined(__aarch64__)
const char kMultiarch[] = "aarch64-linux-gnu";
#elif defined(__x86_64__)
const char kMultiarch[] = "x86_64-linux-gnu";
#elif defined(__arm__)
const char kMultiarch[] = "arm-linux-gnueabihf";
#else
const char kMultiarch[] = "";
#endif

std::string loaded_file;

// "libwiringPi.so.<digits and dots>", nothing else.
bool versioned_name(const char *name) {
  const size_t n = sizeof kLibraryName - 1;
  if (std::strncmp(name, kLibraryName, n) != 0 || name[n] != '.' || name[n + 1] == '\0') return false;
  for (const char *p = name + n + 1; *p; ++p)
    if (!(*p == '.' || (*p >= '0' && *p <= '9'))) return false;
  return true;
}

// The folders the dynamic linker would search: LD_LIBRARY_PATH, then the
// system's library folders.
std::vector<std::string> library_dirs() {
  std::vector<std::string> dirs;
  if (const char *env = std::getenv("LD_LIBRARY_PATH")) {
    std::string list = env;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) dirs.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char *base : {"/usr/local/lib", "/usr/lib", "/lib"}) {
    if (*kMultiarch) dirs.push_back(std::string(base) + "/" + kMultiarch);
    dirs.push_back(base);
  }
  return dirs;
}

// The first folder that holds a versioned file; of its files the highest version.
std::string find_versioned() {
  for (const std::string &dir : library_dirs()) {
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    std::string best;
    while (const dirent *e = readdir(d)) {
      if (versioned_name(e->d_name) && (best.empty() || strverscmp(e->d_name, best.c_str()) > 0))
        best = e->d_name;
    }
    closedir(d);
    if (!best.empty()) return dir + "/" + best;
  }
  return "";
}

std::string file_of(void *lib, const std::string &fallback) {
  const link_map *map = nullptr;
  if (dlinfo(lib, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name) return map->l_name;
  return fallback;
}

template <typename F>
bool resolve(void *lib, const char *name, F *slot) {
  void *symbol = dlsym(lib, name);
  if (!symbol) return false;
  *slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

int wiringpi_board_load(BoardOps *ops, const char **file) {
  void *lib = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  std::string first_error;
  if (!lib) {
    const char *err = dlerror();
    first_error = err ? err : kLibraryName;
    const std::string versioned = find_versioned();
    if (!versioned.empty()) lib = dlopen(versioned.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char *why = versioned.empty() ? nullptr : dlerror();
      std::fprintf(stderr, "carmaster: GPIO library %s cannot be loaded (%s), nor a %s.<version> (%s); %s\n",
                   kLibraryName, first_error.c_str(), kLibraryName,
                   why ? why : "none in the library path", kHint);
      return -1;
    }
  }
  loaded_file = file_of(lib, kLibraryName);
  BoardOps found{};
  const char *missing = nullptr;
#define BOARD_RESOLVE(name) \
  if (!missing && !resolve(lib, #name, &found.name)) missing = #name;
  BOARD_GPIO_CALLS(BOARD_RESOLVE)
#undef BOARD_RESOLVE
  if (missing) {
    std::fprintf(stderr, "carmaster: GPIO library %s lacks the call %s; %s\n", loaded_file.c_str(), missing,
                 kHint);
    dlclose(lib);
    return -1;
  }
  // The library stays loaded for the life of the process.
  *ops = found;
  *file = loaded_file.c_str();
  return 0;
}
