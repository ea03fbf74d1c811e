#pragma once
// Stand-ins for llama-server on 127.0.0.1, scripted per test.
//  - FakeLlamaServer: /health with a chosen status (late, or with a body that never ends),
//    and /v1/chat/completions answering with a
//    status and body, or with raw pieces written as they come (with delays), then the end of
//    the body, a dropped connection, or silence until the server is stopped.
//  - GoneAfterHealth: answers one health check, then refuses connections, closes the next
//    one without a response, or answers it with an error status whose body breaks off.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace jan_llm_test {

struct Piece {
  std::string bytes;
  int delay_ms = 0;  // waited before the piece is written
};

struct ChatScript {
  int status = 200;
  std::string body;  // the body of a status outside 2xx
  std::vector<Piece> pieces;
  enum class End { Finish, Drop, Silent } end = End::Finish;
  int end_delay_ms = 0;  // waited after the last piece, before the end
  // The body starts only once this many chat requests have arrived (given up after 5 s,
  // and the connection is then dropped).
  int rendezvous = 0;
};

struct HealthScript {
  int status = 200;
  int delay_ms = 0;         // waited before the response headers
  bool stall_body = false;  // headers, then a chunked body that never ends
};

struct CapturedRequest {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeLlamaServer {
 public:
  explicit FakeLlamaServer(ChatScript script, int health_status = 200)
      : FakeLlamaServer(std::move(script), HealthScript{health_status}) {}
  FakeLlamaServer(ChatScript script, HealthScript health) : script_(std::move(script)), health_(health) {
    server_.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      ++health_requests_;
      if (req.has_header("Authorization")) ++health_with_key_;
      pause(health_.delay_ms);
      res.status = health_.status;
      if (health_.stall_body) {
        res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink&) {
          while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return false;
        });
        return;
      }
      res.set_content(health_.status == 200 ? R"({"status":"ok"})" : R"({"status":"loading"})",
                      "application/json");
    });
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(m_);
        requests_.push_back({req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
      }
      if (script_.status != 200) {
        res.status = script_.status;
        res.set_content(script_.body, "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
        if (!all_arrived()) return false;
        for (const auto& p : script_.pieces) {
          if (!pause(p.delay_ms)) return false;
          if (!sink.write(p.bytes.data(), p.bytes.size())) return false;
        }
        if (!pause(script_.end_delay_ms)) return false;
        switch (script_.end) {
          case ChatScript::End::Finish:
            sink.done();
            return true;
          case ChatScript::End::Drop:
            return false;  // closes without the last chunk
          case ChatScript::End::Silent:
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return false;
        }
        return false;
      });
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    if (port_ == 0) throw std::runtime_error("cannot bind the fake llama-server");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind_to_any_port on, so early connections wait in its queue.
  }
  ~FakeLlamaServer() {
    stopping_ = true;
    // A stop before the listening loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  FakeLlamaServer(const FakeLlamaServer&) = delete;
  FakeLlamaServer& operator=(const FakeLlamaServer&) = delete;

  std::uint16_t port() const { return port_; }
  int health_requests() const { return health_requests_; }
  int health_requests_with_key() const { return health_with_key_; }
  std::vector<CapturedRequest> chat_requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  bool all_arrived() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(chat_requests().size()) < script_.rendezvous) {
      if (stopping_ || std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool pause(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !stopping_;
  }

  ChatScript script_;
  HealthScript health_;
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> health_requests_{0};
  std::atomic<int> health_with_key_{0};
  mutable std::mutex m_;
  std::vector<CapturedRequest> requests_;
};

class GoneAfterHealth {
 public:
  enum class Then { Refuse, CloseWithoutResponse, BrokenErrorBody };
  explicit GoneAfterHealth(Then then) : then_(then) {
    const auto listener = testing_support::listen_on_loopback(4);
    listener_ = listener.fd;
    port_ = listener.port;
    thread_ = std::thread([this] { run(); });
  }
  ~GoneAfterHealth() {
    const int fd = listener_.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  GoneAfterHealth(const GoneAfterHealth&) = delete;
  GoneAfterHealth& operator=(const GoneAfterHealth&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  static void read_head(int fd) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  void run() {
    int c = ::accept(listener_.load(), nullptr, nullptr);
    if (c < 0) return;
    read_head(c);
    if (then_ == Then::Refuse) {
      // Gone before the health reply leaves, so the chat's connection finds no listener.
      if (const int fd = listener_.exchange(-1); fd >= 0) ::close(fd);
    }
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(c, ok.data(), ok.size());
    ::close(c);
    if (then_ == Then::CloseWithoutResponse || then_ == Then::BrokenErrorBody) {
      int d = ::accept(listener_.load(), nullptr, nullptr);
      if (d < 0) return;
      read_head(d);
      if (then_ == Then::BrokenErrorBody) {
        const std::string head =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n"
            "out of mem";
        (void)!::write(d, head.data(), head.size());
      }
      ::close(d);
    }
  }

  Then then_;
  std::atomic<int> listener_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace jan_llm_test
