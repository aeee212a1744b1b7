/*
 * TempDir makes a unique folder with mkdtemp when constructed and deletes it when destroyed.
 * Deletion first gives owner permissions back to the root and to every real subfolder it can
 * reach, so remove_all can empty folders that lost write permission. Errors are ignored. Copying
 * is deleted, so only one object deletes the folder.
 */
#pragma once
// A fresh folder under the system's temporary folder (TMPDIR), removed with everything
// in it, read-only folders a test left behind included.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillet::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillet-test-") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in the temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Directories reached through a symlink are skipped, because chmod follows links and would
      // change permissions outside the tree.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillet::testing
