// Fetching a file from a URL into a folder, unless a file of that name is
// already there. Nothing in the daemon calls it yet.
//
// Results: 0 or 1 as stated. Threads: any caller; all state on its stack.
#ifndef CARMASTER_DOWNLOAD_H
#define CARMASTER_DOWNLOAD_H

// Stores the resource at url as folder/name. 1 when the folder could not be
// created; 0 in every other case (the file was there already, was fetched,
// or the transfer or the write failed, which only the log and standard
// error tell). name is one plain file name: a name holding "/" or being
// "", "." or ".." is refused (logged, 0) so nothing lands outside folder.
int download_file(const char *url, const char *folder, const char *name);

#endif
