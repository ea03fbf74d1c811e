/*
 * Writes both JSON value types as text and rebuilds a SortedJson tree as a Value, recursing
 * through objects and arrays.
 */
#include "platform/json.hpp"

namespace platform {

// An indent of -1 gives compact, single-line text. Invalid UTF-8 is replaced, where the default
// handler would throw.
std::string to_json_text(const Value& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_json_text(const SortedJson& v) {
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Keys are inserted in the order v yields them. Signed and unsigned integers are copied
// separately, so 18446744073709551615 keeps its exact value.
Value to_ordered(const SortedJson& v) {
  switch (v.type()) {
    case SortedJson::value_t::object: {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_ordered(it.value());
      return out;
    }
    case SortedJson::value_t::array: {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(to_ordered(e));
      return out;
    }
    case SortedJson::value_t::string:
      return Value(v.get_ref<const std::string&>());
    case SortedJson::value_t::boolean:
      return Value(v.get<bool>());
    case SortedJson::value_t::number_integer:
      return Value(v.get<std::int64_t>());
    case SortedJson::value_t::number_unsigned:
      return Value(v.get<std::uint64_t>());
    case SortedJson::value_t::number_float:
      return Value(v.get<double>());
    case SortedJson::value_t::binary:
      return Value::binary(v.get_binary());
    case SortedJson::value_t::discarded:
      return Value(Value::value_t::discarded);
    case SortedJson::value_t::null:
      break;
  }
  return Value();
}

}  // namespace platform
