/*
 * Runs one HTTP or HTTPS request to its end on the calling thread, with a libcurl easy handle
 * driven through a multi handle so that the caller can be asked between steps whether to go on. A
 * request is first checked, then turned into libcurl options and header lines, driven by a loop,
 * and its end is classified as a response or an error. The header and write callbacks share one
 * Transfer with the final classification: they record the head, the gathered body and whether a
 * handler stopped the transfer. Gathering and streaming take the same path; a null handlers
 * pointer selects gathering.
 */
#include "platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/handle.hpp"
#include "platform/http_head.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace platform::http {
namespace {

// Concurrent first requests wait here until one of them has finished libcurl's process-wide setup;
// later calls pass straight through.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An empty variable counts as unset. The value is copied because getenv's pointer can be
// invalidated by a later change of the environment.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
// The lower-case name wins when both are set; an empty lower-case variable falls through to the
// upper-case one.
std::optional<std::string> env_either(const char* lower, const char* upper) {
  if (auto v = env(lower)) return v;
  return env(upper);
}

// The state of one transfer. libcurl holds raw pointers to it and to its errbuf, so it must not
// move while the transfer runs.
struct Transfer {
  explicit Transfer(bool follows) : reader(follows) {}
  const StreamHandlers* handlers = nullptr;  // null: gather the body
  HeadReader reader;
  Response head;
  // Separates a failure before the response head from one in the body, and keeps finish_head from
  // running twice.
  bool head_done = false;
  // Set when on_head or on_data returns false; classify then reports Aborted instead of the write
  // error libcurl makes of it.
  bool stopped = false;
  std::string body;
  // Starts zeroed, so a zero first byte means that libcurl left no detail.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Settles the final response's head; false when the caller stops the transfer.
bool finish_head(Transfer& t) {
  // Set before on_head is called, so a head the caller rejects still counts as settled.
  t.head_done = true;
  t.head = t.reader.finish();
  if (t.handlers && t.handlers->on_head) {
    if (!t.handlers->on_head(t.head)) {
      t.stopped = true;
      return false;
    }
  }
  return true;
}

// Gets one header line per call. Returning a count other than len makes libcurl end the transfer,
// which is how a stop is passed on.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t.stopped) return 0;
  if (t.reader.feed(std::string_view(data, len))) return finish_head(t) ? len : 0;
  return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t.stopped) return 0;
  // Body bytes can arrive before the reader has declared the head complete. Settling it here keeps
  // on_head ahead of the first on_data.
  if (!t.head_done && !finish_head(t)) return 0;
  if (!t.handlers) {
    t.body.append(data, len);
    return len;
  }
  // Without an on_data handler the bytes are dropped but still reported as taken, so the transfer
  // goes on to its end.
  if (t.handlers->on_data && !t.handlers->on_data(std::string_view(data, len))) {
    t.stopped = true;
    return 0;
  }
  return len;
}

void set_proxy(CURL* h, std::string_view url, bool direct) {
  // The empty proxy overrides the proxy variables, and the "*" exempts every host from proxying.
  if (direct) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    return;
  }
  std::string scheme;
  if (auto p = url.find("://"); p != std::string_view::npos) {
    for (char c : url.substr(0, p)) scheme.push_back(text::ascii_lower(c));
  }
  std::optional<std::string> proxy;
  if (scheme == "https")
    proxy = env_either("https_proxy", "HTTPS_PROXY");
  else if (scheme == "http")
    proxy = env_either("http_proxy", "HTTP_PROXY");
  if (!proxy) proxy = env_either("all_proxy", "ALL_PROXY");
  // An explicit (possibly empty) proxy keeps libcurl from reading the variables itself,
  // which it does for lower-case http_proxy only.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // libcurl copies string options, so the local strings may end with this function.
  if (auto no = env_either("no_proxy", "NO_PROXY")) curl_easy_setopt(h, CURLOPT_NOPROXY, no->c_str());
}

Error make_error(Error::Kind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and pass for a
// control character.
bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

// What would go out other than as written: libcurl takes the address only up to a NUL and a
// header line up to a NUL, and a line break in either starts a line of the caller's making.
std::optional<Error> refusal(const Request& req) {
  if (std::any_of(req.url.begin(), req.url.end(), is_control)) {
    // The text libcurl gives an address it refuses itself; the bytes that made it invalid
    // are written as escapes, so that the message cannot be cut or split either.
    std::string shown;
    for (char ch : req.url) {
      if (is_control(ch)) {
        shown += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
      } else {
        shown.push_back(ch);
      }
    }
    return make_error(Error::Kind::Other, fmt::format("error sending request for url ({}): {}", shown,
                                                      curl_easy_strerror(CURLE_URL_MALFORMAT)));
  }
  for (const auto& [name, value] : req.headers) {
    // The value never appears in the message: it may be a key or a token.
    if (!is_header_name(name))
      return make_error(Error::Kind::Other, "builder error: a header name is not a valid header name");
    // The name has passed its own check by now, so it can be quoted in this message.
    if (!is_header_value(value))
      return make_error(
          Error::Kind::Other,
          fmt::format("builder error: the value of header {} is not a valid header value", name));
  }
  return std::nullopt;
}

// Every option of the transfer but the headers.
void configure(CURL* h, const Request& req, Transfer& t) {
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process in a
  // multi-threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The limit is set for the first address and for redirects alike, so a redirect cannot lead to
  // another scheme such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps the reply of a proxy to CONNECT out of on_header, where it could be taken for the
  // server's own head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // With 0 redirects, following stays off, libcurl's default, and a 3xx reply comes back as an
  // ordinary response.
  if (req.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  // libcurl reads 0 as "no limit", so a count of 0 or less is raised to 1.
  if (req.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, req.timeout->count())));
  // Here 0 would select libcurl's long default connect timeout, hence the same lower bound.
  if (req.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, req.connect_timeout->count())));
  }
  if (req.receive_buffer) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(*req.receive_buffer));
  set_proxy(h, req.url, req.direct);
  if (auto f = env("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, f->c_str());
  if (auto d = env("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, d->c_str());

  // NOBODY also tells libcurl not to wait for a body; changing just the method word to HEAD would
  // leave it waiting.
  if (same_name(req.method, "HEAD")) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (same_name(req.method, "POST")) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes. POSTFIELDS is not copied, so req.body
    // must stay unchanged until the transfer ends. The empty string for a missing body keeps
    // libcurl from asking its read callback, which by default reads standard input.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body ? req.body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body ? req.body->data() : "");
  } else if (!same_name(req.method, "GET")) {
    // This replaces just the method word. For a PUT or PATCH with a body, POSTFIELDS below makes
    // libcurl send it as it would a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    }
  }
}

// The caller's header lines; the list must outlive the transfer.
c_ptr<curl_slist, curl_slist_free_all> header_lines(CURL* h, const Request& req) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (same_name(name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    // The list takes a copy of the line, so the temporary string may go.
    list = curl_slist_append(list, line.c_str());
  }
  // A name followed by a bare colon tells libcurl to leave out a header it would otherwise add by
  // itself.
  if (same_name(req.method, "POST") || req.body) {
    // The body goes as given: no form type is invented, and no 100-continue round trip.
    if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
    list = curl_slist_append(list, "Expect:");
  }
  c_ptr<curl_slist, curl_slist_free_all> header_list(list);
  // libcurl keeps this pointer without copying the list, which is why ownership goes back to run,
  // to be held there until the transfer is over.
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  return header_list;
}

// How the transfer loop ended.
struct Outcome {
  // Empty when the tick stopped the loop, or when no transfer was running and no completion
  // message came; classify reads the latter as CURLE_OK.
  std::optional<CURLcode> result;  // libcurl's result once the transfer is done
  bool tick_stopped = false;       // the caller's tick asked to stop
};

// Drives the transfer to its end, calling the caller's tick on the way.
std::expected<Outcome, Error> perform(CURLM* multi, CURL* h, const Request& req,
                                      const StreamHandlers* handlers) {
  using Clock = std::chrono::steady_clock;
  const bool ticking = handlers && handlers->on_tick;
  // The floor of 1 ms keeps a zero tick from turning the loop into a busy one.
  const auto tick =
      std::max(std::chrono::milliseconds(1), handlers ? handlers->tick : std::chrono::milliseconds(100));
  auto next_tick = Clock::now() + tick;
  Outcome outcome;
  for (;;) {
    int running = 0;
    // Does the work that is ready without waiting for the network. The header and write callbacks
    // run inside this call, hence on the caller's thread.
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      return std::unexpected(make_error(
          Error::Kind::Other,
          fmt::format("error sending request for url ({}): {}", req.url, curl_multi_strerror(mc))));
    }
    int queued = 0;
    // The message belongs to libcurl and does not last, so the result is copied out. The queue is
    // read before running is tested, because a finished transfer brings running to 0 and leaves
    // its result here.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) outcome.result = msg->data.result;
    }
    if (outcome.result || running == 0) break;
    // Comes after the completion test, so a transfer that is already done is not turned into an
    // aborted one by its tick.
    if (ticking) {
      const auto now = Clock::now();
      if (now >= next_tick) {
        if (!handlers->on_tick()) {
          outcome.tick_stopped = true;
          break;
        }
        // Counted from the return of on_tick: with a tick of 100 ms and a handler that takes 250
        // ms, the next call is due 350 ms after this one began, not at once.
        next_tick = Clock::now() + tick;
      }
    }
    int wait_ms = 1000;
    if (ticking) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
      // An overdue tick gives a negative rest, which becomes 0 so that the poll returns at once.
      // With 40 ms left, the poll waits at most 40 ms.
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, tick.count()));
    }
    // Returns early on socket activity or when a timer of libcurl's own is due, so wait_ms is just
    // an upper bound. It also waits when there is no socket yet, where a plain socket wait could
    // return at once and spin.
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
  return outcome;
}

// The error of a transfer that libcurl ended with `rc`.
Error failure(CURL* h, CURLcode rc, const Transfer& t, const std::string& effective) {
  // The error buffer tells more than the general text of the code, so it is preferred when filled.
  const std::string detail =
      t.errbuf[0] ? std::string(text::trim(t.errbuf)) : std::string(curl_easy_strerror(rc));
  Error::Kind kind = Error::Kind::Other;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = Error::Kind::Timeout;
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = Error::Kind::Connect;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = Error::Kind::Redirect;
      break;
    default:
      // For the remaining codes the head decides: a connection lost halfway through the body is
      // Body, one lost before the head is Other.
      kind = t.head_done ? Error::Kind::Body : Error::Kind::Other;
      break;
  }
  if (kind == Error::Kind::Timeout) {
    // The connect time stays 0 until a connection is made, so a timeout with 0 here struck during
    // name lookup or connecting. Later timeouts fall through to the messages below.
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
      Error e = make_error(kind, fmt::format("error sending request for url ({}): {}", effective, detail));
      e.during_connect = true;
      return e;
    }
  }
  if (kind == Error::Kind::Redirect)
    return make_error(kind, fmt::format("error following redirect for url ({}): {}", effective, detail));
  // The text follows the head, not the kind: a timeout in the middle of the body keeps kind
  // Timeout but gets this message.
  if (t.head_done) return make_error(kind, fmt::format("error decoding response body: {}", detail));
  return make_error(kind, fmt::format("error sending request for url ({}): {}", effective, detail));
}

// The response, or the error, of a transfer that has ended.
std::expected<Response, Error> classify(CURL* h, const Request& req, Transfer& t, const Outcome& outcome,
                                        const StreamHandlers* handlers) {
  // The address after any redirects. The string belongs to the easy handle, so it is copied.
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  const std::string effective = eff ? eff : req.url;

  // Tested before the result code, since a callback's stop shows up there as a write error and a
  // tick's stop leaves no result at all.
  if (outcome.tick_stopped || t.stopped) {
    return std::unexpected(make_error(Error::Kind::Aborted,
                                      fmt::format("transfer stopped by the caller for url ({})", effective)));
  }
  const CURLcode rc = outcome.result.value_or(CURLE_OK);
  if (rc != CURLE_OK) return std::unexpected(failure(h, rc, t, effective));
  // A transfer can succeed without a body and without the reader having declared the head
  // complete. The head is settled now, with libcurl's status code if the reader has none, so
  // on_head still runs and may still stop the request.
  if (!t.head_done) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (t.reader.status() == 0) t.reader.set_status(static_cast<int>(code));
    if (!finish_head(t)) {
      return std::unexpected(make_error(
          Error::Kind::Aborted, fmt::format("transfer stopped by the caller for url ({})", effective)));
    }
  }
  Response out = std::move(t.head);
  out.effective_url = effective;
  if (!handlers) out.body = std::move(t.body);
  return out;
}

std::expected<Response, Error> run(const Request& req, const StreamHandlers* handlers) {
  if (auto refused = refusal(req)) return std::unexpected(std::move(*refused));
  global_init();
  c_ptr<CURL, curl_easy_cleanup> easy(curl_easy_init());
  c_ptr<CURLM, curl_multi_cleanup> multi(curl_multi_init());
  if (!easy || !multi)
    return std::unexpected(make_error(Error::Kind::Other, "could not start an HTTP transfer"));
  CURL* h = easy.get();

  // The same condition turns on redirects in configure; the two must agree, since the reader has
  // to know whether a redirect's head may be followed by another.
  Transfer t(req.max_redirects > 0);
  t.handlers = handlers;
  configure(h, req, t);
  const auto header_list = header_lines(h, req);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return std::unexpected(make_error(Error::Kind::Other, "could not start an HTTP transfer"));
  }
  // Declared last, so it is destroyed first: the easy handle leaves the multi handle before the
  // header list, the Transfer and both handles go. This also covers the early return below and a
  // transfer stopped midway.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  const Outcome outcome = PLATFORM_TRY(perform(multi.get(), h, req, handlers));
  return classify(h, req, t, outcome, handlers);
}

}  // namespace

std::string Response::status_line() const { return fmt::format("{} {}", status, reason_phrase(status)); }

std::expected<Response, Error> send(const Request& req) { return run(req, nullptr); }

// Blocks until the transfer ends, so the handlers are needed just for the length of this call. The
// returned response has an empty body.
std::expected<Response, Error> stream(const Request& req, const StreamHandlers& handlers) {
  return run(req, &handlers);
}

// The phrase comes from this table, not from the server's status line. The views point to string
// literals and stay valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Codes without an entry end here: status_line for 299 gives "299 <unknown status code>".
    default:
      return "<unknown status code>";
  }
}

}  // namespace platform::http
