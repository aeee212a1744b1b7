#include "app/services/updater/updater_plugin.hpp"

#include <span>

#include "app/services/updater/engine.hpp"
#include "app/services/updater/engine_loader.hpp"
#include "app/services/updater/updater.hpp"
#include "shell/app.hpp"
#include "shell/bridge/channel.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_updater;
}  // namespace quillet::embedded

namespace quillet::app::services::updater {
namespace {

using shell::Invocation;
using shell::Json;

// An update found by a check, named to the page by its resource id.
struct UpdateRecord final : shell::Resource {
  explicit UpdateRecord(Update u) : update(std::move(u)) {}
  const Update update;
};

// Verified archive bytes from a download, waiting for install.
struct BytesRecord final : shell::Resource {
  explicit BytesRecord(Bytes b) : bytes(std::move(b)) {}
  const Bytes bytes;
};

Json to_page_json(const OrderedJson& value) { return Json::parse(value.dump()); }

Result<std::optional<http::Headers>> headers_arg(const Invocation& call) {
  auto pairs = shell::optional_arg<std::vector<std::pair<std::string, std::string>>>(call, "headers");
  if (!pairs) return pairs.error();
  if (!*pairs) return std::optional<http::Headers>();
  return std::optional<http::Headers>(http::Headers(pairs->value().begin(), pairs->value().end()));
}

Result<std::optional<std::chrono::milliseconds>> timeout_arg(const Invocation& call) {
  auto ms = shell::optional_arg<uint64_t>(call, "timeout");
  if (!ms) return ms.error();
  if (!*ms) return std::optional<std::chrono::milliseconds>();
  return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(**ms));
}

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(PluginOptions options) : options_(std::move(options)) {
    // Every command waits on the network or the disk: all run on the task pool, and
    // read the settings and environment that initialisation fixed.
    commands_.on_pool("check", [this](shell::App& app, const Invocation& call) { return check(app, call); });
    commands_.on_pool("download",
                      [this](shell::App& app, const Invocation& call) { return download_command(app, call, false); });
    commands_.on_pool("download_and_install",
                      [this](shell::App& app, const Invocation& call) { return download_command(app, call, true); });
    commands_.on_pool("install",
                      [this](shell::App& app, const Invocation& call) { return install_command(app, call); });
  }

  std::string_view name() const override { return "updater"; }

  Status initialize(shell::App& app, const Json& config) override {
    auto settings = parse_settings(config);
    if (!settings) return settings.error();
    settings_ = std::move(*settings);
    env_.current_version = app.context().version;
    env_.identifier = app.context().identifier;
    env_.extra_ca_file = options_.extra_ca_file;
    if (options_.platform) env_.platform = *options_.platform;
    if (options_.executable) {
      env_.executable = *options_.executable;
    } else if (auto exe = current_executable()) {
      env_.executable = *exe;
    }
    // An install killed midway may have left the bundle in its backup folder and
    // temporary folders behind; put the one back and clear the others, off the loop.
    if (auto bundle = bundle_location(env_.executable)) {
      (void)app.tasks().spawn([bundle = *bundle] { recover_interrupted_installs(bundle); });
    }
    return {};
  }

  const shell::CommandTable& commands() const override { return commands_; }

  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("updater", embedded::page_js_updater)};
  }
  shell::PageAccess page_access() const override {
    return {{"check", "download", "download_and_install", "install"}, {}};
  }

 private:
  // The given engine, else the module's (loaded by the first command that needs it).
  Result<const Engine*> engine() const {
    if (options_.engine != nullptr) return options_.engine;
    return load_engine_module();
  }

  Result<Json> check(shell::App& app, const Invocation& call) const {
    CheckOptions options;
    auto headers = headers_arg(call);
    if (!headers) return headers.error();
    auto timeout = timeout_arg(call);
    if (!timeout) return timeout.error();
    auto proxy = shell::optional_arg<std::string>(call, "proxy");
    if (!proxy) return proxy.error();
    auto target = shell::optional_arg<std::string>(call, "target");
    if (!target) return target.error();
    auto downgrades = shell::optional_arg<bool>(call, "allowDowngrades");
    if (!downgrades) return downgrades.error();
    options.headers = headers->value_or(http::Headers{});
    options.timeout = *timeout;
    options.proxy = *proxy;
    options.target = *target;
    options.allow_downgrades = downgrades->value_or(false);
    auto engine = this->engine();
    if (!engine) return engine.error();
    auto found = (*engine)->check(settings_, env_, options);
    if (!found) return found.error();
    if (!found->has_value()) return Json(nullptr);
    // Format first, so a failed check leaves no record behind.
    if (auto probe = (*engine)->update_json(0, **found); !probe) return probe.error();
    auto& table = app.resources(call.window_label);
    const uint32_t rid = table.add(std::make_shared<UpdateRecord>(std::move(**found)));
    auto record = table.get<UpdateRecord>(rid);
    if (!record) return record.error();
    auto json = (*engine)->update_json(rid, (*record)->update);
    if (!json) return json.error();
    return to_page_json(*json);
  }

  // Resolves with the held bytes' id, or with null once installed.
  Result<Json> download_command(shell::App& app, const Invocation& call, bool and_install) const {
    auto rid = shell::arg<uint32_t>(call, "rid");
    if (!rid) return rid.error();
    auto channel = shell::bridge::channel_arg(app.bridge(), call, "onEvent");
    if (!channel) return channel.error();
    DownloadOptions options;
    auto headers = headers_arg(call);
    if (!headers) return headers.error();
    auto timeout = timeout_arg(call);
    if (!timeout) return timeout.error();
    options.headers = *headers;
    options.timeout = *timeout;
    auto record = app.resources(call.window_label).get<UpdateRecord>(*rid);
    if (!record) return record.error();
    auto engine = this->engine();
    if (!engine) return engine.error();
    // Work on a copy, so the stored record never changes.
    const Update update = (*record)->update;
    // The download serves an install: a copy that may not be replaced is refused first.
    if (auto updatable = (*engine)->check_updatable(update); !updatable) return updatable.error();
    // The engine may sit in a module: nothing it calls back may throw into it.
    auto send = [&](const OrderedJson& event) noexcept {
      try {
        channel->send(to_page_json(event));
      } catch (...) {  // a page that cannot take an event misses it; the download goes on
      }
    };
    auto bytes = (*engine)->download(update, options, send);
    if (!bytes) return bytes.error();
    if (!and_install) {
      return Json(app.resources(call.window_label).add(std::make_shared<BytesRecord>(std::move(*bytes))));
    }
    if (auto installed = (*engine)->install(update, *bytes, install_options()); !installed) return installed.error();
    return Json(nullptr);
  }

  Status install_command(shell::App& app, const Invocation& call) const {
    auto update_rid = shell::arg<uint32_t>(call, "updateRid");
    if (!update_rid) return update_rid.error();
    auto bytes_rid = shell::arg<uint32_t>(call, "bytesRid");
    if (!bytes_rid) return bytes_rid.error();
    auto& table = app.resources(call.window_label);
    auto record = table.get<UpdateRecord>(*update_rid);
    if (!record) return record.error();
    auto bytes = table.get<BytesRecord>(*bytes_rid);
    if (!bytes) return bytes.error();
    auto engine = this->engine();
    if (!engine) return engine.error();
    if (auto installed = (*engine)->install((*record)->update, (*bytes)->bytes, install_options()); !installed)
      return installed;
    (void)table.close(*bytes_rid);
    return {};
  }

  InstallOptions install_options() const {
    InstallOptions o;
    o.privileged = options_.privileged;
    return o;
  }

  PluginOptions options_;
  Settings settings_;
  Environment env_;
  shell::CommandTable commands_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(PluginOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

std::unique_ptr<shell::Plugin> make_plugin(std::string_view trusted_certificate_file, PlatformWords platform) {
  PluginOptions options;
  options.extra_ca_file = std::string(trusted_certificate_file);
  options.platform = std::move(platform);
  return make_plugin(std::move(options));
}

}  // namespace quillet::app::services::updater
