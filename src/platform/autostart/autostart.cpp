/*
 * Builds and manages login-start entries. Pure builders render a launchd property list or an XDG
 * desktop entry from the program's argument vector, and the *_file functions pair that content
 * with its path and folder policy. write, remove and exists then act on disk. enable_autostart,
 * disable_autostart and autostart_enabled combine these with earlier_is_ours, which treats an
 * entry under the older name as this program's only when it holds the exact Exec line this code
 * writes. System-call failures come back as Error with the errno text.
 */
#include "platform/autostart/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace quillet::platform {

namespace {

std::string os_error_text(int code) { return std::generic_category().message(code); }

// Escapes only the three characters that matter in element text; quotes pass through because every
// value goes inside a string element, never into an attribute.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Characters that force an Exec argument into double quotes.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string quote_exec_argument(std::string_view argument) {
  std::string out;
  const bool quoted = argument.empty() || argument.find_first_of(kExecReserved) != std::string_view::npos;
  if (quoted) out += '"';
  for (char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';  // a literal percent, not a field code
  }
  if (quoted) out += '"';
  return out;
}

// Escapes of string values, which readers undo before they apply the quoting rules.
std::string desktop_string_value(std::string_view value) {
  // This outer layer doubles the backslashes that quote_exec_argument added. For example, the
  // argument a"b is quoted to "a\"b" and written to the file as "a\\"b".
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string launch_agent_plist(std::string_view label, const std::vector<std::string>& program_arguments) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "  <key>Label</key>\n"
      "  <string>";
  plist += xml_text(label);
  plist +=
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>";
  // Each argument becomes its own string element, so no quoting is needed here, unlike on the Exec
  // line.
  for (const auto& argument : program_arguments) plist += "<string>" + xml_text(argument) + "</string>";
  plist +=
      "</array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  </dict>\n"
      "</plist>";
  return plist;
}

std::string desktop_exec_value(const std::vector<std::string>& program_arguments) {
  std::string exec;
  for (const auto& argument : program_arguments) {
    if (!exec.empty()) exec += ' ';
    exec += quote_exec_argument(argument);
  }
  // Quoting is applied per argument, then the string escape runs once over the joined line.
  // Readers undo the string escape before they apply the quoting rules, so the string escape has
  // to be the outer layer.
  return desktop_string_value(exec);
}

std::string xdg_autostart_entry(std::string_view name, const std::vector<std::string>& program_arguments) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         desktop_string_value(name) +
         "\n"
         "Exec=" +
         desktop_exec_value(program_arguments) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> home_directory() {
  // An empty HOME is treated like an unset one and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return Error{"could not determine the user's home directory"};
}

Result<AutostartFile> launch_agent_file(std::string_view name, const std::vector<std::string>& program_arguments) {
  auto home = home_directory();
  if (!home) return home.error();
  AutostartFile entry;
  entry.folder = *home / "Library" / "LaunchAgents";
  entry.file = entry.folder / (std::string(name) + ".plist");
  entry.content = launch_agent_plist(name, program_arguments);
  // Only LaunchAgents itself may be created. If ~/Library is missing, write_autostart_file returns
  // the mkdir error.
  entry.folder_mode = 0777;
  entry.create_parents = false;
  return entry;
}

Result<AutostartFile> xdg_autostart_file(std::string_view name, std::string_view identifier,
                                         const std::vector<std::string>& program_arguments) {
  std::filesystem::path config;
  // Relative values are invalid by the base-directory rules and are ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else {
    auto home = home_directory();
    if (!home) return home.error();
    config = *home / ".config";
  }
  // For example, name "Quillet" with identifier "io.quillet.app" gives io.quillet.app.desktop,
  // while an empty identifier gives Quillet.desktop.
  const bool usable =
      !identifier.empty() && identifier != "." && identifier != ".." && identifier.find('/') == std::string_view::npos;
  const std::string own_name = usable ? std::string(identifier) : std::string(name);
  AutostartFile entry;
  entry.folder = config / "autostart";
  entry.file = entry.folder / (own_name + ".desktop");
  entry.content = xdg_autostart_entry(name, program_arguments);
  entry.folder_mode = 0700;  // what the base-directory rules ask for new folders
  entry.create_parents = true;
  // The earlier entry is recorded only when the names differ. With equal names it would be the
  // same path, and enable would delete the file it had just written.
  if (own_name != name) {
    // Built with the same desktop_exec_value as xdg_autostart_entry, so it matches this program's
    // Exec line byte for byte.
    entry.earlier = EarlierAutostartFile{entry.folder / (std::string(name) + ".desktop"),
                                         "Exec=" + desktop_exec_value(program_arguments)};
  }
  return entry;
}

Result<AutostartFile> platform_autostart_file(std::string_view name, std::string_view identifier,
                                              const std::vector<std::string>& program_arguments) {
#ifdef __APPLE__
  (void)identifier;
  return launch_agent_file(name, program_arguments);
#else
  return xdg_autostart_file(name, identifier, program_arguments);
#endif
}

Status write_autostart_file(const AutostartFile& entry) {
  std::error_code error;
  // The error_code overload does not throw. Any failure counts as missing, and mkdir then reports
  // the real cause.
  if (!std::filesystem::is_directory(entry.folder, error)) {
    std::vector<std::filesystem::path> missing{entry.folder};
    if (entry.create_parents) {
      // Collects ancestors upward until one exists. The break at the root stops the loop, because
      // the parent of "/" is "/" again.
      for (auto parent = entry.folder.parent_path(); !parent.empty() && !std::filesystem::exists(parent, error);
           parent = parent.parent_path()) {
        missing.push_back(parent);
        if (parent == parent.root_path()) break;
      }
    }
    // Creates folders from the outermost missing ancestor down, each with folder_mode. EEXIST is
    // tolerated, so a folder that appeared in the meantime is not an error.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), entry.folder_mode) != 0 && errno != EEXIST) return Error{os_error_text(errno)};
    }
  }
  // O_TRUNC replaces an existing entry in place, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(entry.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{os_error_text(errno)};
  const char* data = entry.content.data();
  std::size_t left = entry.content.size();
  // write may take fewer bytes than asked, so this loops until all are written. EINTR retries the
  // same remaining chunk.
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int code = errno;
      ::close(fd);
      return Error{os_error_text(code)};
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  if (::close(fd) != 0) return Error{os_error_text(errno)};
  return {};
}

Status remove_autostart_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Error{os_error_text(errno)};
  return {};
}

bool autostart_file_exists(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::exists(file, error);
}

namespace {

// Whether the earlier-named entry exists and starts this program. Entries are a few
// hundred bytes; a file far larger than that is nobody's autostart entry.
bool earlier_is_ours(const AutostartFile& entry) {
  // Reads at most 64 KiB. A missing or unreadable file leaves gcount at 0, so head is empty and
  // nothing matches.
  if (!entry.earlier) return false;
  std::ifstream in(entry.earlier->file, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    // A trailing CR is stripped so a file with CRLF line endings still matches.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The whole line must be equal, so an entry whose arguments or quoting differ is treated as
    // someone else's and kept.
    if (line == entry.earlier->exec_line) return true;
  }
  return false;
}

}  // namespace

Status enable_autostart(const AutostartFile& entry) {
  // The new file is written first, so the earlier entry is removed only after the new one exists.
  // If the write fails, the earlier entry stays.
  if (auto written = write_autostart_file(entry); !written) return written;
  // Moved to the new name: one entry, so the program does not start twice at login.
  if (earlier_is_ours(entry)) return remove_autostart_file(entry.earlier->file);
  return {};
}

Status disable_autostart(const AutostartFile& entry) {
  // If this removal fails, the earlier entry is left untouched; a missing file counts as removed.
  if (auto removed = remove_autostart_file(entry.file); !removed) return removed;
  if (earlier_is_ours(entry)) return remove_autostart_file(entry.earlier->file);
  return {};
}

bool autostart_enabled(const AutostartFile& entry) {
  // An entry of this program's that exists only under the earlier name also reads as enabled.
  return autostart_file_exists(entry.file) || earlier_is_ours(entry);
}

}  // namespace quillet::platform
