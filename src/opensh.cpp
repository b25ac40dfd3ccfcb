// Camera page launcher (camera thread).
#include "opensh.h"

#include <unistd.h>

int opencamsh() {
  for (;;) pause();
  return 0;
}
