// quillet-update end to end: a signed GNU tar release served over loopback HTTPS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace quillet::update_testing;

// Runs the built quillet-update tool as a child process against one loopback HTTPS server. The
// server, signing key and manifest are shared by every step: check, then download (first cut
// short, then whole), install, and after that the refusals, the signature and platform failures
// and the usage errors.
TEST(QuilletUpdateCli, CheckDownloadInstall) {
  TempDir dir;
  auto cert = make_certificate(dir.path());
  auto key = make_minisign_key(dir.path(), "release");
  write_file(dir / "src/Quillet.app/Contents/MacOS/quillet", "new build");
  // A non-ASCII name in a pax archive, unpacked in the C locale this test runs in.
  write_file(dir / "src/Quillet.app/Contents/Resources/café.txt", "crème");
  // 256 KiB of seeded pseudo-random bytes that gzip can barely shrink. This keeps the archive well
  // above the 65536-byte file-size limit used below, so that download is stopped partway through
  // writing.
  std::string noise(256 * 1024, '\0');
  std::mt19937 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  write_file(dir / "src/Quillet.app/Contents/Resources/noise.bin", noise);
  // Asks gnu_tar for the pax format, so the archive holds the non-ASCII resource name that the
  // install step reads back.
  const fs::path archive = gnu_tar(dir / "src", "Quillet.app", "release.tar.gz", {"--format=pax"});
  const std::string signature = minisign_sign(key, archive);
  const std::string archive_bytes = read_file(archive);

  HttpsServer server(cert);
  // The handler reads `manifest` by reference. It can therefore be filled in after start(), once
  // server.url() can name the archive's address; a request made before that would get an empty
  // body.
  std::string manifest;
  server.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.routes().Get("/release.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive_bytes, "application/gzip");
  });
  server.start();
  // A single darwin-aarch64 entry at version 0.2.0, newer than the 0.1.6 passed as
  // --current-version. Its signature is the release key's signature over the exact bytes that
  // /release.tar.gz serves.
  manifest = R"({"version":"0.2.0","notes":"n","platforms":{"darwin-aarch64":{"url":")" +
             server.url("/release.tar.gz") + R"(","signature":")" + signature + R"("}}})";

  const std::string tool = std::string(QUILLET_BINARY_DIR) + "/bin/quillet-update";
  // A macOS copy's words: the manifest names darwin-aarch64 only.
  const std::vector<std::string> words = {"--os", "darwin", "--arch", "aarch64", "--bundle-kind", "app"};
  // Options shared by most runs. invoke() builds the argument list as the tool path, then the
  // subcommand's own arguments, then these.
  std::vector<std::string> common = {
      "--endpoint",    server.url("/latest.json"), "--ca-file",         cert.cert_file.string(),
      "--pubkey-file", key.public_file.string(),   "--current-version", "0.1.6",
      "--quiet"};
  common.insert(common.end(), words.begin(), words.end());
  auto invoke = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), tool);
    argv.insert(argv.end(), common.begin(), common.end());
    return run(argv);
  };

  // The manifest is newer than the current version, so check exits 0 and prints the update as
  // JSON.
  auto r = invoke({"check"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr(R"("version": "0.2.0")"));

  // A download killed while writing (here by a file-size limit) leaves the earlier
  // file whole: the archive is written beside it and renamed over it.
  write_file(dir / "saved.tar.gz", "an earlier download");
  // prlimit caps the size of any file the child writes at 65536 bytes, so the child fails while
  // writing the archive. The earlier file keeping its text shows the write went to another file
  // first.
  auto limited = std::vector<std::string>{"prlimit",  "--fsize=65536", tool,
                                          "download", "--output",      (dir / "saved.tar.gz").string()};
  limited.insert(limited.end(), common.begin(), common.end());
  r = run(limited);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir / "saved.tar.gz"), "an earlier download");

  // The same download without the limit replaces saved.tar.gz with exactly the served bytes.
  r = invoke({"download", "--output", (dir / "saved.tar.gz").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir / "saved.tar.gz"), archive_bytes);

  write_file(dir / "apps/Quillet.app/Contents/MacOS/quillet", "old build");
  // After install, both the MacOS binary and the non-ASCII resource must match the release, not
  // the old build.
  r = invoke({"install", "--bundle", (dir / "apps/Quillet.app").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(dir / "apps/Quillet.app/Contents/MacOS/quillet"), "new build");
  EXPECT_EQ(read_file(dir / "apps/Quillet.app/Contents/Resources/café.txt"), "crème");

  // A folder without the bundle marker (a shared bin folder) is never swapped.
  write_file(dir / "bin/quillet", "old build");
  write_file(dir / "bin/other-tool", "not ours");
  r = invoke({"install", "--bundle", (dir / "bin").string()});
  // A refused install exits 1 and leaves the folder's other file untouched.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("this copy is not an updatable bundle: `" + (dir / "bin").string() +
                                  "` has no bundle marker `quillet-bundle.json`, so it may hold other programs too; "
                                  "update it the way it was installed"));
  EXPECT_EQ(read_file(dir / "bin/other-tool"), "not ours");

  // A signature from another key: non-zero status and the engine's text.
  auto other = make_minisign_key(dir.path(), "other");
  // Built without `common`, so the only key the tool gets is the other key's base64 given inline.
  // A failed verification must leave no output file behind.
  r = run({tool, "download", "--output", (dir / "x").string(), "--endpoint", server.url("/latest.json"), "--ca-file",
           cert.cert_file.string(), "--pubkey", other.public_base64, "--quiet", "--os", "darwin", "--arch", "aarch64"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("The signature was created with a different key than the one provided"));
  EXPECT_FALSE(fs::exists(dir / "x"));

  // When the current version equals the manifest's, check prints JSON null and still exits 0.
  r = run({tool, "check", "--current-version", "0.2.0", "--endpoint", server.url("/latest.json"), "--ca-file",
           cert.cert_file.string(), "--os", "darwin", "--arch", "aarch64"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "null\n");
  // This build's own words find no entry in a manifest made for macOS only.
  r = run({tool, "check", "--current-version", "0.2.0", "--endpoint", server.url("/latest.json"), "--ca-file",
           cert.cert_file.string(), "--os", "linux", "--arch", "x86_64", "--bundle-kind", "folder"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr(R"(None of the fallback platforms `["linux-x86_64-folder", "linux-x86_64"]`)"));
  // The darwin lookup, repeated after that failure, still answers null with status 0.
  r = run({tool, "check", "--current-version", "0.2.0", "--endpoint", server.url("/latest.json"), "--ca-file",
           cert.cert_file.string(), "--os", "darwin", "--arch", "aarch64"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "null\n");

  // Usage errors: exit status 2, nothing fetched.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"frobnicate"},
           {"check", "--timeout", "0"},
           {"check", "--timeout", "-5"},
           {"check", "--timeout", "soon"},
           {"check", "--timeout", "99999999999999999999999"},
           {"install", "--bundle", (dir / "apps/Quillet.app").string(), "--max-unpacked-mib", "0"},
           {"install", "--bundle", (dir / "apps/Quillet.app").string(), "--executable", "../quillet"},
           {"check", "--os", "Linux"},
           {"check", "--arch", "x86-64"},
           {"check", "--bundle-kind", ""},
       }) {
    // Each bad argument list gets a valid endpoint and key, so only the listed option can cause
    // exit status 2. argv.back() names the failing case in the message. The cases are: an unknown
    // subcommand, a timeout that is zero, negative, not a number or too large, a zero unpack
    // limit, an executable path that climbs with "..", and a bad os, arch or bundle kind.
    std::vector<std::string> full = {tool};
    full.insert(full.end(), argv.begin(), argv.end());
    full.insert(full.end(), {"--endpoint", server.url("/latest.json"), "--pubkey", key.public_base64});
    r = run(full);
    EXPECT_EQ(r.status, 2) << argv.back() << ": " << r.output;
  }
}

}  // namespace
