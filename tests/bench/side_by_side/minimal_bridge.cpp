// The smallest page bridge WebKitGTK allows: one window, one script message handler that
// answers each message through the message's own reply. The side-by-side benchmark measures
// the host's round trip against this one.
//
//   minimal-webkit-bridge URL
//
// A message "call <command>" is answered with the JSON text of the build information; a
// message "report <text>" prints <text> on standard output and ends the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kBuildInfo = R"({"build":"180","version":"0.1.2"})";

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
  if (argc != 2) {
    std::fprintf(stderr, "usage: minimal-webkit-bridge URL\n");
    return 64;
  }
  gtk_init(&argc, &argv);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bench", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::bench", G_CALLBACK(on_message), nullptr);
  GtkWidget* web = webkit_web_view_new_with_user_content_manager(ucm);
  g_object_unref(ucm);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  gtk_container_add(GTK_CONTAINER(win), web);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), argv[1]);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
