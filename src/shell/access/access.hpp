#pragma once
// Page access control: which page may call which command. Every page call passes
// `AccessControl::check` before anything runs; the bridge acts on the decision.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/url/pattern.hpp"
#include "util/url/url.hpp"

namespace quillet::shell::access {

using Json = nlohmann::json;

// Where a call comes from: local, or remote with the calling page's URL (absent when
// the page's address did not parse; such a call matches no remote pattern).
struct CallOrigin {
  bool local = false;
  std::optional<url::Url> url;
};

struct GrantEntry {
  enum class OriginKind { local, remote };
  OriginKind origin = OriginKind::local;
  std::optional<url::UrlPattern> remote;  // set for remote entries
  std::vector<std::string> windows;       // globs on the calling window's label
  std::vector<std::string> webviews;      // globs on the calling webview's label
  std::optional<uint64_t> scope_id;

  static GrantEntry local_entry(std::vector<std::string> windows, std::vector<std::string> webviews = {});
  static GrantEntry remote_entry(url::UrlPattern pattern, std::vector<std::string> windows,
                                 std::vector<std::string> webviews = {});

  bool matches_origin(const CallOrigin& origin) const;
  bool matches_labels(std::string_view window, std::string_view webview) const;
};

using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
using DenyTable = std::set<std::string, std::less<>>;

// Scope entries that apply to every command of one service (for example the URL
// patterns the opener may open). Each entry is the JSON object the service reads.
struct ServiceScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};
using ServiceScopes = std::map<std::string, ServiceScope, std::less<>>;

// What makes a page local.
struct Locality {
  // 1. The address under which the shell serves its own pages: scheme and domain.
  std::string shell_scheme = "shell";
  std::string shell_domain = "localhost";
  // 2. The front-end origin: pages with its scheme, host and port are local.
  std::optional<url::Url> frontend_origin;
  // 3. Schemes the shell serves itself (the bridge's IPC scheme among them).
  std::vector<std::string> served_schemes;
};

// The decided fate of a call: the one decision type the bridge acts on.
struct ToService {
  std::string service;  // "updater" for "plugin:updater|check"
  std::string command;  // "check"; empty when the name has no "|"
};
struct ToApp {};  // the program's own command handler decides
struct Reject {
  std::string message;
};
struct Drop {};  // wrong invoke key: no answer of any kind
using Decision = std::variant<ToService, ToApp, Reject, Drop>;

struct CallFacts {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;
  std::string_view invoke_key;  // the key the call carries
};

// The one command that always passes: fetching data held for a channel.
inline constexpr std::string_view kChannelFetch = "plugin:__SHELL_CHANNEL__|fetch";

// "Command {name} not allowed by ACL" and "Command {name} not found".
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// The check every page call passes before anything runs. AccessControl is the one
// real check; a test may bring a stand-in that decides its own way.
class CallCheck {
 public:
  virtual ~CallCheck() = default;
  // The whole check of one call against this process's key.
  virtual Decision check(const CallFacts& call, std::string_view expected_key) const = 0;
};

class AccessControl final : public CallCheck {
 public:
  AccessControl(GrantTable granted, DenyTable denied, ServiceScopes scopes, Locality locality);
  // What the shell uses until the program installs its table: the key is checked and
  // the channel fetch passes; no page is local and nothing else is granted.
  static std::shared_ptr<const AccessControl> closed();
  AccessControl(const AccessControl&) = delete;
  AccessControl& operator=(const AccessControl&) = delete;

  CallOrigin origin_of(std::string_view page_url) const;
  bool is_local(const url::Url& page) const;

  // The grant entries that let `command` run for this window, webview and origin, or
  // nullopt. Reads the table under its lock.
  std::optional<std::vector<GrantEntry>> resolve(std::string_view command, std::string_view window,
                                                 std::string_view webview, const CallOrigin& origin) const;
  // Whether any entry lets `command` run there (resolve without collecting).
  bool allows(std::string_view command, std::string_view window, std::string_view webview,
              const CallOrigin& origin) const;

  // A key mismatch writes one line to standard error (without this process's key)
  // and drops the call.
  Decision check(const CallFacts& call, std::string_view expected_key) const override;

  // Service-wide scope by service name, or nullptr.
  const ServiceScope* service_scope(std::string_view service) const;

 private:
  mutable std::mutex table_mutex_;  // the table never changes; the lock keeps readers honest
  GrantTable granted_;
  DenyTable denied_;
  ServiceScopes scopes_;
  Locality locality_;
  // The origin of the last page that called: a page makes its calls from one address,
  // and parsing it again for each call is most of the check's cost.
  mutable std::mutex origin_cache_mutex_;
  mutable std::string cached_page_url_;
  mutable std::optional<CallOrigin> cached_origin_;
};

}  // namespace quillet::shell::access
