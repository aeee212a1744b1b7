#include "platform/privileged/privileged.hpp"

namespace quillet::platform::privileged {
namespace {

// $1 bundle, $2 staging. The copy lands beside the bundle first (staging may sit on
// another file system), then two renames in one folder swap the trees, undoing the
// first if the second fails.
constexpr const char* kReplaceScript =
    "set -u\n"
    "new=\"$1.shell_new.$$\"; old=\"$1.shell_old.$$\"\n"
    "rm -rf -- \"$new\" \"$old\"\n"
    "cp -a -- \"$2\" \"$new\" || { rm -rf -- \"$new\"; exit 1; }\n"
    "mv -T -- \"$1\" \"$old\" || { rm -rf -- \"$new\"; exit 1; }\n"
    "if ! mv -T -- \"$new\" \"$1\"; then mv -T -- \"$old\" \"$1\"; rm -rf -- \"$new\"; exit 1; fi\n"
    "rm -rf -- \"$old\"\n";

class ArgvReplacer final : public Replacer {
 public:
  explicit ArgvReplacer(std::vector<std::string> launcher) : launcher_(std::move(launcher)) {}
  Status replace(const std::filesystem::path& bundle, const std::filesystem::path& staging) override {
    if (run_and_wait(replace_argv(bundle, staging, launcher_)) != 0)
      return Error{"the privileged replacement did not complete"};
    return {};
  }

 private:
  std::vector<std::string> launcher_;
};

}  // namespace

std::vector<std::string> replace_argv(const std::filesystem::path& bundle, const std::filesystem::path& staging,
                                      const std::vector<std::string>& launcher) {
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {"/bin/sh", "-c", kReplaceScript, "sh", bundle.string(), staging.string()});
  return argv;
}

std::unique_ptr<Replacer> make_argv_replacer(std::vector<std::string> launcher) {
  return std::make_unique<ArgvReplacer>(std::move(launcher));
}

std::unique_ptr<Replacer> make_default_replacer() {
  // macOS: the program runs applescript_replace_source() on its event loop instead.
  return make_argv_replacer({"pkexec"});
}

}  // namespace quillet::platform::privileged
