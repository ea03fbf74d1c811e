#pragma once
// What the pieces of the window shell share, private to them: the window with its web view,
// the application's state and the steps that hand envelopes and replies to a page. Main
// thread only, unless a function says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/handle.hpp"
#include "shell/app.hpp"
#include "shell/origin.hpp"

namespace shell {

// Owned references to the toolkit's objects, dropped when they go out of scope.
template <class T>
using object_ref = platform::ref_ptr<T, g_object_ref, g_object_unref>;
using user_script_ref = platform::ref_ptr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;
using reply_ref = platform::ref_ptr<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                                    webkit_script_message_reply_unref>;
using error_ptr = platform::c_ptr<GError, g_error_free>;

inline constexpr std::string_view kTarget = "quorbin_shell";
// Commands of the shell's own plugins: "plugin:<name>|<command>".
inline constexpr std::string_view kPluginPrefix = "plugin:";

// Envelopes other than replies (channel messages, events) waiting for the page, in the order
// they were sent; filled from any thread, emptied on the main thread one batch a turn.
struct Outbox {
  std::mutex m;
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
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  int batches_in_flight = 0;  // batches handed to the page that it has not run yet
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
  Context context;
  std::shared_ptr<const StateRegistry> state;
  std::map<std::string, std::map<std::string, PluginCommand, std::less<>>, std::less<>> plugins;
  CommandHandler handler;
  PermissionCheck permission;
  std::vector<std::string> served_schemes;
  std::map<std::string, std::shared_ptr<View>, std::less<>> views;  // main thread
  std::mutex labels_m;
  std::set<std::string, std::less<>> labels;  // for callers on other threads
  std::shared_ptr<platform::AppHandle> handle;

  struct Reply;
  void on_message(const std::shared_ptr<View>& v, std::string text, std::shared_ptr<Reply> reply);
  void run_plugin(const std::shared_ptr<View>& v, Invocation& inv);
};

// The page's reply slot for one message: a call is answered through the message's own reply,
// so the answer travels with it and no script is evaluated. Main thread only, but it may be
// dropped anywhere; one that goes unused is answered with an error, which the relay ignores.
struct App::Impl::Reply {
  Reply(WebKitScriptMessageReply* r, JSCContext* c);
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();
  void answer(std::string envelope);

 private:
  reply_ref reply_;  // empty once answered
  object_ref<JSCContext> context_;
};

// The outbox (outbox.cpp).
// Hands the waiting envelopes of a view to its page; `now` sends even while a batch is on
// its way (a reply must follow everything sent before it).
void flush(const std::shared_ptr<View>& v, bool now);
// Queues one envelope for the page of `weak`. Any thread.
void deliver(std::weak_ptr<View> weak, const std::shared_ptr<Outbox>& box, std::uint64_t generation,
             std::string envelope);
void deliver(const std::shared_ptr<View>& v, std::uint64_t generation, std::string envelope);
// The channels of one call, which send through the outbox of its document.
std::shared_ptr<ChannelFactory> view_channels(std::weak_ptr<View> v, std::shared_ptr<Outbox> box,
                                              std::uint64_t generation);

// The reply path (reply.cpp). Answers a call after the envelopes sent before it, unless the
// page is gone, has navigated since, or (check_origin) may no longer call the host. Any thread.
void answer(std::weak_ptr<View> weak, std::uint64_t generation, std::shared_ptr<App::Impl::Reply> reply,
            std::string envelope, bool check_origin = true);

// The handle that commands hold of the application (app_window.cpp).
std::shared_ptr<platform::AppHandle> make_app_handle(std::weak_ptr<App::Impl> app, std::string identifier);

// Finishes an asynchronous script call whose result nobody reads: its value and its error go.
template <auto Finish>
void drop_script_result(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  const object_ref<JSCValue> value(Finish(WEBKIT_WEB_VIEW(source), result, &error));
  const error_ptr failure(error);
}

}  // namespace shell
