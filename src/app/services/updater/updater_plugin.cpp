#include "app/services/updater/updater_plugin.hpp"

#include "app/services/updater/updater.hpp"
#include "shell/app.hpp"
#include "shell/bridge/channel.hpp"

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
  explicit UpdaterPlugin(PluginOptions options) : options_(std::move(options)) {}

  std::string_view name() const override { return "updater"; }

  Status initialize(shell::App& app, const Json& config) override {
    auto settings = parse_settings(config);
    if (!settings) return settings.error();
    settings_ = std::move(*settings);
    env_.current_version = app.context().version;
    env_.identifier = app.context().identifier;
    env_.extra_ca_file = options_.extra_ca_file;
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

  bool handle_command(shell::App& app, const Invocation& call) override {
    const std::string& command = call.plugin_command;
    if (command == "check") return check(app, call);
    if (command == "download") return download_command(app, call, false);
    if (command == "download_and_install") return download_command(app, call, true);
    if (command == "install") return install_command(app, call);
    return false;
  }

 private:
  bool check(shell::App& app, const Invocation& call) {
    CheckOptions options;
    auto headers = headers_arg(call);
    auto timeout = timeout_arg(call);
    auto proxy = shell::optional_arg<std::string>(call, "proxy");
    auto target = shell::optional_arg<std::string>(call, "target");
    auto downgrades = shell::optional_arg<bool>(call, "allowDowngrades");
    if (!headers) return call.reject(headers.error()), true;
    if (!timeout) return call.reject(timeout.error()), true;
    if (!proxy) return call.reject(proxy.error()), true;
    if (!target) return call.reject(target.error()), true;
    if (!downgrades) return call.reject(downgrades.error()), true;
    options.headers = headers->value_or(http::Headers{});
    options.timeout = *timeout;
    options.proxy = *proxy;
    options.target = *target;
    options.allow_downgrades = downgrades->value_or(false);
    app.tasks().spawn([&app, call, options, settings = settings_, env = env_] {
      auto found = updater::check(settings, env, options);
      if (!found) return call.reject(found.error());
      if (!found->has_value()) return call.resolve(nullptr);
      // Format first, so a failed check leaves no record behind.
      if (auto probe = update_json(0, **found); !probe) return call.reject(probe.error());
      auto& table = app.resources(call.window_label);
      const uint32_t rid = table.add(std::make_shared<UpdateRecord>(std::move(**found)));
      auto record = table.get<UpdateRecord>(rid);
      if (!record) return call.reject(record.error());
      call.resolve(to_page_json(*update_json(rid, (*record)->update)));
    });
    return true;
  }

  bool download_command(shell::App& app, const Invocation& call, bool and_install) {
    auto rid = shell::arg<uint32_t>(call, "rid");
    if (!rid) return call.reject(rid.error()), true;
    auto channel = shell::bridge::channel_arg(app, call, "onEvent");
    if (!channel) return call.reject(channel.error()), true;
    DownloadOptions options;
    auto headers = headers_arg(call);
    auto timeout = timeout_arg(call);
    if (!headers) return call.reject(headers.error()), true;
    if (!timeout) return call.reject(timeout.error()), true;
    options.headers = *headers;
    options.timeout = *timeout;
    app.tasks().spawn([this, &app, call, id = *rid, options, channel = *channel, and_install]() mutable {
      auto record = app.resources(call.window_label).get<UpdateRecord>(id);
      if (!record) return call.reject(record.error());
      // Work on a copy, so the stored record never changes.
      const Update update = (*record)->update;
      auto bytes = download(update, options, [&](const OrderedJson& event) { channel.send(to_page_json(event)); });
      if (!bytes) return call.reject(bytes.error());
      if (!and_install) {
        const uint32_t bytes_rid =
            app.resources(call.window_label).add(std::make_shared<BytesRecord>(std::move(*bytes)));
        return call.resolve(bytes_rid);
      }
      if (auto s = install(update, *bytes, install_options()); !s) return call.reject(s.error());
      call.resolve(nullptr);
    });
    return true;
  }

  bool install_command(shell::App& app, const Invocation& call) {
    auto update_rid = shell::arg<uint32_t>(call, "updateRid");
    if (!update_rid) return call.reject(update_rid.error()), true;
    auto bytes_rid = shell::arg<uint32_t>(call, "bytesRid");
    if (!bytes_rid) return call.reject(bytes_rid.error()), true;
    app.tasks().spawn([this, &app, call, update_id = *update_rid, bytes_id = *bytes_rid] {
      auto& table = app.resources(call.window_label);
      auto record = table.get<UpdateRecord>(update_id);
      if (!record) return call.reject(record.error());
      auto bytes = table.get<BytesRecord>(bytes_id);
      if (!bytes) return call.reject(bytes.error());
      if (auto s = install((*record)->update, (*bytes)->bytes, install_options()); !s) return call.reject(s.error());
      (void)table.close(bytes_id);
      call.resolve(nullptr);
    });
    return true;
  }

  InstallOptions install_options() const {
    InstallOptions o;
    o.privileged = options_.privileged;
    return o;
  }

  PluginOptions options_;
  Settings settings_;
  Environment env_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(PluginOptions options) {
  return std::make_unique<UpdaterPlugin>(std::move(options));
}

std::unique_ptr<shell::Plugin> make_plugin(std::string_view trusted_certificate_file) {
  PluginOptions options;
  options.extra_ca_file = std::string(trusted_certificate_file);
  return make_plugin(std::move(options));
}

}  // namespace quillet::app::services::updater
