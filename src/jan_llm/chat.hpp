#pragma once
// Streaming chat with the running llama-server: one chat turn per call, every content
// piece forwarded to the page's channel as soon as its line has been parsed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jan_llm/log_target.hpp"
#include "jan_llm/payload.hpp"
#include "jan_llm/state.hpp"
#include "platform/host.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace jan_llm {

// Tool-call fragments with a higher index are dropped: a real turn never makes this many
// calls, and the list would otherwise grow to whatever index the server names.
inline constexpr std::uint64_t kMaxToolCallIndex = 255;

// Handles one parsed chunk of the stream: sends each non-empty content piece as a `chunk`
// message, keeps the last finish reason the server names, and merges tool-call fragments
// into `tool_calls` by their index. Cannot fail. Not thread-safe (one turn's own data).
void process_sse_chunk(platform::Channel& channel, const platform::Value& chunk,
                       std::vector<platform::SortedJson>& tool_calls, std::string& finish_reason);

// The request's max_tokens: what the page asked for (else 2048 on CPU, 8000 otherwise),
// capped by the context budget (8000 when the context size is unknown, else the context
// less 512 for the prompt when there is room for that).
std::uint32_t chat_max_tokens(std::uint32_t ctx_size, bool cpu_only, std::optional<std::uint32_t> requested);

// The chat-completion request body, a sorted map.
platform::SortedJson chat_request_body(const std::vector<ChatMessagePayload>& messages,
                                       const std::optional<std::vector<ToolSchema>>& tools,
                                       std::optional<float> temperature, std::uint32_t max_tokens);

// The last four lines of the server's error log joined with " | "; empty when there is no
// path or the file is not readable UTF-8 text.
std::string stderr_excerpt(const std::optional<std::string>& path);

// Turns the body's byte pieces into lines (one UTF-8 stream, so a character split across
// pieces stays whole) and hands every parsed "data: " line to process_sse_chunk.
class SseStreamParser {
 public:
  using Clock = std::chrono::steady_clock;
  // `started` is the call's start time, for the first-token log line.
  SseStreamParser(platform::Channel& channel, Clock::time_point started);

  // Feeds one piece; false once the "data: [DONE]" line has been read (what follows it is
  // not looked at).
  bool feed(std::string_view piece);

  std::uint32_t chunk_count() const { return chunks_; }
  const std::string& finish_reason() const { return finish_reason_; }
  const std::vector<platform::SortedJson>& tool_calls() const { return tool_calls_; }
  std::vector<platform::SortedJson> take_tool_calls() { return std::move(tool_calls_); }

 private:
  // False for the end marker.
  bool line(std::string_view raw);

  platform::Channel& channel_;
  Clock::time_point started_;
  platform::text::Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::vector<platform::SortedJson> tool_calls_;
  std::string finish_reason_ = "stop";
  std::uint32_t chunks_ = 0;
  bool done_ = false;
};

// Time limits of one turn. The command uses the defaults; tests shorten them.
struct ChatLimits {
  std::chrono::milliseconds health_timeout{3'000};
  std::chrono::milliseconds connect_timeout{15'000};
  // Inference deadline from the response headers on; also enforced while the server is
  // silent (checked on the client's tick), not only when a piece arrives.
  std::chrono::milliseconds deadline{180'000};
  std::chrono::milliseconds cpu_only_deadline{600'000};
  std::chrono::milliseconds tick{100};
  // At most one progress line per interval, written when a piece arrives.
  std::chrono::milliseconds progress_interval{30'000};
};

// The command's body: JSON null when the turn ended with a `done` message, else the error
// text (also sent as an `error` message, except for the refusals before the health check).
// Blocks the calling worker for the whole turn.
std::expected<platform::Value, std::string> jan_stream_chat(
    JanLLMState& state, platform::Channel& channel, const std::vector<ChatMessagePayload>& messages,
    const std::optional<std::vector<ToolSchema>>& tools, std::optional<float> temperature,
    std::optional<std::uint32_t> max_tokens, const ChatLimits& limits = {});

}  // namespace jan_llm
