#include "shell/bridge_protocol.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "shell/bridge_scripts.hpp"

namespace shell::bridge {

namespace {

// The code unit of a \uXXXX escape at text[at] ('\\'), or -1.
long escape_at(std::string_view text, std::size_t at) {
  // The length test comes first, so that a position past the end, as the look-ahead for a low
  // surrogate may pass, gives -1 instead of a read outside the text.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long cp = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = platform::url::hex_digit(text[i]);
    if (d < 0) return -1;
    // Each digit moves the earlier ones up by four bits: 00e9 goes 0, 0, 14, 14 * 16 + 9 = 233.
    cp = cp * 16 + d;
  }
  return cp;
}

// The text with every escaped lone surrogate replaced by \ufffd (same length); none when
// there is nothing to replace. Anything else malformed is left to the parser.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const long cp = escape_at(text, i);
    if (cp < 0) {
      ++i;  // a two-character escape (or a broken one)
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const long low = escape_at(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    } else if (cp < 0xDC00 || cp > 0xDFFF) {
      i += 5;
      continue;
    }
    // Reached by a high surrogate without its partner and by a low one that no high one claimed.
    // The copy is made at the first find; as the replacement also has six characters, positions in
    // the input and the copy stay equal.
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

// Reads the envelope from the parser's events. Only the arguments are built (and only when
// asked); everything else is looked at on the top level and skipped below it.
class RequestReader {
 public:
  explicit RequestReader(bool build_args) : build_args_(build_args) {}

  bool null() { return scalar(platform::Value(nullptr)); }
  bool boolean(bool b) { return scalar(platform::Value(b)); }
  bool number_integer(std::int64_t i) { return scalar(platform::Value(i)); }
  bool number_unsigned(std::uint64_t u) { return scalar(platform::Value(u)); }
  bool number_float(double d, const std::string&) { return scalar(platform::Value(d)); }
  bool string(std::string& s) { return scalar(platform::Value(std::move(s))); }
  bool binary(platform::Value::binary_t&) { return scalar(platform::Value(nullptr)); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(true); }
  bool end_array() { return close(false); }
  bool key(std::string& k) {
    if (capturing_) {
      // Remembers which argument is being built, for the nesting error; copied, because the
      // builder still needs the key.
      if (args_object_ && args_->depth() == 1) arg_key_ = k;
      return args_->key(k);
    }
    // Keys inside a skipped container lie deeper than 1 and must not replace the current envelope
    // key.
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  // Returning false makes the parse fail, but the fields read so far keep their values, which is
  // how a broken text can still report its id.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = platform::decode::parse_error_text(e);
    return false;
  }

  std::uint64_t id = 0;  // 0: none, or not a positive integer
  bool top_object = false;
  std::optional<std::string> command;
  std::optional<std::string> raw;
  bool raw_present = false;
  std::optional<platform::Value> args;  // none: absent (or too deep)
  bool too_deep = false;
  bool deep_in_object = false;
  std::string deep_key;  // the argument under which it went too deep
  std::string error_;

 private:
  bool scalar(platform::Value v) {
    if (capturing_) return args_->value(std::move(v));
    if (depth_ == 1) take(std::move(v));
    return true;
  }
  // A value of the top level; containers arrive as null, except the arguments.
  void take(platform::Value v) {
    // A repeated key overrides the earlier one, even with a value of the wrong type: after
    // "cmd":"a","cmd":1 there is no command. Non-negative whole numbers arrive as unsigned, so -1
    // and 1.5 both give id 0, which counts as missing.
    if (key_ == "id") {
      id = v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
    } else if (key_ == "cmd") {
      command.reset();
      if (v.is_string()) command = std::move(v.get_ref<std::string&>());
    } else if (key_ == "raw") {
      raw_present = true;
      raw.reset();
      if (v.is_string()) raw = std::move(v.get_ref<std::string&>());
    } else if (key_ == "args") {
      too_deep = false;
      args = std::move(v);
    }
  }
  // depth_ counts the open containers of the whole text, the builder those of the arguments alone.
  // For {"id":1,"args":{"a":[1]}} depth_ runs 1, 2, 3, 2, 1, 0, and the builder works from 2 until
  // the return to 1.
  bool open(bool object) {
    if (capturing_) {
      // With the limit at 128, the 128th nested container still opens, as the builder then stands
      // at 127; the 129th finds it at 128 and ends the building.
      if (args_->depth() < kMaxArgsDepth) {
        ++depth_;
        return object ? args_->start_object(0) : args_->start_array(0);
      }
      // Too deep: what was built goes at once, the rest is only counted.
      too_deep = true;
      deep_in_object = args_object_;
      deep_key = arg_key_;
      // args was emptied when the building began and stays so. Control goes on to the ++depth_ at
      // the end, which keeps close() in balance while the rest is skipped.
      args_.reset();
      capturing_ = false;
    } else if (depth_ == 0) {
      top_object = object;
    } else if (depth_ == 1) {
      if (key_ == "args" && build_args_) {
        too_deep = false;
        args.reset();
        args_.emplace();
        capturing_ = true;
        args_object_ = object;
        arg_key_.clear();
        ++depth_;
        return object ? args_->start_object(0) : args_->start_array(0);
      }
      take(platform::Value(nullptr));
    }
    ++depth_;
    return true;
  }
  bool close(bool object) {
    --depth_;
    if (!capturing_) return true;
    const bool ok = object ? args_->end_object() : args_->end_array();
    // The builder is done when the args container itself closes; from then on keys are read as
    // envelope keys again.
    if (args_->done()) {
      args = args_->take();
      args_.reset();
      capturing_ = false;
    }
    return ok;
  }

  bool build_args_;
  std::size_t depth_ = 0;
  std::string key_;
  std::optional<platform::decode::ValueBuilder> args_;
  bool capturing_ = false;
  bool args_object_ = false;
  std::string arg_key_;
};

bool read(std::string_view text, RequestReader& reader) {
  // t may view the repaired copy, so fixed has to live until the parse is over.
  const auto fixed = without_lone_surrogates(text);
  const std::string_view t = fixed ? std::string_view(*fixed) : text;
  return platform::Value::sax_parse(t.begin(), t.end(), &reader);
}

// The checks both readings share; none when the envelope is sound.
std::optional<RequestError> envelope_error(bool parsed, const RequestReader& r) {
  // {"id":7,"cmd": breaks off after the id and still yields an error for request 7, so the right
  // call can be rejected. Since 0 stands for no id, the page half starts counting at 1.
  if (!parsed) return RequestError{"malformed bridge request: " + r.error_, r.id};
  if (!r.top_object) return RequestError{"malformed bridge request: not an object"};
  if (!r.id) return RequestError{"malformed bridge request: no id"};
  if (!r.command) return RequestError{"malformed bridge request: no command", r.id};
  return std::nullopt;
}

}  // namespace

std::expected<Request, RequestError> parse_request(std::string_view text) {
  RequestReader r(true);
  const bool parsed = read(text, r);
  if (auto e = envelope_error(parsed, r)) return std::unexpected(std::move(*e));
  Request req;
  req.id = r.id;
  req.command = std::move(*r.command);
  // raw takes precedence: when it is present, args is not looked at, not even if it nested too
  // deep. A raw of null or a number is an error, not a missing payload.
  if (r.raw_present) {
    if (!r.raw)
      return std::unexpected(RequestError{"malformed bridge request: raw payload is not text", req.id});
    auto bytes = platform::crypto::base64_decode(*r.raw);
    if (!bytes) return std::unexpected(RequestError{"malformed bridge request: " + bytes.error(), req.id});
    req.payload.raw = std::move(*bytes);
  } else if (r.too_deep) {
    // Excess nesting still gives a Request, with args_error set, unlike the envelope failures
    // above. The 128 is spelled out in the text and has to change together with kMaxArgsDepth.
    constexpr std::string_view cause = "recursion limit exceeded (more than 128 levels of nesting)";
    req.args_error = r.deep_in_object ? platform::decode::arg_error(r.deep_key, req.command, cause)
                                      : fmt::format("invalid args for command `{}`: {}", req.command, cause);
    req.payload.json = platform::Value::object();
  } else if (r.args) {
    req.payload.json = std::move(*r.args);
  } else {
    req.payload.json = platform::Value::object();
  }
  return req;
}

std::expected<RequestHead, RequestError> peek_request(std::string_view text) {
  // With false, argument containers are counted but not built. The whole text is still parsed, so
  // a syntax error fails here too, while bad base64 in raw shows up in parse_request alone.
  RequestReader r(false);
  const bool parsed = read(text, r);
  if (auto e = envelope_error(parsed, r)) return std::unexpected(std::move(*e));
  return RequestHead{r.id, std::move(*r.command)};
}

std::string checked_json(std::string_view json_text) {
  // The text is spliced in as it stands, so it has to be one complete JSON value: 1,"ok":false
  // would otherwise add a member to the envelope. An empty text is not JSON and becomes null as
  // well.
  if (platform::SortedJson::accept(json_text)) return std::string(json_text);
  return "null";
}

std::string reply_ok(std::uint64_t id, std::string_view value_json) {
  return fmt::format(R"({{"kind":"reply","id":{},"ok":true,"value":{}}})", id, checked_json(value_json));
}
std::string reply_ok_built(std::uint64_t id, std::string&& value_json) {
  const std::string head = fmt::format(R"({{"kind":"reply","id":{},"ok":true,"value":)", id);
  // The extra 1 is the closing brace. For id 7 the head has 41 characters, so the in-place path
  // needs 42 spare bytes of capacity; a 20-digit id needs 61.
  if (value_json.capacity() >= value_json.size() + head.size() + 1) {
    // Room was left for the envelope: built in place, without a second copy.
    value_json.insert(0, head);
    value_json += '}';
    return std::move(value_json);
  }
  std::string out;
  out.reserve(head.size() + value_json.size() + 1);
  out += head;
  out += value_json;
  // Swapping with a temporary frees the buffer here, where clear() would keep its capacity; until
  // this line both copies exist.
  std::string().swap(value_json);
  out += '}';
  return out;
}
std::string reply_error(std::uint64_t id, std::string_view error) {
  return fmt::format(R"({{"kind":"reply","id":{},"ok":false,"error":{}}})", id, js_string(error));
}
std::string channel_message(std::uint64_t channel_id, std::string_view message_json) {
  return fmt::format(R"({{"kind":"channel","id":{},"message":{}}})", channel_id, checked_json(message_json));
}
std::string event_message(std::string_view event, std::uint64_t handler_id, std::string_view payload_json) {
  return fmt::format(R"({{"kind":"event","event":{},"handler":{},"payload":{}}})", js_string(event),
                     handler_id, checked_json(payload_json));
}

std::string js_string(std::string_view text) {
  return platform::to_json_text(platform::Value(std::string(text)));
}

std::string batch_text(std::span<const std::string_view> envelopes) {
  // Two brackets and a comma per envelope, one comma too many for a non-empty batch: lengths 3 and
  // 4 reserve 11 for 10 characters.
  std::size_t size = 2;
  for (auto e : envelopes) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (auto e : envelopes) {
    if (out.size() > 1) out += ',';
    out += e;
  }
  out += ']';
  return out;
}

std::size_t part_end(std::string_view envelope, std::size_t from) {
  if (envelope.size() - from <= kPartBytes) return envelope.size();
  // UTF-8 continuation bytes have the form 10xxxxxx; a cut that would fall on one moves back to
  // the character's first byte. If a two-byte character fills bytes 1048575 and 1048576, the first
  // part ends at 1048575. The bound from + 1 leaves at least one byte in the part, so a loop over
  // the parts advances.
  std::size_t to = from + kPartBytes;
  while (to > from + 1 && (static_cast<unsigned char>(envelope[to]) & 0xC0) == 0x80) --to;
  return to;
}

std::string part_script(std::uint64_t key, std::string_view envelope, std::size_t from, std::size_t to) {
  // The relay opens its list on flag 1 and delivers on flag 2, so the parts of a key must be
  // evaluated in order. A part covering the whole envelope carries both, 3.
  const int flags = (from == 0 ? 1 : 0) | (to == envelope.size() ? 2 : 0);
  std::string out = fmt::format("window.__quorbinPart && window.__quorbinPart({},{},'", key, flags);
  out.reserve(out.size() + (to - from) + (to - from) / 16 + 8);
  // A single-quoted literal: JSON text has few quotes of that kind and no raw line breaks,
  // but may hold U+2028 and U+2029 as they are.
  std::size_t run = from;  // start of the bytes not yet copied
  for (std::size_t i = from; i < to; ++i) {
    const char c = envelope[i];
    if (c != '\\' && c != '\'' && c != '\n' && c != '\r' && c != '\xE2') continue;
    // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9; other characters starting with E2, such
    // as the euro sign E2 82 AC, pass unchanged. Cuts made by part_end do not split the three
    // bytes.
    const bool separator = c == '\xE2' && i + 2 < to && envelope[i + 1] == '\x80' &&
                           (envelope[i + 2] == '\xA8' || envelope[i + 2] == '\xA9');
    if (c == '\xE2' && !separator) continue;
    out.append(envelope, run, i - run);
    if (separator) {
      out += envelope[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // The literal takes off one layer of escaping, so the envelope's own backslashes are
      // doubled: the JSON escape \n goes out as \\n and reaches JSON.parse as \n again.
      out += '\\';
      out += c;
    }
    run = i + 1;
  }
  out.append(envelope, run, to - run);
  out += "');";
  return out;
}

std::string_view page_script() {
  // Every built-in the bridge calls later is taken here, when the script runs at document
  // start before any page script, so that a page script that replaces one can neither read
  // the calls of other code nor change their replies. Objects of its own have no prototype
  // (no setter or getter of Object.prototype sees them).
  //
  // document.open() removes every listener of the document; a mutation observer stays. Both
  // halves put their listeners back when the document's children change, and a text that
  // the other half did not take (a cancelable event nobody cancelled) waits until they have.
  return scripts::page_half.text();
}

std::string_view relay_script() {
  // Lives in the isolated world, out of the page's reach. A reply is the value of the
  // message's own promise. A text the page half did not take
  // (its listeners were removed by document.open()) is kept, and the page half is woken by a
  // change of the document's children; its hello brings the kept texts.
  return scripts::relay.text();
}

}  // namespace shell::bridge
