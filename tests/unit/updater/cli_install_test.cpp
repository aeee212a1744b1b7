// The install faults from outside: quillet-update over marked folders (the Linux
// bundle), with a release served over loopback HTTPS and signed by the minisign CLI.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace quillet::update_testing;

// A release in the flat manifest form (every platform), and quillet-update runs with
// their own temporary folder.
class CliInstall : public ::testing::Test {
 protected:
  static constexpr const char* kIdentifier = "io.quillet.test";

  void SetUp() override {
    cert_ = make_certificate(dir_.path());
    key_ = make_minisign_key(dir_.path(), "release");
    server_ = std::make_unique<HttpsServer>(cert_);
    server_->routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_, "application/json");
    });
    server_->routes().Get("/release.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      ++archive_requests_;
      res.set_content(archive_, "application/gzip");
    });
    server_->start();
    fs::create_directories(temp_);
  }

  // A marked folder of this program: the launcher, the program and the marker that
  // names them both; `files` more data files spread over folders.
  static void make_folder(const fs::path& folder, const std::string& build, bool launcher = true, int files = 0) {
    write_file(folder / "quillet-app", build);
    ::chmod((folder / "quillet-app").c_str(), 0755);
    if (launcher) {
      write_file(folder / "quillet", "launcher of " + build);
      ::chmod((folder / "quillet").c_str(), 0755);
    }
    write_file(folder / "quillet-bundle.json",
               R"({"identifier": "io.quillet.test", "version": "0", "executables": ["quillet", "quillet-app"]})");
    for (int i = 0; i < files; ++i)
      write_file(folder / "data" / std::to_string(i % 20) / (std::to_string(i) + ".txt"), build);
  }

  // Serves `<parent>/<top>` as release 0.2.0.
  void publish(const fs::path& parent, const std::string& top) {
    const fs::path archive = gnu_tar(parent, top, "release.tar.gz");
    archive_ = read_file(archive);
    manifest_ = R"({"version":"0.2.0","url":")" + server_->url("/release.tar.gz") + R"(","signature":")" +
                minisign_sign(key_, archive) + R"("})";
  }

  // quillet-update install over `bundle`, with the temporary folder `temp_`.
  std::vector<std::string> install_argv(const fs::path& bundle, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"env",
                                     "TMPDIR=" + temp_.string(),
                                     kTool,
                                     "install",
                                     "--bundle",
                                     bundle.string(),
                                     "--executable",
                                     "quillet-app",
                                     "--identifier",
                                     kIdentifier,
                                     "--endpoint",
                                     server_->url("/latest.json"),
                                     "--ca-file",
                                     cert_.cert_file.string(),
                                     "--pubkey-file",
                                     key_.public_file.string(),
                                     "--current-version",
                                     "0.1.6",
                                     "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  RunResult install(const fs::path& bundle, const std::vector<std::string>& extra = {}) {
    return run(install_argv(bundle, extra));
  }

  static bool is_empty(const fs::path& folder) { return fs::is_empty(folder); }

  const std::string kTool = std::string(QUILLET_BINARY_DIR) + "/bin/quillet-update";
  TempDir dir_;
  fs::path temp_ = dir_ / "tmp";
  Certificate cert_;
  MinisignKey key_;
  std::unique_ptr<HttpsServer> server_;
  std::string manifest_, archive_;
  std::atomic<int> archive_requests_{0};
};

// A signed archive with the program but without the launcher would leave a folder
// whose menu entry no longer starts: the installed marker names both.
TEST_F(CliInstall, AnArchiveWithoutTheLauncherIsRefused) {
  const fs::path folder = dir_ / "apps/Quillet";
  make_folder(folder, "old build");
  make_folder(dir_ / "release/Quillet", "new build", /*launcher=*/false);
  publish(dir_ / "release", "Quillet");
  const std::string before = describe_tree(folder);
  auto r = install(folder);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("the update archive does not hold a bundle of this program: it lacks the "
                                  "executable `quillet`, which the installed bundle's marker names"));
  EXPECT_EQ(describe_tree(folder), before);
  EXPECT_TRUE(is_empty(temp_));

  make_folder(dir_ / "release/Quillet", "new build");
  publish(dir_ / "release", "Quillet");
  r = install(folder);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(folder / "quillet"), "launcher of new build");
}

// Refusals say which rule failed, and come before the archive is downloaded.
TEST_F(CliInstall, RefusalsNameTheRuleBeforeAnyDownload) {
  make_folder(dir_ / "release/Quillet", "new build");
  publish(dir_ / "release", "Quillet");
  write_file(dir_ / "bin/quillet-app", "old build");
  write_file(dir_ / "bin/other-tool", "not ours");
  make_folder(dir_ / "packaged", "old build");
  fs::remove(dir_ / "packaged/quillet-bundle.json");
  write_file(dir_ / "packaged/quillet-package.json",
             R"({"identifier": "io.quillet.test", "version": "0.1.0", "package": "quillet", "manager": "dpkg"})");
  make_folder(dir_ / "other", "old build");
  write_file(dir_ / "other/quillet-bundle.json", R"({"identifier": "org.other", "version": "1"})");
  const std::string start = "this copy is not an updatable bundle: ";
  struct Case {
    fs::path folder;
    std::string message;
  } cases[] = {
      {dir_ / "bin", start + "`" + (dir_ / "bin").string() +
                         "` has no bundle marker `quillet-bundle.json`, so it may hold other programs too; update "
                         "it the way it was installed"},
      {dir_ / "packaged", "this copy was installed by the system's package manager; update it there"},
      {dir_ / "other",
       start + "its bundle marker names `org.other`, not `io.quillet.test`; update it the way it was installed"},
  };
  for (const auto& c : cases) {
    const std::string before = describe_tree(c.folder);
    auto r = install(c.folder);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, c.message + "\n");
    EXPECT_EQ(describe_tree(c.folder), before);
  }
  EXPECT_EQ(archive_requests_, 0) << "an archive was downloaded for a copy that cannot take it";
}

// --bundle through a symbolic link updates the folder it points to; the link stays.
TEST_F(CliInstall, ABundleThroughALinkUpdatesTheFolderItPointsTo) {
  make_folder(dir_ / "release/Quillet", "new build");
  publish(dir_ / "release", "Quillet");
  const fs::path real = dir_ / "opt/Quillet-0.1.6";
  make_folder(real, "old build");
  fs::create_directories(dir_ / "apps");
  fs::create_directory_symlink("../opt/Quillet-0.1.6", dir_ / "apps/Quillet");
  auto r = install(dir_ / "apps/Quillet");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_TRUE(fs::is_symlink(dir_ / "apps/Quillet"));
  EXPECT_EQ(fs::read_symlink(dir_ / "apps/Quillet"), "../opt/Quillet-0.1.6");
  EXPECT_EQ(read_file(real / "quillet-app"), "new build");
  EXPECT_EQ(describe_tree(real), describe_tree(dir_ / "release/Quillet"));
  EXPECT_TRUE(is_empty(temp_));
}

// Root over another user's folder: refused, and the folder stays as it was, owners
// included (nothing downloaded either).
TEST_F(CliInstall, RootOverAnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  make_folder(dir_ / "release/Quillet", "new build");
  publish(dir_ / "release", "Quillet");
  const fs::path home = dir_ / "home/someone";
  const fs::path folder = home / "Quillet";
  make_folder(folder, "old build");
  auto owners = [&] {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      out += e.path().lexically_relative(home).string() + ":" + std::to_string(st.st_uid) + ":" +
             std::to_string(st.st_gid) + "\n";
    }
    return out;
  };
  for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), 4242, 4343), 0);
  ASSERT_EQ(::chown(home.c_str(), 4242, 4343), 0);
  const std::string tree = describe_tree(folder), owned = owners();
  auto r = install(folder);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("refusing to update `" + folder.string() + "` as root: it belongs to uid 4242"));
  EXPECT_EQ(describe_tree(folder), tree);
  EXPECT_EQ(owners(), owned);
  EXPECT_EQ(archive_requests_, 0);
  EXPECT_TRUE(is_empty(temp_));
}

// A kill -9 at any moment of an install, the clean-up of the previous bundle included,
// leaves nothing that the next complete install does not clear.
TEST_F(CliInstall, KillsDuringInstallsLeaveNothingAfterTheNextInstall) {
  // Enough files that deleting the previous bundle takes a moment a kill can land in.
  constexpr int kFiles = 1000;
  make_folder(dir_ / "release/Quillet", "new build", true, kFiles);
  publish(dir_ / "release", "Quillet");
  const fs::path folder = dir_ / "apps/Quillet";
  const std::string new_tree = describe_tree(dir_ / "release/Quillet");
  auto entry = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  };
  int kills_in_clean_up = 0;
  for (int attempt = 0; attempt < 8 && kills_in_clean_up < 2; ++attempt) {
    fs::remove_all(folder);
    make_folder(folder, "old build", true, kFiles);
    const pid_t pid = start(install_argv(folder));
    // Watch the backup folder: once it holds the previous bundle and its note, the
    // first sign of the clean-up is the moment to kill.
    bool held_previous = false, killed = false;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      std::error_code ec;
      for (fs::directory_iterator it(temp_, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("shell_current_app", 0) != 0) continue;
        const fs::path backup = it->path();
        const bool previous = entry(backup / "current_app"), note = entry(backup / "bundle");
        if (previous && note) held_previous = true;
        if (held_previous && !killed && (!previous || !note || entry(backup / "discarded"))) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
      }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills_in_clean_up;

    auto r = install(folder);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(is_empty(temp_)) << "attempt " << attempt << ": left in the temporary folder";
    EXPECT_EQ(describe_tree(folder), new_tree);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), fs::directory_iterator()), 1);
    fs::remove_all(temp_);
    fs::create_directories(temp_);
  }
  EXPECT_GE(kills_in_clean_up, 1) << "no kill landed in a clean-up";
}

// A few-MB update on a small temporary file system (a tmpfs below 128 MiB) installs;
// one that does not fit is refused with the figures.
TEST_F(CliInstall, ASmallTemporaryFileSystemTakesASmallUpdate) {
  if (::geteuid() != 0 || run({"unshare", "-m", "true"}).status != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  const fs::path small = dir_ / "small-tmp";
  fs::create_directories(small);
  // quillet-update runs with its temporary folder on a 24 MiB tmpfs of its own.
  auto install_on_small = [&](const fs::path& folder, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     R"(mount -t tmpfs -o size=24m tmpfs "$0" && exec "$@")",
                                     small.string()};
    auto install = install_argv(folder, extra);
    install[1] = "TMPDIR=" + small.string();
    argv.insert(argv.end(), install.begin(), install.end());
    return run(argv);
  };
  const fs::path folder = dir_ / "apps/Quillet";
  make_folder(folder, "old build");
  std::string noise(uint64_t{3} << 20, '\0');
  std::mt19937 random(11);
  for (auto& c : noise) c = static_cast<char>(random());
  make_folder(dir_ / "release/Quillet", "new build");
  write_file(dir_ / "release/Quillet/noise.bin", noise);
  publish(dir_ / "release", "Quillet");
  auto r = install_on_small(folder);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(folder / "noise.bin"), noise);

  // 23 MiB of zeros (a small archive) would leave the 24 MiB tmpfs without its margin.
  write_file(dir_ / "release/Quillet/noise.bin", std::string(uint64_t{23} << 20, '\0'));
  publish(dir_ / "release", "Quillet");
  const std::string before = describe_tree(folder);
  r = install_on_small(folder, {"--max-unpacked-mib", "1000"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_THAT(r.output, ::testing::MatchesRegex("refusing to unpack the update archive: not enough free space in `" +
                                                small.string() +
                                                "` for `Quillet/noise.bin` \\(23.0 MiB\\): [0-9.]+ MiB free, and the "
                                                "update keeps [0-9.]+ MiB free after it \\(1/8 of the 23.0 MiB it "
                                                "unpacks to so far, plus 1.0 MiB\\)\n"));
  EXPECT_EQ(describe_tree(folder), before);
}

}  // namespace
