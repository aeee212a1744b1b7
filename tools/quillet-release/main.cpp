// quillet-release: the publisher's side of updates. Makes minisign key pairs, signs
// release archives, writes the update manifest the program reads, and checks an
// archive against a public key exactly as the program does before installing it.
// Keys and signatures are interchangeable with the minisign CLI in both directions.

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/updater/updater.hpp"
#include "util/json/bounded.hpp"
#include "util/minisign/base64.hpp"
#include "util/minisign/signing.hpp"
#include "util/rfc3339/rfc3339.hpp"
#include "util/semver/semver.hpp"

namespace fs = std::filesystem;
namespace updater = quillet::app::services::updater;
namespace minisign = quillet::minisign;
using quillet::Error;
using quillet::Result;
using quillet::Status;

namespace {

// The first key this build's program looks for, e.g. linux-x86_64-folder.
const std::string kDefaultPlatform = updater::platform_keys(updater::build_platform()).front();

// The help text, assembled once at startup so that the manifest section names the platform key
// this build looks for; main prints it for -h, --help or help as the command, or for -h or --help
// anywhere after it.
const std::string kUsage = R"(Usage:
  quillet-release keygen   [--public-key FILE] [--secret-key FILE] [--unencrypted] [--force]
  quillet-release sign     --secret-key FILE [--legacy] [--trusted-comment TEXT]
                           [--output SIG] ARCHIVE
  quillet-release manifest --version V --output FILE [--notes TEXT | --notes-file FILE]
                           [--pub-date RFC3339] [--previous MANIFEST] [--public-key FILE]
                           [--base-url URL] [--merge MANIFEST] ENTRY...
  quillet-release verify   (--public-key FILE | --pubkey BASE64) [--signature SIG] ARCHIVE
  quillet-release check    [--secret-key FILE] [--public-key FILE | --pubkey BASE64]
                           [--version V [--previous MANIFEST]]
  quillet-release --help | --version

keygen    Makes a minisign key pair. The secret key is encrypted with a password
          (scrypt, as `minisign -G` does) unless --unencrypted is given (`minisign -G -W`).
          The files default to quillet-release.pub and quillet-release.key in
          $XDG_CONFIG_HOME/quillet-release/ (~/.config/quillet-release/). A secret key
          inside a git work tree is refused (it is easily committed or published), and
          existing files are kept, unless --force is given.
sign      Writes ARCHIVE.sig (or --output): a minisign signature, pre-hashed
          (BLAKE2b-512) by default, the raw legacy form with --legacy. The trusted
          comment defaults to "timestamp:<now>\tfile:<name>[\thashed]".
manifest  Writes the update manifest (latest.json): version, notes, pub_date (default:
          now, UTC) and per platform key the archive's URL and base64 signature. An
          ENTRY is
            --archive FILE [--platform KEY] [--url URL] [--signature SIG]
          KEY defaults to )" +
                           kDefaultPlatform +
                           R"( (what this build of the program looks for),
          URL to --base-url followed by the archive's file name, SIG to FILE.sig.
          Refuses a version that is not SemVer or not newer than --previous's, and,
          with --public-key, any archive whose signature does not verify.
          --merge adds the entries to MANIFEST, a manifest of the same version made
          on another platform's machine (it may be --output itself): its other
          platforms stay, an entry of the same key is replaced, and its notes and
          pub_date stay unless given.
verify    Checks ARCHIVE against its signature (default ARCHIVE.sig) and a public
          key (the key file, or its base64 as compiled into the program).
check     Checks before a release what can be checked without building: that the
          secret key opens (asking its password) and belongs to the public key, that
          V is a semantic version, and that it is newer than the one in MANIFEST.

Passwords are read from the terminal, or else as the first line of standard input.

Exit status: 0 on success, 1 when the work fails (message on stderr), 2 for a usage error.
)";

struct UsageError {
  std::string message;
};

// Exit status 2, for a command line that is wrong; fail below gives 1, for work that failed.
// Commands return these straight through main.
int usage_error(const std::string& message) {
  std::cerr << "quillet-release: " << message << "\n(see quillet-release --help)\n";
  return 2;
}

int fail(const std::string& message) {
  std::cerr << "quillet-release: " << message << "\n";
  return 1;
}

// Reads the whole file as bytes. An empty file gives an empty string, not an error; only a failed
// open or a stream gone bad is reported.
Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{"cannot read `" + path.string() + "`"};
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Error{"cannot read `" + path.string() + "`"};
  return s.str();
}

// Writes beside the target and renames, so a reader never sees half a file. With
// `exclusive` an existing target is never replaced.
Status write_file(const fs::path& path, std::string_view content, mode_t mode, bool exclusive) {
  // The temporary name carries the process id. O_EXCL makes a leftover temporary of that name an
  // error rather than something to write into.
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error{"cannot write `" + path.string() + "`: " + std::strerror(errno)};
  // Loops because write may take only part of the buffer or be interrupted; a zero or failing
  // write ends the loop, and the size check after it turns that into an error.
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync before the rename or link, so the name never points at content still unwritten; on
  // failure the temporary is removed and the target is left untouched.
  const bool ok = done == content.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Error{"cannot write `" + path.string() + "`"};
  }
  // link() fails when the target exists: no window in which another file is replaced.
  const int moved = exclusive ? ::link(tmp.c_str(), path.c_str()) : ::rename(tmp.c_str(), path.c_str());
  // errno is saved before unlink, which could overwrite it and spoil the message.
  const int err = errno;
  // After a link both names point at the file, so the temporary name goes. After a successful
  // rename it is already gone. After any failure it is removed.
  if (exclusive || moved != 0) ::unlink(tmp.c_str());
  if (moved != 0) return Error{"cannot write `" + path.string() + "`: " + std::strerror(err)};
  return {};
}

// Drops only trailing CR and LF, so "pw\r\n" becomes "pw"; spaces and characters inside the line
// are kept as part of the password.
std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// One password line: from the terminal without echo, else the next line of stdin.
Result<std::string> read_password(const char* prompt) {
  std::string line;
  // On a terminal, echo is turned off while reading and restored after. TCSAFLUSH also drops any
  // input typed before the prompt. If tcgetattr fails, the line is still read, but with echo.
  if (::isatty(STDIN_FILENO)) {
    std::cerr << prompt << std::flush;
    termios saved{};
    const bool restore = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (restore) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::getline(std::cin, line);
    if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The newline the user typed was not echoed, so one is printed to keep later output on its own
    // line.
    std::cerr << "\n";
  } else {
    std::getline(std::cin, line);
  }
  // Only end of input with nothing read is an error. An empty line gives an empty password, which
  // keygen refuses itself.
  if (!std::cin && line.empty()) return Error{"no password given"};
  return strip_line_end(std::move(line));
}

// The parsed command line. Options keep their order because manifest_entries ties --platform,
// --url and --signature to the --archive before them.
struct Args {
  std::vector<std::pair<std::string, std::string>> options;  // in order, repeats kept
  std::vector<std::string> flags;
  std::vector<std::string> positional;

  // The last value wins when an option repeats: "--output a --output b" gives "b".
  std::optional<std::string> get(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : options)
      if (k == name) found = v;
    return found;
  }
  bool has(const std::string& flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }
};

// A name listed in `valued` always takes the next word as its value, even one starting with a
// dash, so "--notes -x" sets the notes to "-x". A lone "-" is positional; any other unlisted dash
// word is an error.
Result<Args> parse_args(const std::vector<std::string>& argv, const std::vector<std::string>& valued,
                        const std::vector<std::string>& flags) {
  Args args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const auto& a = argv[i];
    if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= argv.size()) return Error{a + " needs a value"};
      args.options.emplace_back(a, argv[++i]);
    } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      args.flags.push_back(a);
    } else if (a.starts_with("-") && a != "-") {
      return Error{"unknown option " + a};
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// Where keygen puts the key pair when not told: the user's configuration folder, far
// from any work tree.
fs::path default_key_folder() {
  // XDG_CONFIG_HOME counts only when it is an absolute path. Otherwise HOME/.config is used, and
  // with HOME unset or empty the folder is relative to the current one.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return fs::path(config) / "quillet-release";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "quillet-release";
}

// The git work tree that holds `path`, if any: the nearest folder above it with a
// `.git` entry (a folder, or the file of a linked work tree). Lexical, so a path
// that does not exist yet is judged by where it would be.
std::optional<fs::path> enclosing_work_tree(const fs::path& path) {
  std::error_code ec;
  // Starts at the folder that would hold `path`: "/home/u/repo/keys/a.key" begins at
  // "/home/u/repo/keys". The loop stops at the root, where has_relative_path is false.
  fs::path folder = fs::absolute(path, ec).lexically_normal().parent_path();
  if (ec) return std::nullopt;
  while (true) {
    // symlink_status does not follow links, so a `.git` that is a symlink, even a dangling one,
    // still marks a work tree. A status error counts as no entry.
    if (fs::exists(fs::symlink_status(folder / ".git", ec))) return folder;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// Refusals come first and files are written last: work-tree and existing-file checks (skipped with
// --force), then the default folder, then the password, then the two writes.
int keygen(const Args& args) {
  if (!args.positional.empty()) return usage_error("keygen takes no ARCHIVE");
  const fs::path folder = default_key_folder();
  const std::string pub = args.get("--public-key").value_or((folder / "quillet-release.pub").string());
  const std::string sec = args.get("--secret-key").value_or((folder / "quillet-release.key").string());
  const bool force = args.has("--force");
  if (!force) {
    // Only the secret key's place is checked against work trees; the public key is meant to be
    // published.
    if (auto tree = enclosing_work_tree(sec))
      return fail("`" + sec + "` is inside the git work tree `" + tree->string() +
                  "`, where a secret key is easily committed or published; keep it elsewhere (the default is `" +
                  (folder / "quillet-release.key").string() + "`) or give --force");
    // symlink_status, so a dangling link at either path also counts as existing and is kept.
    for (const auto& path : {pub, sec}) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path, ec)))
        return fail("`" + path + "` exists; keeping it (use --force to replace it)");
    }
  }
  // Only the default folder is made here, private to its owner; a folder the user
  // names must exist.
  if (!args.get("--public-key") || !args.get("--secret-key")) {
    std::error_code ec;
    // create_directories returns true only when it made the folder, so an existing folder keeps
    // its permissions; a new one becomes 0700. The folder is made whenever either path is
    // defaulted.
    if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
    if (ec) return fail("cannot make `" + folder.string() + "`: " + ec.message());
  }
  std::optional<std::string> password;
  if (!args.has("--unencrypted")) {
    auto first = read_password("Password: ");
    if (!first) return fail(first.error().message);
    if (first->empty()) return fail("an empty password; use --unencrypted for a key without one");
    // The second prompt is asked only on a terminal; piped input supplies one line, used as given.
    if (::isatty(STDIN_FILENO)) {
      auto again = read_password("Password (again): ");
      if (!again) return fail(again.error().message);
      if (*again != *first) return fail("the passwords do not match");
    }
    password = std::move(*first);
  }
  // The key pair is made only after every check and the password, so a refusal costs no work.
  auto pair = minisign::generate_key_pair();
  // The secret key first, private to its owner: a run that stops half-way leaves no
  // public key without its secret half.
  if (auto s = write_file(sec, minisign::secret_key_file(pair.secret_key, password), 0600, !force); !s)
    return fail(s.error().message);
  // Without --force both writes are exclusive, the link in write_file refusing a file that
  // appeared since the checks. With --force both are replaced by rename.
  if (auto s = write_file(pub, minisign::public_key_file(pair.public_key), 0644, !force); !s)
    return fail(s.error().message);
  // The last line is the base64 of the whole public key file, the form pubkey_base64 produces and
  // verify_signature is given.
  std::cout << "secret key " << sec << " (keep it secret and backed up)\n"
            << "public key " << pub << "\n"
            << "key id " << minisign::key_id_hex(pair.public_key.key_id) << "\n"
            << "public key (base64 of the file, for -DQUILLET_UPDATER_PUBKEY):\n"
            << quillet::base64::encode(minisign::public_key_file(pair.public_key)) << "\n";
  return 0;
}

// The password is asked through the callback handed to parse_secret_key, so whether and when it
// prompts is left to that parser.
Result<minisign::SecretKey> load_secret_key(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text.error();
  return minisign::parse_secret_key(*text, [] { return read_password("Password: "); });
}

// A view over the string's bytes, valid only while that string lives and is unchanged.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The archive is read before the key, so a missing archive fails before any password is asked.
int sign(const Args& args) {
  auto sec = args.get("--secret-key");
  if (!sec || args.positional.size() != 1) return usage_error("sign needs --secret-key and one ARCHIVE");
  const std::string archive = args.positional[0];
  auto data = read_file(archive);
  if (!data) return fail(data.error().message);
  auto key = load_secret_key(*sec);
  if (!key) return fail(key.error().message);
  minisign::SignOptions options;
  // Pre-hashed unless --legacy. The default comment ends in "\thashed" only then, e.g.
  // "timestamp:<seconds>\tfile:app.tar.gz\thashed".
  options.prehashed = !args.has("--legacy");
  if (auto comment = args.get("--trusted-comment")) {
    options.trusted_comment = *comment;
  } else {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    options.trusted_comment = "timestamp:" + std::to_string(now.count()) +
                              "\tfile:" + fs::path(archive).filename().string() + (options.prehashed ? "\thashed" : "");
  }
  auto text = minisign::sign(*key, bytes_of(*data), options);
  if (!text) return fail(text.error().message);
  // Check the result as the program will before handing it out.
  const auto pub = minisign::public_key_file(minisign::public_key_of(*key));
  if (auto ok =
          updater::verify_signature(quillet::base64::encode(pub), quillet::base64::encode(*text), bytes_of(*data));
      !ok)
    return fail("the new signature does not verify: " + ok.error().message);
  // Written without exclusivity, so signing again replaces an older .sig.
  const std::string out = args.get("--output").value_or(archive + ".sig");
  if (auto s = write_file(out, *text, 0644, false); !s) return fail(s.error().message);
  std::cout << out << "\n";
  return 0;
}

// --pubkey wins when both are given, and its text is passed on unchecked. A key file is parsed
// first, to refuse a file that is no key, then encoded whole.
Result<std::string> pubkey_base64(const Args& args) {
  if (auto b64 = args.get("--pubkey")) return *b64;
  if (auto file = args.get("--public-key")) {
    auto text = read_file(*file);
    if (!text) return text.error();
    if (auto parsed = minisign::parse_public_key(*text); !parsed) return parsed.error();
    return quillet::base64::encode(*text);
  }
  return Error{"no public key given"};
}

int verify(const Args& args) {
  if (args.positional.size() != 1) return usage_error("verify needs one ARCHIVE");
  auto key = pubkey_base64(args);
  if (!key) return usage_error("verify needs --public-key FILE or --pubkey BASE64");
  const std::string archive = args.positional[0];
  auto data = read_file(archive);
  if (!data) return fail(data.error().message);
  // Defaults to ARCHIVE.sig beside the archive, the name sign writes by default.
  auto sig = read_file(args.get("--signature").value_or(archive + ".sig"));
  if (!sig) return fail(sig.error().message);
  // The signature file is encoded whole, the same form manifest stores, so this is the check the
  // program makes on a manifest entry.
  if (auto ok = updater::verify_signature(*key, quillet::base64::encode(*sig), bytes_of(*data)); !ok)
    return fail(ok.error().message);
  std::cout << "verified: " << archive << "\n";
  return 0;
}

// One archive of a manifest. Unset url and signature are resolved in manifest, from --base-url and
// from ARCHIVE.sig.
struct Entry {
  std::string archive;
  std::string platform = kDefaultPlatform;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// `--archive` starts an entry; `--platform`, `--url` and `--signature` belong to the
// entry started last.
Result<std::vector<Entry>> manifest_entries(const Args& args) {
  // Walks options in command-line order: "--archive a --platform p --archive b" gives a on p and b
  // on kDefaultPlatform. Options other than these four are ignored here.
  std::vector<Entry> entries;
  for (const auto& [name, value] : args.options) {
    if (name == "--archive") {
      {
        Entry entry;
        entry.archive = value;
        entries.push_back(std::move(entry));
      }
    } else if (name == "--platform" || name == "--url" || name == "--signature") {
      if (entries.empty()) return Error{name + " must follow the --archive it belongs to"};
      auto& e = entries.back();
      if (name == "--platform")
        e.platform = value;
      else if (name == "--url")
        e.url = value;
      else
        e.signature = value;
    }
  }
  return entries;
}

// Leading 'v's are stripped, any number of them, so "v1.2.0" and "vv1.2.0" both parse as "1.2.0".
Result<quillet::semver::Version> manifest_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);  // as the program reads it
  return quillet::semver::parse(text);
}

// The manifest --merge adds to: one of the same release, whose entries the program can
// read, so the merged file serves every platform it served before.
Result<nlohmann::ordered_json> merge_base(const std::string& path, const quillet::semver::Version& version) {
  auto text = read_file(path);
  if (!text) return text.error();
  // At most 1 MiB. ordered_json keeps the members' order, so the merged file lists them as the
  // other machine wrote them.
  auto base = quillet::json::parse_bounded<nlohmann::ordered_json>(*text, {.max_bytes = 1 << 20});
  if (!base) return Error{"`" + path + "`: " + base.error().message};
  if (!base->is_object()) return Error{"`" + path + "` is not a manifest (not a JSON object)"};
  // "version" is preferred whenever present. If it is there but not a string, the manifest is
  // refused even when "name" is a string.
  const auto v = base->contains("version") ? base->find("version") : base->find("name");
  if (v == base->end() || !v->is_string()) return Error{"`" + path + "` has no version"};
  auto merged_version = manifest_version(v->get<std::string>());
  if (!merged_version) return Error{"`" + path + "`: " + merged_version.error().message};
  // Only the same release may be merged; the message says why.
  if (*merged_version != version)
    return Error{"`" + path + "` is the manifest of " + merged_version->to_string() + ", not of " +
                 version.to_string() + ": a manifest holds one release for every platform"};
  // A pub_date may be missing, but one that is present must parse, since manifest may carry it
  // over unchanged.
  if (const auto date = base->find("pub_date"); date != base->end()) {
    if (!date->is_string() || !quillet::rfc3339::parse(date->get<std::string>()))
      return Error{"`" + path + "`: its `pub_date` is not an RFC 3339 time"};
  }
  // Every present entry must have string url and signature, so every entry carried over is one the
  // program can use.
  const auto platforms = base->find("platforms");
  if (platforms == base->end() || !platforms->is_object())
    return Error{"`" + path + "` has no `platforms` object to add to (a flat url serves every platform)"};
  for (const auto& [key, entry] : platforms->items()) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
      return Error{"`" + path + "`: the entry `" + key + "` has no url and signature"};
  }
  return std::move(*base);
}

// A release must be newer than the one published: the version in the manifest live
// now (`version`, or its alias `name`, read as the program reads it).
Status check_newer(const quillet::semver::Version& version, const std::string& previous_path) {
  auto text = read_file(previous_path);
  if (!text) return text.error();
  // Unlike merge_base, a non-string "version" is passed over and "name" is tried.
  auto previous = quillet::json::parse_bounded<nlohmann::json>(*text, {.max_bytes = 1 << 20});
  if (!previous) return Error{"`" + previous_path + "`: " + previous.error().message};
  const nlohmann::json* v = nullptr;
  if (previous->is_object()) {
    for (const char* key : {"version", "name"}) {
      if (auto it = previous->find(key); it != previous->end() && it->is_string()) {
        v = &*it;
        break;
      }
    }
  }
  if (!v) return Error{"`" + previous_path + "` has no version"};
  auto before = manifest_version(v->get<std::string>());
  if (!before) return Error{"`" + previous_path + "`: " + before.error().message};
  // Strictly newer: republishing the same version is refused.
  if (!(version > *before))
    return Error{"version " + version.to_string() + " is not newer than the published " + before->to_string()};
  return {};
}

// What a release can be refused for, found before anything is built.
int check(const Args& args) {
  if (!args.positional.empty()) return usage_error("check takes no ARCHIVE");
  // --previous means nothing without a version to compare against it.
  if (args.get("--previous") && !args.get("--version")) return usage_error("check --previous needs --version");
  // The cheap checks first: opening the key costs seconds of scrypt.
  if (auto version_text = args.get("--version")) {
    auto version = quillet::semver::parse(*version_text);
    if (!version) return fail("`" + *version_text + "` is not a semantic version: " + version.error().message);
    if (auto previous_path = args.get("--previous"))
      if (auto newer = check_newer(*version, *previous_path); !newer) return fail(newer.error().message);
    std::cout << "version: " << version->to_string()
              << (args.get("--previous") ? " (newer than the published one)" : "") << "\n";
  }
  // A public key given is loaded even without a secret key, so a bad key file or base64 fails
  // here.
  std::optional<std::string> pubkey;
  if (args.get("--public-key") || args.get("--pubkey")) {
    auto k = pubkey_base64(args);
    if (!k) return fail(k.error().message);
    pubkey = *k;
  }
  if (auto sec = args.get("--secret-key")) {
    auto key = load_secret_key(*sec);
    if (!key) return fail("`" + *sec + "`: " + key.error().message);
    const auto own = minisign::public_key_of(*key);
    if (pubkey) {
      // The given key is decoded back to file text and parsed, so --pubkey and --public-key are
      // compared alike; both key id and key bytes must match.
      auto text = quillet::base64::decode(*pubkey);
      auto given = text ? minisign::parse_public_key(std::string(text->begin(), text->end()))
                        : Result<minisign::PublicKey>(Error{"the public key is not base64"});
      if (!given) return fail(given.error().message);
      if (given->key_id != own.key_id || given->key != own.key)
        return fail("the secret key `" + *sec + "` (key id " + minisign::key_id_hex(own.key_id) +
                    ") does not belong to the public key (key id " + minisign::key_id_hex(given->key_id) + ")");
    }
    std::cout << "secret key: opens, key id " << minisign::key_id_hex(own.key_id)
              << (pubkey ? ", matches the public key" : "") << "\n";
  } else if (pubkey) {
    std::cout << "public key: readable\n";
  }
  return 0;
}

// Everything is read and checked before the output is written, so a failure at any step leaves
// --output as it was.
int manifest(const Args& args) {
  auto version_text = args.get("--version");
  auto output = args.get("--output");
  if (!version_text || !output || !args.positional.empty())
    return usage_error("manifest needs --version, --output and at least one --archive");
  auto entries = manifest_entries(args);
  if (!entries) return usage_error(entries.error().message);
  if (entries->empty()) return usage_error("manifest needs at least one --archive");

  auto version = quillet::semver::parse(*version_text);
  if (!version) return fail("`" + *version_text + "` is not a semantic version: " + version.error().message);
  if (auto previous_path = args.get("--previous"))
    if (auto newer = check_newer(*version, *previous_path); !newer) return fail(newer.error().message);

  std::optional<nlohmann::ordered_json> base;
  if (auto merge_path = args.get("--merge")) {
    auto read = merge_base(*merge_path, *version);
    if (!read) return fail(read.error().message);
    base = std::move(*read);
  }

  std::string notes;
  // Notes come from the merged manifest, then --notes, then --notes-file, each later source
  // replacing the earlier; with both options the file wins.
  if (base && base->contains("notes") && (*base)["notes"].is_string()) notes = (*base)["notes"].get<std::string>();
  if (auto n = args.get("--notes")) notes = *n;
  if (auto file = args.get("--notes-file")) {
    auto text = read_file(*file);
    if (!text) return fail(text.error().message);
    notes = *text;
  }

  std::string pub_date;
  // A given date is checked but written as typed; otherwise the merged manifest's date, otherwise
  // now.
  if (auto given = args.get("--pub-date")) {
    auto parsed = quillet::rfc3339::parse(*given);
    if (!parsed) return fail("--pub-date `" + *given + "`: " + parsed.error().message);
    pub_date = *given;
  } else if (base && base->contains("pub_date") && (*base)["pub_date"].is_string()) {
    pub_date = (*base)["pub_date"].get<std::string>();
  } else {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buf[32];
    // Always 20 characters in UTC, such as "YYYY-MM-DDTHH:MM:SSZ" with digits, well within the
    // 32-byte buffer.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    pub_date = buf;
  }

  std::optional<std::string> key;
  if (args.get("--public-key") || args.get("--pubkey")) {
    auto k = pubkey_base64(args);
    if (!k) return fail(k.error().message);
    key = *k;
  }
  const auto base_url = args.get("--base-url");

  nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
  // Duplicates are refused only among the entries given; a key already in the merged manifest is
  // meant to be replaced.
  for (size_t i = 0; i < entries->size(); ++i) {
    for (size_t j = 0; j < i; ++j)
      if ((*entries)[j].platform == (*entries)[i].platform)
        return usage_error("the platform key `" + (*entries)[i].platform + "` is given twice");
  }
  // Merged: the other platforms' entries first, in their order; a key given again is
  // replaced where it stands.
  if (base) platforms = (*base)["platforms"];
  // Each entry gets a URL, a signature file that parses and, with a public key, an archive that
  // verifies, before it is added.
  for (const auto& e : *entries) {
    std::string url;
    if (e.url) {
      url = *e.url;
    } else if (base_url) {
      url = *base_url;
      // The slash is added only when missing, so a base ending in "rel" or "rel/" both give
      // "rel/app.tar.gz".
      if (!url.ends_with("/")) url += "/";
      url += fs::path(e.archive).filename().string();
    } else {
      return usage_error("no --url for `" + e.archive + "` and no --base-url");
    }
    if (!url.starts_with("https://") || url.size() <= 8 || url[8] == '/')
      return fail("the archive URL `" + url + "` is not an https address with a host");
    auto sig = read_file(e.signature.value_or(e.archive + ".sig"));
    if (!sig) return fail(sig.error().message);
    if (auto parsed = minisign::parse_signature(*sig); !parsed)
      return fail("the signature of `" + e.archive + "`: " + parsed.error().message);
    // The whole signature file is encoded, comments included, not only the signature bytes.
    const std::string sig_base64 = quillet::base64::encode(*sig);
    if (key) {
      auto data = read_file(e.archive);
      if (!data) return fail(data.error().message);
      if (auto ok = updater::verify_signature(*key, sig_base64, bytes_of(*data)); !ok)
        return fail("`" + e.archive + "`: " + ok.error().message);
    }
    // An existing key is overwritten where it stands in the ordered object; a new key is appended
    // after the merged ones.
    platforms[e.platform] = {{"url", url}, {"signature", sig_base64}};
  }

  // Members are written in a fixed order: version, notes (left out when empty), pub_date,
  // platforms. The version is written in normalised form.
  nlohmann::ordered_json out = {{"version", version->to_string()}};
  if (!notes.empty()) out["notes"] = notes;
  out["pub_date"] = pub_date;
  out["platforms"] = std::move(platforms);
  // Members of the merged manifest this command does not write are copied after its own. "name" is
  // dropped, since "version" now holds the release.
  if (base) {
    // Keys this tool does not write stay as the other machine wrote them.
    for (const auto& [member, value] : base->items())
      if (!out.contains(member) && member != "name") out[member] = value;
  }
  // Not exclusive, so --output may be the --merge file, which was read fully into `base` before
  // this write.
  if (auto s = write_file(*output, out.dump(2) + "\n", 0644, false); !s) return fail(s.error().message);
  std::cout << *output << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything after the program name; the first word picks the command.
  std::vector<std::string> argv_list(argv + 1, argv + argc);
  if (argv_list.empty()) return usage_error("no command given");
  const std::string command = argv_list.front();
  if (command == "-h" || command == "--help" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << "quillet-release " << QUILLET_RELEASE_TOOL_VERSION << "\n";
    return 0;
  }
  std::vector<std::string> rest(argv_list.begin() + 1, argv_list.end());
  // A -h or --help anywhere prints the help, even as an option's value: "sign --trusted-comment
  // --help" prints usage and signs nothing.
  if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
      std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
    std::cout << kUsage;
    return 0;
  }
  // Per command, the options that take a value, the flags, and the function to run; any other dash
  // word is refused by parse_args.
  struct Command {
    std::vector<std::string> valued;
    std::vector<std::string> flags;
    int (*run)(const Args&);
  };
  const std::map<std::string, Command> commands = {
      {"keygen", {{"--public-key", "--secret-key"}, {"--unencrypted", "--force"}, keygen}},
      {"sign", {{"--secret-key", "--trusted-comment", "--output"}, {"--legacy"}, sign}},
      {"manifest",
       {{"--version", "--output", "--notes", "--notes-file", "--pub-date", "--previous", "--public-key", "--pubkey",
         "--base-url", "--archive", "--platform", "--url", "--signature", "--merge"},
        {},
        manifest}},
      {"verify", {{"--public-key", "--pubkey", "--signature"}, {}, verify}},
      {"check", {{"--secret-key", "--public-key", "--pubkey", "--version", "--previous"}, {}, check}},
  };
  auto it = commands.find(command);
  if (it == commands.end()) return usage_error("unknown command `" + command + "`");
  // Parsing is per command, so an option valid for one command is unknown to another.
  auto args = parse_args(rest, it->second.valued, it->second.flags);
  if (!args) return usage_error(args.error().message);
  return it->second.run(*args);
}
