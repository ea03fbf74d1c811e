#include "platform/decode.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "platform/text.hpp"

namespace platform::decode {

std::expected<Value, std::string> parse_payload(std::string_view text) {
  // One frame per open object: the keys seen so far and the first key seen twice.
  struct Frame {
    std::set<std::string> keys;
    std::vector<std::string> duplicates;
  };
  std::vector<Frame> frames;
  auto cb = [&](int, Value::parse_event_t event, Value& parsed) -> bool {
    switch (event) {
      case Value::parse_event_t::object_start:
        frames.emplace_back();
        break;
      case Value::parse_event_t::key:
        if (!frames.empty()) {
          auto& f = frames.back();
          const auto& k = parsed.get_ref<const std::string&>();
          if (!f.keys.insert(k).second &&
              std::find(f.duplicates.begin(), f.duplicates.end(), k) == f.duplicates.end()) {
            f.duplicates.push_back(k);
          }
        }
        break;
      case Value::parse_event_t::object_end:
        if (!frames.empty()) {
          if (!frames.back().duplicates.empty() && parsed.is_object()) {
            parsed[std::string(kDuplicateMarker)] = frames.back().duplicates;
          }
          frames.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(what));
  }
}

namespace {
std::string float_text(double d) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ec == std::errc{} ? r.ptr : buf);
  if (s.empty()) s = fmt::format("{}", d);
  if (s.find('.') == std::string::npos && s.find_first_of("0123456789") != std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string:
      return "string " + text::debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      return "null";
  }
  return "null";
}

Value strip_markers(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == kDuplicateMarker) continue;
      out[it.key()] = strip_markers(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(strip_markers(e));
    return out;
  }
  return v;
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

}  // namespace platform::decode
