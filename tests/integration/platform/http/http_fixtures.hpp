/*
 * Provides the servers that the HTTP client's tests talk to, all on loopback and each with its own
 * background thread. HttpTest wraps httplib for tests that need routes: SetUp binds the port, the
 * test adds its routes and calls start(), and TearDown stops and joins. RawServer works on plain
 * sockets, so a test controls every byte of the reply and can read back the request lines;
 * RecordingProxy is a RawServer with fixed proxy answers.
 */
#pragma once
// Loopback servers and environment set-up shared by the HTTP client's tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.hpp"
#include "support/loopback.hpp"
#include "support/support.hpp"

namespace h = platform::http;
using namespace std::chrono_literals;

// curl takes proxies from these variables, and one set on the developer's machine could divert the
// loopback requests. The change affects the whole process and is not undone.
inline void clear_proxy_env() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                        "no_proxy", "NO_PROXY"}) {
    ::unsetenv(v);
  }
}

// An in-process server on its own loopback port.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_env();
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
  }
  // Call after the routes are registered, since the server thread reads them from then on. The
  // port is bound already, so url() works either way.
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    // Set before stop() so that handlers still sleeping leave their loops; otherwise the join
    // would wait out their full delay.
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// A port on which nothing listens.
inline int closed_port() { return testing_support::unused_loopback_port(); }

// A loopback server that answers each connection with `reply(request)` and closes it;
// it records each request line.
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    const auto listener = testing_support::listen_on_loopback(8);
    fd_ = listener.fd;
    port_ = listener.port;
    // Started last, once fd_ and port_ are set, because serve() uses fd_ straight away.
    thread_ = std::thread([this] { serve(); });
  }
  explicit RawServer(std::string fixed) : RawServer([fixed](const std::string&) { return fixed; }) {}
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  // Handles one connection at a time until accept fails, which is how the destructor's shutdown
  // ends the thread. Reading stops at the blank line after the headers, so a request body is not
  // waited for.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        // Recorded before the reply is sent, so a client that has its answer will find its line in
        // lines(). A connection closed without sending anything adds an empty line.
        lines_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string reply = reply_(req);
      ssize_t w = ::write(c, reply.data(), reply.size());
      (void)w;
      ::close(c);
    }
  }
  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A proxy that answers every request itself (a tunnel request is refused) and records
// the request lines.
class RecordingProxy : public RawServer {
 public:
  RecordingProxy()
      : RawServer([](const std::string& req) {
          return req.starts_with("CONNECT ")
                     ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
        }) {}
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port()); }
};
