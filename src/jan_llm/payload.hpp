#pragma once
// Records of a local chat: what the page sends to jan_stream_chat, how it is written into
// the chat-completion request, and the messages sent back over the page's channel.
// The records carry the page's data through unchanged; nothing is compared or altered.
// Threads: any; no shared state.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/decode.hpp"
#include "platform/json.hpp"

namespace jan_llm {

struct ToolFunctionPayload {
  std::string name;
  std::string arguments;  // JSON text, passed on as text
};

struct ToolCallPayload {
  std::string id;
  std::string type;
  ToolFunctionPayload function;
};

struct ChatMessagePayload {
  std::string role;
  std::string content;
  std::optional<std::vector<ToolCallPayload>> tool_calls;
  std::optional<std::string> tool_call_id;
};

struct ToolFunctionSchema {
  std::string name;
  std::string description;
  platform::Value parameters;  // any JSON value, null included
};

struct ToolSchema {
  std::string type;
  ToolFunctionSchema function;
};

// One channel message of a chat stream.
struct StreamChunk {
  std::string delta;
};
struct StreamDone {
  std::string finish_reason;
  std::optional<std::vector<platform::SortedJson>> tool_calls;  // entries keep their sorted keys
};
struct StreamError {
  std::string error;
};
using JanStreamEvent = std::variant<StreamChunk, StreamDone, StreamError>;

// The channel message: {"event":<kind>,"data":{<fields in declared order>}}, compact.
platform::Value to_value(const JanStreamEvent& event);
std::string to_channel_text(const JanStreamEvent& event);

// The request's forms of the records: sorted maps (keys written in byte order, also inside
// the page's `parameters`).
platform::SortedJson to_request_json(const ChatMessagePayload& message);
platform::SortedJson to_request_json(const ToolSchema& tool);

}  // namespace jan_llm

PLATFORM_RECORD(jan_llm::ToolFunctionPayload, name, arguments);
PLATFORM_RECORD(jan_llm::ToolCallPayload, id, type, function);
PLATFORM_RECORD(jan_llm::ChatMessagePayload, role, content, tool_calls, tool_call_id);
PLATFORM_RECORD(jan_llm::ToolFunctionSchema, name, description, parameters);
PLATFORM_RECORD(jan_llm::ToolSchema, type, function);
