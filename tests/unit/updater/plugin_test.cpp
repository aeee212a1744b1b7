// The "updater" service as the page calls it: check, download, install and
// download_and_install through the headless application, records in the window's
// resource table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/services/updater/engine.hpp"
#include "app/services/updater/engine_loader.hpp"
#include "app/services/updater/updater_plugin.hpp"
#include "platform/privileged/privileged.hpp"
#include "support/service_calls.hpp"
#include "test_support.hpp"

namespace quillet::app::services::updater {
namespace {

namespace fs = std::filesystem;
using quillet::testing::Answer;
using quillet::testing::call_plugin;
using quillet::testing::rejected;
using quillet::testing::resolved;
using shell::Json;
using ::testing::HasSubstr;

class NoRights : public platform::privileged::Replacer {
 public:
  Status replace(const fs::path&, const fs::path&) override { return Error{"cancelled"}; }
};

class UpdaterPluginTest : public ::testing::Test {
 protected:
  // Each test starts with a fresh temporary directory holding a self-signed certificate, a
  // minisign key, a signed tar.gz of a bundle whose executable reads "new", an HTTPS server
  // serving the manifest and that archive, and an installed bundle whose executable reads "old".
  void SetUp() override {
    // The certificate has to exist before the server is built, since HttpsServer loads it in its
    // constructor and start_app hands it to the client as an extra CA.
    cert_ = quillet::update_testing::make_certificate(dir_.path());
    key_ = quillet::update_testing::make_minisign_key(dir_.path(), "release");
    quillet::update_testing::write_file(dir_ / "src/Quillet.app/Contents/MacOS/quillet", "new");
    archive_ =
        quillet::update_testing::read_file(quillet::update_testing::gnu_tar(dir_ / "src", "Quillet.app", "r.tar.gz"));
    // The signature is made over the same file whose bytes were read into archive_, so the served
    // archive matches what the manifest signs.
    signature_ = quillet::update_testing::minisign_sign(key_, dir_ / "src/r.tar.gz");
    server_ = std::make_unique<quillet::update_testing::HttpsServer>(cert_);
    // The manifest is built on each request because the archive URL holds the port, which is known
    // only after start() binds.
    server_->routes().Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      remember_port(req);
      // The platform key matches the PlatformWords set in start_app, and no date field is served,
      // so check reports the date as null.
      res.set_content(R"({"version":"0.2.0","notes":"New","platforms":{"darwin-aarch64-app":{"url":")" +
                          server_->url("/r.tar.gz") + R"(","signature":")" + signature_ + R"("}}})",
                      "application/json");
    });
    server_->routes().Get("/r.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
      remember_port(req);
      // Tests read this counter to prove that a refusal came before any archive was fetched.
      ++archive_requests_;
      res.set_content(archive_, "application/gzip");
    });
    // The server must be running before start_app, whose endpoint config is built from url() and
    // so from the bound port.
    server_->start();

    bundle_ = dir_ / "apps/Quillet.app";
    quillet::update_testing::write_file(bundle_ / "Contents/MacOS/quillet", "old");
    start_app(bundle_ / "Contents/MacOS/quillet");
  }

  // The program as a macOS copy (the manifest serves darwin-aarch64-app) running `executable`.
  // `engine` null: the module beside this test's executable, as the program loads it.
  void start_app(const fs::path& executable, const Engine* engine = &linked_engine()) {
    // Calling start_app again replaces app_, so the earlier app is destroyed and a test can
    // rebuild the program with another executable or engine.
    PluginOptions options;
    options.engine = engine;
    options.executable = executable;
    // Lets the client trust this run's self-signed certificate; without it every request would
    // fail the TLS check.
    options.extra_ca_file = cert_.cert_file.string();
    // Any install that needs raised rights gets "cancelled" from NoRights.
    options.privileged = &no_rights_;
    options.platform = PlatformWords{"darwin", "aarch64", "app"};
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(make_plugin(options));
    shell::Context context = quillet::testing::test_context();
    // The endpoint and public key that the plugin checks against, read from the context's plugin
    // config.
    context.plugin_config["updater"] = {{"endpoints", {server_->url("/latest.json")}}, {"pubkey", key_.public_base64}};
    app_ = quillet::testing::make_app(std::move(plugins), {"quillet"}, context).app;
    ASSERT_TRUE(app_);
  }

  // The client's port of each request: one port, one connection.
  void remember_port(const httplib::Request& req) {
    // Route handlers run on the server's threads while the test body reads the list, so both sides
    // take this lock.
    std::lock_guard lock(ports_mutex_);
    client_ports_.push_back(req.remote_port);
  }
  // Returns a copy taken under the lock, so the caller can inspect it without holding the mutex.
  std::vector<int> client_ports() {
    std::lock_guard lock(ports_mutex_);
    return client_ports_;
  }

  Answer call(const std::string& command, Json args = Json::object()) {
    return call_plugin(*app_, "updater", command, std::move(args));
  }

  // Members are destroyed in reverse order: app_ goes first, then server_ stops, and dir_ goes
  // last, after everything that uses its files.
  quillet::update_testing::TempDir dir_;
  quillet::update_testing::Certificate cert_;
  quillet::update_testing::MinisignKey key_;
  std::string archive_, signature_;
  std::unique_ptr<quillet::update_testing::HttpsServer> server_;
  fs::path bundle_;
  NoRights no_rights_;
  std::unique_ptr<shell::App> app_;
  // Atomic because it is incremented on a server thread and read on the test thread.
  std::atomic<int> archive_requests_{0};
  std::mutex ports_mutex_;
  std::vector<int> client_ports_;
};

TEST_F(UpdaterPluginTest, CheckDownloadInstall) {
  // Headers go as [name, value] pairs; the extra header and the timeout must be accepted without
  // changing the answer.
  Answer checked = call("check", {{"headers", Json::array({Json::array({"X-A", "1"})})}, {"timeout", 10000}});
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["currentVersion"], "0.1.6");
  EXPECT_EQ(checked.value["version"], "0.2.0");
  EXPECT_EQ(checked.value["body"], "New");
  EXPECT_TRUE(checked.value["date"].is_null());
  // The update record's id, used by download, install and download_and_install below.
  const uint32_t rid = checked.value["rid"];

  Answer downloaded = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  const uint32_t bytes_rid = downloaded.value.get<uint32_t>();
  // Downloading alone leaves the installed bundle untouched.
  EXPECT_EQ(quillet::update_testing::read_file(bundle_ / "Contents/MacOS/quillet"), "old");

  // Install takes both records and replaces the executable in place.
  EXPECT_EQ(call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}), resolved(nullptr));
  EXPECT_EQ(quillet::update_testing::read_file(bundle_ / "Contents/MacOS/quillet"), "new");
  // The bytes record closed with the install; the update record stays.
  EXPECT_EQ(call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}}),
            rejected("The resource id " + std::to_string(bytes_rid) + " is invalid."));
  // The update record still works after an install, so a second download_and_install on the same
  // rid resolves.
  EXPECT_EQ(call("download_and_install", {{"rid", rid}, {"onEvent", "__CHANNEL__:8"}}), resolved(nullptr));
  // Only the update record is left in the window's table; every bytes record has been closed.
  EXPECT_EQ(app_->resources("main").size(), 1u);
}

// The page checks, then downloads in a separate call: the archive comes over the
// connection the manifest came over, not a second TCP and TLS handshake.
TEST_F(UpdaterPluginTest, CheckThenDownloadUseOneConnection) {
  Answer checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  Answer downloaded = call("download", {{"rid", checked.value["rid"]}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value.dump();
  const std::vector<int> ports = client_ports();
  // Exactly two requests reach the server, the manifest and the archive; equal client ports mean
  // both came over one TCP connection.
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]) << "the archive came over a second connection";
}

TEST_F(UpdaterPluginTest, RefusalsAndUnknownCommands) {
  // An id with no record is refused before any network work.
  EXPECT_EQ(call("download", {{"rid", 12345}, {"onEvent", "__CHANNEL__:1"}}),
            rejected("The resource id 12345 is invalid."));
  // A timeout of the wrong type fails argument parsing, naming the field and the command.
  Answer bad = call("check", {{"timeout", "soon"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_THAT(bad.value.get<std::string>(), HasSubstr("invalid args `timeout` for command `check`"));
  // A target that overrides the platform key must be present in the manifest's platforms object.
  EXPECT_EQ(call("check", {{"target", "linux-x86_64"}}),
            rejected("the platform `linux-x86_64` was not found in the response `platforms` object"));
  // None of the failed calls above left a record behind.
  EXPECT_EQ(app_->resources("main").size(), 0u);
  EXPECT_EQ(call("frobnicate"), rejected("not found"));

  // A bundle the user may not replace: the privileged path is refused, the old bundle stays.
  Answer checked = call("check");
  ASSERT_TRUE(checked.ok);
  ::chmod((dir_ / "apps").c_str(), 0555);
  Answer installed = call("download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", "__CHANNEL__:2"}});
  ::chmod((dir_ / "apps").c_str(), 0755);
  // Root ignores permission bits and could replace the bundle anyway, so the refusal is checked
  // only for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(installed, rejected("Failed to move the new app into place"));
    EXPECT_EQ(quillet::update_testing::read_file(bundle_ / "Contents/MacOS/quillet"), "old");
  }
}

// A copy that may not be replaced learns why before any archive is downloaded.
TEST_F(UpdaterPluginTest, ACopyThatCannotBeReplacedIsRefusedBeforeTheDownload) {
  const fs::path folder = dir_ / "bin";
  quillet::update_testing::write_file(folder / "quillet", "old");
  quillet::update_testing::write_file(folder / "other-tool", "not ours");
  // The executable sits in a plain folder next to another program, with no bundle marker file.
  start_app(folder / "quillet");
  Answer checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  const std::string refusal = "this copy is not an updatable bundle: `" + folder.string() +
                              "` has no bundle marker `quillet-bundle.json`, so it may hold other programs too; update "
                              "it the way it was installed";
  // Both download and download_and_install must refuse with the same message.
  for (const char* command : {"download", "download_and_install"}) {
    EXPECT_EQ(call(command, {{"rid", checked.value["rid"]}, {"onEvent", "__CHANNEL__:3"}}), rejected(refusal))
        << command;
  }
  // No archive request proves that the refusal came before the download.
  EXPECT_EQ(archive_requests_, 0);
  EXPECT_EQ(quillet::update_testing::read_file(folder / "quillet"), "old");
}

// The program loads the engine from the module beside its executable. This test's own
// folder has none: a check fails with the loader's reason, again on the next call (the
// load is retried) and nothing reaches the server.
TEST_F(UpdaterPluginTest, WithoutTheModuleBesideTheProgramEveryCheckFailsClearly) {
  // A null engine makes the plugin load the module beside the executable, as the shipped program
  // does.
  start_app(bundle_ / "Contents/MacOS/quillet", nullptr);
  // The module is looked for next to this test binary, found through the Linux /proc link.
  const fs::path module = fs::read_symlink("/proc/self/exe").parent_path() / kEngineModuleName;
  ASSERT_FALSE(fs::exists(module));
  const std::string expected = "the updater could not be loaded: " + module.string() +
                               ": cannot open shared object file: No such file or directory";
  EXPECT_EQ(call("check"), rejected(expected));
  // A second check fails the same way, so a failed load is attempted again rather than remembered.
  EXPECT_EQ(call("check"), rejected(expected));
  EXPECT_EQ(archive_requests_, 0);
}

// Opening a module file: the built module gives an engine that works like the linked
// one; anything else is refused with the file's name and the loader's reason.
TEST_F(UpdaterPluginTest, OpensTheBuiltModuleAndRefusesAnythingElse) {
  // Build-provided path of the real engine module.
  auto engine = open_engine_module(QUILLET_UPDATER_MODULE);
  ASSERT_TRUE(engine) << engine.error().message;
  // A pointer different from the linked engine proves that the module's own copy is the one being
  // used.
  ASSERT_NE(*engine, &linked_engine());
  start_app(bundle_ / "Contents/MacOS/quillet", *engine);
  auto checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.value.dump();
  EXPECT_EQ(checked.value["version"], "0.2.0");
  EXPECT_EQ(call("download_and_install", {{"rid", checked.value["rid"]}, {"onEvent", "__CHANNEL__:3"}}),
            resolved(nullptr));
  EXPECT_EQ(quillet::update_testing::read_file(bundle_ / "Contents/MacOS/quillet"), "new");

  quillet::update_testing::write_file(dir_ / "not-a-module.so", "text, not a shared object");
  // A missing file and a file that is not a shared object must both be refused.
  for (const fs::path& file : {dir_ / "missing.so", dir_ / "not-a-module.so"}) {
    auto refused = open_engine_module(file);
    ASSERT_FALSE(refused) << file;
    EXPECT_THAT(refused.error().message,
                ::testing::StartsWith("the updater could not be loaded: " + file.string() + ": "));
    // The file name appears once: the loader's reason is not allowed to repeat it after the
    // prefix.
    EXPECT_THAT(refused.error().message, ::testing::Not(HasSubstr(file.string() + ": " + file.string())));
  }
}

// Plain http endpoints are rejected while the app is built, before any command runs.
TEST(UpdaterPluginStartup, InsecureEndpointFailsStartup) {
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  plugins.push_back(make_plugin());
  shell::Context context = quillet::testing::test_context();
  context.plugin_config["updater"] = {{"endpoints", {"http://app.quillet.io/updater/latest.json"}}, {"pubkey", "x"}};
  shell::Builder builder;
  builder.plugin(std::move(plugins.front()));
  // The headless backend lets the build run without a window system.
  auto built = builder.build(context, std::make_unique<backends::headless::HeadlessBackend>(), {"quillet"});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
}

}  // namespace
}  // namespace quillet::app::services::updater
