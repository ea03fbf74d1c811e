// Page requests as the native side of the bridge receives them (JSON text): the envelope,
// then every argument of the request decoded as each type the commands decode, and the
// reply texts built from what came in. Nothing may crash or throw, every error names the
// command, and whatever goes back to the page or on to the model server is JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "code_files_local/store.hpp"
#include "fuzz/fuzz_check.hpp"
#include "jan_llm/chat.hpp"
#include "jan_llm/payload.hpp"
#include "jan_llm/server.hpp"
#include "platform/decode.hpp"
#include "platform/json.hpp"
#include "shell/bridge_protocol.hpp"

namespace {

using platform::Value;
namespace decode = platform::decode;

bool is_json(const std::string& text) { return platform::SortedJson::accept(text); }

// Whether a duplicate-key marker is left anywhere in the value (walked without recursion).
bool has_marker(const Value& v) {
  std::vector<const Value*> todo{&v};
  while (!todo.empty()) {
    const Value* at = todo.back();
    todo.pop_back();
    if (at->is_object()) {
      for (auto it = at->begin(); it != at->end(); ++it) {
        if (it.key() == decode::kDuplicateMarker) return true;
        todo.push_back(&it.value());
      }
    } else if (at->is_array()) {
      for (const auto& e : *at) todo.push_back(&e);
    }
  }
  return false;
}

template <class T>
void check_arg(const decode::Payload& p, const std::string& command, const std::string& key) {
  auto r = decode::arg<T>(p, command, key);
  if (!r) {
    FUZZ_EXPECT(r.error().starts_with("invalid args `" + key + "` for command `" + command + "`: "));
    FUZZ_EXPECT(is_json(shell::bridge::reply_error(1, r.error())));
    return;
  }
  if constexpr (std::is_same_v<T, Value>) {
    FUZZ_EXPECT(!has_marker(*r));
    FUZZ_EXPECT(is_json(platform::to_json_text(*r)));
  } else if constexpr (std::is_same_v<T, std::vector<jan_llm::ChatMessagePayload>>) {
    const auto body = jan_llm::chat_request_body(*r, std::nullopt, std::nullopt, 100);
    FUZZ_EXPECT(is_json(platform::to_json_text(body)));
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<jan_llm::ToolSchema>>>) {
    const auto body = jan_llm::chat_request_body({}, *r, 0.5f, 100);
    FUZZ_EXPECT(is_json(platform::to_json_text(body)));
  }
}

// Every argument type the commands decode, under one key.
void check_key(const decode::Payload& p, const std::string& command, const std::string& key) {
  check_arg<bool>(p, command, key);
  check_arg<std::string>(p, command, key);
  check_arg<std::int32_t>(p, command, key);
  check_arg<std::uint8_t>(p, command, key);
  check_arg<std::uint64_t>(p, command, key);
  check_arg<std::optional<float>>(p, command, key);
  check_arg<std::optional<std::int64_t>>(p, command, key);
  check_arg<std::optional<std::uint32_t>>(p, command, key);
  check_arg<std::optional<std::uint64_t>>(p, command, key);
  check_arg<std::optional<std::string>>(p, command, key);
  check_arg<std::vector<std::string>>(p, command, key);
  check_arg<Value>(p, command, key);
  check_arg<std::optional<Value>>(p, command, key);
  check_arg<code_files_local::SaveLocalFileRequest>(p, command, key);
  check_arg<jan_llm::LoadModelRequest>(p, command, key);
  check_arg<std::vector<jan_llm::ChatMessagePayload>>(p, command, key);
  check_arg<std::optional<std::vector<jan_llm::ToolSchema>>>(p, command, key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto request = shell::bridge::parse_request(text);
  if (!request) {
    FUZZ_EXPECT(request.error().message.starts_with("malformed bridge request: "));
    FUZZ_EXPECT(is_json(shell::bridge::reply_error(request.error().id, request.error().message)));
    return 0;
  }
  FUZZ_EXPECT(request->id != 0);
  const decode::Payload& p = request->payload;
  const std::string& command = request->command;
  FUZZ_EXPECT(is_json(shell::bridge::event_message(command, 1, "null")));
  if (p.is_raw()) {
    check_key(p, command, "bytes");
    return 0;
  }
  check_key(p, command, "");  // a key that is absent, as a rule
  if (p.json.is_object()) {
    for (auto it = p.json.begin(); it != p.json.end(); ++it) {
      if (it.key() != decode::kDuplicateMarker) check_key(p, command, it.key());
    }
  }
  return 0;
}
