#pragma once
// JSON types used across the host.
//  - Value (ordered_json) keeps insertion order: replies, records, channel messages.
//  - SortedJson (json) keeps keys in byte order: request bodies and other "sorted maps".
// Threads: any; no shared state.
#include <nlohmann/json.hpp>

namespace platform {

using Value = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// Compact text of a value; invalid UTF-8 inside strings is replaced, never thrown.
std::string to_json_text(const Value& v);
std::string to_json_text(const SortedJson& v);

// Re-reads a sorted value as an ordered one, keeping its (sorted) key order.
Value to_ordered(const SortedJson& v);

}  // namespace platform
