/*
 * Answers GET and POST requests from a table keyed by path, using an httplib server that listens
 * on a thread of its own. The constructor binds the port, starts that thread and waits for it to
 * run; after that each request is recorded, its scripted answer copied, and the response shaped by
 * the answer's mode. One mutex guards the table, the record and the stopping flag, which handler
 * threads share with the test. The destructor sets that flag to wake waiting handlers before it
 * joins the thread.
 */
#include "http_server.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "broker.h"

namespace testsupport {

HttpAnswer HttpAnswer::json(const std::string &body, int status) {
  HttpAnswer a;
  a.status = status;
  a.body = body;
  return a;
}

HttpAnswer HttpAnswer::redirect(const std::string &location, int status) {
  HttpAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body = "moved";
  a.headers.push_back({"Location", location});
  return a;
}

HttpAnswer HttpAnswer::stall() {
  HttpAnswer a;
  a.mode = kStall;
  return a;
}

HttpAnswer HttpAnswer::cut(const std::string &partial_body) {
  HttpAnswer a;
  a.mode = kCut;
  a.body = partial_body;
  return a;
}

HttpAnswer HttpAnswer::drip() {
  HttpAnswer a;
  a.mode = kDrip;
  return a;
}

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
static std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<std::string> HttpRequest::header(const std::string &name) const {
  std::vector<std::string> values;
  for (auto &kv : headers)
    if (lower(kv.first) == lower(name)) values.push_back(kv.second);
  return values;
}

struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  // Guards stopping, answers and requests. The port needs no lock: it is written before the thread
  // starts and only read afterwards.
  mutable std::mutex mutex;
  std::condition_variable released;
  bool stopping = false;
  std::map<std::string, HttpAnswer> answers;
  std::vector<HttpRequest> requests;

  // Sleeps up to ms; false once the server is stopping.
  bool pause(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return !released.wait_for(lock, ms, [this] { return stopping; });
  }

  void handle(const httplib::Request &req, httplib::Response &res) {
    HttpAnswer a;
    {
      // The lock ends with this block: the stall and drip modes take the same mutex again, which
      // would deadlock if it were still held.
      std::lock_guard<std::mutex> lock(mutex);
      HttpRequest r;
      r.method = req.method;
      r.path = req.path;
      r.headers.insert(req.headers.begin(), req.headers.end());
      r.body = req.body;
      requests.push_back(std::move(r));
      // httplib keeps the query string out of path, so an answer scripted for "/a" also serves
      // "/a?x=1".
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        a.status = 404;
        a.body = "not here";
        a.content_type = "text/plain";
      } else {
        a = it->second;
      }
    }
    res.status = a.status;
    for (auto &h : a.headers) res.set_header(h.first.c_str(), h.second.c_str());
    switch (a.mode) {
      case HttpAnswer::kBody:
        res.set_content(a.body, a.content_type.c_str());
        break;
      case HttpAnswer::kStall: {
        // Waiting gives the mutex back, so other requests are still recorded and answered while
        // this one hangs.
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [this] { return stopping; });
        res.set_content("", a.content_type.c_str());
        break;
      }
      case HttpAnswer::kCut: {
        // The provider runs after handle() has returned, when a is gone, so the lambda keeps its
        // own copy of the body.
        const std::string body = a.body;
        // With the body "abc" the header announces 103 bytes. The call at offset 0 writes 3 and
        // returns true; the call at offset 3 returns false, and the client is left 100 bytes
        // short.
        res.set_content_provider(body.size() + 100, a.content_type.c_str(),
                                 [body](size_t offset, size_t, httplib::DataSink &sink) {
                                   if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                                   return offset < body.size();  // false: the connection is dropped
                                 });
        break;
      }
      case HttpAnswer::kDrip:
        res.set_chunked_content_provider(a.content_type.c_str(), [this](size_t, httplib::DataSink &sink) {
          if (!pause(std::chrono::milliseconds(100))) return false;
          return sink.write(" ", 1);
        });
        break;
    }
  }
};

HttpServer::HttpServer() : impl_(new Impl) {
  Impl *impl = impl_.get();
  auto handler = [impl](const httplib::Request &req, httplib::Response &res) { impl->handle(req, res); };
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.set_keep_alive_timeout(1);
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("cannot bind the HTTP test server");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // Polls for at most 400 times 5 ms, about 2 s.
  for (int i = 0; i < 400 && !impl->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HttpServer::~HttpServer() {
  {
    // Set under the mutex, so that a handler which has just found the flag false cannot miss the
    // notification before it sleeps. This must come before the join, which would otherwise wait
    // for a stalled handler.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpServer::port() const { return impl_->port; }

std::string HttpServer::host_port() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string HttpServer::url(const std::string &path) const { return "http://" + host_port() + path; }

void HttpServer::answer(const std::string &path, const HttpAnswer &a) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces an earlier answer for the path; a request already being handled keeps the copy it
  // took.
  impl_->answers[path] = a;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

int closed_port() { return free_tcp_port(); }

}  // namespace testsupport
