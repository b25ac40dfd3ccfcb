// A real HTTP server on 127.0.0.1 and a free port, standing in for the
// configuration service and for download hosts. Each path answers as the
// test scripted it (status, body, headers, a redirect, a stall that never
// answers, a body cut off by closing the connection, a body dripped out
// slowly); every request is recorded. Thread safe: handlers run on the
// server's own threads while the test reads the record.
#ifndef CARMASTER_HTTP_SERVER_H
#define CARMASTER_HTTP_SERVER_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  enum Mode {
    kBody,   // status, headers and body
    kStall,  // reads the request, then never answers (until the server stops)
    kCut,    // announces body.size() + 100 bytes, sends body, closes
    kDrip,   // chunked body, one byte every 100 ms, never ending
  };
  Mode mode = kBody;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpAnswer json(const std::string &body, int status = 200);
  static HttpAnswer redirect(const std::string &location, int status = 302);
  static HttpAnswer stall();
  static HttpAnswer cut(const std::string &partial_body);
  static HttpAnswer drip();
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as received
  std::string body;
  // Every value of a header, matched ignoring letter case.
  std::vector<std::string> header(const std::string &name) const;
};

class HttpServer {
 public:
  // Listens at once; paths without a scripted answer get 404 "not here".
  HttpServer();
  // Releases stalled handlers, then stops and joins the server.
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  int port() const;
  std::string host_port() const;            // "127.0.0.1:<port>"
  std::string url(const std::string &path) const;  // "http://127.0.0.1:<port><path>"
  void answer(const std::string &path, const HttpAnswer &a);
  std::vector<HttpRequest> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that nothing listens on: one of this test's own
// (free_tcp_port), so no other test's server can appear there.
int closed_port();

}  // namespace testsupport

#endif
