// File download over HTTP.
#include "download.h"

int download_file(const char *, const char *, const char *) { return 0; }
