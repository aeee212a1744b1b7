// The update check against a real HTTPS server on 127.0.0.1.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "app/services/updater/updater.hpp"
#include "test_support.hpp"

namespace quillet::app::services::updater {
namespace {

using quillet::update_testing::Certificate;
using quillet::update_testing::HttpsServer;
using quillet::update_testing::TempDir;
using ::testing::HasSubstr;

// A canned answer for one request path. A non-zero delay_ms makes the handler sleep before it
// answers, which lets the timeout case fail on a slow server.
struct Reply {
  int status = 200;
  std::string body;
  int delay_ms = 0;
};

// Each test gets a fresh loopback HTTPS server with one catch-all route. The route records every
// request, then answers from replies_ or with 404. env_ describes a macOS app copy at version
// 0.1.6 that trusts the suite's certificate. The test body reads the recorded maps after each
// check returns.
class CheckTest : public ::testing::Test {
 protected:
  // The certificate's files are written inside dir_, so dir_ must exist first. Both live for the
  // whole suite and are shared by every test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    cert_ = new Certificate(quillet::update_testing::make_certificate(dir_->path()));
  }
  // Deleted in reverse order of creation, because cert_ refers to files under dir_.
  static void TearDownTestSuite() {
    delete cert_;
    delete dir_;
  }

  void SetUp() override {
    server_ = std::make_unique<HttpsServer>(*cert_);
    // The pattern matches every path, so one handler sees all GET requests. It runs on server
    // threads, which is why the shared maps are touched only under mutex_.
    server_->routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        // The bookkeeping runs before the reply lookup, so requests for unserved paths are still
        // counted and their headers kept.
        std::lock_guard lock(mutex_);
        hits_[req.path]++;
        // The client's port stands for its connection. Two requests with the same port came over
        // one kept-alive connection, and AKeptConnectionServesOnlyTheSameTrust relies on this.
        client_ports_.push_back(req.remote_port);
        // target is the request target exactly as sent, while path is decoded. EndpointTemplating
        // uses this difference to see percent-encoding such as %2B.
        raw_hits_[req.target]++;
        requests_[req.path] = req.headers;
        auto found = replies_.find(req.path);
        if (found == replies_.end()) {
          res.status = 404;
          return;
        }
        // The reply is copied out so the lock is released before any delay. Sleeping while holding
        // it would stall hits() and other requests.
        reply = found->second;
      }
      if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
      res.status = reply.status;
      // A 204 must carry no body, so no content is set for it.
      if (reply.status != 204) res.set_content(reply.body, "application/json");
    });
    server_->start();
    // This is the baseline that VersionDecision compares every offered version against.
    env_.current_version = "0.1.6";
    // The bundle's extract path is derived from this path. ResultJsonAndRecord expects the
    // enclosing .app folder.
    env_.executable = "/Applications/Quillet.app/Contents/MacOS/quillet";
    // The client trusts the self-signed test certificate only through this file. Tests clear it to
    // provoke handshake failures.
    env_.extra_ca_file = cert_->cert_file.string();
    env_.platform = {"darwin", "aarch64", "app"};  // a macOS copy, whatever this build targets
  }

  // Replaces any earlier reply for the same path. The next request for that path gets the new
  // reply.
  void serve(const std::string& path, Reply reply) { replies_[path] = std::move(reply); }
  // operator[] makes a path that was never requested read as 0.
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }
  // Each path becomes a full URL on this server's port, kept in the given order, which is the
  // order the check tries them.
  Settings settings_for(std::vector<std::string> paths) {
    Settings s;
    for (const auto& p : paths) s.endpoints.push_back(server_->url(p));
    s.pubkey = "unused";
    return s;
  }
  Result<std::optional<Update>> check_paths(std::vector<std::string> paths, CheckOptions options = {}) {
    return check(settings_for(std::move(paths)), env_, options);
  }

  // Builds {"version":V,"platforms":P<extra>}. extra is pasted raw after the platforms object, so
  // it must begin with a comma. For example, manifest("1.0.0") gives version 1.0.0 with a single
  // darwin-aarch64-app entry, which matches env_'s platform words.
  static std::string manifest(const std::string& version, const std::string& platforms_json = "",
                              const std::string& extra = "") {
    std::string platforms =
        platforms_json.empty()
            ? R"({"darwin-aarch64-app":{"url":"https://example.com/a.tar.gz","signature":"sig-app"}})"
            : platforms_json;
    return R"({"version":")" + version + R"(","platforms":)" + platforms + extra + "}";
  }

  static TempDir* dir_;
  static Certificate* cert_;
  std::unique_ptr<HttpsServer> server_;
  Environment env_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::map<std::string, int> raw_hits_;  // by the path as sent, before decoding
  std::map<std::string, httplib::Headers> requests_;
  std::vector<int> client_ports_;  // of each request that arrived: one port, one connection
};
// Out-of-class definitions of the static members, which start null until SetUpTestSuite runs.
TempDir* CheckTest::dir_ = nullptr;
Certificate* CheckTest::cert_ = nullptr;

// Endpoints are tried in the order given. A 500 or a manifest that fails conversion moves on to
// the next one, but a 204 or a body that is not JSON stops at once. When nothing usable is found,
// a remembered error is reported.
TEST_F(CheckTest, EndpointOrderAndStatusRules) {
  serve("/valid", {200, manifest("1.0.0")});
  serve("/204", {204, ""});
  serve("/500", {500, "oops"});
  serve("/unconvertible", {200, R"({"notes":"no version here"})"});
  serve("/not-json", {200, "<html>"});

  // 204 ends the check at once: the next endpoint is never asked.
  auto r = check_paths({"/204", "/valid"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->has_value());
  // A count of zero proves that the 204 stopped the check before the second endpoint.
  EXPECT_EQ(hits("/valid"), 0);

  r = check_paths({"/500", "/valid"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version.to_string(), "1.0.0");

  // When every endpoint only answers with an error status, the generic text is reported.
  r = check_paths({"/500", "/500"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Could not fetch a valid release JSON from the remote");

  r = check_paths({"/unconvertible", "/valid"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->has_value());

  // The conversion error from the first endpoint is kept even though a later endpoint answers 500.
  r = check_paths({"/unconvertible", "/500"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "missing field `version`");

  // A body that is not JSON ends the check with the parser's error.
  const int before = hits("/valid");
  r = check_paths({"/not-json", "/valid"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("parse error"));
  EXPECT_EQ(hits("/valid"), before);

  // A transport failure is remembered; a later usable manifest clears it.
  Settings s = settings_for({"/valid"});
  // A failing endpoint is put first. The check still succeeds because the later /valid manifest
  // replaces the remembered transport error.
  s.endpoints.insert(s.endpoints.begin(), "https://127.0.0.1:1/unreachable");
  r = check(s, env_, {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  // With only a 500 after it, the transport failure is what gets reported.
  s.endpoints = {"https://127.0.0.1:1/unreachable", server_->url("/500")};
  r = check(s, env_, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("error sending request"));
}

// Each offer is compared with 0.1.6. An equal version is never offered, even with downgrades
// allowed. A lower version is offered only with allow_downgrades. A prerelease of 0.1.6 counts as
// lower. Build metadata makes 0.1.6+build.2 count as an update. Leading v's are stripped, so
// vv0.2.0 reads as 0.2.0.
TEST_F(CheckTest, VersionDecision) {
  struct Case {
    std::string offered;
    bool allow_downgrades;
    std::optional<std::string> expected;  // the update's version, or none
  } cases[] = {
      {"0.1.6", false, std::nullopt},
      {"0.1.6", true, std::nullopt},
      {"0.1.5", false, std::nullopt},
      {"0.1.5", true, "0.1.5"},
      {"0.1.7", false, "0.1.7"},
      {"vv0.2.0", false, "0.2.0"},
      {"0.1.6-rc.1", false, std::nullopt},
      {"0.1.6+build.2", false, "0.1.6+build.2"},
      {"0.1.7-beta.1", false, "0.1.7-beta.1"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own path so that its reply cannot be shadowed by another case's reply.
    const std::string path = "/v" + std::to_string(i++);
    serve(path, {200, manifest(c.offered)});
    CheckOptions options;
    options.allow_downgrades = c.allow_downgrades;
    auto r = check_paths({path}, options);
    ASSERT_TRUE(r.ok()) << c.offered << ": " << r.error().message;
    ASSERT_EQ(r->has_value(), c.expected.has_value()) << c.offered << " downgrades=" << c.allow_downgrades;
    if (c.expected) {
      EXPECT_EQ((*r)->version.to_string(), *c.expected);
    }
  }
  // A version with only two numbers fails to parse, and the check returns an error rather than no
  // update.
  serve("/bad-version", {200, manifest("1.0")});
  EXPECT_FALSE(check_paths({"/bad-version"}).ok());
}

// Without a target, the key with the bundle kind is preferred, then plain os-arch, and the first
// present one wins. An explicit target must match a key exactly. The flat form has no keys and
// ignores the target. The choice and its error come even when the release is not newer.
TEST_F(CheckTest, PlatformChoice) {
  const std::string app = R"("darwin-aarch64-app":{"url":"https://example.com/app.tgz","signature":"s-app"})";
  const std::string plain = R"("darwin-aarch64":{"url":"https://example.com/plain.tgz","signature":"s-plain"})";
  const std::string linux_entry = R"("linux-x86_64":{"url":"https://example.com/linux.tgz","signature":"s-linux"})";
  struct Case {
    std::string platforms;  // empty: flat form
    std::optional<std::string> target;
    std::string version;
    std::string expected_url_or_error;
  } cases[] = {
      {"{" + app + "," + plain + "}", std::nullopt, "1.0.0", "https://example.com/app.tgz"},
      {"{" + plain + "}", std::nullopt, "1.0.0", "https://example.com/plain.tgz"},
      {"{" + linux_entry + "}", std::nullopt, "1.0.0",
       "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the response "
       "`platforms` object"},
      // The choice is made even when the release is not newer.
      {"{" + linux_entry + "}", std::nullopt, "0.0.1",
       "None of the fallback platforms `[\"darwin-aarch64-app\", \"darwin-aarch64\"]` were found in the response "
       "`platforms` object"},
      {"{" + linux_entry + "}", "linux-x86_64", "1.0.0", "https://example.com/linux.tgz"},
      {"{" + app + "}", "darwin-aarch64", "1.0.0",
       "the platform `darwin-aarch64` was not found in the response `platforms` object"},
      {"", "anything", "1.0.0", "https://example.com/flat.tgz"},
      {"", std::nullopt, "1.0.0", "https://example.com/flat.tgz"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = "/p" + std::to_string(i++);
    // The flat form puts url and signature at the top level instead of a platforms object.
    std::string body = c.platforms.empty() ? R"({"version":")" + c.version +
                                                 R"(","url":"https://example.com/flat.tgz","signature":"s-flat"})"
                                           : manifest(c.version, c.platforms);
    serve(path, {200, body});
    CheckOptions options;
    options.target = c.target;
    auto r = check_paths({path}, options);
    // rfind with position 0 is a starts-with test. It tells expected URLs apart from expected
    // error texts held in the same field.
    if (c.expected_url_or_error.rfind("https://", 0) == 0) {
      ASSERT_TRUE(r.ok()) << body << ": " << r.error().message;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->download_url, c.expected_url_or_error);
      // The update's target is the explicit target when one was given, otherwise the os word, here
      // darwin.
      EXPECT_EQ((*r)->target, c.target.value_or("darwin"));
    } else {
      ASSERT_FALSE(r.ok()) << body;
      EXPECT_EQ(r.error().message, c.expected_url_or_error);
    }
  }
}

// One manifest serves every platform: each copy takes the entry of its own words, and
// a macOS copy is never offered a Linux archive or the other way round.
TEST_F(CheckTest, EachPlatformPicksItsOwnEntryOfOneManifest) {
  // One manifest holds three platform entries, and each case below changes only env_.platform.
  serve("/latest.json",
        {200, manifest("1.0.0", R"({"darwin-aarch64-app":{"url":"https://example.com/mac.tgz","signature":"s1"},)"
                                R"("linux-x86_64-folder":{"url":"https://example.com/x86.tgz","signature":"s2"},)"
                                R"("linux-aarch64-folder":{"url":"https://example.com/arm.tgz","signature":"s3"}})")});
  struct Case {
    PlatformWords words;
    std::string expected;
  } cases[] = {
      {{"darwin", "aarch64", "app"}, "https://example.com/mac.tgz"},
      {{"linux", "x86_64", "folder"}, "https://example.com/x86.tgz"},
      {{"linux", "aarch64", "folder"}, "https://example.com/arm.tgz"},
      {{"linux", "riscv64", "folder"},
       "None of the fallback platforms `[\"linux-riscv64-folder\", \"linux-riscv64\"]` were found in the response "
       "`platforms` object"},
  };
  for (const auto& c : cases) {
    // Changing env_ here lasts only for this test, because SetUp rebuilds it for each test.
    env_.platform = c.words;
    auto r = check_paths({"/latest.json"});
    if (c.expected.rfind("https://", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.words.os << "-" << c.words.arch << ": " << r.error().message;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->download_url, c.expected);
      EXPECT_EQ((*r)->target, c.words.os);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.expected);
    }
  }

  // The words fill the endpoint's placeholders too.
  serve("/linux/x86_64/folder",
        {200, manifest("1.0.0", R"({"linux-x86_64":{"url":"https://example.com/l","signature":"s"}})")});
  env_.platform = {"linux", "x86_64", "folder"};
  // The placeholders are filled from the os, arch and bundle_kind words, so this endpoint becomes
  // /linux/x86_64/folder. The linux-x86_64 entry then matches through the plain os-arch fallback.
  auto r = check_paths({"/{{target}}/{{arch}}/{{bundle_type}}"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ((*r)->download_url, "https://example.com/l");

  // Without other words a copy asks for the platform it was built for.
  const PlatformWords built = build_platform();
#if defined(__APPLE__)
  EXPECT_EQ(built.os, "darwin");
  EXPECT_EQ(built.bundle_kind, "app");
#elif defined(__linux__)
  EXPECT_EQ(built.os, "linux");
  EXPECT_EQ(built.bundle_kind, "folder");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(built.arch, "x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(built.arch, "aarch64");
#endif
  // A default Environment starts with the build's own platform.
  EXPECT_EQ(Environment{}.platform.os, built.os);
  // platform_keys gives the bundle-specific key first, then os-arch; this is the fallback order
  // seen in the error texts above.
  EXPECT_EQ(platform_keys(built), (std::vector<std::string>{built.os + "-" + built.arch + "-" + built.bundle_kind,
                                                            built.os + "-" + built.arch}));
}

// Each body fails conversion. HasSubstr is used because the pub_date message continues with detail
// from the date parser.
TEST_F(CheckTest, ManifestConversionTexts) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"version":"1.0.0","signature":"s"})", "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://example.com/a"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://example.com/a","signature":"s","pub_date":"yesterday"})",
       "invalid value for `pub_date`: "},
      {R"({"name":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://example.com/a"}}})",
       "missing field `signature`"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = "/c" + std::to_string(i++);
    serve(path, {200, c.body});
    auto r = check_paths({path});
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
}

// A manifest nested 60,000 levels deep once overflowed the stack; an endless one
// would take the memory. Both end the check with a clear text; a large error page
// from one endpoint does not stop the next.
TEST_F(CheckTest, HostileManifestsEndTheCheckWithAClearError) {
  // The 60,000 opening and 60,000 closing brackets nest far beyond the 256-level limit named in
  // the expected message.
  const std::string deep = R"({"version":"1.0.0","x":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  // A notes string of kMaxManifestBytes characters alone pushes the whole body over the size
  // limit.
  const std::string large = manifest("1.0.0", "", R"(,"notes":")" + std::string(kMaxManifestBytes, 'n') + R"(")");
  struct Case {
    const char* what;
    std::vector<Reply> replies;  // one endpoint each, in order
    const char* error;           // empty: an update is found
  } cases[] = {
      {"deep", {{200, deep}}, "JSON nesting is deeper than 256 levels"},
      {"deep before a valid one", {{200, deep}, {200, manifest("1.0.0")}}, "JSON nesting is deeper than 256 levels"},
      {"larger than 1 MiB", {{200, large}}, kManifestTooLarge},
      {"large error page, then a valid one", {{500, large}, {200, manifest("1.0.0")}}, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& reply : c.replies) {
      paths.push_back("/hostile" + std::to_string(i++));
      serve(paths.back(), reply);
    }
    auto r = check_paths(paths);
    // An empty error text marks a case that is expected to succeed.
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
      EXPECT_TRUE(r->has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

// update_json prints the version without its leading v and trims trailing zeros from fractional
// seconds, so .50 becomes .5. It embeds the served body unchanged as rawJson, with its key order
// kept, zeta first.
TEST_F(CheckTest, ResultJsonAndRecord) {
  const std::string body =
      R"({"zeta":1,"version":"v1.2.3","notes":"Fixes","pub_date":"2024-05-01T12:30:00.50+02:00",)"
      R"("platforms":{"darwin-aarch64-app":{"url":"https://example.com/a.tgz","signature":"c2ln"}}})";
  serve("/full", {200, body});
  CheckOptions options;
  // Header names are compared without regard to case. The later x-token pair replaces X-Token, and
  // the recorded names are lowercased.
  options.headers = {{"X-Token", "a"}, {"x-token", "b"}, {"X-Other", "c"}};
  options.timeout = std::chrono::milliseconds(5000);
  auto r = check_paths({"/full"}, options);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  const Update& u = **r;
  auto json = update_json(42, u);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->dump(),
            R"({"rid":42,"currentVersion":"0.1.6","version":"1.2.3","date":"2024-05-01T12:30:00.5+02:00",)"
            R"("body":"Fixes","rawJson":)" +
                body + "}");
  EXPECT_EQ(u.signature, "c2ln");
  EXPECT_FALSE(u.timeout.has_value());
  // The executable sits in Contents/MacOS, so the extract path is the .app folder that encloses
  // it.
  EXPECT_EQ(u.extract_path, "/Applications/Quillet.app");
  // Later pairs of a name replace earlier ones; the automatic Accept is not recorded.
  EXPECT_EQ(u.headers, (http::Headers{{"x-token", "b"}, {"x-other", "c"}}));
  const auto& seen = requests_["/full"];
  EXPECT_EQ(seen.count("X-Token"), 1u);
  EXPECT_EQ(seen.find("X-Token")->second, "b");
  EXPECT_EQ(seen.find("Accept")->second, "application/json");
  // The server sees this fixed User-Agent on every check.
  EXPECT_EQ(seen.find("User-Agent")->second, "shell-plugin-updater/2.10.1");

  // A page Accept wins over the default; null date and body print as null.
  serve("/minimal", {200, manifest("2.0.0")});
  // A caller-given Accept replaces the default one rather than being sent alongside it, as the
  // count of 1 shows.
  options.headers = {{"Accept", "text/plain"}};
  r = check_paths({"/minimal"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(requests_["/minimal"].find("Accept")->second, "text/plain");
  EXPECT_EQ(requests_["/minimal"].count("Accept"), 1u);
  auto minimal = update_json(1, **r);
  EXPECT_TRUE((*minimal)["date"].is_null());
  EXPECT_TRUE((*minimal)["body"].is_null());
}

// The current version's plus sign is sent percent-encoded as %2B. Placeholders written
// percent-encoded (%7B%7B...%7D%7D) are still replaced, and options.target overrides the
// {{target}} word.
TEST_F(CheckTest, EndpointTemplating) {
  serve("/darwin/aarch64/0.1.6+meta/app", {200, manifest("1.0.0")});
  serve("/linux-x86_64/aarch64/0.1.6+meta/app",
        {200, manifest("1.0.0", R"({"linux-x86_64":{"url":"https://example.com/l","signature":"s"}})")});
  env_.current_version = "0.1.6+meta";
  auto r = check_paths({"/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->has_value());
  // raw_hits_ is keyed by the undecoded target, so this count proves the encoding that was
  // actually sent.
  EXPECT_EQ(raw_hits_["/darwin/aarch64/0.1.6%2Bmeta/app"], 1);
  CheckOptions options;
  options.target = "linux-x86_64";
  r = check_paths({"/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}"}, options);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(raw_hits_["/linux-x86_64/aarch64/0.1.6%2Bmeta/app"], 1);
}

TEST_F(CheckTest, RequestSettingsAndTransport) {
  serve("/valid", {200, manifest("1.0.0")});
  serve("/slow", {200, manifest("1.0.0"), 3000});
  // With no endpoints, the check fails with this text.
  EXPECT_EQ(check(Settings{}, env_, {}).error().message, "Updater does not have any endpoints set.");

  CheckOptions bad_name;
  bad_name.headers = {{"bad name", "x"}};
  EXPECT_EQ(check_paths({"/valid"}, bad_name).error().message, "invalid HTTP header name");
  CheckOptions bad_value;
  bad_value.headers = {{"X-Ok", "line\r\nbreak"}};
  EXPECT_EQ(check_paths({"/valid"}, bad_value).error().message, "failed to parse header value");

  Environment no_parent = env_;
  // A bare file name has no parent folder, so no extract path can be derived.
  no_parent.executable = "quillet";
  EXPECT_EQ(check(settings_for({"/valid"}), no_parent, {}).error().message,
            "Failed to determine updater package extract path.");

  // The certificate is trusted only when the test adds it; the danger switch skips the check.
  Environment untrusted = env_;
  // Without the extra CA file the self-signed certificate is rejected, and the error shows up as a
  // sending error.
  untrusted.extra_ca_file.clear();
  auto r = check(settings_for({"/valid"}), untrusted, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("error sending request"));
  Settings dangerous = settings_for({"/valid"});
  // accept_invalid_certs skips certificate verification, so the same untrusted setup succeeds.
  dangerous.accept_invalid_certs = true;
  r = check(dangerous, untrusted, {});
  EXPECT_TRUE(r.ok()) << r.error().message;

  CheckOptions quick;
  // A 200 ms timeout against the 3000 ms delay of /slow makes the request fail.
  quick.timeout = std::chrono::milliseconds(200);
  r = check_paths({"/slow"}, quick);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("error sending request"));

  CheckOptions bad_proxy;
  bad_proxy.proxy = "not a url";
  EXPECT_FALSE(check_paths({"/valid"}, bad_proxy).ok());
}

// A finished request's connection serves the next request with the same trust, and
// never one with other trust: it was verified under the settings that opened it.
TEST_F(CheckTest, AKeptConnectionServesOnlyTheSameTrust) {
  // The two trusted checks share one connection. The untrusted check fails in its handshake and
  // never reaches the handler. The last trusted check then arrives on a new port, so it did not
  // use a connection opened under other trust.
  serve("/valid", {200, manifest("1.0.0")});
  ASSERT_TRUE(check_paths({"/valid"}).ok());
  ASSERT_TRUE(check_paths({"/valid"}).ok());
  Environment untrusted = env_;
  untrusted.extra_ca_file.clear();
  auto refused = check(settings_for({"/valid"}), untrusted, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, HasSubstr("error sending request"));
  ASSERT_TRUE(check_paths({"/valid"}).ok());
  std::lock_guard lock(mutex_);
  ASSERT_EQ(client_ports_.size(), 3u);  // the untrusted request never got past the handshake
  EXPECT_EQ(client_ports_[0], client_ports_[1]);
  EXPECT_NE(client_ports_[1], client_ports_[2]);
}

// The settings accept both kebab-case and camelCase keys. Any endpoint that is not https, even one
// among https ones, fails the whole list unless the insecure-transport flag is set in either
// spelling. Text that is not a URL is also refused.
TEST(UpdaterSettings, ReadsBothSpellingsAndEnforcesHttps) {
  auto s = parse_settings(nlohmann::json::parse(
      R"({"endpoints":["https://app.quillet.io/updater/latest.json"],"pubkey":"abc","dangerous-accept-invalid-certs":true,"dangerousAcceptInvalidHostnames":true})"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->pubkey, "abc");
  EXPECT_TRUE(s->accept_invalid_certs);
  EXPECT_TRUE(s->accept_invalid_hostnames);
  EXPECT_FALSE(s->insecure_transport);

  for (const char* insecure : {R"({"endpoints":["http://app.quillet.io/x"]})",
                               R"({"endpoints":["https://a.example/x","ftp://b.example/y"]})"}) {
    auto r = parse_settings(nlohmann::json::parse(insecure));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "The configured updater endpoint must use a secure protocol like `https`.");
  }
  for (const char* allowed : {R"({"endpoints":["http://a.example/x"],"dangerousInsecureTransportProtocol":true})",
                              R"({"endpoints":["http://a.example/x"],"dangerous-insecure-transport-protocol":true})"}) {
    EXPECT_TRUE(parse_settings(nlohmann::json::parse(allowed)).ok()) << allowed;
  }
  EXPECT_FALSE(parse_settings(nlohmann::json::parse(R"({"endpoints":["not a url"]})")).ok());
}

// An executable inside Contents/MacOS maps to its .app folder; any other executable maps to its
// parent folder. A bare name or the root itself has no usable parent and fails with the
// extract-path message.
TEST(UpdaterSettings, BundleLocation) {
  struct Case {
    const char* executable;
    const char* bundle;  // null: fails
  } cases[] = {
      {"/Applications/Quillet.app/Contents/MacOS/quillet", "/Applications/Quillet.app"},
      {"/Users/me/Apps/Quillet.app/Contents/MacOS/quillet", "/Users/me/Apps/Quillet.app"},
      {"/opt/quillet/bin/quillet", "/opt/quillet/bin"},
      {"/quillet", "/"},
      {"quillet", nullptr},
      {"/", nullptr},
  };
  for (const auto& c : cases) {
    auto r = bundle_location(c.executable);
    if (c.bundle) {
      ASSERT_TRUE(r.ok()) << c.executable;
      EXPECT_EQ(r->string(), c.bundle);
    } else {
      ASSERT_FALSE(r.ok()) << c.executable;
      EXPECT_EQ(r.error().message, "Failed to determine updater package extract path.");
    }
  }
}

}  // namespace
}  // namespace quillet::app::services::updater
