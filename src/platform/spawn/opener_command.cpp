#include "platform/spawn/opener_command.hpp"

namespace quillet::platform {

std::vector<std::string> macos_open_argv(const std::string& url, const std::optional<std::string>& application) {
  if (!application || *application == kInAppBrowser) return {"/usr/bin/open", url};
  return {"/usr/bin/open", "-a", *application, url};
}

std::vector<std::string> linux_open_argv(const std::string& url) { return {"xdg-open", url}; }

std::vector<std::string> open_url_argv(const std::string& url, const std::optional<std::string>& application) {
#ifdef __APPLE__
  return macos_open_argv(url, application);
#else
  (void)application;
  return linux_open_argv(url);
#endif
}

}  // namespace quillet::platform
