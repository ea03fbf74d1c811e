// The shell's own plugin commands, "plugin:<name>|<command>": events, the application, the
// calling window, the page's log lines and the launcher; and the rule that refuses them by
// default.
#include <optional>
#include <string>

#include "platform/opener.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "shell/app_impl.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/core_commands.hpp"

namespace shell {

// Decides by the prefix alone, whichever plugin or command follows. The wording equals that of
// acl::check(), so a page sees the same refusal from either.
std::optional<std::string> default_permission_check(const CallInfo& call) {
  if (call.command.starts_with(kPluginPrefix))
    return fmt::format("Command {} not allowed by ACL", platform::text::quote_limit(call.command));
  return std::nullopt;
}

// Tries the built-in plugins first, then the registered ones, and rejects what neither knows. Each
// path answers the page through the responder, and each early return keeps a call from being
// answered twice.
void App::Impl::run_plugin(const std::shared_ptr<View>& v, Invocation& inv) {
  const std::string_view full = inv.command;
  const auto bar = full.find('|');
  // "plugin:window|set_title" splits into "window" and "set_title". Without a bar both parts stay
  // empty and match no built-in plugin. Both are views into the invocation's own command text.
  const std::string_view plugin = bar == std::string_view::npos
                                      ? std::string_view{}
                                      : full.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  const std::string_view cmd = bar == std::string_view::npos ? std::string_view{} : full.substr(bar + 1);
  if (plugin == "event" && (cmd == "emit" || cmd == "emit_to")) {
    auto event = inv.arg<std::string>("event");
    if (!event) return inv.responder.reject(event.error());
    auto payload = inv.arg<std::optional<platform::Value>>("payload");
    if (!payload) return inv.responder.reject(payload.error());
    // The payload travels on as JSON text; an empty one is sent as "null".
    const std::string json = *payload ? platform::to_json_text(**payload) : "null";
    if (cmd == "emit") {
      handle->emit(*event, json);
    } else {
      auto target = inv.arg<std::string>("target");
      if (!target) return inv.responder.reject(target.error());
      // An unknown target or one without listeners is no error: the call still resolves with null.
      // Each listener id gets its own envelope, stamped with the target's current generation so
      // that flush() drops it if that page has gone by then.
      if (auto t = views.find(*target); t != views.end()) {
        auto it = t->second->listeners.find(*event);
        if (it != t->second->listeners.end())
          for (auto id : it->second)
            deliver(t->second, t->second->generation, bridge::event_message(*event, id, json));
      }
    }
    return inv.responder.resolve(platform::Value(nullptr));
  }
  std::optional<CommandResult> answer;
  if (plugin == "app") {
    answer = core::app_command({context.product_name, context.version, context.identifier}, cmd);
  } else if (plugin == "window" && v->window) {
    // Acts on the window of the calling view; a view without one leaves the answer empty, and the
    // call goes on to the lookups below.
    answer = core::window_command(GTK_WINDOW(v->window), cmd, inv);
  } else if (plugin == "log") {
    answer = core::log_command(cmd, inv);
  }
  if (answer) return inv.responder.respond(*answer);
  if (plugin == "event" && (cmd == "listen" || cmd == "unlisten")) {
    auto event = inv.arg<std::string>("event");
    if (!event) return inv.responder.reject(event.error());
    auto id = inv.arg<std::uint64_t>(cmd == "listen" ? "handler" : "eventId");
    if (!id) return inv.responder.reject(id.error());
    // The page supplies the id, and listeners are kept per view and event. Removing an event or id
    // that is not registered does nothing, and the page gets the id back all the same.
    if (cmd == "listen")
      v->listeners[*event].insert(*id);
    else if (auto it = v->listeners.find(*event); it != v->listeners.end())
      it->second.erase(*id);
    return inv.responder.resolve(platform::Value(*id));
  }
  auto p = plugins.find(plugin);
  if (p != plugins.end()) {
    auto c = p->second.find(cmd);
    if (c != p->second.end()) {
      PluginCommand fn = c->second;
      // The handler is copied and the invocation moved into the job. The name views above point
      // into that invocation, so nothing after this may use them.
      platform::runtime::spawn([fn, inv = std::move(inv)]() mutable { inv.responder.respond(fn(inv)); });
      return;
    }
  }
  inv.responder.reject(fmt::format("Command {} not found", platform::text::quote_limit(full)));
}

Builder& Builder::opener_plugin() {
  std::map<std::string, PluginCommand, std::less<>> cmds;
  auto open = [](std::string_view key) {
    // The key is copied into a string because the handler is called long after the factory's view
    // parameter has gone. The two commands differ only in the argument they read, "url" or "path".
    return [key = std::string(key)](Invocation& inv) -> CommandResult {
      const auto target = PLATFORM_TRY(inv.arg<std::string>(key));
      PLATFORM_TRY(platform::opener::open(target));
      return platform::Value(nullptr);
    };
  };
  cmds.emplace("open_url", open("url"));
  cmds.emplace("open_path", open("path"));
  return plugin("opener", std::move(cmds));
}

}  // namespace shell
