/*
 * Asks the configured endpoints for a release and turns the first usable manifest into an Update.
 * check() validates the request headers and proxy, fills the placeholders of each endpoint URL,
 * fetches a body of at most kMaxManifestBytes, and converts it into a Release through
 * to_release(). It then compares versions and picks a platform entry with choose_platform().
 * Endpoints are tried in order: a 204 answer ends the check with no update, and a fetch or
 * conversion failure moves on to the next endpoint. update_json() renders a found Update as the
 * object handed back to the caller.
 */
#include <algorithm>

#include "app/services/updater/updater.hpp"
#include "app/services/updater/url.hpp"
#include "util/json/bounded.hpp"

namespace quillet::app::services::updater {
namespace {

// One downloadable build: the URL as parse_url() rewrote it, and the signature text exactly as the
// manifest gave it.
struct Platform {
  std::string url;
  std::string signature;
};

// A manifest read from an endpoint.
struct Release {
  // After to_release() exactly one of `platforms` and `flat` is set; `platforms` keeps the
  // manifest's key order.
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<rfc3339::DateTime> pub_date;
  std::optional<std::vector<std::pair<std::string, Platform>>> platforms;
  std::optional<Platform> flat;
  OrderedJson raw;
};

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again: "ab" with "ab"→"abab" gives "abab", with the next search starting at 4.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Control characters and "+" would change the meaning of the URL; encode them.
std::string encode_version(std::string_view version) {
  // Example: "1.0.0+build" becomes "1.0.0%2Bbuild", because '+' is 0x2B, giving hex[2] and
  // hex[11].
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : version) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '+') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The returned string carries no data; it only says success or failure. A missing or null member
// leaves `out` as it was, so callers test `out` to see whether the member was given.
Result<std::string> optional_string(const OrderedJson& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::string();
  if (!found->is_string())
    return Error{std::string("invalid type: ") + found->type_name() + ", expected a string for `" + key + "`"};
  out = found->get<std::string>();
  return std::string();
}

}  // namespace

// Only the byte cap is set here; the nesting depth is left to parse_bounded's default.
Result<OrderedJson> parse_manifest(std::string_view body) {
  return quillet::json::parse_bounded<OrderedJson>(body, {.max_bytes = kMaxManifestBytes});
}

namespace {

// Accepts "name" when "version" is absent and strips every leading 'v', so "vv1.2.0" parses as
// 1.2.0. The whole object is kept in `raw` for update_json().
Result<Release> to_release(const OrderedJson& json) {
  if (!json.is_object())
    return Error{std::string("invalid type: ") + json.type_name() + ", expected struct RemoteRelease"};
  Release release;
  release.raw = json;

  auto version_it = json.find("version");
  if (version_it == json.end()) version_it = json.find("name");
  if (version_it == json.end()) return Error{"missing field `version`"};
  if (!version_it->is_string())
    return Error{std::string("invalid type: ") + version_it->type_name() + ", expected a string for `version`"};
  std::string_view version_text = version_it->get_ref<const std::string&>();
  while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
  auto version = semver::parse(version_text);
  if (!version) return version.error();
  release.version = std::move(*version);

  if (auto r = optional_string(json, "notes", release.notes); !r) return r.error();
  std::optional<std::string> pub_date;
  if (auto r = optional_string(json, "pub_date", pub_date); !r) return r.error();
  // A pub_date that is present must parse as RFC 3339; a malformed date fails the whole release
  // instead of being dropped.
  if (pub_date) {
    auto date = rfc3339::parse(*pub_date);
    if (!date) return Error{"invalid value for `pub_date`: " + date.error().message};
    release.pub_date = *date;
  }

  // Both fields are required, and the URL must parse; the stored URL is parse_url's text, not the
  // raw string.
  auto read_platform = [](const OrderedJson& entry, const std::string& key) -> Result<Platform> {
    if (!entry.is_object()) return Error{"invalid type for platform `" + key + "`: expected an object"};
    auto url = entry.find("url");
    if (url == entry.end()) return Error{"missing field `url`"};
    if (!url->is_string()) return Error{"invalid type for `url`: expected a string"};
    auto sig = entry.find("signature");
    if (sig == entry.end()) return Error{"missing field `signature`"};
    if (!sig->is_string()) return Error{"invalid type for `signature`: expected a string"};
    auto parsed = parse_url(url->get<std::string>());
    if (!parsed) return parsed.error();
    return Platform{parsed->text, sig->get<std::string>()};
  };

  // A non-null "platforms" must be a map, and any bad entry rejects the release. An empty map is
  // accepted here but later makes choose_platform() fail. Without the map, top-level url and
  // signature are required.
  if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Error{"invalid type for `platforms`: expected a map"};
    release.platforms.emplace();
    for (const auto& [key, entry] : platforms->items()) {
      auto platform = read_platform(entry, key);
      if (!platform) return platform.error();
      release.platforms->emplace_back(key, std::move(*platform));
    }
  } else {
    std::optional<std::string> url, signature;
    if (auto r = optional_string(json, "url", url); !r) return r.error();
    if (!url) return Error{"the `url` field was not set on the updater response"};
    if (auto r = optional_string(json, "signature", signature); !r) return r.error();
    if (!signature) return Error{"the `signature` field was not set on the updater response"};
    auto parsed = parse_url(*url);
    if (!parsed) return parsed.error();
    release.flat = Platform{parsed->text, *signature};
  }
  return release;
}

// Only valid when `platforms` is set; choose_platform() calls it only after ruling out `flat`. It
// returns the first entry with that key.
const Platform* find_platform(const Release& release, std::string_view key) {
  for (const auto& [name, platform] : *release.platforms)
    if (name == key) return &platform;
  return nullptr;
}

// A flat manifest serves every target. An explicit target must match a key exactly, with no
// fallback. Otherwise platform_keys() gives candidates in order of preference, and the error lists
// them, e.g. ["a", "b"].
Result<Platform> choose_platform(const Release& release, const std::optional<std::string>& target,
                                 const PlatformWords& words) {
  if (release.flat) return *release.flat;
  if (target) {
    if (const Platform* p = find_platform(release, *target)) return *p;
    return Error{"the platform `" + *target + "` was not found in the response `platforms` object"};
  }
  const std::vector<std::string> candidates = platform_keys(words);
  for (const auto& key : candidates)
    if (const Platform* p = find_platform(release, key)) return *p;
  std::string list = "[";
  for (size_t i = 0; i < candidates.size(); ++i) list += (i ? ", \"" : "\"") + candidates[i] + "\"";
  list += "]";
  return Error{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
}

struct ManifestResponse {
  long status = 0;
  // Set only when a 2xx body passed the cap; the body is then partial.
  std::string body;  // kept only for a 2xx answer, and only up to the cap
  bool too_large = false;
};

// GETs an endpoint, keeping at most kMaxManifestBytes of a 2xx body: a manifest is a
// few kilobytes, and an endless body must not take the memory.
Result<ManifestResponse> fetch_manifest(const http::Request& request) {
  ManifestResponse response;
  auto on_head = [&](const http::ResponseHead& head) -> Status {
    response.status = head.status;
    return {};
  };
  auto on_chunk = [&](std::span<const uint8_t> chunk) -> Status {
    // Non-2xx bodies are read but dropped.
    if (response.status < 200 || response.status > 299) return {};
    // Comparing against the room left avoids overflow in body.size() + chunk.size(). The error
    // return stops the transfer.
    if (chunk.size() > kMaxManifestBytes - response.body.size()) {
      response.too_large = true;
      return Error{kManifestTooLarge};
    }
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  auto head = http::get(request, on_head, on_chunk);
  // Checked before the transfer's own error, because stopping at the cap makes http::get fail;
  // this keeps "too large" apart from network failures.
  if (response.too_large) return response;
  if (!head) return head.error();
  response.status = head->status;
  return response;
}

http::Tls tls_for(const Settings& settings, const Environment& env) {
  return http::Tls{!settings.accept_invalid_certs, !settings.accept_invalid_hostnames, env.extra_ca_file};
}

}  // namespace

// Header names are lowercased before de-duplication, so "X-Token: a" then "x-token: b" leaves one
// header, "x-token: b".
Result<std::optional<Update>> check(const Settings& settings, const Environment& env, const CheckOptions& options) {
  if (settings.endpoints.empty()) return Error{kNoEndpoints};
  // A later pair with the same name replaces an earlier one, in place.
  http::Headers headers;
  for (const auto& [name, value] : options.headers) {
    if (auto s = http::validate_header_name(name); !s) return s.error();
    if (auto s = http::validate_header_value(value); !s) return s.error();
    std::string key = http::lower(name);
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(std::move(key), value);
    }
  }
  std::optional<std::string> proxy;
  if (options.proxy) {
    auto parsed = parse_url(*options.proxy);
    if (!parsed) return parsed.error();
    proxy = parsed->text;
  }
  // The bundle location is resolved before any network traffic, so an unknown location fails at
  // once.
  auto extract_path = bundle_location(env.executable);
  if (!extract_path) return extract_path.error();

  // The default accept header goes only into the requests; the Update carries the caller's headers
  // alone.
  http::Headers request_headers = headers;
  if (!http::has_header(request_headers, "accept")) request_headers.emplace_back("accept", "application/json");

  const std::string version_text = encode_version(env.current_version);
  const PlatformWords& words = env.platform;
  const std::string target_word = options.target.value_or(words.os);
  // Holds the error of the most recent endpoint that failed to fetch or convert. A success clears
  // it, but a non-2xx answer does not. So a network error followed by a 404 still reports the
  // network error.
  std::optional<Error> remembered;
  std::optional<Release> release;
  for (const auto& endpoint : settings.endpoints) {
    auto parsed_endpoint = parse_url(endpoint);
    if (!parsed_endpoint) return parsed_endpoint.error();
    std::string text = parsed_endpoint->text;
    // Each placeholder is replaced in its percent-encoded form ("{" as %7B) as well as literally,
    // and the result is parsed again at 469 to check it.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"%7B%7Bcurrent_version%7D%7D", version_text},
                            {"%7B%7Btarget%7D%7D", target_word},
                            {"%7B%7Barch%7D%7D", words.arch},
                            {"%7B%7Bbundle_type%7D%7D", words.bundle_kind},
                            {"{{current_version}}", version_text},
                            {"{{target}}", target_word},
                            {"{{arch}}", words.arch},
                            {"{{bundle_type}}", words.bundle_kind}}) {
      text = replace_all(std::move(text), from, to);
    }
    auto url = parse_url(text);
    if (!url) return url.error();

    http::Request request;
    request.url = url->text;
    request.headers = request_headers;
    request.user_agent = kUserAgent;
    request.timeout = options.timeout;
    request.proxy = proxy;
    request.tls = tls_for(settings, env);
    request.redirect_protocols = settings.insecure_transport ? "http,https" : "https";
    auto response = fetch_manifest(request);
    if (!response) {
      remembered = response.error();
      continue;
    }
    const long status = response->status;
    // A 204 means no update and ends the check even if later endpoints exist.
    if (status == 204) return std::optional<Update>();
    if (status < 200 || status > 299) continue;
    // Unlike a fetch or conversion failure, an oversized 2xx body or invalid JSON ends the check
    // instead of trying the next endpoint.
    if (response->too_large) return Error{kManifestTooLarge};
    auto json = parse_manifest(response->body);
    if (!json) return json.error();
    auto converted = to_release(*json);
    if (!converted) {
      remembered = converted.error();
      continue;
    }
    remembered.reset();
    release = std::move(*converted);
    break;
  }
  if (remembered) return *remembered;
  if (!release) return Error{kNoValidRelease};

  auto current = semver::parse(env.current_version);
  if (!current) return current.error();
  const auto order = semver::compare(release->version, *current);
  // With downgrades allowed any different version counts: current 2.0.0 against release 1.9.0
  // gives order < 0, an update only then.
  const bool is_update = options.allow_downgrades ? order != 0 : order > 0;

  // The platform is chosen before the version test, so a manifest without an entry for this
  // platform is an error even when there is nothing newer.
  auto platform = choose_platform(*release, options.target, words);
  if (!platform) return platform.error();
  if (!is_update) return std::optional<Update>();

  Update update;
  update.current_version = env.current_version;
  update.version = release->version;
  update.date = release->pub_date;
  update.body = release->notes;
  update.raw_json = std::move(release->raw);
  update.download_url = platform->url;
  update.signature = platform->signature;
  update.target = target_word;
  update.headers = std::move(headers);
  update.proxy = proxy;
  update.pubkey = settings.pubkey;
  update.insecure_transport = settings.insecure_transport;
  update.accept_invalid_certs = settings.accept_invalid_certs;
  update.accept_invalid_hostnames = settings.accept_invalid_hostnames;
  update.extra_ca_file = env.extra_ca_file;
  // Computed before `extract_path` is moved out on the next lines.
  update.executable_in_bundle = env.executable.lexically_relative(*extract_path);
  update.identifier = env.identifier;
  update.extract_path = std::move(*extract_path);
  return std::optional<Update>(std::move(update));
}

// An absent date or body becomes JSON null rather than a missing key. A date that cannot be
// formatted fails the call.
Result<OrderedJson> update_json(uint32_t rid, const Update& update) {
  OrderedJson out;
  out["rid"] = rid;
  out["currentVersion"] = update.current_version;
  out["version"] = update.version.to_string();
  if (update.date) {
    auto text = rfc3339::format(*update.date);
    if (!text) return Error{kFormatDate};
    out["date"] = *text;
  } else {
    out["date"] = nullptr;
  }
  out["body"] = update.body ? OrderedJson(*update.body) : OrderedJson(nullptr);
  out["rawJson"] = update.raw_json;
  return out;
}

}  // namespace quillet::app::services::updater
