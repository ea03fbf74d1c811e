#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "platform/handle.hpp"
#include "platform/log.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/acl_check.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/core_commands.hpp"
#include "shell/main_thread.hpp"
#include "shell/origin.hpp"

namespace shell {
namespace {

// Owned references to the toolkit's objects, dropped when they go out of scope.
template <class T>
using object_ref = platform::ref_ptr<T, g_object_ref, g_object_unref>;
using user_script_ref = platform::ref_ptr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;

constexpr std::string_view kTarget = "quorbin_shell";
// Commands of the shell's own plugins: "plugin:<name>|<command>".
constexpr std::string_view kPluginPrefix = "plugin:";
}  // namespace

// Stands in when no permission check was installed: it refuses commands with the plugin prefix and
// lets the application's own through. An empty result means allowed, a text is the refusal the
// page gets.
std::optional<std::string> default_permission_check(const CallInfo& call) {
  if (call.command.starts_with(kPluginPrefix))
    return fmt::format("Command {} not allowed by ACL", platform::text::quote_limit(call.command));
  return std::nullopt;
}

// Envelopes other than replies (channel messages, events) waiting for the page, in the order
// they were sent; filled from any thread, emptied on the main thread one batch a turn.
struct Outbox {
  std::mutex m;
  // The generation is that of the document the envelope was meant for; flush compares it with the
  // view's current one.
  std::vector<std::pair<std::uint64_t, std::string>> items;  // generation, envelope
};

// One window with its web view. Fields are touched on the main thread only.
struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;  // null once the web view is gone
  OriginPolicy policy;
  std::uint64_t generation = 0;  // bumped by every committed navigation
  // The address of the document on show. The web view's own "uri" already holds the target of
  // a navigation that has only started, which must not lend its origin to the old document.
  std::string committed_uri;
  // Of committed_uri, worked out once per navigation: whether its pages may call the host,
  // and the origin that a refusal names.
  bool allowed = false;
  std::string origin_text;
  // Event name to the listener ids the page registered. Emptied on navigation, because the ids
  // belong to the old document's scripts.
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  // Shared separately from the view, so that a channel can queue into it from a worker thread
  // without touching the view's main-thread fields.
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  int batches_in_flight = 0;  // batches handed to the page that it has not run yet
};

// Owns the handle and the views, while the handle and the signal data point back weakly; a strong
// pointer in the handle would form a cycle and the state would never be freed.
struct App::Impl : std::enable_shared_from_this<App::Impl> {
  Context context;
  std::shared_ptr<const StateRegistry> state;
  std::map<std::string, std::map<std::string, PluginCommand, std::less<>>, std::less<>> plugins;
  CommandHandler handler;
  PermissionCheck permission;
  std::vector<std::string> served_schemes;
  std::map<std::string, std::shared_ptr<View>, std::less<>> views;  // main thread
  std::mutex labels_m;
  // Mirrors the keys of views under labels_m, since views itself may not be read off the main
  // thread. Whoever adds or removes a view must update both.
  std::set<std::string, std::less<>> labels;  // for callers on other threads
  std::shared_ptr<platform::AppHandle> handle;

  struct Reply;
  void on_message(const std::shared_ptr<View>& v, std::string text, std::shared_ptr<Reply> reply);
  void run_plugin(const std::shared_ptr<View>& v, Invocation& inv);
};

namespace {

void flush(const std::shared_ptr<View>& v, bool now);

// The page has run a batch: what came in meanwhile goes as the next one.
void batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  // flush allocated this weak pointer for the call; taking it over first frees it on each return,
  // also when the view has gone.
  const std::unique_ptr<std::weak_ptr<View>> weak(static_cast<std::weak_ptr<View>*>(data));
  GError* error = nullptr;
  // The finish call collects the result or the error. Neither is needed, but both have to be
  // released.
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto v = weak->lock();
  if (!v) return;
  // Several batches can be running at once, because a reply forces one out. Only the last to
  // finish sends what has gathered since.
  if (--v->batches_in_flight == 0) flush(v, false);
}

// Hands the waiting envelopes of a view to its page in one call, dropping those of a document
// that has gone since they were sent. While the page is still running a batch, what comes in
// waits and goes as one batch when it is done, so a burst costs the page a call per batch
// rather than per message, and a lone message goes at once. `now` sends in any case (a reply
// must follow everything sent before it).
void flush(const std::shared_ptr<View>& v, bool now) {
  if (!now && v->batches_in_flight > 0) return;
  std::vector<std::pair<std::uint64_t, std::string>> items;
  {
    std::lock_guard l(v->outbox->m);
    if (v->outbox->items.empty()) return;
    items.swap(v->outbox->items);
  }
  if (!v->web || !v->allowed) return;
  std::vector<std::string_view> current;
  current.reserve(items.size());
  for (const auto& [gen, envelope] : items)
    if (gen == v->generation) current.push_back(envelope);
  if (current.empty()) return;
  // The batch travels as an argument: no script is built around it, nothing is escaped.
  std::string text = bridge::batch_text(current);
  current.clear();
  items.clear();
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "text", g_variant_new_string(text.c_str()));
  std::string().swap(text);
  // WebKit reads the arguments but never takes the floating reference, so a variant passed as
  // it comes would be lost with the batch's whole text in it: ours is sunk and dropped here.
  const platform::ref_ptr<GVariant, g_variant_ref, g_variant_unref> args(
      g_variant_ref_sink(g_variant_dict_end(&dict)));
  static constexpr char kBody[] = "window.__quorbinDeliverBatch && window.__quorbinDeliverBatch(text);";
  ++v->batches_in_flight;
  webkit_web_view_call_async_javascript_function(v->web, kBody, sizeof kBody - 1, args.get(),
                                                 std::string(bridge::kWorld).c_str(), nullptr, nullptr,
                                                 &batch_done, new std::weak_ptr<View>(v));
}

// Queues one envelope for the page of `weak`; the first of a batch schedules its delivery, so
// a lone message goes at the next turn of the main loop and a burst goes as one call.
void deliver(std::weak_ptr<View> weak, const std::shared_ptr<Outbox>& box, std::uint64_t generation,
             std::string envelope) {
  bool first = false;
  {
    std::lock_guard l(box->m);
    // Looked at under the same lock as the insertion, so of several threads queueing at once
    // exactly one finds the queue empty and posts the flush for all of them.
    first = box->items.empty();
    box->items.emplace_back(generation, std::move(envelope));
  }
  if (first) {
    main_thread::post([weak = std::move(weak)] {
      if (auto v = weak.lock()) flush(v, false);
    });
  }
}
void deliver(const std::shared_ptr<View>& v, std::uint64_t generation, std::string envelope) {
  deliver(v, v->outbox, generation, std::move(envelope));
}

// Sends a command's messages to the document that made the call. The view is held weakly, so a
// long-running command does not keep a closed window's state alive. The outbox is held strongly,
// so send works from any thread; what comes after a navigation is still queued, but flush drops it
// by its old generation.
class ViewChannel : public platform::Channel {
 public:
  ViewChannel(std::weak_ptr<View> v, std::shared_ptr<Outbox> box, std::uint64_t gen, std::uint64_t id)
      : view_(std::move(v)), box_(std::move(box)), gen_(gen), id_(id) {}
  void send(std::string json_text) override {
    deliver(view_, box_, gen_, bridge::channel_message(id_, json_text));
  }

 private:
  std::weak_ptr<View> view_;
  std::shared_ptr<Outbox> box_;
  std::uint64_t gen_;
  std::uint64_t id_;
};

// Made once per call in on_message, so that the channels a command opens are tied to the
// generation of the page that asked.
class ViewChannels : public ChannelFactory {
 public:
  ViewChannels(std::weak_ptr<View> v, std::shared_ptr<Outbox> box, std::uint64_t gen)
      : view_(std::move(v)), box_(std::move(box)), gen_(gen) {}
  std::shared_ptr<platform::Channel> channel(std::uint64_t id) override {
    return std::make_shared<ViewChannel>(view_, box_, gen_, id);
  }

 private:
  std::weak_ptr<View> view_;
  std::shared_ptr<Outbox> box_;
  std::uint64_t gen_;
};

// The application as seen by commands, which may run on other threads. It touches views only in
// tasks posted to the main thread, and those do nothing once the application has gone.
class Handle : public platform::AppHandle {
 public:
  explicit Handle(std::weak_ptr<App::Impl> app, std::string identifier)
      : app_(std::move(app)), identifier_(std::move(identifier)) {}

  // The event name is copied because the caller's text may be gone when the task runs. Listeners
  // are looked up in the task too, so a page that navigated in between gets the event only if its
  // new document listens.
  void emit(std::string_view event, std::string payload_json) override {
    main_thread::post([app = app_, event = std::string(event), payload = std::move(payload_json)] {
      auto a = app.lock();
      if (!a) return;
      for (auto& [label, v] : a->views) {
        auto it = v->listeners.find(event);
        if (it == v->listeners.end()) continue;
        // One envelope per listener id: an event with three listeners in a page queues three,
        // which normally travel in one batch.
        for (auto id : it->second) deliver(v, v->generation, bridge::event_message(event, id, payload));
      }
    });
  }

  std::expected<std::filesystem::path, std::string> app_cache_dir() override {
    return platform::paths::app_cache_dir(identifier_);
  }

  // True means that the label was known at the time of the call, not that the script ran: the
  // window can still close before the posted task looks it up again. The outcome of the script is
  // not reported.
  bool eval_in_window(std::string_view label, std::string script) override {
    auto a = app_.lock();
    if (!a) return false;
    {
      std::lock_guard l(a->labels_m);
      if (!a->labels.contains(label)) return false;
    }
    main_thread::post([app = app_, label = std::string(label), script = std::move(script)] {
      auto a = app.lock();
      if (!a) return;
      auto it = a->views.find(label);
      if (it == a->views.end() || !it->second->web) return;
      // No world name is given, so the script runs among the page's own scripts, unlike the
      // bridge's calls, which name their world.
      webkit_web_view_evaluate_javascript(it->second->web, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return true;
  }

 private:
  std::weak_ptr<App::Impl> app_;
  std::string identifier_;
};

// What a signal handler gets as its data. Both pointers are weak, so a connected handler keeps
// neither the application nor the view alive; each handler locks what it needs and gives up when
// that has gone.
struct SignalData {
  std::weak_ptr<App::Impl> app;
  std::weak_ptr<View> view;
};
void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

}  // namespace

// The page's reply slot for one message: a call is answered through the message's own reply,
// so the answer travels with it and no script is evaluated. Main thread only; one that goes
// unused is answered with an error, which the relay ignores.
struct App::Impl::Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes references of its own, because a command may answer long after the signal handler that
  // received the message has returned.
  Reply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    // The last owner may let go on a worker thread, where the engine's objects must not be
    // touched. The pointers are captured by value since the Reply itself no longer exists when a
    // posted release runs.
    auto release = [r = reply, c = context] {
      // Null once answer has run; then only the context is left to release.
      if (r) {
        webkit_script_message_reply_return_error_message(r, "dropped");
        webkit_script_message_reply_unref(r);
      }
      g_object_unref(c);
    };
    if (main_thread::is_current())
      release();
    else
      main_thread::post(release);
  }
  // May be called once: it gives up the reply reference and clears the pointer, which also keeps
  // the destructor from sending "dropped" after a real answer.
  void answer(std::string envelope) {
    object_ref<JSCValue> value(jsc_value_new_string(context, envelope.c_str()));
    std::string().swap(envelope);  // the engine has its copy; ours goes before the reply's own
    webkit_script_message_reply_return_value(reply, value.get());
    value.reset();
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
  }
};

namespace {

// Hands one large reply to the relay a part at a time, with at most two parts on their way,
// so that the host holds no more than the reply and those two parts. Main thread only.
class PartSender : public std::enable_shared_from_this<PartSender> {
 public:
  // Built on the main thread only, so the key counter needs no lock.
  PartSender(std::weak_ptr<View> view, std::uint64_t generation, std::string envelope)
      : view_(std::move(view)), generation_(generation), envelope_(std::move(envelope)) {
    static std::uint64_t last_key = 0;  // keys never repeat, so parts of two replies never mix
    key_ = ++last_key;
  }

  // Started once by answer and then called by done after each part, so the page's own pace sets
  // the speed. With three parts, the first call sends two and stops; when one is done, the third
  // goes out and the envelope is freed. No one else owns the sender: the pointers held by pending
  // evaluations keep it alive, and it goes with the last of them.
  void pump() {
    auto v = view_.lock();
    if (!v || !v->web || v->generation != generation_ || !v->allowed) {
      // The page is gone or has navigated: the rest would reach nobody.
      std::string().swap(envelope_);
      next_ = 0;
      return;
    }
    while (in_flight_ < 2 && next_ < envelope_.size()) {
      const std::size_t to = bridge::part_end(envelope_, next_);
      const std::string script = bridge::part_script(key_, envelope_, next_, to);
      next_ = to;
      ++in_flight_;
      webkit_web_view_evaluate_javascript(
          v->web, script.c_str(), static_cast<gssize>(script.size()), std::string(bridge::kWorld).c_str(),
          nullptr, nullptr, &PartSender::done, new std::shared_ptr<PartSender>(shared_from_this()));
    }
    // With the text empty and the position back at 0, the calls still to come from done find
    // nothing to send.
    if (next_ == envelope_.size()) {
      std::string().swap(envelope_);  // everything is on its way
      next_ = 0;
    }
  }

 private:
  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::shared_ptr<PartSender>> self(static_cast<std::shared_ptr<PartSender>*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
      g_object_unref(value);
    if (error) g_error_free(error);
    // The count goes down first, since pump sends only while fewer than two parts are on their
    // way. A part that failed counts as done as well.
    --(*self)->in_flight_;
    (*self)->pump();
  }

  std::weak_ptr<View> view_;
  std::uint64_t generation_;
  std::string envelope_;
  std::uint64_t key_ = 0;
  std::size_t next_ = 0;
  int in_flight_ = 0;
};

// Answers a call: after the envelopes sent before it (a channel's messages come before its
// command's reply), unless the page is gone, has navigated since, or (check_origin) may no
// longer call the host.
void answer(std::weak_ptr<View> weak, std::uint64_t generation, std::shared_ptr<App::Impl::Reply> reply,
            std::string envelope, bool check_origin = true) {
  // Commands may finish on any thread, but the view and the reply slot belong to the main one. The
  // lambda is mutable so that the envelope can be moved on rather than copied.
  main_thread::run_or_post([weak = std::move(weak), generation, reply = std::move(reply),
                            envelope = std::move(envelope), check_origin]() mutable {
    auto v = weak.lock();
    // Leaving without an answer releases the slot, and its destructor then tells the page
    // "dropped", so the call does not hang.
    if (!v || !v->web || v->generation != generation) return;
    // on_message turns this test off when it reports a refusal, as the refused page fails it by
    // definition and would never see the reason.
    if (check_origin && !v->allowed) return;
    flush(v, true);
    // A large envelope that is not valid UTF-8 is not split and goes out whole.
    if (envelope.size() > bridge::kPartBytes && platform::text::is_valid_utf8(envelope)) {
      reply->answer(std::string());  // the relay takes an empty reply as "comes in parts"
      std::make_shared<PartSender>(v, generation, std::move(envelope))->pump();
      return;
    }
    reply->answer(std::move(envelope));
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* d = static_cast<SignalData*>(data);
  auto app = d->app.lock();
  auto view = d->view.lock();
  if (!app || !view || !value || !jsc_value_is_string(value)) return FALSE;
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  // The engine allocated this text for the caller; s has its copy by now.
  g_free(text);
  auto slot = std::make_shared<App::Impl::Reply>(reply, jsc_value_get_context(value));
  // This is called from GLib's C code, which an exception must not unwind through, so whatever is
  // thrown ends here as a log entry.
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
  // Only a committed load replaces the document. Acting on an earlier stage would cut off a page
  // that is still on show, or judge it by the address it is leaving for.
  if (!view || event != WEBKIT_LOAD_COMMITTED) return;
  // A new document: replies, channel messages and events of the old one are dropped.
  ++view->generation;
  view->listeners.clear();
  const char* uri = webkit_web_view_get_uri(view->web);
  view->committed_uri = uri ? uri : "";
  view->allowed = view->policy.allows(view->committed_uri);
  auto o = origin_of(view->committed_uri);
  // An address without an origin is named in full in refusals.
  view->origin_text = o ? o->text() : view->committed_uri;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* d = static_cast<SignalData*>(data);
  auto app = d->app.lock();
  auto view = d->view.lock();
  if (!view) return;
  // Code that still holds the view tests this pointer before using it, so it is cleared even when
  // the application itself has gone.
  view->web = nullptr;
  view->window = nullptr;
  if (!app) return;
  {
    // The label goes before the view, so a caller on another thread stops being told that the
    // window exists.
    std::lock_guard l(app->labels_m);
    app->labels.erase(view->label);
  }
  app->views.erase(view->label);
  // The process ends with its last window.
  if (app->views.empty()) gtk_main_quit();
}

template <class F>
gulong connect(gpointer instance, const char* signal, F callback, const std::shared_ptr<App::Impl>& app,
               const std::shared_ptr<View>& view) {
  // GLib owns the data from here and hands it to free_signal_data when it drops the handler.
  return g_signal_connect_data(instance, signal, G_CALLBACK(callback), new SignalData{app, view},
                               free_signal_data, GConnectFlags(0));
}

}  // namespace

// Runs "plugin:<name>|<command>" calls. For "plugin:opener|open_url" the bar is at 13, so the name
// is the 6 characters from 7 on and the command is what follows the bar. Without a bar both stay
// empty and the call ends as not found. The built-in plugins are tried first; a registered one of
// the same name sees only the commands they leave unanswered.
void App::Impl::run_plugin(const std::shared_ptr<View>& v, Invocation& inv) {
  // This and the two views below point into inv.command, so inv may be moved away only where none
  // of them is used afterwards.
  const std::string_view full = inv.command;
  const auto bar = full.find('|');
  const std::string_view plugin = bar == std::string_view::npos
                                      ? std::string_view{}
                                      : full.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
  const std::string_view cmd = bar == std::string_view::npos ? std::string_view{} : full.substr(bar + 1);
  if (plugin == "event" && (cmd == "emit" || cmd == "emit_to")) {
    auto event = inv.arg<std::string>("event");
    if (!event) return inv.responder.reject(event.error());
    auto payload = inv.arg<std::optional<platform::Value>>("payload");
    if (!payload) return inv.responder.reject(payload.error());
    // An event sent without a payload reaches its listeners as JSON null.
    const std::string json = *payload ? platform::to_json_text(**payload) : "null";
    if (cmd == "emit") {
      handle->emit(*event, json);
    } else {
      auto target = inv.arg<std::string>("target");
      if (!target) return inv.responder.reject(target.error());
      // An unknown target or one without listeners is not an error: the call still resolves with
      // null.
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
    answer = core::window_command(GTK_WINDOW(v->window), cmd, inv);
  } else if (plugin == "log") {
    answer = core::log_command(cmd, inv);
  }
  if (answer) return inv.responder.respond(*answer);
  if (plugin == "event" && (cmd == "listen" || cmd == "unlisten")) {
    auto event = inv.arg<std::string>("event");
    if (!event) return inv.responder.reject(event.error());
    // One number serves for both: listen registers the page's handler id and returns it as the
    // event id, which unlisten later sends back.
    auto id = inv.arg<std::uint64_t>(cmd == "listen" ? "handler" : "eventId");
    if (!id) return inv.responder.reject(id.error());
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
      // Copied, so the task does not refer into the plugin table while it runs elsewhere. Its
      // result finds the way back to the main thread through the responder.
      PluginCommand fn = c->second;
      platform::runtime::spawn([fn, inv = std::move(inv)]() mutable { inv.responder.respond(fn(inv)); });
      return;
    }
  }
  inv.responder.reject(fmt::format("Command {} not found", platform::text::quote_limit(full)));
}

// Takes one message through its gates in order: the page's origin, the shape of the request, the
// permission check, the arguments, and only then the command. A message without a readable id can
// only be logged, since the page could not match an answer to a call.
void App::Impl::on_message(const std::shared_ptr<View>& v, std::string text, std::shared_ptr<Reply> reply) {
  if (!v->web) return;
  // The address and the generation are taken together, so the permission check and the answer
  // concern the same document.
  const std::string uri = v->committed_uri;
  const std::uint64_t gen = v->generation;
  // WebKit's allow list ignores the port, and the address may have changed since the
  // scripts went in: the exact origin decides here, on every call, before the request is
  // read further than its id and command name.
  if (!v->allowed) {
    auto req = bridge::peek_request(text);
    if (!req) {
      platform::log::warn(kTarget, "[Bridge] {}", platform::log::outside(req.error().message));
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
  inv.channels = std::make_shared<ViewChannels>(weak, v->outbox, gen);
  inv.state = state;
  // Holds the view weakly and works from any thread, as answer moves to the main one. The slot is
  // moved out on use, so this can deliver one answer only.
  inv.responder = Responder([weak, gen, id, reply = std::move(reply)](bool ok, std::string payload) mutable {
    answer(weak, gen, std::move(reply),
           ok ? bridge::reply_ok_built(id, std::move(payload)) : bridge::reply_error(id, payload));
  });
  const CallInfo info{v->label, uri, inv.command};
  // Permission comes before the argument error, so a forbidden command is reported as refused even
  // when its arguments are malformed too.
  if (auto refused = (permission ? permission : default_permission_check)(info)) {
    inv.responder.reject(*refused);
    return;
  }
  if (req->args_error) {
    inv.responder.reject(*req->args_error);
    return;
  }
  if (inv.command.starts_with(kPluginPrefix)) {
    run_plugin(v, inv);
    return;
  }
  // Kept aside because the handler takes inv over, while the error texts below still need the
  // name.
  const std::string name = inv.command;
  bool taken = false;
  try {
    // False means that the handler does not know the command; having no handler at all counts the
    // same.
    taken = handler && handler(std::move(inv));
  } catch (const std::exception& e) {
    if (!inv.responder.answered()) inv.responder.reject(fmt::format("command {} failed: {}", name, e.what()));
    return;
  }
  if (!taken) inv.responder.reject(fmt::format("Command {} not found", platform::text::quote_limit(name)));
}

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
  // Pages of the shell's own schemes may always call the host, whereas the content's origin has to
  // be asked for in the window's configuration.
  for (const auto& s : app.served_schemes) view->policy.allow_scheme(s);

  object_ref<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  const auto patterns = view->policy.webkit_patterns();
  // With nobody allowed there is no point in a bridge: neither the message handler nor the scripts
  // are installed.
  if (!patterns.empty()) {
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            ucm.get(), std::string(bridge::kHandler).c_str(), std::string(bridge::kWorld).c_str())) {
      return std::unexpected(std::string("cannot register the page bridge's message handler"));
    }
    std::vector<const gchar*> allow;
    for (const auto& p : patterns) allow.push_back(p.c_str());
    // WebKit expects a list ended by null. The entries point into patterns, which has to outlive
    // both scripts' creation.
    allow.push_back(nullptr);
    // The relay lives in a script world of its own, out of reach of the page's variables, while
    // the page script below joins the page's own world. Both are limited to the allowed addresses
    // and the top frame.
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
  if (!c.init_script.empty()) {
    // Without an allow list this runs in the top frame of whatever the window loads, also where
    // the bridge is not available.
    const user_script_ref init(
        webkit_user_script_new(c.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm.get(), init.get());
  }
  connect(ucm.get(),
          (std::string("script-message-with-reply-received::") + std::string(bridge::kHandler)).c_str(),
          on_script_message, impl_, view);

  GtkWidget* web = webkit_web_view_new_with_user_content_manager(ucm.get());
  // The web view holds its own reference to the manager, so ours can go.
  ucm.reset();
  view->web = WEBKIT_WEB_VIEW(web);
  connect(web, "load-changed", on_load_changed, impl_, view);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view->window = win;
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  // The icon is raw RGBA, four bytes a pixel: 32 by 32 needs exactly 4096 bytes. With any other
  // length it is left out, since the pixbuf would read past the data. The cast comes first so that
  // the product is computed in size_t.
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
  // The mask says that only the minimum fields count, so the zeroed rest sets no limits.
  if (c.min_size) {
    GdkGeometry g{};
    g.min_width = c.min_size->first;
    g.min_height = c.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable ? TRUE : FALSE);
  if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  // The window becomes the web view's owner here; view->web is a plain pointer, valid until
  // on_destroy clears it.
  gtk_container_add(GTK_CONTAINER(win), web);
  connect(win, "destroy", on_destroy, impl_, view);

  app.views.emplace(c.label, view);
  {
    std::lock_guard l(app.labels_m);
    app.labels.insert(c.label);
  }
  // Loading starts last, when the handlers are connected and the window can be found by its label.
  webkit_web_view_load_uri(view->web, c.url.c_str());
  gtk_widget_show_all(win);
  return {};
}

// Only lets pages of this scheme call the host; it registers nothing with WebKit. create_window
// copies the list into its policy, so windows that already exist are not affected.
void App::serve_scheme(std::string scheme) { impl_->served_schemes.push_back(std::move(scheme)); }
std::shared_ptr<platform::AppHandle> App::handle() const { return impl_->handle; }
const Context& App::context() const { return impl_->context; }

Builder::Builder() : state_(std::make_shared<StateRegistry>()) {}
Builder::~Builder() = default;

Builder& Builder::logging(logging::Settings settings) {
  logging_ = std::move(settings);
  return *this;
}

// Both commands end in the same opener call and differ only in the argument they read, "url" or
// "path".
Builder& Builder::opener_plugin() {
  std::map<std::string, PluginCommand, std::less<>> cmds;
  auto open = [](std::string_view key) {
    return [key = std::string(key)](Invocation& inv) -> CommandResult {
      auto target = inv.arg<std::string>(key);
      if (!target) return std::unexpected(std::move(target.error()));
      if (auto r = platform::opener::open(*target); !r) return std::unexpected(std::move(r.error()));
      return platform::Value(nullptr);
    };
  };
  cmds.emplace("open_url", open("url"));
  cmds.emplace("open_path", open("path"));
  return plugin("opener", std::move(cmds));
}

// Registering a name again replaces its whole command table; the two are not merged.
Builder& Builder::plugin(std::string name, std::map<std::string, PluginCommand, std::less<>> commands) {
  plugins_[std::move(name)] = std::move(commands);
  return *this;
}
Builder& Builder::assets(std::string scheme, AssetTable table) {
  assets_.emplace_back(std::move(scheme), std::move(table));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
// A check set here takes precedence: run then leaves the context's permission set unused.
Builder& Builder::permission_check(PermissionCheck check) {
  permission_ = std::move(check);
  return *this;
}

namespace {
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& table = *static_cast<AssetTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  try {
    asset = table(path ? path : "/");
  } catch (...) {
    asset.reset();
  }
  if (!asset) {
    const platform::c_ptr<GError, g_error_free> e(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path ? path : "/"));
    webkit_uri_scheme_request_finish_error(request, e.get());
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  const auto size = static_cast<gint64>(body->size());
  platform::ref_ptr<GBytes, g_bytes_ref, g_bytes_unref> bytes(g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body));
  const object_ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  bytes.reset();
  webkit_uri_scheme_request_finish(request, stream.get(), size, asset->mime_type.c_str());
}

// Lives as long as the idle source that runs the hook, and its App keeps the shared state alive
// until then.
struct SetupCall {
  SetupHook hook;
  App app;
};
gboolean run_setup(gpointer data) {
  auto* call = static_cast<SetupCall*>(data);
  std::expected<void, std::string> r;
  try {
    r = call->hook ? call->hook(call->app) : std::expected<void, std::string>{};
  } catch (const std::exception& e) {
    r = std::unexpected(std::string(e.what()));
  }
  if (!r) {
    // A failed setup ends the process at once with status 101. _Exit skips destructors and stream
    // flushing, so both streams are flushed by hand.
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().c_str());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(101);
  }
  return G_SOURCE_REMOVE;
}
}  // namespace

// Sets everything up, then blocks in the GTK loop until the last window is closed. It moves the
// builder's plugins, handler, permission check and setup hook out, so a builder is good for one
// run.
std::expected<int, std::string> Builder::run(Context context) {
  if (!error_.empty()) return std::unexpected(error_);
  std::unique_ptr<logging::Plugin> log_plugin;
  if (logging_) {
    auto s = *logging_;
    // Fills gaps in a copy of the settings from the context, which has to happen before the
    // context is moved away below.
    if (s.identifier.empty()) s.identifier = context.identifier;
    if (s.product_name.empty()) s.product_name = context.product_name;
    auto p = logging::Plugin::install(s);
    if (!p) return std::unexpected(std::move(p.error()));
    log_plugin = std::move(*p);
  }
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("failed to initialise GTK (no display?)"));
  main_thread::adopt_current();

  auto impl = std::make_shared<App::Impl>();
  impl->context = std::move(context);
  impl->state = state_;
  impl->plugins = std::move(plugins_);
  impl->handler = std::move(handler_);
  if (impl->context.assets) {
    // Makes the context's embedded files one more table like those added by the caller, so one
    // loop below registers them all.
    assets_.emplace_back(std::string(kLocalScheme), [table = impl->context.assets](std::string_view path) {
      std::optional<Asset> out;
      if (auto a = table->get(path))
        out = Asset{std::string(a->mime), std::string(a->bytes.begin(), a->bytes.end())};
      return out;
    });
  }
  // Comes after the embedded table was added, so the local scheme is among those the check treats
  // as local.
  if (impl->context.permissions && !permission_) {
    std::vector<std::string> local;
    for (const auto& served : assets_) local.push_back(served.first);
    permission_ = acl::make_permission_check(*impl->context.permissions, std::move(local));
  }
  impl->permission = std::move(permission_);
  impl->handle = std::make_shared<Handle>(impl, impl->context.identifier);
  for (auto& [scheme, table] : assets_) {
    // WebKit keeps the table for as long as the scheme is registered and deletes it through the
    // last argument.
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), scheme.c_str(), serve_asset,
                                           new AssetTable(std::move(table)),
                                           [](gpointer t) { delete static_cast<AssetTable*>(t); });
    impl->served_schemes.push_back(scheme);
  }

  auto* call = new SetupCall{std::move(setup_), App(impl)};
  // The hook runs from inside the loop, not before it, since gtk_main_quit has an effect only on a
  // loop that is already running. By then the served schemes are known to the windows it creates.
  g_idle_add_full(G_PRIORITY_HIGH, run_setup, call, [](gpointer d) { delete static_cast<SetupCall*>(d); });
  gtk_main();
  return 0;
}

}  // namespace shell
