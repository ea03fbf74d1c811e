#pragma once
// HTTP client over libcurl: one easy handle per request, owned by the call.
// Proxies come from HTTP_PROXY/HTTPS_PROXY/ALL_PROXY/NO_PROXY (either case); TLS uses the
// system's certificates, honouring SSL_CERT_FILE and SSL_CERT_DIR. Thread-safe.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url;
  Headers headers;
  std::optional<std::string> body;                           // POST body (bytes)
  std::optional<std::chrono::milliseconds> timeout;          // total time-out
  std::optional<std::chrono::milliseconds> connect_timeout;  // connect time-out
  int max_redirects = 0;  // 0: redirects are not followed; N > 0: follow at most N
  // Never through a proxy: for the host's own servers on the loopback address, which a
  // proxy of the environment cannot reach.
  bool direct = false;
  // libcurl's receive buffer: bytes read from the connection at once (body pieces still come
  // in 16 KiB at most); none: libcurl's default of 16 KiB.
  std::optional<std::size_t> receive_buffer;
};

struct Response {
  int status = 0;
  std::string reason;  // standard reason phrase, "<unknown status code>" when it has none
  Headers headers;     // names as received; values trimmed, a folded value joined with one blank
  std::optional<std::uint64_t> content_length;  // when the response declares one
  std::string body;                             // raw bytes (empty for streamed transfers)
  std::string effective_url;

  // Header value by case-insensitive name (first occurrence).
  std::optional<std::string> header(std::string_view name) const;
  // Body decoded by the declared charset (UTF-8 when none), invalid sequences replaced.
  std::string text() const;
  // "200 OK", "404 Not Found", "599 <unknown status code>"
  std::string status_line() const;
  bool is_success() const { return status >= 200 && status < 300; }
};

struct Error {
  enum class Kind { Timeout, Connect, Redirect, Aborted, Body, Other };
  Kind kind = Kind::Other;
  std::string message;          // printable, carries curl's error buffer text
  bool during_connect = false;  // a time-out before the connection stood
  bool is_timeout() const { return kind == Kind::Timeout; }
  // A connection that could not be made, including one that timed out while connecting.
  bool is_connect() const { return kind == Kind::Connect || during_connect; }
};

// What a request's header may hold. A value: visible ASCII, blanks, tabs and opaque bytes
// from 0x80 up; a control byte (CR, LF, NUL, DEL ...) would end the header early or start
// another. A name: one token (letters, digits and !#$%&'*+-.^_`|~).
bool is_header_value(std::string_view value);
bool is_header_name(std::string_view name);

// Sends the request and gathers the whole body. A request whose address holds a control
// byte, or whose header is not a valid name and value, is refused before anything is sent.
std::expected<Response, Error> send(const Request& req);

// Streaming transfer. `on_head` sees status and headers before any body piece; returning
// false stops the transfer (an Aborted error). `on_data` gets each body piece; false stops.
// `on_tick` runs about every `tick` while the transfer is under way, even while the server
// is silent; false stops (an Aborted error). On success the returned Response has no body.
struct StreamHandlers {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view piece)> on_data;
  std::function<bool()> on_tick;
  std::chrono::milliseconds tick{100};
};
std::expected<Response, Error> stream(const Request& req, const StreamHandlers& handlers);

// Reason phrase of a status code as HTTP defines it, "<unknown status code>" otherwise.
std::string_view reason_phrase(int status);

}  // namespace platform::http
