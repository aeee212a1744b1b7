// The baseline for the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 program
// does to show a page. One hidden, realised window with one web view on a context of
// its own, the web-process sandbox set as Quillet sets it, one load of the address.
//
//   bare-webview URL [--trust CERT_PEM HOST]
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Quillet's rule: the sandbox stays on unless the test harness, running as root
// where bubblewrap cannot make its namespaces, turns it off.
bool sandbox_off_for_tests() {
  const char* flag = std::getenv("QUILLET_TEST_DISABLE_WEB_SANDBOX");
  return geteuid() == 0 && flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr, "usage: bare-webview URL [--trust CERT_PEM HOST]\n");
    return 2;
  }
  if (sandbox_off_for_tests()) {
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  } else {
    unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_sandbox_enabled(context, !sandbox_off_for_tests());
  if (argc == 5 && std::strcmp(argv[2], "--trust") == 0) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[3], &error);
    if (certificate == nullptr) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[3], error->message);
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, argv[4]);
    g_object_unref(certificate);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 700, 820);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);
  gtk_widget_realize(window);  // hidden, as Quillet's window starts
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
