#include "google_auth/callback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "google_auth/config.hpp"
#include "platform/handle.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/os.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace google_auth {

const std::string_view kSuccessPage =
    "<!DOCTYPE html><html><head><meta charset='utf-8'><style>body{font-family:-apple-system,sans-serif;"
    "text-align:center;padding:80px 20px;background:#0f0f0f;color:#fff}h2{color:#a855f7}p{color:#9ca3af;"
    "margin-top:16px}</style></head><body><h2>&#10003; Đăng nhập thành công!</h2><p>Bạn có thể đóng tab này "
    "và "
    "quay lại ứng dụng <strong>Quorbin AI</strong>.</p></body></html>";

namespace {

// Validity is checked after decoding because escapes can build bytes the raw text did not hold:
// "%FF" is plain ASCII, yet it decodes to the lone byte 0xFF and so gives an empty string.
std::string percent_decode_utf8(std::string_view s) {
  std::string out = platform::url::percent_decode(s);
  if (!platform::text::is_valid_utf8(out)) return {};
  return out;
}

// The JSON reader's diagnostics name our records and can quote the reply's values, tokens
// among them; a parse failure carries the HTTP client's wording instead.
constexpr std::string_view kUndecodableBody = "error decoding response body";

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as "wait forever". The cap of 1 << 30 ms,
// about 12 days, keeps the value within int.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Polls `fd` for `events` until the deadline; 1 ready, 0 timed out, -1 error (errno set).
int wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = platform::retry_on_eintr([&] { return ::poll(&p, 1, ms_left(deadline)); });
    if (r != 0) return r > 0 ? 1 : -1;
    if (Clock::now() >= deadline) return 0;
  }
}

// Best effort: the browser's page is a courtesy, its failure changes nothing.
void write_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n =
        platform::retry_on_eintr([&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_fd(fd, POLLOUT, deadline) == 1) continue;
    return;
  }
}

}  // namespace

// `start` is npos between pieces and otherwise the offset where the current piece began. "GET
// /?code=a HTTP/1.1" gives three pieces, and leading or repeated white space yields no empty ones.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    // Steps by the bytes each character really takes (one U+FFFD may stand for one byte).
    const bool ws = platform::text::is_white_space(platform::text::next_char(line, i));
    if (ws && start != std::string_view::npos) {
      pieces.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  // A piece that runs to the end of the line has no white space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(line.substr(start));
  return pieces;
}

// Keeps "nothing received" apart from a blank first line: "" gives none, while "\r\n" gives an
// empty view.
std::optional<std::string_view> first_line(std::string_view request) {
  if (request.empty()) return std::nullopt;
  return platform::text::first_line(request);
}

// For "GET /?x=1&code=4%2Fa HTTP/1.1" the target is the second piece; its query splits into "x=1"
// and "code=4%2Fa", and asking for "code" returns "4/a".
std::optional<std::string> extract_query_param(std::string_view request, std::string_view name) {
  const auto line = first_line(request);
  if (!line) return std::nullopt;
  const auto pieces = split_white_space(*line);
  if (pieces.size() < 2) return std::nullopt;
  const std::string_view target = pieces[1];
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Only the first '=' separates key from value, so a value may contain more of them. A piece
    // without '=' is skipped even if it equals the name.
    if (const auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return percent_decode_utf8(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Endpoints google_endpoints() {
  return Endpoints{"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
                   "https://www.googleapis.com/oauth2/v2/userinfo"};
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output characters per byte is the worst case, so the string does not grow again.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and `c >> 4` would index outside
    // kHex. As unsigned, 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::expected<AuthResult, std::string> exchange_code_for_tokens(const ExchangeInput& in,
                                                                const Endpoints& endpoints,
                                                                const Limits& limits) {
  platform::log::info(kTarget, "Exchanging code for tokens...");
  platform::http::Request token;
  token.method = "POST";
  token.url = endpoints.token;
  token.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  token.body = fmt::format(
      "code={}&client_id={}&client_secret={}&redirect_uri={}&grant_type=authorization_code"
      "&code_verifier={}",
      form_encode(in.code), form_encode(in.client_id), form_encode(in.client_secret),
      form_encode(in.redirect_uri), form_encode(in.code_verifier));
  token.timeout = limits.http;
  auto reply = platform::http::send(token);
  if (!reply) return std::unexpected(fmt::format("Token request failed: {}", reply.error().message));
  auto tokens = platform::decode::parse_record<TokenResponse>(reply->body);
  if (!tokens) return std::unexpected(fmt::format("Token parse failed: {}", kUndecodableBody));
  if (tokens->error) {
    return std::unexpected(
        fmt::format("Token exchange error: {} — {}", *tokens->error, tokens->error_description.value_or("")));
  }
  if (!tokens->id_token) return std::unexpected(std::string("No id_token in response"));
  if (!tokens->access_token) return std::unexpected(std::string("No access_token in response"));
  // The token goes into a header: one that could end the header line is a broken reply, and
  // is never sent on.
  if (!platform::http::is_header_value(*tokens->access_token))
    return std::unexpected(fmt::format("Token parse failed: {}", kUndecodableBody));

  platform::http::Request user;
  user.url = endpoints.userinfo;
  user.headers.emplace_back("Authorization", "Bearer " + *tokens->access_token);
  user.timeout = limits.http;
  auto info_reply = platform::http::send(user);
  if (!info_reply)
    return std::unexpected(fmt::format("UserInfo request failed: {}", info_reply.error().message));
  auto info = platform::decode::parse_record<UserInfoResponse>(info_reply->body);
  if (!info) return std::unexpected(fmt::format("UserInfo parse failed: {}", kUndecodableBody));
  return AuthResult{std::move(*tokens->id_token), std::move(*tokens->access_token), info->email.value_or("")};
}

std::expected<AuthResult, std::string> wait_for_callback(CallbackInput in, const Endpoints& endpoints,
                                                         const Limits& limits) {
  const platform::unique_fd listener = std::move(in.listener);
  // Taking the listener over: it must be an open, non-blocking socket.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0) return std::unexpected(fmt::format("from_std failed: {}", platform::os_error(errno)));
  if (!(flags & O_NONBLOCK) && ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(fmt::format("from_std failed: {}", platform::os_error(errno)));
  }
  platform::log::info(kTarget, "Waiting for OAuth callback...");

  const auto accept_deadline = Clock::now() + limits.callback;
  platform::unique_fd conn;
  for (;;) {
    const int ready = wait_fd(listener.get(), POLLIN, accept_deadline);
    if (ready == 0)
      return std::unexpected(std::string("OAuth timeout: browser did not complete login within 120 seconds"));
    if (ready < 0) return std::unexpected(fmt::format("Accept error: {}", platform::os_error(errno)));
    conn.reset(platform::retry_on_eintr(
        [&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
    if (conn) break;
    // A connection that went away before we took it, or a spurious wake-up: keep waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
    return std::unexpected(fmt::format("Accept error: {}", platform::os_error(errno)));
  }

  // One read, whatever it brings; a silent peer is given up after the read limit.
  const auto io_deadline = Clock::now() + limits.read;
  std::vector<char> buf(8192, 0);
  ssize_t n = -1;
  for (;;) {
    const int ready = wait_fd(conn.get(), POLLIN, io_deadline);
    if (ready == 0) return std::unexpected(std::string("Timed out reading the OAuth callback"));
    if (ready < 0) return std::unexpected(platform::os_error(errno));
    n = platform::retry_on_eintr([&] { return ::recv(conn.get(), buf.data(), buf.size(), 0); });
    if (n >= 0) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(platform::os_error(errno));
  }
  const std::string request =
      platform::text::lossy_utf8(std::string_view(buf.data(), static_cast<std::size_t>(n)));

  const auto line = first_line(request);
  if (line) {
    // The query holds the code: it never reaches the log.
    platform::log::info(kTarget, "Callback: {}", platform::log::outside(line->substr(0, line->find('?'))));
  } else {
    platform::log::info(kTarget, "Callback: {}", "(empty)");
  }

  auto code = extract_query_param(request, "code");
  if (!code) {
    conn.reset();
    if (auto denied = extract_query_param(request, "error")) {
      return std::unexpected(fmt::format("Google OAuth denied: {}", *denied));
    }
    return std::unexpected(fmt::format("No code in callback. Path: {}", line.value_or("")));
  }
  write_all(conn.get(),
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        kSuccessPage.size(), kSuccessPage),
            io_deadline);
  conn.reset();
  // The listener stays bound (accepting nothing) until the exchange ends.
  return exchange_code_for_tokens(
      ExchangeInput{std::move(*code), in.client_id, in.client_secret, in.redirect_uri, in.verifier},
      endpoints, limits);
}

}  // namespace google_auth
