/*
 * Implements the process service, through which a page can ask to exit with a given status or to
 * restart. exit checks that the "code" argument is a 32-bit signed integer, answers the page, then
 * asks the app to exit. restart builds an argument list from the executable recorded at initialize
 * (or the running one) plus the program's own arguments, and hands the app a detached relaunch to
 * run after the exit hooks. Inside an application bundle, the file to relaunch is looked up again
 * by scanning Contents/Info.plist as text and decoding XML entities in the CFBundleExecutable
 * string.
 */
#include "app/services/process/process.hpp"

#include <cstdint>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>

#include "platform/spawn/spawn.hpp"
#include "shell/app.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_process;
}  // namespace quillet::embedded

namespace quillet::app::services::process {

namespace {

// Replaces the five named XML entities and decimal or hex character references with their UTF-8
// bytes. Anything it cannot decode, such as an unknown name, a missing ';' or a value above
// U+10FFFF, keeps its '&' and is copied on as plain text.
std::string decode_xml_entities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const auto end = text.find(';', i);
    if (end == std::string_view::npos) {
      out += text[i];
      continue;
    }
    // For "&#xE9;" this is "#xE9", with the separator at `end`.
    const auto entity = text.substr(i + 1, end - i - 1);
    std::optional<uint32_t> code;
    if (entity == "amp")
      code = '&';
    else if (entity == "lt")
      code = '<';
    else if (entity == "gt")
      code = '>';
    else if (entity == "quot")
      code = '"';
    else if (entity == "apos")
      code = '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string digits(entity.substr(hex ? 2 : 1));
      // Eight digits at most keep the number inside what std::stoul returns without throwing:
      // eight hex digits top out at 0xFFFFFFFF. Larger values are then refused by the U+10FFFF
      // test below.
      if (!digits.empty() &&
          digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos &&
          digits.size() <= 8) {
        code = static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
      }
    }
    if (!code || *code > 0x10FFFF) {
      out += text[i];
      continue;
    }
    // UTF-8 encoding of the code point.
    const uint32_t c = *code;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    // The loop's ++i then steps past the ';'.
    i = end;
  }
  return out;
}

// Strips leading spaces, tabs and line breaks, the whitespace that may sit between plist elements.
std::string_view skip_space(std::string_view text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r')) {
    text.remove_prefix(1);
  }
  return text;
}

// raw_arg yields a null pointer when the key is absent, and that case is reported like an explicit
// null. Non-integers are reported by JSON kind, and integers outside int32 by their value.
Result<int32_t> exit_code(const shell::Invocation& call) {
  auto raw = shell::raw_arg(call, "code");
  if (!raw) return raw.error();
  const auto command = shell::short_command(call);
  const shell::Json* value = *raw;
  if (value == nullptr || value->is_null()) {
    return Error{shell::invalid_args("code", command, shell::missing_key(command, "code"))};
  }
  if (!value->is_number_integer()) {
    std::string found = value->dump();
    if (value->is_string())
      found = "string " + found;
    else if (value->is_boolean())
      found = "boolean `" + found + "`";
    else if (value->is_number_float())
      found = "floating point `" + found + "`";
    else if (value->is_array())
      found = "sequence";
    else if (value->is_object())
      found = "map";
    return Error{shell::invalid_args("code", command, "invalid type: " + found + ", expected i32")};
  }
  // Unsigned JSON integers only need the upper bound, while signed ones need both. 2147483648 is
  // refused, and -1 or 2147483647 pass.
  const bool in_range = value->is_number_unsigned()
                            ? value->get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()}
                            : value->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                  value->get<int64_t>() <= std::numeric_limits<int32_t>::max();
  if (!in_range) {
    return Error{shell::invalid_args("code", command, "invalid value: integer `" + value->dump() + "`, expected i32")};
  }
  return value->get<int32_t>();
}

class ProcessPlugin final : public shell::Plugin {
 public:
  explicit ProcessPlugin(Settings settings) : settings_(std::move(settings)) {
    commands_.on_main("exit", [](shell::App& app, const shell::Invocation& call) -> Result<shell::AnswersItself> {
      auto code = exit_code(call);
      if (!code) return code.error();
      // The page is answered before the exit starts, because it gets no chance afterwards.
      call.resolve(nullptr);
      app.exit(*code);
      return shell::AnswersItself{};
    });
    // The process ends: the page never gets an answer.
    commands_.on_main("restart", [this](shell::App& app, const shell::Invocation&) -> Result<shell::AnswersItself> {
      restart(app);
      return shell::AnswersItself{};
    });
  }

  std::string_view name() const override { return "process"; }

  Status initialize(shell::App& app, const shell::Json& config) override {
    (void)app;
    (void)config;
    // Taken now, while the file is surely the one running: an update may replace it.
    if (!settings_.executable) {
      // If no executable can be found, restart tries again when it runs.
      if (auto running = platform::current_executable()) settings_.executable = *running;
    }
    return {};
  }

  const shell::CommandTable& commands() const override { return commands_; }

  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("process", embedded::page_js_process)};
  }
  shell::PageAccess page_access() const override { return {{"exit", "restart"}, {}}; }

 private:
  void restart(shell::App& app) const {
    auto executable = settings_.executable;
    if (!executable) {
      if (auto running = platform::current_executable()) executable = *running;
    }
    std::vector<std::string> argv;
    if (executable) argv.push_back(relaunch_program(*executable).string());
    // The app's first argument is skipped because the relaunch target takes its place. For
    // example, {"quillet", "--open", "a.txt"} becomes {<relaunch program>, "--open", "a.txt"}.
    if (!app.args().empty()) argv.insert(argv.end(), app.args().begin() + 1, app.args().end());
    // The relaunch runs once the exit hooks ran (state saved, single-instance socket
    // released), so the new copy does not hand over to this one. A failure to start
    // it is dropped: the process ends either way.
    app.restart([argv] {
      if (!argv.empty()) (void)platform::spawn_detached(argv);
    });
  }

  Settings settings_;
  shell::CommandTable commands_;
};

}  // namespace

// For "<key>CFBundleExecutable</key>\n  <string>Quill &amp; Co</string>" this returns "Quill &
// Co". Only the first occurrence of the key is used.
std::optional<std::string> bundle_executable_name(std::string_view info_plist) {
  constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  const auto key = info_plist.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  auto rest = skip_space(info_plist.substr(key + kKey.size()));
  constexpr std::string_view kOpen = "<string>";
  // The value must be the next element after the key, with whitespace alone between them, or there
  // is no result.
  if (rest.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  const auto close = rest.find("</string>");
  if (close == std::string_view::npos) return std::nullopt;
  // Decoding happens before the checks below, so "&#47;" becomes '/' and "&#0;" becomes a NUL
  // byte, and both are then refused.
  auto name = decode_xml_entities(rest.substr(0, close));
  // Only a file inside the bundle's MacOS folder may be started.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// For ".../Foo.app/Contents/MacOS/foo" this reads ".../Foo.app/Contents/Info.plist" and returns
// ".../Foo.app/Contents/MacOS/<name>". A path such as "/usr/bin/foo", an unreadable plist or an
// unusable name all return the path unchanged.
std::filesystem::path relaunch_program(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return executable;
  std::ifstream file(contents / "Info.plist", std::ios::binary);
  if (!file) return executable;
  std::ostringstream text;
  text << file.rdbuf();
  if (auto name = bundle_executable_name(text.str())) return macos / *name;
  return executable;
}

std::unique_ptr<shell::Plugin> make_plugin(Settings settings) {
  return std::make_unique<ProcessPlugin>(std::move(settings));
}

}  // namespace quillet::app::services::process
