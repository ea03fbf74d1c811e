/*
 * Converts chat records to JSON in two directions with two kinds of map. Stream events for the
 * page become insertion-ordered values, so the order of the assignments is the order of the
 * output, and to_channel_text turns them into text. Messages and tool schemas for the request
 * become sorted maps, and the page's free-form tool parameters are rebuilt recursively so that
 * nested keys are sorted as well.
 */
#include "jan_llm/payload.hpp"

#include <type_traits>

namespace jan_llm {

// A chunk with delta "Hi" becomes {"event":"chunk","data":{"delta":"Hi"}}. Each branch sets
// "event" before "data" is attached at the end, and that keeps the two keys in this order.
platform::Value to_value(const JanStreamEvent& event) {
  platform::Value msg = platform::Value::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        platform::Value data = platform::Value::object();
        if constexpr (std::is_same_v<E, StreamChunk>) {
          msg["event"] = "chunk";
          data["delta"] = e.delta;
        } else if constexpr (std::is_same_v<E, StreamDone>) {
          msg["event"] = "done";
          data["finish_reason"] = e.finish_reason;
          if (e.tool_calls) {
            platform::Value list = platform::Value::array();
            // The sorted entries are copied key by key, so their byte order survives.
            for (const auto& entry : *e.tool_calls) list.push_back(platform::to_ordered(entry));
            data["tool_calls"] = std::move(list);
          } else {
            // The key is written even without tool calls, so a "done" message has the same two
            // fields either way.
            data["tool_calls"] = nullptr;
          }
        } else {
          msg["event"] = "error";
          data["error"] = e.error;
        }
        msg["data"] = std::move(data);
      },
      event);
  return msg;
}

std::string to_channel_text(const JanStreamEvent& event) { return platform::to_json_text(to_value(event)); }

namespace {

// The page's value as a sorted map all the way down; the values themselves are unchanged.
platform::SortedJson sorted(const platform::Value& v) {
  // Signed, unsigned and floating numbers are read by their own kind, so 18446744073709551615 is
  // not forced through a signed or floating type. Arrays keep their element order; only object
  // keys are reordered. The recursion goes as deep as the input is nested.
  switch (v.type()) {
    case platform::Value::value_t::object: {
      platform::SortedJson out = platform::SortedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
      return out;
    }
    case platform::Value::value_t::array: {
      platform::SortedJson out = platform::SortedJson::array();
      for (const auto& e : v) out.push_back(sorted(e));
      return out;
    }
    case platform::Value::value_t::string:
      return v.get<std::string>();
    case platform::Value::value_t::boolean:
      return v.get<bool>();
    case platform::Value::value_t::number_integer:
      return v.get<std::int64_t>();
    case platform::Value::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case platform::Value::value_t::number_float:
      return v.get<double>();
    case platform::Value::value_t::binary:
      return platform::SortedJson::binary(v.get_binary());
    case platform::Value::value_t::null:
    case platform::Value::value_t::discarded:
    default:
      return nullptr;
  }
}

}  // namespace

// Role and content are written even when empty, while the two optional fields are left out when
// absent. A present but empty tool_calls list still produces an empty array.
platform::SortedJson to_request_json(const ChatMessagePayload& message) {
  platform::SortedJson out = platform::SortedJson::object();
  out["role"] = message.role;
  out["content"] = message.content;
  if (message.tool_calls) {
    platform::SortedJson calls = platform::SortedJson::array();
    for (const auto& call : *message.tool_calls) {
      platform::SortedJson entry = platform::SortedJson::object();
      entry["id"] = call.id;
      entry["type"] = call.type;
      // Indexing the missing "function" key creates it, and assigning "name" makes it an object
      // that the next line extends.
      entry["function"]["name"] = call.function.name;
      entry["function"]["arguments"] = call.function.arguments;
      calls.push_back(std::move(entry));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  return out;
}

platform::SortedJson to_request_json(const ToolSchema& tool) {
  platform::SortedJson function = platform::SortedJson::object();
  function["name"] = tool.function.name;
  function["description"] = tool.function.description;
  // Only this field needs sorting by hand: it arrives as an insertion-ordered value, whereas the
  // objects around it are built as sorted maps.
  function["parameters"] = sorted(tool.function.parameters);
  platform::SortedJson out = platform::SortedJson::object();
  out["type"] = tool.type;
  out["function"] = std::move(function);
  return out;
}

}  // namespace jan_llm
