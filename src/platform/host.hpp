#pragma once
// What a command may need of the window shell, as small GTK-free interfaces.
// Implemented by the shell; tests give their own recording implementations.
// Threads: every function may be called from any thread; the shell carries the work over
// to the main thread, in call order.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A page-side channel object passed in as a command argument.
class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one JSON message (text); messages arrive in the order sent; failures are ignored.
  // Any thread; it returns before the page has the message.
  virtual void send(std::string json_text) = 0;
};

// The application handle: events, folders and window `main`.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits a named event with a JSON payload (text) to all listeners; failures ignored.
  // Any thread; it returns before the listeners have it.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // The application cache folder (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_cache_dir() = 0;
  // Runs a script in the web view of the window with that label; false when there is none.
  // Any thread; the script runs later, on the main thread.
  virtual bool eval_in_window(std::string_view label, std::string script) = 0;
};

}  // namespace platform
