// Camera page launcher (camera thread).
#include "opensh.h"

#include <unistd.h>

int refresh_cam() { return 0; }

int opencamsh() {
  for (;;) pause();
  return 0;
}
