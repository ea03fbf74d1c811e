// A window with its web view: making it, following its navigations, taking its page's calls,
// and the handle through which commands reach the windows.
#include <exception>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "shell/app_impl.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/main_thread.hpp"

namespace shell {
namespace {

// Builds GTK windows around WebKit views and carries calls between their pages and the host.
// create_window installs the bridge, connects the signals and enters the view in app.views and its
// label in app.labels. A page call comes in through on_script_message to on_message, which checks
// origin and permission, then hands a plugin or the handler an Invocation whose responder sends
// the answer. Handle works the other way, posting events and scripts to the main thread, where the
// views are looked up. Each committed load raises the view's generation, which ties replies to the
// document that asked.
class Handle : public platform::AppHandle {
 public:
  explicit Handle(std::weak_ptr<App::Impl> app, std::string identifier)
      : app_(std::move(app)), identifier_(std::move(identifier)) {}

  // The text is copied into the task because the caller's view of the event name may be gone when
  // the task runs. If the app has gone by then, the event is dropped.
  void emit(std::string_view event, std::string payload_json) override {
    main_thread::post([app = app_, event = std::string(event), payload = std::move(payload_json)] {
      auto a = app.lock();
      if (!a) return;
      for (auto& [label, v] : a->views) {
        auto it = v->listeners.find(event);
        if (it == v->listeners.end()) continue;
        // Two ids listening to one event in the same window get two messages, each naming its own
        // id.
        for (auto id : it->second) deliver(v, v->generation, bridge::event_message(event, id, payload));
      }
    });
  }

  std::expected<std::filesystem::path, std::string> app_cache_dir() override {
    return platform::paths::app_cache_dir(identifier_);
  }

  // True means that the label was known at the time of the call, not that the script ran: the
  // window can close before the posted task starts.
  bool eval_in_window(std::string_view label, std::string script) override {
    auto a = app_.lock();
    if (!a) return false;
    {
      // The views map belongs to the main thread, so a caller on another thread asks this locked
      // set of labels instead.
      std::lock_guard l(a->labels_m);
      if (!a->labels.contains(label)) return false;
    }
    main_thread::post([app = app_, label = std::string(label), script = std::move(script)] {
      auto a = app.lock();
      if (!a) return;
      auto it = a->views.find(label);
      if (it == a->views.end() || !it->second->web) return;
      // With no callback, the script's result and its errors go unreported. The null world name
      // runs it among the page's own scripts, not in the bridge's isolated world.
      webkit_web_view_evaluate_javascript(it->second->web, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return true;
  }

 private:
  std::weak_ptr<App::Impl> app_;
  std::string identifier_;
};

// The pointers are weak so that a signal connection does not keep a closed window's view, or the
// app, alive.
struct SignalData {
  std::weak_ptr<App::Impl> app;
  std::weak_ptr<View> view;
};
// GObject calls this when a connection's closure goes away, which ends the one SignalData that
// connect allocated for it.
void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

std::string string_of(JSCValue* value) {
  const platform::c_ptr<char, g_free> text(jsc_value_to_string(value));
  return text ? text.get() : "";
}

// FALSE leaves the message to other handlers, TRUE ends its handling here. The reply goes into a
// shared slot because a command may answer after this function has returned.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* d = static_cast<SignalData*>(data);
  auto app = d->app.lock();
  auto view = d->view.lock();
  if (!app || !view || !value || !jsc_value_is_string(value)) return FALSE;
  std::string s = string_of(value);
  auto slot = std::make_shared<App::Impl::Reply>(reply, jsc_value_get_context(value));
  // An exception must not unwind into the C frames of GLib that called this, so everything is
  // caught and logged here.
  try {
    app->on_message(view, std::move(s), std::move(slot));
  } catch (const std::exception& e) {
    platform::log::error(kTarget, "page call failed: {}", platform::log::outside(e.what()));
  } catch (...) {
    platform::log::error(kTarget, "page call failed");
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* d = static_cast<SignalData*>(data);
  auto view = d->view.lock();
  if (!view || event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: replies, channel messages and events of the old one are dropped.
  ++view->generation;
  view->listeners.clear();
  const char* uri = webkit_web_view_get_uri(view->web);
  view->committed_uri = uri ? uri : "";
  // Worked out once per committed load and read by on_message for each call, so it must follow the
  // update of committed_uri.
  view->allowed = view->policy.allows(view->committed_uri);
  auto o = origin_of(view->committed_uri);
  view->origin_text = o ? o->text() : view->committed_uri;
}

// The widget pointers are cleared first, even when the app is gone: tasks and calls that still
// hold the view test web for null and stop.
void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<SignalData*>(data);
  auto app = d->app.lock();
  auto view = d->view.lock();
  if (!view) return;
  view->web = nullptr;
  view->window = nullptr;
  if (!app) return;
  {
    std::lock_guard l(app->labels_m);
    app->labels.erase(view->label);
  }
  // The local shared pointer keeps the label that serves as the key alive while the map drops its
  // own reference.
  app->views.erase(view->label);
  // The process ends with its last window.
  if (app->views.empty()) gtk_main_quit();
}

// G_CALLBACK casts the callback's type away, so the compiler does not check it: its parameters
// must match the signal, with the SignalData pointer last.
template <class F>
gulong connect(gpointer instance, const char* signal, F callback, const std::shared_ptr<App::Impl>& app,
               const std::shared_ptr<View>& view) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(callback), new SignalData{app, view},
                               free_signal_data, GConnectFlags(0));
}

}  // namespace

// Takes a weak pointer because the app stores a handle itself, and a strong one there would keep
// the app alive through its own member.
std::shared_ptr<platform::AppHandle> make_app_handle(std::weak_ptr<App::Impl> app, std::string identifier) {
  return std::make_shared<Handle>(std::move(app), std::move(identifier));
}

void App::Impl::on_message(const std::shared_ptr<View>& v, std::string text, std::shared_ptr<Reply> reply) {
  if (!v->web) return;
  const std::string uri = v->committed_uri;
  // Taken before anything runs, so that a late answer still carries the generation of the document
  // that asked.
  const std::uint64_t gen = v->generation;
  // WebKit's allow list ignores the port, and the address may have changed since the
  // scripts went in: the exact origin decides here, on every call, before the request is
  // read further than its id and command name.
  if (!v->allowed) {
    auto req = bridge::peek_request(text);
    if (!req) {
      platform::log::warn(kTarget, "[Bridge] {}", platform::log::outside(req.error().message));
      // Without an id there is no call to address a reply to, so such a text is only logged.
      if (req.error().id)
        answer(v, gen, reply, bridge::reply_error(req.error().id, req.error().message), false);
      return;
    }
    const std::string& who = v->origin_text;
    platform::log::warn(kTarget, "[Bridge] Refused command {} from {}", platform::log::outside(req->command),
                        platform::log::outside(who));
    answer(v, gen, reply,
           bridge::reply_error(req->id, fmt::format("Command {} refused: pages from {} may not call the host",
                                                    platform::text::quote_limit(req->command), who)),
           false);
    return;
  }
  auto req = bridge::parse_request(text);
  if (!req) {
    platform::log::warn(kTarget, "[Bridge] {}", platform::log::outside(req.error().message));
    if (req.error().id) answer(v, gen, reply, bridge::reply_error(req.error().id, req.error().message));
    return;
  }
  std::weak_ptr<View> weak = v;
  const std::uint64_t id = req->id;
  Invocation inv;
  inv.command = std::move(req->command);
  inv.payload = std::move(req->payload);
  inv.app = handle;
  inv.channels = view_channels(weak, v->outbox, gen);
  inv.state = state;
  // The responder may be kept long after this call, hence the weak view. On success the payload is
  // JSON text spliced in as it is; on failure it is a plain message that reply_error quotes.
  inv.responder = Responder([weak, gen, id, reply = std::move(reply)](bool ok, std::string payload) mutable {
    answer(weak, gen, std::move(reply),
           ok ? bridge::reply_ok_built(id, std::move(payload)) : bridge::reply_error(id, payload));
  });
  const CallInfo info{v->label, uri, inv.command};
  // A returned text is the reason for refusal; no value lets the call go on.
  if (auto refused = (permission ? permission : default_permission_check)(info)) {
    inv.responder.reject(*refused);
    return;
  }
  // Arguments nested deeper than 128 levels arrive here as an empty object, so going on would run
  // the command without them. Checked after permission, so a refused caller hears of the refusal
  // first.
  if (req->args_error) {
    inv.responder.reject(*req->args_error);
    return;
  }
  if (inv.command.starts_with(kPluginPrefix)) {
    run_plugin(v, inv);
    return;
  }
  // Copied because inv is moved into the handler, while the messages below still need the name.
  const std::string name = inv.command;
  bool taken = false;
  try {
    // With no handler set, taken stays false, just as when a handler declines, and the call ends
    // as not found. Exceptions not derived from std::exception pass on to on_script_message.
    taken = handler && handler(std::move(inv));
  } catch (const std::exception& e) {
    if (!inv.responder.answered()) inv.responder.reject(fmt::format("command {} failed: {}", name, e.what()));
    return;
  }
  if (!taken) inv.responder.reject(fmt::format("Command {} not found", platform::text::quote_limit(name)));
}

// Nothing is entered in the app until the window is complete, so both error returns leave its
// views and labels unchanged.
std::expected<void, std::string> App::create_window(const WindowConfig& c) {
  auto& app = *impl_;
  if (app.views.contains(c.label))
    return std::unexpected(fmt::format("a window with label `{}` already exists", c.label));
  auto view = std::make_shared<View>();
  view->label = c.label;
  if (c.bridge_for_content_origin) {
    auto o = origin_of(c.url);
    if (o) view->policy.allow(*o);
  }
  for (const auto& s : app.served_schemes) view->policy.allow_scheme(s);

  object_ref<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  const auto patterns = view->policy.webkit_patterns();
  // A view whose policy allows nothing gets neither the message handler nor the bridge scripts.
  if (!patterns.empty()) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            ucm.get(), std::string(bridge::kHandler).c_str(), std::string(bridge::kWorld).c_str())) {
      return std::unexpected(std::string("cannot register the page bridge's message handler"));
    }
    // These pointers borrow from patterns, which must stay unchanged until both scripts are made;
    // the null ends the list.
    std::vector<const gchar*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    allow.push_back(nullptr);
    const user_script_ref relay(webkit_user_script_new_for_world(
        std::string(bridge::relay_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, std::string(bridge::kWorld).c_str(), allow.data(),
        nullptr));
    const user_script_ref page(webkit_user_script_new(
        std::string(bridge::page_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr));
    webkit_user_content_manager_add_script(ucm.get(), relay.get());
    webkit_user_content_manager_add_script(ucm.get(), page.get());
  }
  // The null allow list makes this script run at every address the top frame loads, including
  // those the bridge refuses.
  if (!c.init_script.empty()) {
    const user_script_ref init(
        webkit_user_script_new(c.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm.get(), init.get());
  }
  // The detail after the double colon limits the signal to messages for this one handler name.
  connect(ucm.get(),
          (std::string("script-message-with-reply-received::") + std::string(bridge::kHandler)).c_str(),
          on_script_message, impl_, view);

  GtkWidget* web = webkit_web_view_new_with_user_content_manager(ucm.get());
  // The web view holds its own reference by now, so ours can go.
  ucm.reset();
  view->web = WEBKIT_WEB_VIEW(web);
  connect(web, "load-changed", on_load_changed, impl_, view);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view->window = win;
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  // Four bytes a pixel: a 32 by 32 icon must have exactly 4096 bytes. With any other size the
  // window gets no icon, since the pixbuf would read past the data or show it skewed.
  if (const auto& icon = app.context.default_window_icon;
      !icon.empty() &&
      icon.size() == static_cast<std::size_t>(app.context.icon_width) * app.context.icon_height * 4) {
    // The pixbuf borrows the constant bytes; no copy and nothing to free.
    const object_ref<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, app.context.icon_width,
                                 app.context.icon_height, app.context.icon_width * 4, nullptr, nullptr));
    gtk_window_set_icon(GTK_WINDOW(win), pixbuf.get());
  }
  gtk_window_set_default_size(GTK_WINDOW(win), c.width, c.height);
  if (c.min_size) {
    GdkGeometry g{};
    g.min_width = c.min_size->first;
    g.min_height = c.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable ? TRUE : FALSE);
  if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), web);
  connect(win, "destroy", on_destroy, impl_, view);

  // The view goes in before its label, so a script posted by a thread that has just seen the label
  // finds the view.
  app.views.emplace(c.label, view);
  {
    std::lock_guard l(app.labels_m);
    app.labels.insert(c.label);
  }
  // Loading starts last, once the signals are connected and the view is registered, so the first
  // commit and the first page call find both.
  webkit_web_view_load_uri(view->web, c.url.c_str());
  gtk_widget_show_all(win);
  return {};
}

// Affects windows made afterwards: create_window copies the list into each view's policy.
void App::serve_scheme(std::string scheme) { impl_->served_schemes.push_back(std::move(scheme)); }
std::shared_ptr<platform::AppHandle> App::handle() const { return impl_->handle; }
const Context& App::context() const { return impl_->context; }

}  // namespace shell
