#pragma once
// A page call as the window shell hands it to the command handler. GTK-free, so commands
// and the dispatcher can be driven in tests without a window.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/decode.hpp"
#include "platform/host.hpp"
#include "platform/json.hpp"

namespace shell {

// A command's value, or its error text (the page's rejection value).
using CommandResult = std::expected<platform::Value, std::string>;

// Answers a page call exactly once. Thread-safe. Dropped without an answer, it rejects the
// call with "command answered nothing" so the page's promise always settles.
class Responder {
 public:
  // ok: resolve with `json_text` (a JSON text); !ok: reject with `error` (a plain text).
  using Fn = std::function<void(bool ok, std::string payload)>;
  Responder() = default;
  explicit Responder(Fn fn);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const platform::Value& value);
  // Frees the value as soon as it is serialised (a large reply is not held twice).
  void resolve(platform::Value&& value);
  void reject(std::string_view error);
  void respond(const CommandResult& result);
  void respond(CommandResult&& result);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Shared application state, one value per type, registered before the event loop starts.
class StateRegistry {
 public:
  // A second registration of one type is refused (a start-up error).
  template <class T>
  std::expected<void, std::string> manage(std::shared_ptr<T> value) {
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted)
      return std::unexpected(std::string("state for type '") + typeid(T).name() + "' is already managed");
    return {};
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

// Resolves a channel id that the page sent to the native sending side.
class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual std::shared_ptr<platform::Channel> channel(std::uint64_t id) = 0;
};

struct Invocation {
  std::string command;
  platform::decode::Payload payload;
  std::shared_ptr<platform::AppHandle> app;    // the calling window's handle; the shell always sets it
  std::shared_ptr<ChannelFactory> channels;    // channels of the calling web view
  std::shared_ptr<const StateRegistry> state;  // shared application state
  Responder responder;

  // Decodes a named argument with the page bridge's argument-error texts.
  template <class T>
  std::expected<T, std::string> arg(std::string_view key) const {
    return platform::decode::arg<T>(payload, command, key);
  }
  // Decodes all named arguments as one record (see platform::decode::args).
  template <class T>
  std::expected<T, std::string> args() const {
    return platform::decode::args<T>(payload, command);
  }
  // Decodes a channel argument (the page passes its channel object; the bridge sends it as
  // "__CHANNEL__:<id>").
  std::expected<std::shared_ptr<platform::Channel>, std::string> channel(std::string_view key) const;
};

}  // namespace shell
