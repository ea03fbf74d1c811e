// The smallest page bridge WebKitGTK allows: one window, one script message handler that
// answers each message through the message's own reply. The side-by-side benchmark measures
// the host's round trip against this one.
//
//   minimal-webkit-bridge [--isolated-world] URL
//
// A message "report <text>" prints <text> on standard output and ends the program; any other
// message ("call <command>", or the request's JSON text through the relay below) is answered
// with the JSON text of the build information.
//
// With --isolated-world the handler is reachable only from a script world of its own, as the
// host's is: a relay injected into the top frame at document start takes each request text
// from a CustomEvent on the document, posts it and hands the reply back through another
// CustomEvent. The page never sees the handler. This is the floor of the host's design.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kBuildInfo = R"({"build":"180","version":")" QUORBIN_VERSION R"("})";
constexpr const char* kWorld = "bench-relay";

// The smallest relay: request event -> postMessage -> reply -> reply event, texts both ways.
// The page numbers its requests in the order it dispatches them and the event reaches this
// listener during that dispatch, so counting them here gives the same ids without reading
// the request; the id goes around the reply text, ready for the page's one JSON.parse.
constexpr const char* kRelay = R"JS((function () {
  var handler = window.webkit.messageHandlers.bench;
  var doc = document;
  var count = 0;
  doc.addEventListener('bench:request', function (e) {
    var id = ++count;
    handler.postMessage(e.detail).then(function (reply) {
      doc.dispatchEvent(new CustomEvent('bench:reply', { detail: '{"id":' + id + ',"value":' + reply + '}' }));
    });
  });
})();)JS";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  char* text = jsc_value_to_string(value);
  const char* answer = kBuildInfo;
  if (text && std::strncmp(text, "report ", 7) == 0) {
    std::printf("%s\n", text + 7);
    std::fflush(stdout);
    answer = "null";
    gtk_main_quit();
  }
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer);
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  g_free(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool isolated = argc == 3 && std::strcmp(argv[1], "--isolated-world") == 0;
  if (argc != 2 && !isolated) {
    std::fprintf(stderr, "usage: minimal-webkit-bridge [--isolated-world] URL\n");
    return 64;
  }
  const char* url = argv[argc - 1];
  gtk_init(&argc, &argv);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench",
                                                                         isolated ? kWorld : nullptr);
  if (isolated) {
    WebKitUserScript* relay = webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                               kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);
  }
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* web = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  gtk_container_add(GTK_CONTAINER(win), web);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), url);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
