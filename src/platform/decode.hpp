#pragma once
// Decoding of page arguments and records from JSON, with the error texts of a typed
// JSON reader ("missing field `content`", "invalid type: null, expected a string", ...),
// and the encoding of records back to JSON.
// One generic mechanism serves every command: Decoder<T> for values, PLATFORM_RECORD for
// records (one field list for both directions), arg<T>() for a command's named argument,
// encode() for a reply.
// Threads: any; no shared state.
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/try.hpp"

namespace platform::decode {

using Result = std::expected<void, std::string>;

// Member name under which parse_payload() marks an object that had a key twice; the value
// is the array of repeated keys, in the order they repeated. No real key can hold a NUL,
// so lookups never meet it.
inline constexpr std::string_view kDuplicateMarker{"\0dup", 4};

// Parses JSON text, marking objects with duplicate keys (last value wins, as usual).
std::expected<Value, std::string> parse_payload(std::string_view text);

// The parser's error text without the library's "[json.exception.parse_error.101] " tag.
std::string parse_error_text(const std::exception& e);

// Builds a value from the events of nlohmann's SAX parser, as parse_payload does. It keeps
// its own stack instead of recursing, so no nesting depth can overflow the thread's stack,
// and it moves every member into place once: an ordered object that grows copies its members
// (the move of a pair with a const key is not noexcept), which costs time with large values
// and recursion with deep ones. depth() lets a caller refuse input nested too deeply.
class ValueBuilder {
 public:
  bool null() { return value(Value(nullptr)); }
  bool boolean(bool b) { return value(Value(b)); }
  bool number_integer(std::int64_t i) { return value(Value(i)); }
  bool number_unsigned(std::uint64_t u) { return value(Value(u)); }
  bool number_float(double d, const std::string&) { return value(Value(d)); }
  bool string(std::string& s) { return value(Value(std::move(s))); }
  bool binary(Value::binary_t& b) { return value(Value::binary(std::move(b))); }
  bool start_object(std::size_t);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e);
  // A whole value where the parser is (a scalar, or a container built elsewhere).
  bool value(Value v);

  std::size_t depth() const { return stack_.size(); }
  bool done() const { return stack_.empty() && has_root_; }
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object = false;
    Value::array_t items;                                // arrays
    std::vector<std::pair<std::string, Value>> members;  // objects, in order, repeats included
    std::string key;
  };
  std::vector<Frame> stack_;
  Value root_;
  bool has_root_ = false;
  std::string error_;
};

// How a found value is described in an error: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
inline std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

template <class T, class = void>
struct Decoder;  // static std::expected<T, std::string> decode(const Value&); static std::string expecting();

template <class T>
std::expected<T, std::string> from_value(const Value& v) {
  return Decoder<T>::decode(v);
}

template <>
struct Decoder<std::string> {
  static std::string expecting() { return "a string"; }
  static std::expected<std::string, std::string> decode(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(invalid_type(v, expecting()));
  }
};

template <>
struct Decoder<bool> {
  static std::string expecting() { return "a boolean"; }
  static std::expected<bool, std::string> decode(const Value& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type(v, expecting()));
  }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else
    return "u64";
}
}  // namespace detail

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::string expecting() { return std::string(detail::int_name<T>()); }
  static std::expected<T, std::string> decode(const Value& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, expecting()));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0)
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expecting()));
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expecting()));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, expecting()));
      }
      return static_cast<T>(i);
    }
    return std::unexpected(invalid_type(v, expecting()));
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static std::string expecting() { return std::is_same_v<T, float> ? "f32" : "f64"; }
  static std::expected<T, std::string> decode(const Value& v) {
    if (v.is_number()) {
      const double d = v.get<double>();
      // Out of a float's range the value becomes an infinity of its sign (a plain cast
      // would be undefined there).
      if constexpr (std::is_same_v<T, float>) {
        if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
        if (d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
      }
      return static_cast<T>(d);
    }
    return std::unexpected(invalid_type(v, expecting()));
  }
};

// Any JSON value; duplicate markers are stripped. Walks with a stack of its own.
Value strip_markers(const Value& v);
template <>
struct Decoder<Value> {
  static std::string expecting() { return "any valid JSON value"; }
  static std::expected<Value, std::string> decode(const Value& v) { return strip_markers(v); }
};

// Optional: absent or null is none; anything else decodes as T.
template <class T>
struct Decoder<std::optional<T>> {
  static std::string expecting() { return Decoder<T>::expecting(); }
  static std::expected<std::optional<T>, std::string> decode(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    return std::optional<T>{PLATFORM_TRY(Decoder<T>::decode(v))};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static std::expected<std::vector<T>, std::string> decode(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, expecting()));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      out.push_back(PLATFORM_TRY(Decoder<T>::decode(e)));
    }
    return out;
  }
};

// ---- records ----------------------------------------------------------------------------

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

namespace detail {
// Calls f(field, index) for each field, in declared order.
template <class Fields, class F>
void for_each_field(const Fields& fields, F&& f) {
  std::size_t i = 0;
  std::apply([&](const auto&... field) { (f(field, i++), ...); }, fields);
}
// Decodes `v` into `member`, or leaves the error in `err`.
template <class M>
void decode_into(M& member, const Value& v, std::string& err) {
  auto r = Decoder<M>::decode(v);
  if (r)
    member = std::move(*r);
  else
    err = std::move(r.error());
}
}  // namespace detail

// Decodes a record given as an object (exact keys, unknown keys skipped, missing optional
// fields none) or as an array of exactly as many elements as fields.
template <class T, class Fields>
std::expected<T, std::string> decode_record(const Value& v, std::string_view type_name,
                                            const Fields& fields) {
  constexpr std::size_t n = std::tuple_size_v<Fields>;
  if (auto c = type_name.rfind("::"); c != std::string_view::npos) type_name = type_name.substr(c + 2);
  const std::string expecting = fmt::format("struct {}", type_name);
  T out{};
  std::string err;
  if (v.is_object()) {
    // A repeated unknown key is skipped like any unknown key; a repeated field is refused.
    if (auto it = v.find(std::string(kDuplicateMarker)); it != v.end() && it->is_array()) {
      for (const auto& k : *it) {
        if (!k.is_string()) continue;
        const auto& key = k.template get_ref<const std::string&>();
        bool is_field = false;
        detail::for_each_field(fields,
                               [&](const auto& f, std::size_t) { is_field = is_field || key == f.name; });
        if (is_field) return std::unexpected(fmt::format("duplicate field `{}`", key));
      }
    }
    bool seen[n > 0 ? n : 1] = {};
    for (auto it = v.begin(); it != v.end() && err.empty(); ++it) {
      detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
        if (!err.empty() || seen[i] || it.key() != f.name) return;
        seen[i] = true;
        detail::decode_into(out.*(f.member), it.value(), err);
      });
    }
    detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
      using M = std::remove_reference_t<decltype(out.*(f.member))>;
      if (err.empty() && !seen[i] && !is_optional<M>::value) err = fmt::format("missing field `{}`", f.name);
    });
    if (!err.empty()) return std::unexpected(std::move(err));
    return out;
  }
  if (v.is_array()) {
    detail::for_each_field(fields, [&](const auto& f, std::size_t i) {
      if (!err.empty()) return;
      if (i >= v.size())
        err = fmt::format("invalid length {}, expected {} with {} elements", v.size(), expecting, n);
      else
        detail::decode_into(out.*(f.member), v[i], err);
    });
    if (!err.empty()) return std::unexpected(std::move(err));
    if (v.size() > n)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return out;
  }
  return std::unexpected(invalid_type(v, expecting));
}

// ---- encoding ---------------------------------------------------------------------------

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
concept Record = requires {
  Decoder<T>::fields();
};

// A value as JSON: a record as an object of its fields in declared order, an optional as
// null or its value, a vector as an array; anything else as nlohmann converts it. Given an
// rvalue, it moves the texts out instead of copying them and leaves vectors empty, their
// memory released.
template <class T>
Value encode(T&& v) {
  using U = std::remove_cvref_t<T>;
  constexpr bool take = !std::is_lvalue_reference_v<T>;
  const auto pass = [](auto& m) -> decltype(auto) {
    if constexpr (take)
      return std::move(m);
    else
      return std::as_const(m);
  };
  if constexpr (is_optional<U>::value) {
    return v ? encode(pass(*v)) : Value(nullptr);
  } else if constexpr (is_vector<U>::value) {
    Value out = Value::array();
    out.template get_ref<Value::array_t&>().reserve(v.size());
    for (auto& e : v) out.push_back(encode(pass(e)));
    if constexpr (take) U().swap(v);
    return out;
  } else if constexpr (Record<U>) {
    const auto& fields = Decoder<U>::fields();
    Value out = Value::object();
    auto& members = out.template get_ref<Value::object_t&>();
    members.reserve(std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>);
    // A record's field names are distinct: each goes at the end, without a search.
    std::apply(
        [&](const auto&... f) {
          (members.emplace_back(std::string(f.name), encode(pass(v.*(f.member)))), ...);
        },
        fields);
    return out;
  } else {
    return Value(std::forward<T>(v));
  }
}

// Parses record text read directly (a stored file): duplicate keys are refused.
template <class T>
std::expected<T, std::string> parse_record(std::string_view text) {
  const Value v = PLATFORM_TRY(parse_payload(text));
  return Decoder<T>::decode(v);
}

// ---- command arguments ------------------------------------------------------------------

// A page call's payload: JSON (as a rule an object of named arguments) or raw bytes.
struct Payload {
  Value json;
  std::optional<std::string> raw;  // set when the page sent raw bytes instead of JSON
  bool is_raw() const { return raw.has_value(); }
};

std::string arg_error(std::string_view key, std::string_view command, std::string_view cause);

// Looks `key` up in the payload and decodes it. An absent key (or a payload that is not an
// object) is a missing argument unless T is an optional; null for an optional is none.
template <class T>
std::expected<T, std::string> arg(const Payload& p, std::string_view command, std::string_view key) {
  if (p.is_raw()) {
    return std::unexpected(
        arg_error(key, command,
                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command, key)));
  }
  const Value* found = nullptr;
  if (p.json.is_object()) {
    auto it = p.json.find(std::string(key));
    if (it != p.json.end()) found = &*it;
  }
  if (!found) {
    if constexpr (is_optional<T>::value)
      return T{};
    else
      return std::unexpected(
          arg_error(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  auto r = Decoder<T>::decode(*found);
  if (!r) return std::unexpected(arg_error(key, command, r.error()));
  return r;
}

// A command's named arguments as one record: each field is the argument of its key, taken
// in declared order, and the first that fails gives the error.
template <Record T>
std::expected<T, std::string> args(const Payload& p, std::string_view command) {
  T out{};
  std::string err;
  detail::for_each_field(Decoder<T>::fields(), [&](const auto& f, std::size_t) {
    if (!err.empty()) return;
    using M = std::remove_reference_t<decltype(out.*(f.member))>;
    auto r = arg<M>(p, command, f.name);
    if (r)
      out.*(f.member) = std::move(*r);
    else
      err = std::move(r.error());
  });
  if (!err.empty()) return std::unexpected(std::move(err));
  return out;
}

}  // namespace platform::decode

// Declares a record type's field list in declared order, which drives both its decoder and
// encode(). A field whose JSON key differs from its member name is given as (member, "key"):
//   PLATFORM_RECORD(ChatMessagePayload, role, content, tool_calls, tool_call_id)
//   PLATFORM_RECORD(RunResult, (std_out, "stdout"), (std_err, "stderr"), exit_code)
#define PLATFORM_RECORD_EXPAND_(x) x
#define PLATFORM_RECORD_CAT_(a, b) PLATFORM_RECORD_CAT2_(a, b)
#define PLATFORM_RECORD_CAT2_(a, b) a##b
// 1 for a parenthesised (member, "key"), 0 for a plain member name.
#define PLATFORM_RECORD_SECOND_(a, b, ...) b
#define PLATFORM_RECORD_SECOND_OF_(...) PLATFORM_RECORD_SECOND_(__VA_ARGS__)
#define PLATFORM_RECORD_PROBE_(...) ~, 1
#define PLATFORM_RECORD_IS_KEYED_(x) PLATFORM_RECORD_SECOND_OF_(PLATFORM_RECORD_PROBE_ x, 0, ~)
#define PLATFORM_RECORD_STRIP_(...) __VA_ARGS__
#define PLATFORM_RECORD_FIELD_0_(T, m) ::platform::decode::field(#m, &T::m)
#define PLATFORM_RECORD_FIELD_1_(T, m) PLATFORM_RECORD_KEYED_(T, PLATFORM_RECORD_STRIP_ m)
#define PLATFORM_RECORD_KEYED_(T, ...) PLATFORM_RECORD_KEYED2_(T, __VA_ARGS__)
#define PLATFORM_RECORD_KEYED2_(T, m, key) ::platform::decode::field(key, &T::m)
#define PLATFORM_RECORD_FIELD_(T, m) \
  PLATFORM_RECORD_CAT_(PLATFORM_RECORD_FIELD_, PLATFORM_RECORD_CAT_(PLATFORM_RECORD_IS_KEYED_(m), _))(T, m)
#define PLATFORM_RECORD_F1_(T, a) PLATFORM_RECORD_FIELD_(T, a)
#define PLATFORM_RECORD_F2_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F1_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F3_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F2_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F4_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F3_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F5_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F4_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F6_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F5_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F7_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F6_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F8_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F7_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F9_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F8_(T, __VA_ARGS__))
#define PLATFORM_RECORD_F10_(T, a, ...) \
  PLATFORM_RECORD_FIELD_(T, a), PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_F9_(T, __VA_ARGS__))
#define PLATFORM_RECORD_PICK_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, NAME, ...) NAME
#define PLATFORM_RECORD(T, ...)                                                                             \
  template <>                                                                                               \
  struct platform::decode::Decoder<T> {                                                                     \
    static std::string expecting() {                                                                        \
      std::string_view n = #T;                                                                              \
      if (auto c = n.rfind("::"); c != std::string_view::npos) n = n.substr(c + 2);                         \
      return "struct " + std::string(n);                                                                    \
    }                                                                                                       \
    static const auto& fields() {                                                                           \
      static const auto list = std::make_tuple(PLATFORM_RECORD_EXPAND_(PLATFORM_RECORD_PICK_(               \
          __VA_ARGS__, PLATFORM_RECORD_F10_, PLATFORM_RECORD_F9_, PLATFORM_RECORD_F8_, PLATFORM_RECORD_F7_, \
          PLATFORM_RECORD_F6_, PLATFORM_RECORD_F5_, PLATFORM_RECORD_F4_, PLATFORM_RECORD_F3_,               \
          PLATFORM_RECORD_F2_, PLATFORM_RECORD_F1_)(T, __VA_ARGS__)));                                      \
      return list;                                                                                          \
    }                                                                                                       \
    static std::expected<T, std::string> decode(const ::platform::Value& v) {                               \
      return ::platform::decode::decode_record<T>(v, #T, fields());                                         \
    }                                                                                                       \
  }
