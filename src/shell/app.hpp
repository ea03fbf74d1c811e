#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: application builder, windows with one web
// view each, and the page bridge (see docs/bridge.md).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/invocation.hpp"
#include "shell/logging.hpp"
#include "shell/permissions.hpp"

namespace shell {

struct Context {
  std::string product_name;  // "Quorbin AI"
  std::string version;       // "0.1.2"
  std::string identifier;    // "com.quorai.code"
  // The icon of every window that names none: RGBA rows, top to bottom (empty: no icon). The
  // bytes are the program's constant data and are not copied.
  std::span<const std::uint8_t> default_window_icon;
  int icon_width = 0, icon_height = 0;
  // The permission set over the shell's own commands; none keeps default_permission_check
  // (or the builder's own check). Pages of every scheme the shell serves are local pages.
  std::optional<acl::PermissionSet> permissions;
  // Pages served on kLocalScheme ("quorbin://localhost/index.html"); none: no such scheme.
  const EmbeddedAssets* assets = nullptr;
};

struct WindowConfig {
  std::string label;
  std::string url;  // an outside address, loaded as is
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool center = false;
  // Runs in the top-level document of every page, at document start, after the bridge.
  std::string init_script;
  // Pages of this window that may call the host: the origin of `url` when true.
  bool bridge_for_content_origin = true;
};

// What the permission check sees of a call.
struct CallInfo {
  std::string_view window;  // label
  std::string_view url;     // the web view's current address
  std::string_view command;
};
// An error text refuses the call before it runs.
using PermissionCheck = std::function<std::optional<std::string>(const CallInfo&)>;
// The default: the program's commands pass; plugin commands are refused.
std::optional<std::string> default_permission_check(const CallInfo& call);

using PluginCommand = std::function<CommandResult(Invocation&)>;

// A page the shell serves itself on its own scheme, e.g. "quorbin://localhost/index.html".
struct Asset {
  std::string mime_type;
  std::string body;
};
// Looks a request's path ("/index.html") up; none answers "not found".
using AssetTable = std::function<std::optional<Asset>(std::string_view path)>;

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Takes the call over and returns true, or returns false and leaves it (it is then rejected
// with "Command {} not found"). Runs on the main thread.
using CommandHandler = std::function<bool(Invocation&&)>;

class App {
 public:
  struct Impl;
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // Main thread only.
  std::expected<void, std::string> create_window(const WindowConfig& config);
  // Lets pages of `scheme` call the host (for pages the shell serves itself).
  void serve_scheme(std::string scheme);
  std::shared_ptr<platform::AppHandle> handle() const;
  const Context& context() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  // Shared state, one value per type; a second value of one type fails run().
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    if (auto r = state_->manage(std::move(value)); !r && error_.empty()) error_ = r.error();
    return *this;
  }
  Builder& logging(logging::Settings settings);
  // The launcher plugin: "plugin:opener|open_url" {url} and "plugin:opener|open_path" {path}.
  Builder& opener_plugin();
  Builder& plugin(std::string name, std::map<std::string, PluginCommand, std::less<>> commands);
  // Serves `scheme` from the table; its pages may call the host like the frontend's pages.
  Builder& assets(std::string scheme, AssetTable table);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  Builder& permission_check(PermissionCheck check);

  // Builds the application and runs the GTK main loop on the calling thread. Returns the
  // exit status when the loop ends, or the error that kept the application from starting.
  // A failing setup hook ends the process with "Failed to setup app: ..." (status 101).
  std::expected<int, std::string> run(Context context);

 private:
  std::shared_ptr<StateRegistry> state_;
  std::string error_;
  std::optional<logging::Settings> logging_;
  std::map<std::string, std::map<std::string, PluginCommand, std::less<>>, std::less<>> plugins_;
  std::vector<std::pair<std::string, AssetTable>> assets_;
  SetupHook setup_;
  CommandHandler handler_;
  PermissionCheck permission_;
};

}  // namespace shell
