// The RAII holders of everything the daemon borrows from a C library: a
// FILE*, a DIR*, a cJSON tree, a text printed by cJSON, a curl handle, a curl
// header list and the curl library's global state. One holder per kind, so
// that every return path of every module releases what it took.
//
// Results: none (holders only). Threads: any; a holder belongs to the thread
// that made it.
#ifndef CARMASTER_HOLDERS_H
#define CARMASTER_HOLDERS_H

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <dirent.h>

#include <cstdio>
#include <memory>

// A close that fails is not reported by the holder; a writer that must know
// (a file whose loss matters) closes with fclose(ptr.release()) itself.
struct FileCloser {
  void operator()(FILE *f) const { (void)std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
  void operator()(DIR *d) const { (void)closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct CJsonDeleter {
  void operator()(cJSON *j) const { cJSON_Delete(j); }
};
using JsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

struct CJsonTextDeleter {
  void operator()(char *t) const { cJSON_free(t); }
};
using JsonText = std::unique_ptr<char, CJsonTextDeleter>;

struct CurlDeleter {
  void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The library's global state, held for exactly one transfer (the
// configuration fetch, a download).
struct CurlGlobal {
  CurlGlobal() { (void)curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal &) = delete;
  CurlGlobal &operator=(const CurlGlobal &) = delete;
};

#endif
