/*
 * Answers HTTP requests on a loopback port from a single background thread. The Server constructor
 * opens the listener and starts loop(), which accepts a connection and gives it to serve(); that
 * parses the request head, records it, asks the handler for a Reply and writes it out. The handler
 * runs on the background thread, so state it shares with the test needs its own synchronisation,
 * while requests() may be called from any thread. Bodies are computed from the byte position, so a
 * test can work out the expected content itself.
 */
#pragma once
// A fake model-hosting site on 127.0.0.1 for download tests: every reply is scripted by the
// test (status, headers, with or without Content-Length, a body cut off half-way), one
// connection at a time, each closed after its reply. Header-only; include it in-process.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace fake_model_host {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The cast to unsigned char is needed because tolower is undefined for negative char values.
inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  Headers headers;
  // Names compare without regard to case, and the first of several equal headers wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(std::string(name))) return v;
    return std::nullopt;
  }
};

// Byte i of every generated body, so a test can check the file it got.
inline char body_byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }
// The shift in body_byte changes the pattern every 4096 bytes: byte 0 is 0 and byte 4096 is 1, so
// a block written at the wrong offset shows up.
inline std::string generated_body(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = body_byte(i);
  return s;
}

// The body starts at byte 0 whatever range the request asked for. With body_size 1000 and
// drop_after 400, the header declares 1000 bytes but only 400 are sent.
struct Reply {
  int status = 200;
  std::string reason = "OK";
  Headers headers;
  std::uint64_t body_size = 0;              // generated body of this many bytes
  bool send_length = true;                  // declare Content-Length (body_size)
  std::optional<std::uint64_t> drop_after;  // close the connection after this many body bytes
  bool body = true;                         // false: headers only
  bool hang_up = false;                     // close without any reply
};

class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    const auto listener = testing_support::listen_on_loopback(16);
    fd_ = listener.fd;
    port_ = listener.port;
    // Started last, because loop() uses fd_ at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    // The join waits for a connection in progress. The listener is closed only afterwards, so the
    // thread never polls a closed descriptor.
    thread_.join();
    ::close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
  }
  std::vector<Request> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle thread takes to notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE, which
      // would end the test process.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    Request req;
    std::string_view head(in.data(), in.find("\r\n\r\n"));
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    // For "GET /m?x=1 HTTP/1.1", sp1 is 3 and sp2 is 10, so 6 characters from position 4 give
    // "/m?x=1".
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    // The head excludes the blank line, so its last header has no line end and eol becomes npos
    // there.
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view h = head.substr(0, eol);
      auto colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
    }
    {
      // Recorded before the handler runs, so hang-ups count too. The lock is released first, which
      // lets a handler call requests().
      std::lock_guard l(m_);
      requests_.push_back(req);
    }
    Reply r = handler_(req);
    if (r.hang_up) return;
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    if (r.send_length) out += "Content-Length: " + std::to_string(r.body_size) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!send_all(c, out) || req.method == "HEAD" || !r.body) return;
    const std::uint64_t limit = std::min(r.body_size, r.drop_after.value_or(r.body_size));
    constexpr std::uint64_t kPiece = 64 * 1024;
    std::string piece;
    for (std::uint64_t off = 0; off < limit; off += kPiece) {
      // A body of 150,000 bytes goes out as 65,536, 65,536 and 18,928.
      const std::uint64_t n = std::min(kPiece, limit - off);
      piece.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) piece[i] = body_byte(off + i);
      if (!send_all(c, piece)) return;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<Request> requests_;
};

}  // namespace fake_model_host
