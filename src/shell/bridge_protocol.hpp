#pragma once
// The page bridge's wire format and its JavaScript halves (see docs/bridge.md). GTK-free, so
// the envelopes can be tested without a web view.
//
// Page world  --CustomEvent "quorbin:request" (JSON text)-->  relay (isolated world)
//             --messageHandlers.quorbin.postMessage(text)-->  native side
// Native side --the message's reply, or a batch / parts evaluated in the isolated world-->  relay
//             --CustomEvent "quorbin:message" (JSON text)-->  page world (JSON.parse)
// Everything crosses as JSON text, so key order survives (JSON.parse keeps it).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/decode.hpp"

namespace shell::bridge {

inline constexpr std::string_view kWorld = "quorbin-bridge";    // isolated script world
inline constexpr std::string_view kHandler = "quorbin";         // script message handler
inline constexpr std::string_view kPageObject = "__QUORBIN__";  // the page's one injected object

// How deep the arguments of a request may nest, the argument object counting as the first
// level (the usual limit of JSON decoders).
inline constexpr std::size_t kMaxArgsDepth = 128;

struct Request {
  std::uint64_t id = 0;
  std::string command;
  platform::decode::Payload payload;
  // Set when the arguments nest deeper than kMaxArgsDepth: the argument error for the call,
  // which then runs nothing (the payload is left empty).
  std::optional<std::string> args_error;
};

// Parses a request text: {"id":N,"cmd":"...","args":<any>} or {"id":N,"cmd":"...","raw":"<base64>"}.
// Missing "args" is an empty object. On failure the id is reported when it could be read, even
// from a text that breaks off later. A \u escape of a lone surrogate (JSON.stringify writes
// one for a string that holds it) is read as U+FFFD, as the page's own text encoder would.
struct RequestError {
  std::string message;
  std::uint64_t id = 0;  // 0: unknown
};
std::expected<Request, RequestError> parse_request(std::string_view text);

// Only the id and the command name of a request, for a call refused before it is read: the
// arguments are skipped, not built.
struct RequestHead {
  std::uint64_t id = 0;
  std::string command;
};
std::expected<RequestHead, RequestError> peek_request(std::string_view text);

// {"kind":"reply","id":N,"ok":true,"value":<json>} / {"kind":"reply","id":N,"ok":false,"error":"..."}
std::string reply_ok(std::uint64_t id, std::string_view value_json);
std::string reply_error(std::uint64_t id, std::string_view error);
// reply_ok for a value text that the native side serialised itself: taken as it is (not
// parsed again), and given back to the caller's memory as soon as it is copied.
std::string reply_ok_built(std::uint64_t id, std::string&& value_json);
// {"kind":"channel","id":N,"message":<json>}
std::string channel_message(std::uint64_t channel_id, std::string_view message_json);
// {"kind":"event","event":"...","handler":N,"payload":<json>}
std::string event_message(std::string_view event, std::uint64_t handler_id, std::string_view payload_json);

// A JSON text that the native side did not build itself is checked before it is spliced into
// an envelope; anything that does not parse travels as null.
std::string checked_json(std::string_view json_text);

// A JavaScript string literal holding `text` (invalid UTF-8 replaced).
std::string js_string(std::string_view text);

// Channel messages and events go to the page a batch at a time, as one JSON array text.
std::string batch_text(std::span<const std::string_view> envelopes);

// A reply larger than this goes to the relay in parts, each evaluated in the isolated world,
// instead of through the message's own reply: the web engine would otherwise copy the whole
// text several times over in the host's process, and keep a copy until its next collection.
inline constexpr std::size_t kPartBytes = std::size_t{1} << 20;
// The longest reply text that reaches the page: a JavaScriptCore string holds at most 2^31 - 1
// code units, and the relay joins a reply's parts into one string. Measured in a window under
// Xvfb (WebKitGTK 2.50.6): a reply of 2,147,483,644 characters arrived whole, one of 2,147,483,648
// was never answered (the join threw). Counted in bytes, never fewer than the text's code units.
inline constexpr std::size_t kMaxReplyBytes = (std::size_t{1} << 31) - 1;
// The longest value text such a reply can carry whatever its id (the envelope around the value
// takes at most 61 bytes: 41 and an id of up to 20 digits).
inline constexpr std::size_t kMaxReplyValueBytes = kMaxReplyBytes - 61;
// The script that hands part `[from, to)` of `envelope` (valid UTF-8, cut between characters)
// to the relay under `key`, a number that names one reply for the life of the process.
std::string part_script(std::uint64_t key, std::string_view envelope, std::size_t from, std::size_t to);
// Where the part that starts at `from` ends: at most kPartBytes on, never inside a character.
std::size_t part_end(std::string_view envelope, std::size_t from);

// The page-world half: defines window.__QUORBIN__ (invoke, Channel, listen).
std::string_view page_script();
// The isolated-world half: relays texts between the page and the message handler.
std::string_view relay_script();

}  // namespace shell::bridge
