#include "shell/invocation.hpp"

#include <atomic>
#include <charconv>

#include "platform/text.hpp"
#include "platform/try.hpp"

namespace shell {

struct Responder::State {
  Fn fn;
  std::atomic<bool> answered{false};
  // Hands the answer over once; later answers are ignored.
  void answer(bool ok, std::string payload) {
    // exchange() sets the flag and reads its old value in one step, so of two threads answering
    // together just one sees false and goes on.
    if (answered.exchange(true)) return;
    if (fn) fn(ok, std::move(payload));
  }
};

Responder::Responder(Fn fn) : state_(std::make_shared<State>()) { state_->fn = std::move(fn); }
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_) state_->answer(false, "command answered nothing");
    // The move leaves other without a state, so its destructor sends no rejection for the call now
    // held here.
    state_ = std::move(other.state_);
  }
  return *this;
}
Responder::~Responder() {
  if (state_) state_->answer(false, "command answered nothing");
}

void Responder::resolve(const platform::Value& value) {
  if (state_) state_->answer(true, platform::to_json_text(value));
}
namespace {
// A text whose JSON form is itself in quotes (valid UTF-8, nothing to escape).
bool needs_no_escape(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\') return false;
  return platform::text::is_valid_utf8(s);
}
}  // namespace

void Responder::resolve(platform::Value&& value) {
  if (!state_) return;
  if (value.is_string() && needs_no_escape(value.get_ref<const std::string&>())) {
    // A large text (a file's Base64, say) becomes its JSON text in its own memory.
    std::string text = std::move(value.get_ref<std::string&>());
    text.insert(text.begin(), '"');
    text.push_back('"');
    state_->answer(true, std::move(text));
    return;
  }
  std::string text = platform::to_json_text(value);
  platform::Value().swap(value);
  state_->answer(true, std::move(text));
}
void Responder::reject(std::string_view error) {
  if (state_) state_->answer(false, std::string(error));
}
void Responder::respond(const CommandResult& result) {
  if (result)
    resolve(*result);
  else
    reject(result.error());
}
void Responder::respond(CommandResult&& result) {
  if (result)
    resolve(std::move(*result));
  else
    reject(result.error());
}
bool Responder::answered() const { return state_ && state_->answered.load(); }

std::expected<std::shared_ptr<platform::Channel>, std::string> Invocation::channel(
    std::string_view key) const {
  const std::string s = PLATFORM_TRY(arg<std::string>(key));
  constexpr std::string_view prefix = "__CHANNEL__:";
  std::uint64_t id = 0;
  bool ok = s.starts_with(prefix);
  if (ok) {
    auto [ptr, ec] = std::from_chars(s.data() + prefix.size(), s.data() + s.size(), id);
    ok = ec == std::errc() && ptr == s.data() + s.size() && s.size() > prefix.size();
  }
  if (!ok) {
    return std::unexpected(platform::decode::arg_error(
        key, command,
        "invalid value: " + platform::decode::describe(platform::Value(s)) + ", expected a channel"));
  }
  std::shared_ptr<platform::Channel> ch = channels ? channels->channel(id) : nullptr;
  if (!ch) {
    return std::unexpected(
        platform::decode::arg_error(key, command, "unknown channel " + std::to_string(id)));
  }
  return ch;
}

}  // namespace shell
