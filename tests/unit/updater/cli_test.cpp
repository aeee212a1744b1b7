// quillet-update end to end: a signed GNU tar release served over loopback HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace quillet::update_testing;

TEST(QuilletUpdateCli, CheckDownloadInstall) {
  TempDir dir;
  auto cert = make_certificate(dir.path());
  auto key = make_minisign_key(dir.path(), "release");
  write_file(dir / "src/Quillet.app/Contents/MacOS/quillet", "new build");
  const fs::path archive = gnu_tar(dir / "src", "Quillet.app", "release.tar.gz");
  const std::string signature = minisign_sign(key, archive);
  const std::string archive_bytes = read_file(archive);

  HttpsServer server(cert);
  std::string manifest;
  server.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.routes().Get("/release.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive_bytes, "application/gzip");
  });
  server.start();
  manifest = R"({"version":"0.2.0","notes":"n","platforms":{"darwin-aarch64":{"url":")" +
             server.url("/release.tar.gz") + R"(","signature":")" + signature + R"("}}})";

  const std::string tool = std::string(QUILLET_BINARY_DIR) + "/bin/quillet-update";
  const std::vector<std::string> common = {
      "--endpoint",    server.url("/latest.json"), "--ca-file",         cert.cert_file.string(),
      "--pubkey-file", key.public_file.string(),   "--current-version", "0.1.6",
      "--quiet"};
  auto invoke = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), tool);
    argv.insert(argv.end(), common.begin(), common.end());
    return run(argv);
  };

  auto r = invoke({"check"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(R"("version": "0.2.0")"));

  r = invoke({"download", "--output", (dir / "saved.tar.gz").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir / "saved.tar.gz"), archive_bytes);

  write_file(dir / "apps/Quillet.app/Contents/MacOS/quillet", "old build");
  r = invoke({"install", "--bundle", (dir / "apps/Quillet.app").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir / "apps/Quillet.app/Contents/MacOS/quillet"), "new build");

  // A signature from another key: non-zero status and the engine's text.
  auto other = make_minisign_key(dir.path(), "other");
  r = run({tool, "download", "--output", (dir / "x").string(), "--endpoint", server.url("/latest.json"), "--ca-file",
           cert.cert_file.string(), "--pubkey", other.public_base64, "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("The signature was created with a different key than the one provided"));
  EXPECT_FALSE(fs::exists(dir / "x"));

  r = run({tool, "check", "--current-version", "0.2.0", "--endpoint", server.url("/latest.json"), "--ca-file",
           cert.cert_file.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "null\n");
  EXPECT_EQ(run({tool, "frobnicate"}).status, 2);
}

}  // namespace
