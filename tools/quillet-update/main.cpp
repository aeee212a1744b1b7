// quillet-update: the update engine from the command line, for operators checking a
// release before it ships (manifest, signature, archive) and for the benchmarks.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/services/updater/updater.hpp"
#include "util/minisign/base64.hpp"

namespace updater = quillet::app::services::updater;

namespace {

constexpr const char* kUsage = R"(Usage:
  quillet-update check    [options]
  quillet-update download [options] --output FILE
  quillet-update install  [options] --bundle PATH

Checks the update endpoints for a release newer than the current version; `download`
also downloads the archive, verifies its minisign signature and saves it; `install`
also replaces the bundle at PATH with the archive's tree.

Options:
  --endpoint URL          update endpoint (repeatable, tried in order; https only)
  --current-version V     the version to compare with (default )" QUILLET_VERSION R"()
  --target KEY            platform key to use instead of OS-ARCH-KIND / OS-ARCH
  --os WORD               operating-system word of the platform keys and {{target}}
                          (default )" QUILLET_UPDATER_OS R"()
  --arch WORD             architecture word, {{arch}} (default )" QUILLET_UPDATER_ARCH R"()
  --bundle-kind WORD      bundle-kind word, {{bundle_type}} (default )" QUILLET_UPDATER_BUNDLE_KIND R"()
  --header "Name: value"  extra request header (repeatable)
  --proxy URL             proxy for every scheme
  --timeout MS            total time limit of each request (positive; no limit when left out)
  --allow-downgrades      any version other than the current one counts as an update
  --pubkey BASE64         update-signing key: base64 of the minisign public-key file
  --pubkey-file FILE      the minisign public-key file itself
  --ca-file PEM           extra trusted CA certificates (for a private test server)
  --output FILE           where `download` saves the verified archive
  --bundle PATH           the bundle `install` replaces; through a symbolic link, the
                          folder it points to (the link stays)
  --executable REL        the program inside the bundle (default Contents/MacOS/quillet
                          for a .app, else quillet); the new bundle must hold it too
  --max-unpacked-mib N    refuse an archive that unpacks to more than N MiB
                          (default 200 times the archive, at most 8192)
  --identifier ID         application identifier the bundle marker must name
                          (default )" QUILLET_IDENTIFIER R"()
  --quiet                 no progress output
  -h, --help              this text

Exit status: 0 on success (also when there is no update), 1 with the engine's
message on stderr when a step fails, 2 for a usage error.
)";

// Holds everything parse fills in; output is read only by download, bundle and executable only by
// install, and settings holds just the raw endpoints and key that main checks again before use.
struct Options {
  std::string command;
  updater::Settings settings;
  updater::Environment env;
  updater::CheckOptions check;
  std::string output;
  std::string bundle;
  std::string executable;
  updater::InstallOptions install;
  bool quiet = false;
};

// Usage mistakes end the program with status 2 and a pointer to --help, keeping them apart from
// step failures, which end with 1.
int usage_error(const std::string& message) {
  std::cerr << "quillet-update: " << message << "\n(see quillet-update --help)\n";
  return 2;
}

// The engine's message is printed as it is, with no program-name prefix, and the status is 1.
int fail(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

// Reads the whole file byte for byte; returns false only when the file cannot be opened.
bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Writes `bytes` to a new file beside `path` and renames it over `path`, so `path`
// holds either its earlier content or the whole archive, never a part.
quillet::Status save_atomically(const std::string& path, const updater::Bytes& bytes) {
  // The temporary file is made in the target's own folder, because rename only replaces a name
  // within one file system.
  const std::filesystem::path target(path);
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".partXXXXXX")).string();
  // mkstemp replaces the XXXXXX in temp's own buffer, so temp afterwards names the file it
  // created; for example, out.zip gets a hidden sibling such as .out.zip.part followed by six
  // random characters.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return quillet::Error{"cannot write `" + path + "`: " + std::strerror(errno)};
  // Used only while fd is still open; the close failure below cannot use it, since it would close
  // fd a second time.
  auto failed = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return quillet::Error{"cannot write `" + path + "`: " + std::strerror(err)};
  };
  // write may take fewer bytes than asked, so the loop keeps going from done until every byte is
  // written; an empty archive writes nothing and still renames.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<size_t>(n);
  }
  // umask can only be read by setting it, so it is set to 0 and put straight back; with a mask of
  // 022 the file gets 0644 instead of mkstemp's 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // fsync runs before the rename so the name never points at content that is not yet on disk.
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) return failed(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return quillet::Error{"cannot write `" + path + "`: " + std::strerror(err)};
  }
  // On failure the earlier content at path is untouched and the temporary file is removed.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return quillet::Error{"cannot write `" + path + "`: " + std::strerror(err)};
  }
  return {};
}

// Returns 0 when parsed, else the exit status to end with.
int parse(int argc, char** argv, Options& o) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help wins wherever it appears among the arguments, even after a command; -1 tells main to end
  // with status 0.
  for (const auto& a : args)
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return -1;
    }
  if (args.empty()) return usage_error("missing command");
  o.command = args[0];
  if (o.command != "check" && o.command != "download" && o.command != "install")
    return usage_error("unknown command `" + o.command + "`");
  // Built-in defaults are set before the loop so that --current-version and --identifier can
  // override them.
  o.env.current_version = QUILLET_VERSION;
  o.env.identifier = QUILLET_IDENTIFIER;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Takes the next argument as this option's value and moves i past it, so a value that starts
    // with -- is still taken as a value.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (name == "--allow-downgrades") {
      o.check.allow_downgrades = true;
    } else if (name == "--quiet") {
      o.quiet = true;
    } else if (!value(v)) {
      return usage_error(name.rfind("--", 0) == 0 ? "missing value for " + name : "unexpected argument `" + name + "`");
    } else if (name == "--endpoint") {
      o.settings.endpoints.push_back(v);
    } else if (name == "--current-version") {
      o.env.current_version = v;
    } else if (name == "--target") {
      o.check.target = v;
    } else if (name == "--os" || name == "--arch" || name == "--bundle-kind") {
      // Joined with "-" into keys and put into URLs: plain words only.
      if (v.empty() || v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        return usage_error(name + " takes a word of lower-case letters, digits and underscores");
      (name == "--os" ? o.env.platform.os : name == "--arch" ? o.env.platform.arch : o.env.platform.bundle_kind) = v;
    } else if (name == "--header") {
      // Splits at the first colon only, so "X-Token: a:b" gives the name X-Token and the value
      // a:b; the name is kept untrimmed.
      size_t colon = v.find(':');
      if (colon == std::string::npos) return usage_error("--header takes \"Name: value\"");
      std::string header_value = v.substr(colon + 1);
      // Drops the spaces and tabs after the colon; a value made only of blanks becomes empty,
      // since erasing up to npos clears it.
      header_value.erase(0, header_value.find_first_not_of(" \t"));
      o.check.headers.emplace_back(v.substr(0, colon), header_value);
    } else if (name == "--proxy") {
      o.check.proxy = v;
    } else if (name == "--timeout") {
      // 0 would mean "no limit" to the transfer; leave --timeout out for that.
      char* end = nullptr;
      errno = 0;
      unsigned long long ms = std::strtoull(v.c_str(), &end, 10);
      // strtoull would accept a leading sign or blanks, so the first character must be a digit;
      // "-5" or " 5" is refused rather than wrapped to a huge number.
      if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno == ERANGE || ms == 0 ||
          ms > static_cast<unsigned long long>(std::chrono::milliseconds::max().count()))
        return usage_error("--timeout takes a positive number of milliseconds");
      o.check.timeout = std::chrono::milliseconds(ms);
    } else if (name == "--pubkey") {
      o.settings.pubkey = v;
    } else if (name == "--pubkey-file") {
      std::string text;
      if (!read_text(v, text)) return fail("cannot read `" + v + "`");
      // A minisign .pub file is encoded here; a file holding the base64 text is used as is.
      if (text.rfind("untrusted comment:", 0) == 0) {
        // The whole file, comment line included, is base64-encoded, giving the same form --pubkey
        // takes.
        o.settings.pubkey = quillet::base64::encode(text);
      } else {
        // Trailing blanks and line ends are cut; a file of blanks only leaves an empty key, which
        // the check after the loop refuses for download and install.
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        o.settings.pubkey = text;
      }
    } else if (name == "--ca-file") {
      o.env.extra_ca_file = v;
    } else if (name == "--output") {
      o.output = v;
    } else if (name == "--bundle") {
      o.bundle = v;
    } else if (name == "--max-unpacked-mib") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long mib = std::strtoull(v.c_str(), &end, 10);
      // The cap of 2^40 MiB keeps the shift below within 64 bits: at most 2^60 bytes.
      if (v.empty() || v[0] < '0' || v[0] > '9' || *end != '\0' || errno == ERANGE || mib == 0 || mib > (1ull << 40))
        return usage_error("--max-unpacked-mib takes a positive number");
      // MiB to bytes, for example 512 << 20 = 536870912.
      o.install.limits.max_total_bytes = mib << 20;
    } else if (name == "--executable") {
      o.executable = v;
    } else if (name == "--identifier") {
      o.env.identifier = v;
    } else {
      return usage_error("unknown option `" + name + "`");
    }
  }
  // Checked after the loop so that options may come in any order.
  if (o.command == "download" && o.output.empty()) return usage_error("download needs --output");
  if (o.command == "install" && o.bundle.empty()) return usage_error("install needs --bundle");
  if (o.command != "check" && o.settings.pubkey.empty())
    return usage_error("verification needs --pubkey or --pubkey-file");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // A status of 0 means go on, -1 (help printed) ends with 0, and any other status is returned as
  // it is.
  if (int status = parse(argc, argv, o); status != 0) return status < 0 ? 0 : status;

  // Settings go through the same checks as the application's configuration.
  nlohmann::json section = {{"endpoints", o.settings.endpoints}, {"pubkey", o.settings.pubkey}};
  // The checked result, not o.settings, is what the engine receives from here on.
  auto settings = updater::parse_settings(section);
  if (!settings) return fail(settings.error().message);
  // The engine finds the bundle from an executable inside it, as the program does.
  if (o.bundle.empty()) {
    o.env.executable = "/quillet";
  } else {
    std::filesystem::path bundle = std::filesystem::path(o.bundle).lexically_normal();
    // A trailing separator leaves an empty file name: "/Apps/Quillet.app/" normalizes to itself
    // and parent_path gives "/Apps/Quillet.app".
    if (!bundle.has_filename()) bundle = bundle.parent_path();
    // A link to the bundle: the folder it points to is replaced and the link stays.
    std::error_code ec;
    // canonical resolves every link on the way, so bundle becomes the full real path of the
    // folder.
    if (std::filesystem::is_symlink(bundle, ec)) {
      const std::filesystem::path real = std::filesystem::canonical(bundle, ec);
      if (ec) return fail("cannot follow the link `" + bundle.string() + "`: " + ec.message());
      bundle = real;
    }
    std::filesystem::path executable = o.executable;
    if (executable.empty()) executable = bundle.extension() == ".app" ? "Contents/MacOS/quillet" : "quillet";
    // A path that normalizes to start with "..", such as "a/../../x" becoming "../x", would leave
    // the bundle.
    if (executable.is_absolute() || executable.lexically_normal().string().rfind("..", 0) == 0)
      return usage_error("--executable takes a path inside the bundle");
    o.env.executable = bundle / executable;
    // The engine derives the bundle from the executable path on its own, and that result must
    // match the bundle given here exactly, or install would replace some other folder.
    auto located = updater::bundle_location(o.env.executable);
    if (!located || *located != bundle) return usage_error("--executable does not lead back to --bundle");
  }

  // An error here is a failed request or bad response (status 1); an empty result means no newer
  // release.
  auto found = updater::check(*settings, o.env, o.check);
  if (!found) return fail(found.error().message);
  // Printed so that stdout always holds JSON, even when there is nothing to update.
  if (!found->has_value()) {
    std::cout << "null\n";
    return 0;
  }
  updater::Update& update = **found;
  auto json = updater::update_json(0, update);
  if (!json) return fail(json.error().message);
  json->erase("rid");
  // Only the JSON goes to stdout, while progress and messages go to stderr, so the output can be
  // piped to a JSON reader.
  if (o.command == "check") {
    std::cout << json->dump(2) << "\n";
    return 0;
  }

  // A copy that may not be replaced is refused before its archive is downloaded.
  if (o.command == "install") {
    if (auto s = updater::check_updatable(update); !s) return fail(s.error().message);
  }

  // Shared with the progress callback, which adds each chunk to received; total stays empty when
  // the server gives no length.
  uint64_t received = 0;
  std::optional<uint64_t> total;
  auto progress = [&](const updater::OrderedJson& event) {
    if (o.quiet) return;
    const std::string name = event["event"];
    if (name == "Started") {
      if (!event["data"]["contentLength"].is_null()) total = event["data"]["contentLength"].get<uint64_t>();
      std::cerr << "Downloading " << update.download_url << "\n";
    } else if (name == "Progress") {
      received += event["data"]["chunkLength"].get<uint64_t>();
      // A carriage return rewrites one line; chunks of 4096 and 4096 with a length of 10000 show
      // "8192 of 10000 bytes".
      std::cerr << "\r" << received << (total ? " of " + std::to_string(*total) : std::string()) << " bytes";
    } else {
      std::cerr << "\nDownloaded, verifying the signature\n";
    }
  };
  auto bytes = updater::download(update, {}, progress);
  if (!bytes) return fail(bytes.error().message);

  if (o.command == "download") {
    // Only the archive that download returned is saved; if saving fails, no JSON is printed and
    // the status is 1.
    if (auto saved = save_atomically(o.output, *bytes); !saved) return fail(saved.error().message);
    std::cout << json->dump(2) << "\n";
    return 0;
  }
  // Install works from bytes already in memory, so nothing is downloaded a second time.
  if (auto s = updater::install(update, *bytes, o.install); !s) return fail(s.error().message);
  if (!o.quiet)
    std::cerr << "Installed " << update.version.to_string() << " at " << update.extract_path.string() << "\n";
  std::cout << json->dump(2) << "\n";
  return 0;
}
