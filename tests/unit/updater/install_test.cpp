// Unpacking and swapping the bundle: GNU tar archives, hostile archives, the
// permission-denied path through the file-system seam, and faults at every step.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/services/updater/bundle_marker.hpp"
#include "app/services/updater/updater.hpp"
#include "platform/privileged/privileged.hpp"
#include "test_support.hpp"

namespace quillet::app::services::updater {
namespace {

namespace fs = std::filesystem;
using quillet::update_testing::describe_tree;
using quillet::update_testing::gnu_tar;
using quillet::update_testing::read_file;
using quillet::update_testing::run;
using quillet::update_testing::TempDir;
using quillet::update_testing::write_file;
using ::testing::HasSubstr;

Bytes load(const fs::path& path) {
  std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

bool is_empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

class InstallTest : public ::testing::Test {
 protected:
  // SetUp builds two trees and records each as a describe_tree string: new_tree_ for the release
  // packed into archive_, and old_tree_ for the installed bundle. Tests compare the bundle's
  // description against these two strings to tell whether install swapped the bundle or left it
  // alone.
  void SetUp() override {
    // temp_root_ exists before any install and is handed to install as its temp root, so tests can
    // check afterwards that the staging and backup folders were removed.
    temp_root_ = dir_ / "tmp";
    fs::create_directories(temp_root_);
    // The release tree: an executable, data, a nested folder, a relative symlink and a hard link.
    const fs::path src = dir_ / "src" / "Quillet.app";
    write_file(src / "Contents/MacOS/quillet", "#!/bin/sh\necho new\n");
    write_file(src / "Contents/Info.plist", "<plist>new</plist>");
    write_file(src / "Contents/Resources/data.txt", "data");
    // The symlink target is relative, so it still resolves after the tree moves. The hard link
    // gives data.txt a link count of 2, which ReplacesTheBundleWithTheArchiveTree checks survives
    // unpacking.
    fs::create_symlink("Resources/data.txt", src / "Contents/current");
    fs::create_hard_link(src / "Contents/Resources/data.txt", src / "Contents/Resources/data-link.txt");
    ::chmod((src / "Contents/MacOS/quillet").c_str(), 0755);
    ::chmod((src / "Contents/Info.plist").c_str(), 0640);
    ::chmod((src / "Contents/Resources").c_str(), 0750);
    // Sets Info.plist's modification time to a fixed past moment (-h acts on the path itself
    // rather than a link target). An unpack that stamped the current time would then fail the
    // mtime comparison.
    run({"touch", "-h", "-d", "2021-03-04 05:06:07", (src / "Contents/Info.plist").string()});
    // gnu_tar packs the folder named Quillet.app from dir_/src, so the archive's single top-level
    // folder has the bundle's own name.
    archive_ = load(gnu_tar(dir_ / "src", "Quillet.app", "release.tar.gz"));
    // new_tree_ is taken after the chmod and touch calls, so the modes set above are part of what
    // the installed tree must match.
    new_tree_ = describe_tree(src);

    bundle_ = dir_ / "apps" / "Quillet.app";
    // The old bundle has old-only.txt and lacks Info.plist. A result that merged old and new files
    // therefore matches neither old_tree_ nor new_tree_.
    write_file(bundle_ / "Contents/MacOS/quillet", "#!/bin/sh\necho old\n");
    write_file(bundle_ / "Contents/old-only.txt", "stale");
    old_tree_ = describe_tree(bundle_);
    // update_ names the installed bundle to replace, the executable that must exist inside the new
    // tree, and the identifier that bundle markers are compared against.
    update_.extract_path = bundle_;
    update_.executable_in_bundle = "Contents/MacOS/quillet";
    update_.identifier = kIdentifier;
  }

  // Runs GNU tar in `cwd` with `args` and returns the archive it wrote.
  Bytes tar(const fs::path& cwd, const std::string& name, std::vector<std::string> args) {
    const fs::path archive = dir_ / "archives" / name;
    fs::create_directories(archive.parent_path());
    // Prepends "tar -czf <archive>", so callers pass only options and members. Members are
    // relative to cwd, so {"quillet"} run in dir_/linux-src yields a top-level folder named
    // quillet.
    args.insert(args.begin(), {"tar", "-czf", archive.string()});
    auto r = run(args, cwd);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // returns a value.
    EXPECT_EQ(r.status, 0) << r.output;
    return load(archive);
  }

  // Written into the markers and into update_.identifier; markers that name any other identifier
  // are refused.
  static constexpr const char* kIdentifier = "io.quillet.test";

  // Leaves fs and privileged null unless a test passes a seam to fake a step. temp_root is always
  // the fixture's folder.
  InstallOptions options(FileSystem* files = nullptr, platform::privileged::Replacer* privileged = nullptr) {
    InstallOptions o;
    o.fs = files;
    o.privileged = privileged;
    o.temp_root = temp_root_;
    return o;
  }

  // Per-test temporary folder that holds the sources, the archives, the installed bundle and
  // temp_root_.
  TempDir dir_;
  fs::path temp_root_;
  fs::path bundle_;
  Bytes archive_;
  std::string new_tree_, old_tree_;
  Update update_;
};

TEST_F(InstallTest, ReplacesTheBundleWithTheArchiveTree) {
  // No seams are passed here, so this exercises the real unpack and swap.
  auto s = install(update_, archive_, options());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(describe_tree(bundle_), new_tree_);
  struct stat st;
  ASSERT_EQ(::lstat((bundle_ / "Contents/Info.plist").c_str(), &st), 0);
  // The installed Info.plist must carry the modification time its source was given in SetUp.
  EXPECT_EQ(st.st_mtim.tv_sec,
            ::lstat((dir_ / "src/Quillet.app/Contents/Info.plist").c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1);
  ASSERT_EQ(::lstat((bundle_ / "Contents/Resources/data-link.txt").c_str(), &st), 0);
  // A link count of 2 shows that data.txt and data-link.txt were unpacked as one file, not as two
  // copies.
  EXPECT_EQ(st.st_nlink, 2u);
  // Both temporary directories are gone.
  EXPECT_TRUE(is_empty_dir(temp_root_));
}

TEST_F(InstallTest, RefusesArchivesThatReachOutside) {
  // work holds the files to pack. outside is the folder a hostile entry aims at, and App/link is a
  // symlink pointing to it.
  const fs::path work = dir_ / "evil";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(work / "x", "payload");
  write_file(work / "victim", "victim");
  fs::create_hard_link(work / "victim", work / "hl");
  fs::create_directories(work / "App");
  fs::create_symlink(outside, work / "App" / "link");

  // Runs each argv in work to create, append to or delete from a plain tar, then gzips it so
  // install receives a .tar.gz. Failures are reported with ADD_FAILURE so the case table still
  // gets built.
  auto tar = [&](const std::string& name, std::vector<std::vector<std::string>> steps) {
    for (auto& argv : steps) {
      auto r = run(argv, work);
      if (r.status != 0) ADD_FAILURE() << r.output;
    }
    auto r = run({"gzip", "-f", name}, work);
    if (r.status != 0) ADD_FAILURE() << r.output;
    return load(work / (name + ".gz"));
  };
  // Each archive tries one escape. -P keeps ".." and leading "/" in member names, and --transform
  // renames x. For example, "s,^x$,App/../../escape," stores x as App/../../escape. In the
  // hard-link cases, tar stores hl as a link to the first name; deleting that first entry leaves
  // only a link entry whose target lies outside App or through App/link.
  struct Case {
    const char* what;
    Bytes archive;
  } cases[] = {
      {"parent component",
       tar("dotdot.tar", {{"tar", "-cPf", "dotdot.tar", "--transform", "s,^x$,App/../../escape,", "x"}})},
      {"absolute path",
       tar("abs.tar", {{"tar", "-cPf", "abs.tar", "--transform", "s,^x$," + (outside / "abs").string() + ",", "x"}})},
      {"write through symlink",
       tar("symlink.tar", {{"tar", "-cf", "symlink.tar", "App/link"},
                           {"tar", "-rf", "symlink.tar", "--transform", "s,^x$,App/link/pwned,", "x"}})},
      {"hard link out", tar("hardlink.tar", {{"tar", "-cPf", "hardlink.tar", "--transform",
                                              "s,^victim$,App/../../victim,;s,^hl$,App/hl,", "victim", "hl"},
                                             {"tar", "--delete", "-Pf", "hardlink.tar", "App/../../victim"}})},
      {"hard link through symlink",
       tar("hardlink2.tar", {{"tar", "-cf", "hardlink2.tar", "App/link"},
                             {"tar", "-rf", "hardlink2.tar", "--transform",
                              "s,^victim$,App/link/secret,;s,^hl$,App/hl,", "victim", "hl"},
                             {"tar", "--delete", "-f", "hardlink2.tar", "App/link/secret"}})},
  };
  // Written after the archives are built. It is the file an outside hard link would reach, and its
  // unchanged description below shows that no case wrote or relinked it.
  write_file(outside / "secret", "outside secret");
  for (const auto& c : cases) {
    auto s = install(update_, c.archive, options());
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_THAT(s.error().message, HasSubstr("refusing to unpack")) << c.what;
    EXPECT_EQ(describe_tree(bundle_), old_tree_) << c.what;
    // outside must hold exactly secret, with its mode and contents: no abs file, nothing written
    // through the symlink, and no change made through a hard link.
    EXPECT_EQ(describe_tree(outside), "secret: 644 file outside secret\n") << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "escape")) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "apps" / "escape")) << c.what;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << c.what;
  }
}

// Outside a .app the bundle is the executable's folder: only a folder that carries
// our marker for this program may be swapped, never a shared one like ~/.local/bin.
TEST_F(InstallTest, OutsideAnAppOnlyAFolderMarkedForThisProgramIsABundle) {
  // A folder-style bundle of this program at version 0.2.0, carrying its marker, packed under the
  // top-level name quillet.
  const fs::path release = dir_ / "linux-src" / "quillet";
  write_file(release / "quillet", "new build");
  write_file(release / "lib/libx.so", "lib");
  write_file(release / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.2.0", {}}));
  const Bytes archive = tar(dir_ / "linux-src", "linux.tar.gz", {"quillet"});
  const std::string released_tree = describe_tree(release);
  // A valid marker for this program, kept elsewhere, so the symlink case below is refused for
  // being a link and not for its contents.
  write_file(dir_ / "elsewhere" / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));

  // The installed copy outside an .app: the executable sits directly in the folder that will be
  // swapped.
  const fs::path folder = dir_ / "bin";
  Update update = update_;
  update.extract_path = folder;
  update.executable_in_bundle = "quillet";
  // Each refusal says which rule failed.
  const std::string no_marker =
      "`" + folder.string() + "` has no bundle marker `quillet-bundle.json`, so it may hold other programs too";
  // marker lays down whatever sits at the marker's place. rule is the substring expected inside
  // the standard refusal sentence. refusal, when set, is compared against the whole message
  // instead.
  struct Case {
    const char* what;
    std::function<void()> marker;  // what sits at the marker's place
    std::string rule;
    // The whole refusal when it is a sentence of its own rather than a rule.
    const char* refusal = nullptr;
  } refused[] = {
      {"no marker (a shared folder of programs)", [] {}, no_marker},
      {"the package manager's copy",
       [&] {
         // A package marker naming this program yields the fixed kInstalledByPackageManager
         // message rather than a rule inside the standard sentence.
         write_file(folder / kPackageMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));
       },
       "", kInstalledByPackageManager},
      {"another program's package",
       [&] {
         // A package marker for another program does not count, so the folder is refused exactly
         // as if it had no marker.
         write_file(folder / kPackageMarkerName, bundle_marker_json({"org.other", "1", {}}));
       },
       no_marker},
      {"marker of another program",
       [&] {
         write_file(folder / kBundleMarkerName, bundle_marker_json({"org.other", "1", {}}));
       },
       "its bundle marker names `org.other`, not `io.quillet.test`"},
      {"marker that is not JSON", [&] { write_file(folder / kBundleMarkerName, "identifier=io.quillet.test"); },
       "parse error"},
      {"marker without a version",
       [&] { write_file(folder / kBundleMarkerName, R"({"identifier":"io.quillet.test"})"); },
       "the bundle marker has no string `version`"},
      {"marker nested too deep", [&] { write_file(folder / kBundleMarkerName, std::string(100000, '[')); },
       "JSON text is larger than 65536 bytes"},
      {"marker listing an executable outside the folder",
       [&] {
         // "../quillet" points outside the folder, so the marker's executables list is refused.
         write_file(folder / kBundleMarkerName, bundle_marker_json({kIdentifier, "1", {"../quillet"}}));
       },
       "`executables` holds something other than a path inside the folder"},
      {"marker that is a symbolic link",
       [&] { fs::create_symlink(dir_ / "elsewhere" / kBundleMarkerName, folder / kBundleMarkerName); },
       "Too many levels of symbolic links"},
      {"marker that is a folder", [&] { fs::create_directories(folder / kBundleMarkerName / "x"); },
       "is not a regular file"},
  };
  // Each case rebuilds the folder from scratch, with the old build and another program's file, so
  // the before-and-after comparison shows that nothing was touched.
  for (const auto& c : refused) {
    fs::remove_all(folder);
    write_file(folder / "quillet", "old build");
    write_file(folder / "other-program", "not ours");
    c.marker();
    const std::string before = describe_tree(folder);
    auto s = install(update, archive, options());
    ASSERT_FALSE(s.ok()) << c.what;
    if (c.refusal) {
      EXPECT_EQ(s.error().message, c.refusal) << c.what;
    } else {
      EXPECT_THAT(s.error().message, ::testing::StartsWith("this copy is not an updatable bundle: ")) << c.what;
      EXPECT_THAT(s.error().message, HasSubstr(c.rule)) << c.what;
      EXPECT_THAT(s.error().message, ::testing::EndsWith("; update it the way it was installed")) << c.what;
    }
    // check_updatable must refuse with the same message install gives, so the stand-alone check
    // and the install agree.
    EXPECT_EQ(check_updatable(update).error().message, s.error().message) << c.what;
    EXPECT_EQ(describe_tree(folder), before) << c.what;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << c.what;
  }

  // The success path: with a valid marker for this program, the folder becomes the released tree,
  // which includes the new 0.2.0 marker.
  fs::remove_all(folder);
  write_file(folder / "quillet", "old build");
  write_file(folder / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));
  auto s = install(update, archive, options());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(describe_tree(folder), released_tree);
  EXPECT_TRUE(is_empty_dir(temp_root_));
}

// An archive that unpacks to something other than a bundle of this program is refused
// before the swap; the old bundle stays.
TEST_F(InstallTest, TheNewTreeMustBeABundleOfThisProgram) {
  // work holds several archive shapes. Only the Quillet.app tree packed by its own name is a valid
  // bundle for update_.
  const fs::path work = dir_ / "shapes";
  const fs::path app = work / "Quillet.app";
  write_file(app / "Contents/MacOS/quillet", "new build");
  write_file(app / "Contents/Info.plist", "<plist/>");
  write_file(work / "Other.app/Contents/MacOS/quillet", "other build");
  write_file(work / "NoExe.app/Contents/MacOS/helper", "helper");
  write_file(work / "linux/quillet/quillet", "new build");
  write_file(work / "linux/quillet/lib.so", "lib");
  write_file(work / "linux-other/quillet/quillet", "new build");
  write_file(work / "linux-other/quillet" / kBundleMarkerName, bundle_marker_json({"org.other", "2", {}}));

  // An installed folder-style bundle with this program's marker, for the two Linux-shaped cases.
  write_file(dir_ / "linux-bundle/quillet", "old build");
  write_file(dir_ / "linux-bundle" / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));
  Update linux_update = update_;
  linux_update.extract_path = dir_ / "linux-bundle";
  linux_update.executable_in_bundle = "quillet";

  // Each case names the Update to apply, because the Linux archives are checked against the folder
  // bundle's marker and not against update_.
  struct Case {
    const char* what;
    const Update* update;
    Bytes archive;
    const char* error;
  } cases[] = {
      {"the bundle's contents without its folder (tar -C Quillet.app .)", &update_, tar(app, "flat.tar.gz", {"."}),
       "`Contents/MacOS/quillet` is missing"},
      {"two top-level folders", &update_, tar(work, "two.tar.gz", {"Quillet.app", "Other.app"}),
       "one top-level folder"},
      {"no executable where the running one is", &update_, tar(work, "noexe.tar.gz", {"NoExe.app"}),
       "`Contents/MacOS/quillet` is missing"},
      {"Linux bundle without a marker", &linux_update, tar(work / "linux", "nomarker.tar.gz", {"quillet"}),
       "quillet-bundle.json"},
      {"Linux bundle of another program", &linux_update, tar(work / "linux-other", "other.tar.gz", {"quillet"}),
       "names `org.other`"},
  };
  for (const auto& c : cases) {
    // before is recorded per case because the two Update values point at different installed
    // copies.
    const std::string before = describe_tree(c.update->extract_path);
    auto s = install(*c.update, c.archive, options());
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_THAT(s.error().message, HasSubstr(c.error)) << c.what;
    EXPECT_EQ(describe_tree(c.update->extract_path), before) << c.what;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << c.what;
  }

  // Leading "./" components before the bundle's own folder are dropped.
  auto s = install(update_, tar(work, "dotted.tar.gz", {"./Quillet.app"}), options());
  // The archive's entries start with "./Quillet.app", and this must install like the plain name.
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(describe_tree(bundle_), describe_tree(app));
}

// Non-ASCII names install from every tar format GNU tar writes, whatever the process
// locale (this test runs in the C locale, where pax names used to fail).
TEST_F(InstallTest, NonAsciiNamesInstallFromEveryTarFormat) {
  // The names cover Latin accents, a folder and file in another script, and a symlink whose target
  // is a non-ASCII name.
  const fs::path work = dir_ / "names";
  const fs::path app = work / "Quillet.app";
  write_file(app / "Contents/MacOS/quillet", "new build");
  write_file(app / "Contents/Resources/café.txt", "crème");
  write_file(app / "Contents/Resources/données/日本語.txt", "テキスト");
  fs::create_symlink("café.txt", app / "Contents/Resources/lien-vers-café");
  const std::string expected = describe_tree(app);
  // Each format overwrites the same bundle, so every iteration must reproduce expected on its own.
  for (const char* format : {"gnu", "ustar", "pax", "posix"}) {
    auto s =
        install(update_, tar(work, std::string(format) + ".tar.gz", {"--format", format, "Quillet.app"}), options());
    ASSERT_TRUE(s.ok()) << format << ": " << s.error().message;
    EXPECT_EQ(describe_tree(bundle_), expected) << format;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << format;
  }
}

// A small archive that unpacks to a lot (64 MiB of zeros in about 64 KiB) is refused
// before its big entry is written: by the default cap of 200 times the archive, by a
// set cap, and by the free space the staging file system must keep.
TEST_F(InstallTest, DecompressionBombsAreRefusedBeforeTheyFillTheDisk) {
  const fs::path work = dir_ / "bomb";
  write_file(work / "Quillet.app/Contents/MacOS/quillet", "new build");
  {
    // 64 MiB of zeros compresses to a small archive, which is what makes it a bomb.
    std::ofstream zeros(work / "Quillet.app/Contents/zeros", std::ios::binary);
    const std::string mib(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) zeros << mib;
  }
  const Bytes bomb = tar(work, "bomb.tar.gz", {"Quillet.app"});
  // Checks the test's premise: 200 times the archive's size must stay under 64 MiB, or the default
  // cap would not be exceeded.
  ASSERT_LT(bomb.size() * 200, uint64_t{64} << 20);
  // The source tree is removed so the disk holds only the archive bytes.
  fs::remove_all(work / "Quillet.app");

  // The most the staging folders ever held when the free space was asked.
  uint64_t most_staged = 0;
  // Sums the sizes of regular files under temp_root_, i.e. what staging holds at that moment.
  auto staged_bytes = [&] {
    uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(temp_root_))
      if (e.is_regular_file()) total += e.file_size();
    return total;
  };
  // Builds a free_space callback that reports a fixed number of bytes. Each time install asks for
  // free space, the callback also records the most bytes staged so far.
  auto free_space = [&](uint64_t bytes) {
    return [&, bytes](const fs::path&) -> std::optional<uint64_t> {
      most_staged = std::max(most_staged, staged_bytes());
      return bytes;
    };
  };
  // In the last case, 100 MiB is reported free while 64 MiB must stay free, so the 64 MiB entry
  // does not fit. The 1 GiB total cap keeps the cap check out of the way.
  struct Case {
    const char* what;
    UnpackLimits limits;
    const char* error;
  } cases[] = {
      {"default cap", {.free_space = free_space(uint64_t{1} << 40)}, "unpacks to more than"},
      {"set cap",
       {.max_total_bytes = uint64_t{16} << 20, .free_space = free_space(uint64_t{1} << 40)},
       "unpacks to more than 16 MiB"},
      {"free space margin",
       {.max_total_bytes = uint64_t{1} << 30,
        .min_free_bytes = uint64_t{64} << 20,
        .free_space = free_space(100 << 20)},
       "not enough free space"},
  };
  for (auto& c : cases) {
    most_staged = 0;
    InstallOptions o = options();
    o.limits = c.limits;
    auto s = install(update_, bomb, o);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_THAT(s.error().message, HasSubstr(c.error)) << c.what;
    // Less than 1 MiB staged at every free-space query shows the refusal came before the 64 MiB
    // entry was written.
    EXPECT_LT(most_staged, uint64_t{1} << 20) << c.what;
    EXPECT_EQ(describe_tree(bundle_), old_tree_) << c.what;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << c.what;
  }

  // Shown values: 1000 to 200000 and 40 MiB to 8000 MiB are each 200 times the archive. At 100 MiB
  // the cap is 8 GiB rather than 20000 MiB, so the cap has a ceiling.
  for (auto [archive_size, cap] : {std::pair<uint64_t, uint64_t>{1000, 200000},
                                   {uint64_t{40} << 20, uint64_t{8000} << 20},
                                   {uint64_t{100} << 20, uint64_t{8} << 30}}) {
    EXPECT_EQ(default_unpack_cap(archive_size), cap) << archive_size;
  }
}

TEST_F(InstallTest, BrokenArchivesFailBeforeTheBundleIsTouched) {
  // Three bad inputs: the first half of a valid archive, plain text, and the valid archive with
  // bytes 40 to 79 XORed with 0x5a. Each must fail with the bundle unchanged and staging removed.
  Bytes truncated(archive_.begin(), archive_.begin() + static_cast<long>(archive_.size() / 2));
  Bytes not_gzip = quillet::update_testing::bytes_of("plain text, not an archive");
  Bytes corrupt = archive_;
  for (size_t i = 40; i < corrupt.size() && i < 80; ++i) corrupt[i] ^= 0x5a;
  for (const Bytes* bad : {&truncated, &not_gzip, &corrupt}) {
    auto s = install(update_, *bad, options());
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(describe_tree(bundle_), old_tree_);
    EXPECT_TRUE(is_empty_dir(temp_root_));
  }
}

// Refuses the swap as a bundle in a folder the user may not write would.
class DeniedFileSystem : public FileSystem {
 public:
  // Every exchange is denied, so install cannot swap atomically and must fall back.
  std::error_code exchange(const fs::path&, const fs::path&) override {
    return std::make_error_code(std::errc::permission_denied);
  }
  // Only moving the installed bundle, named Quillet.app, is denied; every other rename goes to the
  // real implementation.
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (from.filename() == "Quillet.app") return std::make_error_code(std::errc::permission_denied);
    return FileSystem::rename(from, to);
  }
  // Records instead of touching, so the test can see whether install touched the bundle after each
  // outcome.
  void touch(const fs::path& bundle) override { touched.push_back(bundle); }
  std::vector<fs::path> touched;
};

// Records every call and snapshots the staging tree at that moment. When set to succeed, it
// delegates to an argv replacer built with an empty list; otherwise it fails like a cancelled
// password prompt.
class RecordingReplacer : public platform::privileged::Replacer {
 public:
  explicit RecordingReplacer(bool succeed) : succeed_(succeed) {}
  Status replace(const fs::path& bundle, const fs::path& staging) override {
    calls.emplace_back(bundle, staging);
    staging_tree = describe_tree(staging);
    if (!succeed_) return Error{"User canceled."};
    return platform::privileged::make_argv_replacer({})->replace(bundle, staging);
  }
  std::vector<std::pair<fs::path, fs::path>> calls;
  std::string staging_tree;

 private:
  bool succeed_;
};

TEST_F(InstallTest, PermissionDeniedGoesThroughThePrivilegedPath) {
  DeniedFileSystem denied;
  RecordingReplacer cancelled(false);
  auto s = install(update_, archive_, options(&denied, &cancelled));
  ASSERT_FALSE(s.ok());
  // The replacer's "User canceled." is not passed through; install reports its own message.
  EXPECT_EQ(s.error().message, "Failed to move the new app into place");
  ASSERT_EQ(cancelled.calls.size(), 1u);
  EXPECT_EQ(cancelled.calls[0].first, bundle_);
  // The staging folder already held the complete new tree when it was handed over.
  EXPECT_EQ(cancelled.staging_tree, new_tree_);
  EXPECT_EQ(describe_tree(bundle_), old_tree_);
  EXPECT_TRUE(is_empty_dir(temp_root_));
  // A failed privileged replace leads to no touch.
  EXPECT_TRUE(denied.touched.empty());

  RecordingReplacer granted(true);
  s = install(update_, archive_, options(&denied, &granted));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(describe_tree(bundle_), new_tree_);
  // After a privileged success, touch is called exactly once, with the bundle's path.
  EXPECT_EQ(denied.touched, std::vector<fs::path>{bundle_});
  EXPECT_TRUE(is_empty_dir(temp_root_));
}

TEST_F(InstallTest, PrivilegedScriptTakesHostilePathsAsData) {
  // The script's paths arrive as arguments: quotes, "$(...)" and newlines stay text.
  const fs::path odd_parent = dir_ / "it's \"odd\" $(touch pwned) `id`\nline";
  const fs::path odd_bundle = odd_parent / "Quillet.app";
  const fs::path odd_staging = dir_ / "stage 'x'";
  write_file(odd_bundle / "old.txt", "old");
  write_file(odd_staging / "new.txt", "new");
  // The script runs in dir_, so if "$(touch pwned)" were executed it would create dir_/pwned,
  // which is checked for below.
  auto argv = platform::privileged::replace_argv(odd_bundle, odd_staging, {});
  EXPECT_EQ(run(argv, dir_.path()).status, 0);
  EXPECT_EQ(describe_tree(odd_bundle), "new.txt: 644 file new\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  // The odd parent holds exactly one entry, the bundle, so the staging folder was moved in and
  // nothing extra was left.
  EXPECT_EQ(std::distance(fs::directory_iterator(odd_parent), fs::directory_iterator()), 1);

  // Without the empty list, the argv starts with pkexec /bin/sh. The two paths are its last two
  // arguments, and pkexec[3] does not contain the bundle path, so paths are not spliced into the
  // script text.
  auto pkexec = platform::privileged::replace_argv(odd_bundle, odd_staging);
  ASSERT_GE(pkexec.size(), 3u);
  EXPECT_EQ(pkexec[0], "pkexec");
  EXPECT_EQ(pkexec[1], "/bin/sh");
  EXPECT_EQ(pkexec[pkexec.size() - 2], odd_bundle.string());
  EXPECT_EQ(pkexec.back(), odd_staging.string());
  EXPECT_EQ(pkexec[3].find(odd_bundle.string()), std::string::npos);
}

TEST(AppleScriptSource, QuotesForTheShellThenForAppleScript) {
  struct Case {
    const char* bundle;
    const char* staging;
    const char* source;
  } cases[] = {
      {"/Applications/Quillet.app", "/tmp/shell_updated_appAbC",
       R"(do shell script "rm -rf '/Applications/Quillet.app' && mv -f '/tmp/shell_updated_appAbC' '/Applications/Quillet.app'" with administrator privileges)"},
      {"/Apps/Bob's.app", "/tmp/s",
       R"(do shell script "rm -rf '/Apps/Bob'\\''s.app' && mv -f '/tmp/s' '/Apps/Bob'\\''s.app'" with administrator privileges)"},
      {"/Apps/\"Q\"\\x.app", "/tmp/$(id)",
       R"(do shell script "rm -rf '/Apps/\"Q\"\\x.app' && mv -f '/tmp/$(id)' '/Apps/\"Q\"\\x.app'" with administrator privileges)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::privileged::applescript_replace_source(c.bundle, c.staging), c.source);
  }
}

// Counts the seam's steps and, at the chosen one, fails it or kills the process.
class FaultyFileSystem : public FileSystem {
 public:
  // kFail makes the chosen step return an error. kKill raises SIGKILL, so the process dies in the
  // middle of the install.
  enum class Mode { kFail, kKill };
  // fault_at -1 never matches, so the object only counts steps. atomic_swap false makes exchange
  // report "not supported" without counting a step, which forces the rename fallback.
  FaultyFileSystem(int fault_at, Mode mode, bool atomic_swap)
      : fault_at_(fault_at), mode_(mode), atomic_(atomic_swap) {}
  int steps() const { return step_; }

  Result<fs::path> make_temp_dir(const fs::path& parent, std::string_view prefix) override {
    if (fault()) return Error{"injected"};
    return FileSystem::make_temp_dir(parent, prefix);
  }
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    if (!atomic_) return std::make_error_code(std::errc::function_not_supported);
    if (fault()) return std::make_error_code(std::errc::io_error);
    return FileSystem::exchange(a, b);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (fault()) return std::make_error_code(std::errc::io_error);
    return FileSystem::rename(from, to);
  }
  std::error_code remove_all(const fs::path& path) override {
    if (fault()) return std::make_error_code(std::errc::io_error);
    return FileSystem::remove_all(path);
  }
  // Counts as a step but never fails, so it is a place where a kill can land.
  bool exists(const fs::path& path) override {
    (void)fault();
    return FileSystem::exists(path);
  }
  Status unpack(std::span<const uint8_t> archive, const fs::path& staging, const UnpackLimits& limits) override {
    if (fault()) return Error{"injected"};
    return FileSystem::unpack(archive, staging, limits);
  }
  // A faulted touch is simply skipped; touch has no error to return.
  void touch(const fs::path& bundle) override {
    if (!fault()) FileSystem::touch(bundle);
  }

 private:
  // Each seam call that calls this advances step_. Only the call whose 0-based index equals
  // fault_at_ faults.
  bool fault() {
    if (step_++ != fault_at_) return false;
    if (mode_ == Mode::kKill) ::raise(SIGKILL);
    return true;
  }
  int fault_at_;
  Mode mode_;
  bool atomic_;
  int step_ = 0;
};

// An error or a kill at any step leaves a complete bundle, old or new. A kill between
// the two renames of the fallback (no atomic swap) leaves the bundle only in the backup
// folder: the next install or service start puts it back, and clears every temporary
// folder the killed install left.
TEST_F(InstallTest, ACompleteBundleSurvivesAFaultOrAKillAtEveryStep) {
  // Restores the old bundle exactly, so each run starts from old_tree_.
  auto reset_bundle = [&] {
    fs::remove_all(bundle_);
    write_file(bundle_ / "Contents/MacOS/quillet", "#!/bin/sh\necho old\n");
    write_file(bundle_ / "Contents/old-only.txt", "stale");
  };
  bool bundle_was_missing = false;
  for (bool atomic : {true, false}) {
    reset_bundle();
    // A counting run with no fault finds how many steps a full install takes; the loop then faults
    // each of those steps once.
    FaultyFileSystem counter(-1, FaultyFileSystem::Mode::kFail, atomic);
    ASSERT_TRUE(install(update_, archive_, options(&counter)).ok());
    const int steps = counter.steps();
    ASSERT_GE(steps, 5);
    for (int k = 0; k < steps; ++k) {
      reset_bundle();
      FaultyFileSystem faulty(k, FaultyFileSystem::Mode::kFail, atomic);
      (void)install(update_, archive_, options(&faulty));
      std::string tree = describe_tree(bundle_);
      // A failed step must leave the bundle exactly old or exactly new, never a mixture.
      EXPECT_TRUE(tree == old_tree_ || tree == new_tree_) << "fault at step " << k << " atomic=" << atomic << "\n"
                                                          << tree;
      // A failed removal leaves a folder of this (live) process; only a dead one's are cleared.
      fs::remove_all(temp_root_);
      // Recreated so the next kill run starts with an empty temp root.
      fs::create_directories(temp_root_);

      reset_bundle();
      // The install runs in a forked child, so SIGKILL ends only the child. The child's _exit
      // skips the parent's copied destructors and atexit handlers.
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        FaultyFileSystem killer(k, FaultyFileSystem::Mode::kKill, atomic);
        (void)install(update_, archive_, options(&killer));
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
      // Only the atomic swap keeps a bundle at its path after a kill; the fallback may leave it
      // only in the backup.
      if (atomic) {
        tree = describe_tree(bundle_);
        EXPECT_TRUE(tree == old_tree_ || tree == new_tree_) << "killed at step " << k << "\n" << tree;
      }
      bundle_was_missing = bundle_was_missing || !fs::exists(bundle_);
      // Recovery must put back a missing bundle and clear the killed install's folders.
      recover_interrupted_installs(bundle_, temp_root_);
      tree = describe_tree(bundle_);
      EXPECT_TRUE(tree == old_tree_ || tree == new_tree_)
          << "killed at step " << k << " atomic=" << atomic << ", then recovered\n"
          << tree;
      EXPECT_TRUE(is_empty_dir(temp_root_)) << "killed at step " << k << " atomic=" << atomic;
      // The bundle's parent must hold only the bundle: no staging folder left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(bundle_.parent_path()), fs::directory_iterator()), 1);
    }
  }
  // At least one kill must have left no bundle, which proves the loop reached the window between
  // the two renames.
  EXPECT_TRUE(bundle_was_missing) << "no kill fell between the two renames";
}

// The clean-up removes only what is certainly a leftover of this user's dead install.
TEST_F(InstallTest, CleanUpTouchesOnlyLeftoversOfDeadInstallsOfThisUser) {
  // Forks a child that exits at once and reaps it, giving a PID of a dead process. Leftover names
  // embed a PID, as shell_updated_app<pid>-<suffix> for staging and
  // shell_current_app<pid>-<suffix> for a backup.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  const fs::path victim = dir_ / "victim";
  write_file(victim / "precious", "keep me");
  // With no bundle present, recovery must restore it from the a3 backup, whose bundle note holds
  // this path.
  fs::remove_all(bundle_);  // killed between the two renames
  const std::string note = bundle_.string();

  // Stays open across the recovery so its flock is still held, and is closed afterwards.
  int held_lock = -1;
  struct Case {
    const char* what;
    fs::path path;
    std::function<void(const fs::path&)> make;
    bool stays;
  } cases[] = {
      {"staging of a dead install", temp_root_ / ("shell_updated_app" + dead + "-a1"),
       [](const fs::path& p) { write_file(p / "Contents/x", "partial"); }, false},
      {"empty backup of a dead install", temp_root_ / ("shell_current_app" + dead + "-a2"),
       [](const fs::path& p) { fs::create_directories(p); }, false},
      {"backup holding this bundle, bundle path empty", temp_root_ / ("shell_current_app" + dead + "-a3"),
       [&](const fs::path& p) {
         write_file(p / "bundle", note);
         write_file(p / "current_app/Contents/MacOS/quillet", "#!/bin/sh\necho old\n");
         write_file(p / "current_app/Contents/old-only.txt", "stale");
       },
       false},
      // What a clean-up cut short by a kill leaves: the previous bundle half deleted,
      // by older versions also without its note. Never put back, always finished.
      {"previous bundle half deleted, without its note", temp_root_ / ("shell_current_app" + dead + "-a5"),
       [](const fs::path& p) { write_file(p / "current_app/Contents/MacOS/quillet", "#!/bin/sh\necho old\n"); }, false},
      {"previous bundle renamed aside for deletion", temp_root_ / ("shell_current_app" + dead + "-a6"),
       [&](const fs::path& p) {
         write_file(p / "bundle", note);
         write_file(p / "discarded/Contents/MacOS/quillet", "half");
       },
       false},
      {"staging beside the bundle", bundle_.parent_path() / (".Quillet.app.shell_updated_app" + dead + "-a4"),
       [](const fs::path& p) { write_file(p / "x", "partial"); }, false},
      {"staging of a live install", temp_root_ / ("shell_updated_app" + alive + "-b1"),
       [](const fs::path& p) { write_file(p / "x", "in use"); }, true},
      {"staging locked by an install in another PID namespace", temp_root_ / ("shell_updated_app" + dead + "-b2"),
       [&](const fs::path& p) {
         write_file(p / "x", "in use");
         // The lock marks the folder as in use even though the PID in its name is dead, as when
         // the install runs in another PID namespace.
         held_lock = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
         ASSERT_EQ(::flock(held_lock, LOCK_EX), 0);
       },
       true},
      {"link named like a leftover", temp_root_ / ("shell_updated_app" + dead + "-b3"),
       [&](const fs::path& p) { fs::create_directory_symlink(victim, p); }, true},
      {"backup of another bundle", temp_root_ / ("shell_current_app" + dead + "-b4"),
       [](const fs::path& p) {
         // The note names a different bundle, so this backup may be another app's only copy and
         // stays.
         write_file(p / "bundle", "/Applications/Other.app");
         write_file(p / "current_app/x", "the other app's only copy");
       },
       true},
      {"name without an owner", temp_root_ / "shell_updated_appQx81Zc",
       [](const fs::path& p) { write_file(p / "x", "?"); }, true},
      {"another user's leftover", temp_root_ / ("shell_updated_app" + dead + "-b6"),
       [](const fs::path& p) {
         write_file(p / "x", "theirs");
         // Only root can give the folder to another uid. For other users it stays their own
         // leftover, which is why stays equals getuid() == 0.
         if (::getuid() == 0) (void)::chown(p.c_str(), 4242, 4242);
       },
       ::getuid() == 0},
  };
  // Every leftover is made first, then one recovery pass has to sort them all.
  for (auto& c : cases) c.make(c.path);
  recover_interrupted_installs(bundle_, temp_root_);
  for (const auto& c : cases) {
    struct stat st;
    // lstat, so a symlink counts as present by itself, whatever it points to.
    EXPECT_EQ(::lstat(c.path.c_str(), &st) == 0, c.stays) << c.what;
  }
  EXPECT_EQ(describe_tree(bundle_), old_tree_);
  EXPECT_EQ(describe_tree(victim), "precious: 644 file keep me\n");
  ::close(held_lock);

  // With the bundle in place, a backup of it goes, unless it was kept on purpose.
  const fs::path done = temp_root_ / ("shell_current_app" + dead + "-c1");
  const fs::path kept = temp_root_ / ("shell_current_app" + dead + "-c2");
  for (const auto& p : {done, kept}) {
    write_file(p / "bundle", note);
    write_file(p / "current_app/x", "previous");
  }
  write_file(kept / "keep", "");
  recover_interrupted_installs(bundle_, temp_root_);
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(kept / "current_app/x"));
  EXPECT_EQ(describe_tree(bundle_), old_tree_);
}

// A copy that is not a marked folder of this program is refused with the rule that
// failed, before anything is unpacked.
TEST_F(InstallTest, RefusalsNameTheRuleThatFailed) {
  // real is a marked folder of this program, link is a symlink to it, packaged carries a package
  // marker, and plain-file is not a folder.
  const fs::path real = dir_ / "real";
  write_file(real / "quillet", "old build");
  write_file(real / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));
  fs::create_directory_symlink(real, dir_ / "link");
  write_file(dir_ / "packaged/quillet", "old build");
  write_file(dir_ / "packaged" / kPackageMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));
  write_file(dir_ / "plain-file", "x");
  const std::string kPrefix = "this copy is not an updatable bundle: ";
  struct Case {
    fs::path bundle;
    std::string message;
  } cases[] = {
      {dir_ / "link", kPrefix + "`" + (dir_ / "link").string() +
                          "` is a symbolic link (update the folder it points to); update it the way it was installed"},
      {dir_ / "packaged", kInstalledByPackageManager},
      // A system folder holds other programs: no marker, whoever runs the update.
      {"/usr/bin", kPrefix +
                       "`/usr/bin` has no bundle marker `quillet-bundle.json`, so it may hold other programs too; "
                       "update it the way it was installed"},
      {dir_ / "plain-file",
       kPrefix + "`" + (dir_ / "plain-file").string() + "` is not a folder; update it the way it was installed"},
  };
  for (const auto& c : cases) {
    Update update = update_;
    update.extract_path = c.bundle;
    update.executable_in_bundle = "quillet";
    auto s = install(update, archive_, options());
    ASSERT_FALSE(s.ok()) << c.bundle;
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(check_updatable(update).error().message, c.message);
  }
  // After the refusals, the link is still a link, the real folder's build is unchanged, and
  // update_ itself still passes the check.
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(real / "quillet"), "old build");
  EXPECT_TRUE(is_empty_dir(temp_root_));
  EXPECT_TRUE(check_updatable(update_).ok());
}

// The installed marker lists the executables a bundle must keep: an archive without the
// launcher (or with it not executable) is refused; one with every executable installs.
TEST_F(InstallTest, EveryExecutableTheMarkerNamesMustArrive) {
  // The installed marker lists two executables, and update names quillet-app as the running one.
  // quillet is therefore required only because the marker lists it.
  const fs::path folder = dir_ / "Quillet";
  write_file(folder / "quillet", "old launcher");
  write_file(folder / "quillet-app", "old program");
  write_file(folder / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {"quillet", "quillet-app"}}));
  const std::string before = describe_tree(folder);
  Update update = update_;
  update.extract_path = folder;
  update.executable_in_bundle = "quillet-app";  // the program runs; the launcher started it

  const fs::path work = dir_ / "releases";
  // Packs a release of folder Quillet under work/name, with the launcher left out or given
  // launcher_mode.
  auto release = [&](const std::string& name, bool launcher, mode_t launcher_mode) {
    const fs::path top = work / name / "Quillet";
    write_file(top / "quillet-app", "new program");
    ::chmod((top / "quillet-app").c_str(), 0755);
    if (launcher) {
      write_file(top / "quillet", "new launcher");
      ::chmod((top / "quillet").c_str(), launcher_mode);
    }
    write_file(top / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.2.0", {"quillet", "quillet-app"}}));
    return tar(work / name, name + ".tar.gz", {"Quillet"});
  };
  // A launcher with mode 0644 is refused with the same message as a missing one.
  for (const auto& [what, archive] : {std::pair{"no launcher", release("missing", false, 0)},
                                      std::pair{"a launcher that is not executable", release("plain", true, 0644)}}) {
    auto s = install(update, archive, options());
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_EQ(s.error().message,
              "the update archive does not hold a bundle of this program: it lacks the executable `quillet`, which "
              "the installed bundle's marker names among the programs it must keep")
        << what;
    EXPECT_EQ(describe_tree(folder), before) << what;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << what;
  }
  auto s = install(update, release("whole", true, 0755), options());
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(read_file(folder / "quillet"), "new launcher");
}

// Root never works in a folder another user can change: it would leave files of root
// there, and that user could redirect its writes. The folder stays as it was.
TEST_F(InstallTest, RootRefusesAFolderAnotherUserCanChange) {
  // Chowning files to other users needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* what;
    uid_t bundle_owner, parent_owner;
    mode_t parent_mode;
    std::string rule;
  } cases[] = {
      {"the bundle is another user's", 4242, 0, 0755,
       "it belongs to uid 4242, and the update would leave files of root"},
      {"its folder is another user's", 0, 4242, 0755, "belongs to uid 4242, who could change it while root works"},
      {"its folder is writable by all", 0, 0, 0777, "other users may change the folder that holds it"},
  };
  for (const auto& c : cases) {
    const fs::path parent = dir_ / "owned";
    fs::remove_all(parent);
    const fs::path folder = parent / "Quillet";
    write_file(folder / "quillet", "old build");
    write_file(folder / kBundleMarkerName, bundle_marker_json({kIdentifier, "0.1.6", {}}));
    // lchown changes the named entries themselves, not the targets of any links.
    for (const auto& p : {folder / "quillet", folder / kBundleMarkerName, folder})
      ASSERT_EQ(::lchown(p.c_str(), c.bundle_owner, c.bundle_owner), 0);
    // The parent's owner and mode are the other two rules root checks before working in it.
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, c.parent_owner), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    const std::string before = describe_tree(folder);
    Update update = update_;
    update.extract_path = folder;
    update.executable_in_bundle = "quillet";
    auto s = install(update, archive_, options());
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_THAT(s.error().message, ::testing::StartsWith("refusing to update `" + folder.string() + "` as root: "));
    EXPECT_THAT(s.error().message, HasSubstr(c.rule)) << c.what;
    EXPECT_EQ(describe_tree(folder), before) << c.what;
    struct stat st;
    ASSERT_EQ(::lstat((folder / "quillet").c_str(), &st), 0);
    // The bundle's files keep their original owner, showing root wrote nothing there.
    EXPECT_EQ(st.st_uid, c.bundle_owner) << c.what;
    EXPECT_TRUE(is_empty_dir(temp_root_)) << c.what;
  }
}

// The free-space margin grows with the update: a few-MB update installs where a fixed
// 128 MiB margin refused it, and a refusal gives the figures.
TEST_F(InstallTest, TheFreeSpaceMarginIsAShareOfTheUpdate) {
  const fs::path work = dir_ / "sized";
  write_file(work / "Quillet.app/Contents/MacOS/quillet", "new build");
  {
    // 4 MiB of one repeated byte compresses small but unpacks to exactly 4 MiB.
    std::ofstream blob(work / "Quillet.app/Contents/blob", std::ios::binary);
    blob << std::string(uint64_t{4} << 20, 'q');
  }
  const Bytes archive = tar(work, "sized.tar.gz", {"Quillet.app"});
  // A 1 GiB total cap takes the cap out of play, so only the reported free space decides.
  auto with_free = [&](uint64_t free) {
    InstallOptions o = options();
    o.limits.max_total_bytes = uint64_t{1} << 30;
    o.limits.free_space = [free](const fs::path&) -> std::optional<uint64_t> { return free; };
    return o;
  };
  // 4 MiB + an eighth + 1 MiB floor = 5.5 MiB: 5 MiB free is too little.
  auto s = install(update_, archive, with_free(uint64_t{5} << 20));
  // Margin is 4/8 + 1 = 1.5 MiB, so 4 + 1.5 = 5.5 MiB is needed; 5 MiB free is refused and 6 MiB
  // below succeeds.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "refusing to unpack the update archive: not enough free space in `" +
                                   temp_root_.string() + "` for `Quillet.app/Contents/blob` (4.0 MiB): 5.0 MiB free, " +
                                   "and the update keeps 1.5 MiB free after it (1/8 of the 4.0 MiB it unpacks to so " +
                                   "far, plus 1.0 MiB)");
  EXPECT_EQ(describe_tree(bundle_), old_tree_);
  EXPECT_TRUE(is_empty_dir(temp_root_));
  s = install(update_, archive, with_free(uint64_t{6} << 20));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(read_file(bundle_ / "Contents/MacOS/quillet"), "new build");
}

}  // namespace
}  // namespace quillet::app::services::updater
