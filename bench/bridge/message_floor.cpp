// The engine's floor for a page call: a bare GTK 3 + WebKitGTK 4.1 window whose page
// posts to a script message handler with a reply and awaits each reply, as fast as it
// can for the given milliseconds. Prints the round trips per second. With "world", the
// handler lives in a script world of its own and the page reaches it through a relay
// script there, by document events, as the shell's own relay does. With "read", the
// page takes each answer in a reaction of its own (`.then`) before awaiting it, as any
// page API that turns the answer into its result must.
// Usage: message-floor <milliseconds> [world|read]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* body =
      jsc_value_is_object(message) ? jsc_value_object_get_property(message, "body") : g_object_ref(message);
  if (jsc_value_is_string(body)) {
    gchar* text = jsc_value_to_string(body);
    if (g_str_has_prefix(text, "done:")) {
      std::printf("%s\n", text + 5);
      std::fflush(stdout);
      gtk_main_quit();
    }
    g_free(text);
  }
  g_object_unref(body);
  // The answer a no-op call gets: status, type and a JSON null in one string.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "200 application/json\nnull");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const int milliseconds = argc > 1 ? std::atoi(argv[1]) : 2000;
  gtk_init(&argc, &argv);
  const std::string mode = argc > 2 ? argv[2] : "";
  const bool through_world = mode == "world";
  const std::string call =
      mode == "read" ? "floor.postMessage('x').then((answer) => answer)" : "floor.postMessage('x')";
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor",
                                                                         through_world ? "relay" : nullptr);
  if (through_world) {
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        "document.addEventListener('floor-call', (e) => window.webkit.messageHandlers.floor.postMessage(e.detail)"
        "  .then((r) => document.dispatchEvent(new CustomEvent('floor-answer', {detail: r}))));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "relay", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string page =
      "<!doctype html><script>(async () => {"
      "const floor = window.webkit && window.webkit.messageHandlers.floor ||"
      "  { postMessage: (text) => new Promise((resolve) => {"
      "      document.addEventListener('floor-answer', resolve, { once: true });"
      "      document.dispatchEvent(new CustomEvent('floor-call', { detail: text })); }) };"
      "await floor.postMessage('warm');"
      "let n = 0; const end = performance.now() + " +
      std::to_string(milliseconds) +
      ";"
      "while (performance.now() < end) { await " +
      call +
      "; n++; }"
      "floor.postMessage('done:' + (n / " +
      std::to_string(milliseconds / 1000.0) + "));})();</script>";
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "https://127.0.0.1/");
  gtk_main();
  return 0;
}
