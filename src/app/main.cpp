// Process entry: hands everything to run(); the process ends with the status the
// application asked for.
#include <cstdio>
#include <cstdlib>

#include "app/config/deployment.hpp"
#include "app/core/run.hpp"
#include "backends/gtk/gtk_backend.hpp"

int main(int argc, char** argv) {
  using namespace quillet;
  std::vector<std::string> args(argv, argv + argc);
  const auto& values = app::deployment();
  int status = app::run(values, std::move(args), [&values] {
    backends::gtk::GtkBackendOptions options;
    if (!values.trusted_certificate_file.empty()) {
      options.trusted_certificate_file = std::string(values.trusted_certificate_file);
      std::string host(values.web_host);
      options.trusted_host = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    }
    return backends::gtk::make_gtk_backend(options);
  });
  // The services have finished; skip global teardown of the toolkit and web engine.
  std::fflush(nullptr);
  std::_Exit(status);
}
