// Owns the file download: one blocking transfer into a response buffer,
// then the buffer written as folder/name. Any thread may call it; each call
// keeps all its state on its own stack. The library's global state is set
// up and torn down around every call, as the configuration fetch does.
#include "download.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "holders.h"
#include "idchange.h"
#include "log.h"
#include "respbuf.h"

namespace {


size_t WriteMemoryCallback(void *contents, size_t size, size_t nmemb, void *userp) {
  // No bound of its own: a download is as large as the buffer can grow.
  if (!respbuf_take(static_cast<MemoryStruct *>(userp), contents, size, nmemb, static_cast<size_t>(-1))) {
    my_zlog_warn("not enough memory (realloc returned NULL)");
    return 0;
  }
  return size * nmemb;
}

// The name comes with the URL from outside: it must name a file in the
// folder itself, never a path leading out of it.
bool plain_file_name(const char *name) {
  return name && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

}  // namespace

int download_file(const char *url, const char *folder, const char *name) {
  if (!folder || create_directory_if_not_exists(folder) != 0) return 1;
  if (!plain_file_name(name)) {
    my_zlog_warn("文件名无效: %s", name ? name : "(null)");
    return 0;
  }
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", folder, name);
  if (file_exists(path)) {
    // Contract: the line breaks inside the text are the log line's own.
    my_zlog_warn("文件已存在: %s\n跳过下载.\n", path);
    return 0;
  }

  ResponseBuffer chunk;
  CurlGlobal global;
  {
    CurlPtr curl(curl_easy_init());
    if (!curl) return 0;
    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url ? url : "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void *>(&chunk.chunk));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    const CURLcode res = curl_easy_perform(h);
    if (res != CURLE_OK) {
      std::fprintf(stderr, "curl_easy_perform() 失败: %s\n", curl_easy_strerror(res));
      return 0;
    }
  }
  FilePtr f(std::fopen(path, "wb"));
  if (!f) {
    std::fprintf(stderr, "无法打开文件 %s 进行写入\n", path);
    return 0;
  }
  if (chunk.chunk.size > 0) std::fwrite(chunk.chunk.memory, 1, chunk.chunk.size, f.get());
  f.reset();
  my_zlog_debug("文件已下载到: %s\n", path);
  return 0;
}
