// Reading and saving the state file on a real file system, with whatever a user's
// machine may have left at its path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/services/window_state/state_file.hpp"
#include "support/temp_dir.hpp"

namespace ws = quillet::app::services::window_state;
namespace fs = std::filesystem;

namespace {

// One saved window under the label "main". The field values only need to survive a write and a
// read.
const ws::StateMap kStates{{"main", {640, 480, 100, 200, 7, 8, false, true, true, false}}};

// Each test gets a fresh scratch folder, and the state file path inside it does not exist until a
// test creates it.
class StateFileIo : public ::testing::Test {
 protected:
  quillet::testing::TempDir scratch_{"quillet-state-io-"};
  void SetUp() override {
    root_ = scratch_.path();
    path_ = root_ / ".window-state.json";
  }

  // The temporary stream truncates the file and is closed at the end of the statement, so the text
  // is on disk when write returns.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits, so results compare with plain octal modes.
  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  // The exact text write_state_file is expected to produce; value() stops the test if
  // serialisation fails.
  static std::string valid_text() { return ws::serialize_state_file(kStates).value(); }

  fs::path root_;
  fs::path path_;
};

// The same states must read back from the file itself and through a symlink to it in another
// folder.
TEST_F(StateFileIo, ReadsAValidFileDirectlyOrThroughALink) {
  write(path_, valid_text());
  EXPECT_EQ(ws::read_state_file(path_), kStates);
  fs::path elsewhere = root_ / "dotfiles" / "state.json";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(path_, elsewhere);
  fs::create_symlink(elsewhere, path_);
  EXPECT_EQ(ws::read_state_file(path_), kStates);
}

TEST_F(StateFileIo, AnythingButASmallRegularFileReadsAsNoSavedState) {
  // Each case leaves something at the path; none may throw, hang or read without end.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"missing", [](const fs::path&) {}},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".nowhere", p); }},
      {"larger than 1 MiB",
       [](const fs::path& p) { write(p, valid_text() + std::string(ws::kMaxStateFileBytes, ' ')); }},
      {"damaged", [](const fs::path& p) { write(p, valid_text().substr(0, 40)); }},
  };
  // remove_all clears whatever the previous case left, a directory included, so each case starts
  // from an empty path.
  for (const auto& [name, make] : cases) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    make(path_);
    // An empty map means no saved state. The oversized case pads valid text with
    // kMaxStateFileBytes spaces, so it is still valid JSON and only its size is refused. The
    // damaged case keeps just the first 40 bytes.
    EXPECT_TRUE(ws::read_state_file(path_).empty()) << name;
  }
}

TEST_F(StateFileIo, AnUnreadableFileReadsAsNoSavedState) {
  // Root can read a file whatever its mode, so the test would not exercise the unreadable case.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write(path_, valid_text());
  fs::permissions(path_, fs::perms::none);
  EXPECT_TRUE(ws::read_state_file(path_).empty());
}

// A state file created from nothing gets mode 0600, readable and writable only by its owner.
TEST_F(StateFileIo, ANewFileIsTheUsersOnly) {
  ASSERT_TRUE(ws::write_state_file(path_, kStates).ok());
  EXPECT_EQ(read(path_), valid_text());
  EXPECT_EQ(mode_of(path_), 0600u);
}

// Replacing an existing 0640 file keeps 0640 instead of the 0600 a new file gets.
TEST_F(StateFileIo, SavingKeepsTheModeOfTheFileItReplaces) {
  write(path_, "{}");
  fs::permissions(path_, static_cast<fs::perms>(0640), fs::perm_options::replace);
  ASSERT_TRUE(ws::write_state_file(path_, kStates).ok());
  EXPECT_EQ(read(path_), valid_text());
  EXPECT_EQ(mode_of(path_), 0640u);
}

TEST_F(StateFileIo, SavingGivesTheOwnerReadAndWriteBackWhateverTheModeWas) {
  // A file the program cannot read back would never restore the window.
  const std::pair<unsigned, unsigned> cases[] = {{0000, 0600}, {0200, 0600}, {0444, 0644}, {04750, 0750}};
  for (const auto& [before, after] : cases) {
    write(path_, "{}");
    ASSERT_EQ(::chmod(path_.c_str(), before), 0);
    ASSERT_TRUE(ws::write_state_file(path_, kStates).ok()) << std::oct << before;
    EXPECT_EQ(mode_of(path_), after) << std::oct << before;
    // Reading back after each save shows the new mode really lets the program restore the states.
    EXPECT_EQ(ws::read_state_file(path_), kStates) << std::oct << before;
  }
}

// Saving through a link rewrites the target's contents and keeps the target's 0644 mode, while the
// path stays a symlink.
TEST_F(StateFileIo, SavingThroughALinkReplacesItsTargetAndKeepsTheLink) {
  fs::path target = root_ / "dotfiles" / "state.json";
  fs::create_directories(target.parent_path());
  write(target, "{}");
  fs::permissions(target, static_cast<fs::perms>(0644), fs::perm_options::replace);
  fs::create_symlink(target, path_);
  ASSERT_TRUE(ws::write_state_file(path_, kStates).ok());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(read(target), valid_text());
  EXPECT_EQ(mode_of(target), 0644u);
  // No temporary file is left in either directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StateFileIo, ALinkOutOfTheStateFolderIsNeverWrittenThrough) {
  // The state folder is one folder of the tree; the "system" file lies beside it. The
  // owner check alone would let this through for root, whose files these all are.
  const fs::path folder = root_ / "config" / "io.quillet.test";
  // The file outside the state folder and its expected text are checked again after every attempt
  // to show it was never changed.
  const fs::path outside = root_ / "etc" / "passwd";
  fs::create_directories(folder);
  fs::create_directories(outside.parent_path());
  write(outside, "root:x:0:0::/root:/bin/sh\n");
  write(folder / "inner.json", "{}");
  const fs::path state = folder / ".window-state.json";
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"a link straight out", [&] { fs::create_symlink(outside, state); }},
      {"a relative link climbing out", [&] { fs::create_symlink("../../etc/passwd", state); }},
      {"a link through the folder and out again",
       [&] { fs::create_symlink(folder.string() + "/../../etc/passwd", state); }},
      {"a link to a link out",
       [&] {
         // "hop" is relative, so it resolves inside the folder. The first link therefore stays
         // within the folder, and only the second hop leads out.
         fs::create_symlink(outside, folder / "hop");
         fs::create_symlink("hop", state);
       }},
  };
  for (const auto& [name, make] : cases) {
    std::error_code ignored;
    // The state link and the hop are removed before each case, so no link from an earlier case is
    // left behind.
    fs::remove(state, ignored);
    fs::remove(folder / "hop", ignored);
    make();
    auto saved = ws::write_state_file(state, kStates);
    ASSERT_FALSE(saved.ok()) << name;
    // The refusal must say the target is outside, not fail for some other reason.
    EXPECT_NE(saved.error().message.find("outside"), std::string::npos) << saved.error().message;
    EXPECT_EQ(read(outside), "root:x:0:0::/root:/bin/sh\n") << name;
    // The refused link itself stays as it was and is not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(state)) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.parent_path()), fs::directory_iterator()), 1) << name;
  }
  // Within the folder a link still leads to the file it names.
  fs::remove(state);
  // A relative link resolves from its own folder, so it names inner.json beside it, and the save
  // rewrites that file.
  fs::create_symlink("inner.json", state);
  ASSERT_TRUE(ws::write_state_file(state, kStates).ok());
  EXPECT_EQ(read(folder / "inner.json"), valid_text());
}

// A link to a path that does not exist is replaced by a regular file at the state path itself, and
// the folder it named is never created.
TEST_F(StateFileIo, ADanglingLinkIsReplacedAndNothingIsCreatedWhereItPointed) {
  fs::path nowhere = root_ / "elsewhere" / "state.json";
  fs::create_symlink(nowhere, path_);
  ASSERT_TRUE(ws::write_state_file(path_, kStates).ok());
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read(path_), valid_text());
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(StateFileIo, WhatIsNotAFileOrALinkToOneIsLeftAlone) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& [name, make] : cases) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    make(path_);
    // symlink_status looks at the path itself, so a link is recorded as a link rather than as the
    // device it points to.
    auto before = fs::symlink_status(path_).type();
    EXPECT_FALSE(ws::write_state_file(path_, kStates).ok()) << name;
    EXPECT_EQ(fs::symlink_status(path_).type(), before) << name;
    // Only the thing itself is in the directory: no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1) << name;
  }
}

}  // namespace
