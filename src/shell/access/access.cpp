/*
 * Decides the fate of each page call. check first compares the invoke key, then turns the page URL
 * into a CallOrigin through origin_of, which caches the last page's answer, then asks allows
 * whether any grant entry for the command matches both origin and labels. A name in the deny table
 * overrides every grant for it. Commands with the "plugin:" prefix go to a service, local pages
 * reach the program's own commands even without a grant, and everything else is rejected with the
 * ACL text. The tables are read under table_mutex_, the cache under its own lock.
 */
#include "shell/access/access.hpp"

#include <algorithm>
#include <iostream>

#include "shell/access/invoke_key.hpp"
#include "util/glob/glob.hpp"

namespace quillet::shell::access {

std::string not_allowed_text(std::string_view command) {
  return std::string("Command ").append(command).append(" not allowed by ACL");
}

std::string not_found_text(std::string_view command) {
  return std::string("Command ").append(command).append(" not found");
}

// Both factories set only the origin kind, pattern and label globs; scope_id stays unset.
GrantEntry GrantEntry::local_entry(std::vector<std::string> windows, std::vector<std::string> webviews) {
  GrantEntry entry;
  entry.origin = OriginKind::local;
  entry.windows = std::move(windows);
  entry.webviews = std::move(webviews);
  return entry;
}

GrantEntry GrantEntry::remote_entry(url::UrlPattern pattern, std::vector<std::string> windows,
                                    std::vector<std::string> webviews) {
  GrantEntry entry;
  entry.origin = OriginKind::remote;
  entry.remote = std::move(pattern);
  entry.windows = std::move(windows);
  entry.webviews = std::move(webviews);
  return entry;
}

// A local entry matches only local calls; a remote entry needs a non-local call whose URL parsed
// and a pattern that accepts it.
bool GrantEntry::matches_origin(const CallOrigin& call) const {
  if (origin == OriginKind::local) return call.local;
  return !call.local && call.url && remote && remote->test(*call.url);
}

// With both glob lists empty no label can match, so such an entry never grants anything.
bool GrantEntry::matches_labels(std::string_view window, std::string_view webview) const {
  auto any = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob::matches(pattern, label); });
  };
  return any(windows, window) || any(webviews, webview);
}

AccessControl::AccessControl(GrantTable granted, DenyTable denied, ServiceScopes scopes, Locality locality)
    : granted_(std::move(granted)),
      denied_(std::move(denied)),
      scopes_(std::move(scopes)),
      locality_(std::move(locality)) {}

// Any one of three tests makes a page local: shell scheme plus shell domain, the front-end
// origin's exact scheme, host presence, hostname and port, or a scheme listed in served_schemes
// whatever its host.
bool AccessControl::is_local(const url::Url& page) const {
  if (page.scheme_view() == locality_.shell_scheme && page.has_host() &&
      page.hostname_view() == locality_.shell_domain)
    return true;
  if (const auto& front = locality_.frontend_origin) {
    if (page.scheme_view() == front->scheme_view() && page.has_host() == front->has_host() &&
        page.hostname_view() == front->hostname_view() && page.port_number() == front->port_number())
      return true;
  }
  return std::find(locality_.served_schemes.begin(), locality_.served_schemes.end(), page.scheme_view()) !=
         locality_.served_schemes.end();
}

// The cache holds one entry. The lock is released while parsing, so two threads may both parse;
// the later write wins, and each stored origin belongs to its stored URL.
CallOrigin AccessControl::origin_of(std::string_view page_url) const {
  {
    std::lock_guard lock(origin_cache_mutex_);
    if (cached_origin_ && cached_page_url_ == page_url) return *cached_origin_;
  }
  CallOrigin origin;
  // An address that does not parse yields an origin that is neither local nor carries a URL, so it
  // matches no grant entry of either kind.
  if (auto parsed = url::parse(page_url)) {
    origin.local = is_local(*parsed);
    // The URL is kept only for remote origins, since only remote entries test it.
    if (!origin.local) origin.url = std::move(*parsed);
  }
  std::lock_guard lock(origin_cache_mutex_);
  cached_page_url_.assign(page_url);
  cached_origin_ = origin;
  return origin;
}

// Same test as allows, but it collects copies of every matching entry; deny, unknown command and
// no match all give nullopt, never an empty vector.
std::optional<std::vector<GrantEntry>> AccessControl::resolve(std::string_view command, std::string_view window,
                                                              std::string_view webview,
                                                              const CallOrigin& origin) const {
  std::lock_guard lock(table_mutex_);
  if (denied_.find(command) != denied_.end()) return std::nullopt;
  auto found = granted_.find(command);
  if (found == granted_.end()) return std::nullopt;
  std::vector<GrantEntry> matching;
  for (const auto& entry : found->second)
    if (entry.matches_origin(origin) && entry.matches_labels(window, webview)) matching.push_back(entry);
  if (matching.empty()) return std::nullopt;
  return matching;
}

bool AccessControl::allows(std::string_view command, std::string_view window, std::string_view webview,
                           const CallOrigin& origin) const {
  std::lock_guard lock(table_mutex_);
  if (denied_.find(command) != denied_.end()) return false;
  auto found = granted_.find(command);
  if (found == granted_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const GrantEntry& entry) {
    return entry.matches_origin(origin) && entry.matches_labels(window, webview);
  });
}

// The key is compared before the URL is even parsed, so a call with a wrong key costs no parse and
// gets no answer.
Decision AccessControl::check(const CallFacts& call, std::string_view expected_key) const {
  if (!keys_equal(expected_key, call.invoke_key)) {
    std::cerr << key_mismatch_line(expected_key, call.invoke_key) << std::endl;
    return Drop{};
  }
  const CallOrigin origin = origin_of(call.page_url);
  const bool granted = allows(call.command, call.window_label, call.webview_label, origin);

  constexpr std::string_view kPluginPrefix = "plugin:";
  // Service calls need a grant even from local pages; only kChannelFetch passes without one. The
  // rest splits at the first "|": "plugin:updater" gives service "updater" and an empty command.
  if (call.command.starts_with(kPluginPrefix)) {
    if (!granted && call.command != kChannelFetch) return Reject{not_allowed_text(call.command)};
    std::string_view rest = call.command.substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    return ToService{std::string(rest.substr(0, bar)),
                     bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1))};
  }
  // Program commands: a local page needs no grant, a remote one does.
  if (origin.local || granted) return ToApp{};
  return Reject{not_allowed_text(call.command)};
}

// Empty grant and deny tables make allows always false, and the shell scheme and domain are
// cleared so the default shell address no longer counts as local.
std::shared_ptr<const AccessControl> AccessControl::closed() {
  Locality nothing_local;
  nothing_local.shell_scheme.clear();
  nothing_local.shell_domain.clear();
  return std::make_shared<const AccessControl>(GrantTable{}, DenyTable{}, ServiceScopes{}, std::move(nothing_local));
}

// The pointer points into scopes_ and lives as long as this object.
const ServiceScope* AccessControl::service_scope(std::string_view service) const {
  auto found = scopes_.find(service);
  return found == scopes_.end() ? nullptr : &found->second;
}

}  // namespace quillet::shell::access
