/*
 * Builds JSON values from parser events and words the errors for values of the wrong kind.
 * parse_payload() feeds the text to a ValueBuilder, whose stack holds one frame per open
 * container; a finished container is handed to its parent through value(). Objects with repeated
 * keys get a marker member, which strip_markers() drops when a plain copy is wanted.
 */
#include "platform/decode.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/text.hpp"

namespace platform::decode {

// Puts a finished value where it belongs: the root when no container is open, otherwise the
// innermost frame, under the last key seen if that is an object. Returning true tells the parser
// to go on.
bool ValueBuilder::value(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    has_root_ = true;
  } else if (auto& f = stack_.back(); f.object) {
    f.members.emplace_back(std::move(f.key), std::move(v));
  } else {
    f.items.push_back(std::move(v));
  }
  return true;
}

bool ValueBuilder::start_object(std::size_t) {
  stack_.emplace_back().object = true;
  return true;
}

bool ValueBuilder::key(std::string& k) {
  stack_.back().key = std::move(k);
  return true;
}

bool ValueBuilder::end_object() {
  // The frame must be off the stack before value() runs at the end, so that the object lands in
  // its parent and not in itself.
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  auto& m = f.members;
  const std::size_t n = m.size();
  // Repeated keys: the object keeps the first position and the last value; the marker lists
  // the keys in the order in which they first repeated.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Stability keeps equal keys in input order, so each run starts with the first occurrence and
  // ends with the last. For keys a, b, a the order is 0, 2, 1, giving winner[0] = 2, winner[1] = 1
  // and index 2 in repeats.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return m[a].first < m[b].first; });
  constexpr std::size_t kSkip = static_cast<std::size_t>(-1);
  std::vector<std::size_t> winner(n, kSkip);
  std::vector<std::size_t> repeats;  // index of each repeated key's second occurrence
  std::size_t unique = 0;
  for (std::size_t i = 0; i < n; ++unique) {
    std::size_t j = i + 1;
    while (j < n && m[order[j]].first == m[order[i]].first) ++j;
    winner[order[i]] = order[j - 1];
    if (j - i > 1) repeats.push_back(order[i + 1]);
    i = j;
  }
  // The runs were visited in key order; sorting the indices restores the order of the text.
  std::sort(repeats.begin(), repeats.end());
  Value out = Value::object();
  auto& obj = out.get_ref<Value::object_t&>();
  obj.reserve(unique + (repeats.empty() ? 0 : 1));
  for (std::size_t i = 0; i < n; ++i) {
    if (winner[i] == kSkip) continue;
    // Appending straight to the underlying vector skips the search for an existing key, which is
    // sound because the keys left are distinct.
    obj.emplace_back(std::move(m[i].first), std::move(m[winner[i]].second));
  }
  if (!repeats.empty()) {
    Value keys = Value::array();
    for (auto r : repeats) keys.push_back(m[r].first);  // a second occurrence keeps its key
    obj.emplace_back(std::string(kDuplicateMarker), std::move(keys));
  }
  return value(std::move(out));
}

bool ValueBuilder::start_array(std::size_t) {
  stack_.emplace_back();
  return true;
}

bool ValueBuilder::end_array() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  Value out = Value::array();
  out.get_ref<Value::array_t&>().swap(f.items);
  return value(std::move(out));
}

std::string parse_error_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

bool ValueBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
  error_ = parse_error_text(e);
  // False stops the parse; parse_payload() then reports the stored text.
  return false;
}

std::expected<Value, std::string> parse_payload(std::string_view text) {
  ValueBuilder b;
  if (!Value::sax_parse(text.begin(), text.end(), &b) || !b.done())
    return std::unexpected(b.error().empty() ? std::string("syntax error") : b.error());
  return b.take();
}

namespace {
// Writes a double without an exponent and marks it as a float: 1.0 prints as "1" and becomes
// "1.0". Text without digits, such as "inf", gets no suffix.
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
    case Value::value_t::string: {
      // Quoted in full up to the limit; a longer text ends in "…" inside the quotes.
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() <= text::kQuoteLimit) return "string " + text::debug_quote(s);
      std::string q = text::debug_quote(text::cut_at_boundary(s, text::kQuoteLimit));
      // The last character is the closing quote, so the ellipsis goes just before it.
      q.insert(q.size() - 1, "\u2026");
      return "string " + q;
    }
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

// Copies a value without its duplicate markers, using an explicit work list so that deep nesting
// cannot exhaust the call stack.
Value strip_markers(const Value& v) {
  if (!v.is_structured()) return v;
  // Gives an empty container of the same kind, to be filled later from the work list, or a full
  // copy of a scalar.
  auto shell_of = [](const Value& e) {
    return e.is_object() ? Value(Value::object()) : e.is_array() ? Value(Value::array()) : e;
  };
  Value out = shell_of(v);
  // Each container is filled whole before any child is, so the pointers stay valid.
  std::vector<std::pair<const Value*, Value*>> todo{{&v, &out}};
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    if (src->is_object()) {
      auto& obj = dst->get_ref<Value::object_t&>();
      // Needed for correctness, not just speed: without the reserve, a later append could
      // reallocate and leave pointers already in the work list dangling. The array branch relies
      // on the same.
      obj.reserve(src->size());
      for (auto it = src->begin(); it != src->end(); ++it) {
        if (it.key() == kDuplicateMarker) continue;
        obj.emplace_back(it.key(), shell_of(it.value()));
        if (it.value().is_structured()) todo.emplace_back(&it.value(), &obj.back().second);
      }
    } else {
      auto& arr = dst->get_ref<Value::array_t&>();
      arr.reserve(src->size());
      for (const auto& e : *src) {
        arr.push_back(shell_of(e));
        if (e.is_structured()) todo.emplace_back(&e, &arr.back());
      }
    }
  }
  return out;
}

// Shared wording for argument failures, so that arg() names the key and command in the same way
// whatever the cause.
std::string arg_error(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

}  // namespace platform::decode
