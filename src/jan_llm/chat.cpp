#include "jan_llm/chat.hpp"

#include <algorithm>

#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"

namespace jan_llm {

namespace log = platform::log;
namespace http = platform::http;
using platform::SortedJson;
using platform::Value;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoModel = "Chưa load model. Vui lòng chọn model trong Jan Mode.";
constexpr std::string_view kServerLost = "llama-server không còn hoạt động. Vui lòng load lại model.";
// Added to the request error only on CPU-only turns that got no response headers.
constexpr std::string_view kCpuHint =
    "CPU-only mode: prefill trên Intel CPU rất chậm — hãy dùng model nhỏ hơn (1.7B/2B) hoặc máy Apple "
    "Silicon";

// The cast cuts toward zero, so 1999 ms is reported as 1 s.
template <class D>
long long whole(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<D>(d).count());
}
long long ms_since(Clock::time_point t) { return whole<std::chrono::milliseconds>(Clock::now() - t); }
long long secs_since(Clock::time_point t) { return whole<std::chrono::seconds>(Clock::now() - t); }

// Each slot starts with the full shape and empty strings. A slot that was only created to fill a
// gap, for example 0 when the first fragment names index 1, therefore still has every key that
// later code reads.
SortedJson new_tool_call() {
  SortedJson entry = SortedJson::object();
  entry["id"] = "";
  entry["type"] = "function";
  entry["function"]["name"] = "";
  entry["function"]["arguments"] = "";
  return entry;
}

// A fragment's index: a non-negative integer, anything else counts as 0.
std::uint64_t fragment_index(const Value& fragment) {
  if (!fragment.is_object()) return 0;
  auto it = fragment.find("index");
  if (it == fragment.end()) return 0;
  // Unsigned is tested first because the library counts unsigned values as integers too. Read as
  // signed, 9223372036854775808 would turn negative and land in slot 0; read this way it stays
  // large and merge_fragment drops it.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto i = it->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

// Builds a call up from its fragments: a later id or non-empty name replaces the earlier one,
// while argument texts are joined in arrival order. Two fragments with `{"a":` and `1}` give the
// arguments `{"a":1}`. The limit is tested before the list grows, so index 255 is accepted, making
// 256 slots, and 256 is dropped.
void merge_fragment(const Value& fragment, std::vector<SortedJson>& tool_calls) {
  const std::uint64_t index = fragment_index(fragment);
  if (index > kMaxToolCallIndex) {
    log::warn(kLogTarget, "[Jan] ⚠️ Ignoring tool-call fragment with index {} (limit {})", index,
              kMaxToolCallIndex);
    return;
  }
  while (tool_calls.size() <= index) tool_calls.push_back(new_tool_call());
  if (!fragment.is_object()) return;
  SortedJson& entry = tool_calls[static_cast<std::size_t>(index)];
  if (auto id = fragment.find("id"); id != fragment.end() && id->is_string()) {
    entry["id"] = id->get<std::string>();
  }
  auto fn = fragment.find("function");
  if (fn == fragment.end() || !fn->is_object()) return;
  if (auto name = fn->find("name"); name != fn->end() && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    // An empty name in a later fragment must not wipe out the one already received.
    if (!text.empty()) entry["function"]["name"] = text;
  }
  if (auto args = fn->find("arguments"); args != fn->end() && args->is_string()) {
    SortedJson& have = entry["function"]["arguments"];
    // get_ref throws on a type mismatch, so a slot whose arguments are not a string is reset
    // before text is appended.
    if (!have.is_string()) have = "";
    have.get_ref<std::string&>() += args->get_ref<const std::string&>();
  }
}

// The first `n` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    // Takes one lead byte, then the inner loop skips the continuation bytes (binary 10xxxxxx) that
    // belong to it. For "éa", bytes C3 A9 61, n = 1 ends at i = 2, so a character is not cut in
    // half.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

void send(platform::Channel& channel, const JanStreamEvent& event) { channel.send(to_channel_text(event)); }

}  // namespace

void process_sse_chunk(platform::Channel& channel, const Value& chunk, std::vector<SortedJson>& tool_calls,
                       std::string& finish_reason) {
  // Members that are absent or of an unexpected type are passed over here and below, so one odd
  // chunk does not end the turn.
  if (!chunk.is_object()) return;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    if (auto fr = choice.find("finish_reason"); fr != choice.end() && fr->is_string()) {
      const auto& text = fr->get_ref<const std::string&>();
      // An empty reason or the text "null" leaves the earlier reason standing, which is "stop" if
      // the server never named one.
      if (!text.empty() && text != "null") finish_reason = text;
    }
    auto delta = choice.find("delta");
    if (delta == choice.end() || !delta->is_object()) continue;
    if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
      const auto& text = content->get_ref<const std::string&>();
      if (!text.empty()) send(channel, StreamChunk{text});
    }
    if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
      for (const auto& fragment : *calls) merge_fragment(fragment, tool_calls);
    }
  }
}

std::uint32_t chat_max_tokens(std::uint32_t ctx_size, bool cpu_only, std::optional<std::uint32_t> requested) {
  // A context of 4096 leaves 3584 and one of 513 leaves 1, while 512 or less is used whole; the
  // comparison keeps the unsigned subtraction from wrapping around.
  const std::uint32_t budget = ctx_size == 0 ? 8000 : ctx_size > 512 ? ctx_size - 512 : ctx_size;
  // A requested value replaces the default but not the cap: 10000 asked with a context of 8192
  // gives 7680. Without a request, the same context gives 7680, or 2048 on CPU.
  const std::uint32_t wanted = requested ? *requested : cpu_only ? 2048 : 8000;
  return std::min(wanted, budget);
}

SortedJson chat_request_body(const std::vector<ChatMessagePayload>& messages,
                             const std::optional<std::vector<ToolSchema>>& tools,
                             std::optional<float> temperature, std::uint32_t max_tokens) {
  SortedJson body = SortedJson::object();
  body["max_tokens"] = max_tokens;
  SortedJson list = SortedJson::array();
  for (const auto& m : messages) list.push_back(to_request_json(m));
  body["messages"] = std::move(list);
  body["min_p"] = 0.05;
  body["repeat_penalty"] = 1.05;
  body["stream"] = true;
  // The page's value is a 32-bit float; it travels widened (0.7 as 0.699999988079071).
  body["temperature"] = static_cast<double>(temperature.value_or(0.7f));
  // An empty tool list is treated like none: both "tools" and "tool_choice" stay out of the body.
  if (tools && !tools->empty()) {
    SortedJson defs = SortedJson::array();
    for (const auto& t : *tools) defs.push_back(to_request_json(t));
    body["tools"] = std::move(defs);
    body["tool_choice"] = "auto";
  }
  body["top_k"] = 40;
  return body;
}

std::string stderr_excerpt(const std::optional<std::string>& path) {
  if (!path) return {};
  // The log's name is fixed in a shared folder: what was planted there since the load
  // (a link to another file, someone else's file) is not read into the reply.
  auto fd = platform::paths::open_own_file(*path, platform::paths::OwnFileUse::read);
  if (!fd) return {};
  auto text = platform::paths::read_to_end(fd->get());
  if (!text || !platform::text::is_valid_utf8(*text)) return {};
  return platform::text::join_last_lines(*text, 4, " | ");
}

SseStreamParser::SseStreamParser(platform::Channel& channel, Clock::time_point started)
    : channel_(channel), started_(started) {}

// Between calls the buffer holds at most one unfinished line and no line feed. With "data: {" kept
// from before (7 bytes) and "}\nda" arriving, the search starts at 7 and finds the line feed at 8.
// The line is bytes 0 to 7, and "da" is kept for the next piece.
bool SseStreamParser::feed(std::string_view piece) {
  if (done_) return false;
  // Only the newly added text can hold a line feed the buffer did not have.
  std::size_t scan = buffer_.size();
  buffer_ += decoder_.push(piece);
  std::size_t start = 0;
  while (true) {
    const auto nl = buffer_.find('\n', scan);
    if (nl == std::string::npos) break;
    // The view points into buffer_, so the buffer may only be changed once line() has returned.
    if (!line(std::string_view(buffer_).substr(start, nl - start))) {
      done_ = true;
      buffer_.clear();
      return false;
    }
    // After the first line, both positions move together; only that first line can begin before
    // the newly added text.
    start = scan = nl + 1;
  }
  // Erasing once after the loop, not after each line, avoids shifting the remaining text again and
  // again.
  buffer_.erase(0, start);
  return true;
}

// Only the end marker gives false. Blank lines, other fields and broken JSON give true, so the
// stream carries on past them.
bool SseStreamParser::line(std::string_view raw) {
  const std::string_view l = platform::text::trim(raw);
  if (l == "data: [DONE]") {
    log::info(kLogTarget, "[Jan] SSE [DONE] received");
    return false;
  }
  if (l.empty() || !l.starts_with("data: ")) return true;
  // Only "choices" is read: the chunk's other members (ids, model, timings) are not built.
  static const Value::parser_callback_t only_choices = [](int depth, Value::parse_event_t event,
                                                          Value& parsed) {
    // Depth 1 is the keys of the outermost object; returning false drops that key with its value.
    // Keys further down, such as "delta", pass.
    return !(depth == 1 && event == Value::parse_event_t::key && parsed != "choices");
  };
  // The 6 characters cut off are "data: ". With exceptions turned off, bad JSON comes back as a
  // discarded value.
  Value chunk = Value::parse(l.substr(6), only_choices, /*allow_exceptions=*/false);
  if (chunk.is_discarded()) return true;
  if (chunks_ == 0) log::info(kLogTarget, "[Jan] ⚡ First token at {}ms", ms_since(started_));
  // Counts each line that parsed, even one without text. failure_text relies on this number to
  // tell a stream that broke before giving anything from one that broke partway.
  ++chunks_;
  process_sse_chunk(channel_, chunk, tool_calls_, finish_reason_);
  return true;
}

namespace {

// What a turn takes from the state when it starts.
struct Turn {
  std::uint16_t port = 0;
  std::string base;  // http://127.0.0.1:<port>
  std::string key;
  bool cpu_only = false;
  std::optional<std::string> log_path;
  // Already capped by chat_max_tokens, so it goes into the request body unchanged.
  std::uint32_t max_tokens = 0;
  Clock::time_point started;
};

// Reads the state once and keeps copies, so the deadline, the token cap and the error texts of one
// turn agree even if the state changes while the reply is streaming.
Turn begin_turn(const JanLLMState& state, std::uint16_t port, std::optional<std::uint32_t> max_tokens_arg,
                Clock::time_point started) {
  Turn turn;
  turn.port = port;
  turn.key = state.api_key;
  turn.cpu_only = state.cpu_only.get();
  const std::uint32_t ctx_size = state.ctx_size.get();
  turn.log_path = state.stderr_log_path.get();
  turn.max_tokens = chat_max_tokens(ctx_size, turn.cpu_only, max_tokens_arg);
  turn.started = started;
  log::info(kLogTarget, "[Jan] 🔌 Using port={} cpu_only={} ctx={} max_tokens={}", port, turn.cpu_only,
            ctx_size, turn.max_tokens);
  if (turn.cpu_only) {
    log::warn(kLogTarget,
              "[Jan] ⚠️  CPU-only mode — inference is slow (~1-2 tok/s). Long prompts may take several "
              "minutes.");
  }
  turn.base = fmt::format("http://127.0.0.1:{}", port);
  return turn;
}

// A failed turn: the page hears it as an `error` message, the command as its error.
std::expected<Value, std::string> fail(platform::Channel& channel, std::string text) {
  // The message goes out before the text is moved into the return value; the other way round the
  // page could get an empty error.
  send(channel, StreamError{text});
  return std::unexpected(std::move(text));
}

// The status decides; the body is not waited for, so a slow body cannot fail the check.
bool server_healthy(const Turn& turn, const ChatLimits& limits) {
  http::Request health;
  health.url = turn.base + "/health";
  health.timeout = limits.health_timeout;
  health.direct = true;
  std::optional<int> status;
  http::StreamHandlers at_head;
  at_head.on_head = [&](const http::Response& h) {
    status = h.status;
    // Ends the transfer as soon as the status is known. The result of the call is therefore
    // ignored, and only `status` counts; it stays empty when no headers arrive.
    return false;
  };
  (void)http::stream(health, at_head);
  return status && *status >= 200 && *status <= 299;
}

http::Request chat_request(const Turn& turn, const std::vector<ChatMessagePayload>& messages,
                           const std::optional<std::vector<ToolSchema>>& tools,
                           std::optional<float> temperature, const ChatLimits& limits) {
  http::Request req;
  req.method = "POST";
  req.url = turn.base + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + turn.key}, {"Content-Type", "application/json"}};
  req.body = platform::to_json_text(chat_request_body(messages, tools, temperature, turn.max_tokens));
  // Only connecting is limited here; how long the reply may run is left to StreamLoop's deadline.
  req.connect_timeout = limits.connect_timeout;
  req.direct = true;
  return req;
}

// One streamed reply fed to the parser, until the end marker, the deadline or the end of the
// body. An error status's body is kept for the error text instead.
class StreamLoop {
 public:
  // None means that this class did not stop the transfer: the body ended, or the client reported
  // an error.
  enum class Stop { None, EndMarker, Deadline };

  // Holds references to the channel, the turn and the limits, so all three must outlive the loop.
  StreamLoop(platform::Channel& channel, const Turn& turn, const ChatLimits& limits)
      : parser(channel, turn.started),
        turn_(turn),
        limits_(limits),
        deadline_(turn.cpu_only ? limits.cpu_only_deadline : limits.deadline) {}

  std::expected<http::Response, http::Error> run(const http::Request& req) {
    http::StreamHandlers handlers;
    handlers.tick = limits_.tick;
    handlers.on_head = [this](const http::Response& h) {
      head = h;
      log::info(kLogTarget, "[Jan] 📥 HTTP status={} ({}ms)", log::outside(h.status_line()),
                ms_since(turn_.started));
      // The deadline runs from here, so time spent connecting and waiting for the headers is not
      // counted against it.
      stream_start = last_progress_ = Clock::now();
      return true;
    };
    handlers.on_data = [this](std::string_view piece) {
      // Reads `head` without a check, so it depends on the headers being handled before the first
      // piece.
      if (!head->is_success()) {
        error_body.append(piece);
        return true;
      }
      // Checked before parsing, so a piece that comes in after the deadline is not sent to the
      // page.
      if (!before_item()) return false;
      if (!parser.feed(piece)) {
        stop = Stop::EndMarker;
        return false;
      }
      return true;
    };
    handlers.on_tick = [this] {
      // Needs the headers first: until then stream_start is the clock's zero point, and the
      // deadline would seem long past.
      if (head && head->is_success() && past_deadline()) {
        stop = Stop::Deadline;
        return false;
      }
      return true;
    };
    return http::stream(req, handlers);
  }

  // What happens to every item (a piece or a read error) before it is looked at: false once
  // the deadline has passed.
  bool before_item() {
    if (past_deadline()) {
      stop = Stop::Deadline;
      return false;
    }
    if (Clock::now() - last_progress_ >= limits_.progress_interval) {
      log::info(kLogTarget, "[Jan] ⏳ Stream progress: chunks={} elapsed={}s", parser.chunk_count(),
                secs_since(stream_start));
      last_progress_ = Clock::now();
    }
    return true;
  }

  SseStreamParser parser;
  // Empty until the headers arrive, which is how failure_text tells a request that got no answer
  // from a reply that broke off.
  std::optional<http::Response> head;
  std::string error_body;
  Stop stop = Stop::None;
  Clock::time_point stream_start{};

 private:
  bool past_deadline() const { return Clock::now() - stream_start > deadline_; }

  const Turn& turn_;
  const ChatLimits& limits_;
  std::chrono::milliseconds deadline_;
  Clock::time_point last_progress_{};
};

// The seconds are those really elapsed since the headers, not the configured limit, so the number
// can be above it.
std::string deadline_text(const Turn& turn, Clock::time_point stream_start) {
  const auto secs = secs_since(stream_start);
  std::string text =
      turn.cpu_only ? fmt::format(
                          "Inference timed out after {}s (CPU-only mode). Model quá lớn cho CPU này — hãy "
                          "dùng model nhỏ hơn (1.7B/2B Q4_K_M).",
                          secs)
                    : fmt::format(
                          "Inference timed out after {}s. llama-server không trả lời kịp — hãy thử lại "
                          "hoặc dùng model nhỏ hơn.",
                          secs);
  log::error(kLogTarget, "[Jan] ⏱ {}", text);
  return text;
}

// The failure a finished stream stands for; none when the turn is done (a read error after
// some chunks counts as the end).
std::optional<std::string> failure_text(StreamLoop& loop,
                                        const std::expected<http::Response, http::Error>& result,
                                        const Turn& turn) {
  // Stops made by StreamLoop are settled first, so `result` is not consulted for a transfer that
  // the loop itself cut short.
  if (loop.stop == StreamLoop::Stop::Deadline) return deadline_text(turn, loop.stream_start);
  if (loop.stop == StreamLoop::Stop::EndMarker) return std::nullopt;
  if (!loop.head) {
    const std::string cause = result ? std::string("no response") : result.error().message;
    const std::string excerpt = stderr_excerpt(turn.log_path);
    std::string text = fmt::format(
        "llama-server request failed: {}{}{}  ", cause, turn.cpu_only ? fmt::format(" [{}]", kCpuHint) : "",
        platform::text::trim(excerpt).empty() ? std::string() : fmt::format(" | Stderr: {}", excerpt));
    log::error(kLogTarget, "[Jan] ❌ HTTP error: {}", log::outside(text));
    return text;
  }
  if (!loop.head->is_success()) {
    http::Response whole = *loop.head;
    // The collected pieces become the response's body only if it was read to its end.
    if (result) whole.body = std::move(loop.error_body);
    std::string text = fmt::format("llama-server error {}: {}", loop.head->status_line(), whole.text());
    log::error(kLogTarget, "[Jan] ❌ {}", log::outside(text));
    return text;
  }
  if (!result) {
    // A read error is an item too: the deadline and the progress line come first.
    if (!loop.before_item()) return deadline_text(turn, loop.stream_start);
    std::string text = fmt::format("Stream read error: {}", result.error().message);
    log::warn(kLogTarget, "[Jan] ⚠️ {} (chunks_so_far={})", log::outside(text),
              loop.parser.chunk_count());
    // With no chunk parsed the page has received nothing, so this is an error. After one or more,
    // the turn ends normally and keeps what was already sent.
    if (loop.parser.chunk_count() == 0) return text;
    log::warn(kLogTarget, "[Jan] Treating premature stream end as Done (ctx limit?)");
  }
  // A body that ends without the end marker also arrives here and counts as done.
  return std::nullopt;
}

void send_done(platform::Channel& channel, SseStreamParser& parser, Clock::time_point started) {
  // Moves the list out of the parser; chunk_count() and finish_reason() remain usable below.
  std::vector<SortedJson> tool_calls = parser.take_tool_calls();
  log::info(kLogTarget, "[Jan] ✅ Done — chunks={} finish={} total={}ms tool_calls_count={}",
            parser.chunk_count(), log::outside(parser.finish_reason()), ms_since(started), tool_calls.size());
  if (tool_calls.empty()) {
    send(channel, StreamDone{parser.finish_reason(), std::nullopt});
    return;
  }
  // Points into tool_calls, so it must not be used once the list is moved into the final message.
  // The name and preview below are copies.
  const SortedJson& fn = tool_calls.front()["function"];
  const auto name_it = fn.find("name");
  const auto args_it = fn.find("arguments");
  const std::string name = name_it != fn.end() && name_it->is_string() ? name_it->get<std::string>() : "?";
  const std::string preview = args_it != fn.end() && args_it->is_string()
                                  ? std::string(first_chars(args_it->get_ref<const std::string&>(), 120))
                                  : std::string();
  log::info(kLogTarget, "[Jan] 🔧 tool[0]: name={} args_preview={}",
            log::outside(platform::text::debug_quote(name)),
            log::outside(platform::text::debug_quote(preview)));
  // Once there are tool calls, the reason sent is always "tool_calls", whatever the server named.
  send(channel, StreamDone{"tool_calls", std::move(tool_calls)});
}

}  // namespace

std::expected<Value, std::string> jan_stream_chat(JanLLMState& state, platform::Channel& channel,
                                                  const std::vector<ChatMessagePayload>& messages,
                                                  const std::optional<std::vector<ToolSchema>>& tools,
                                                  std::optional<float> temperature,
                                                  std::optional<std::uint32_t> max_tokens_arg,
                                                  const ChatLimits& limits) {
  const auto started = Clock::now();
  log::info(kLogTarget, "[Jan] 🚀 jan_stream_chat START — msgs={}", messages.size());

  const std::optional<std::uint16_t> port = state.server_port.get();
  if (!port) return std::unexpected(std::string(kNoModel));
  const Turn turn = begin_turn(state, *port, max_tokens_arg, started);

  if (!server_healthy(turn, limits)) {
    // The server is gone: the status must stop reporting a loaded model. The child stays in
    // the state until the next stop reaps it.
    state.server_port.set(std::nullopt);
    state.model_id.set(std::nullopt);
    log::error(kLogTarget, "[Jan] ❌ Health check failed before chat — port {} dead", turn.port);
    return fail(channel, std::string(kServerLost));
  }

  const http::Request req = chat_request(turn, messages, tools, temperature, limits);
  log::info(kLogTarget, "[Jan] 📤 Sending request to llama-server:{}  ({}ms)", turn.port, ms_since(started));

  StreamLoop loop(channel, turn, limits);
  const auto result = loop.run(req);
  // Text already streamed is not taken back; the error message follows it on the same channel.
  if (auto text = failure_text(loop, result, turn)) return fail(channel, std::move(*text));
  send_done(channel, loop.parser, started);
  return Value(nullptr);
}

}  // namespace jan_llm
