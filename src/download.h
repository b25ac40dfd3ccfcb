// Fetching a file from a URL into a folder (unless it is already there).
#ifndef CARMASTER_DOWNLOAD_H
#define CARMASTER_DOWNLOAD_H

int download_file(const char *url, const char *folder, const char *name);

#endif
