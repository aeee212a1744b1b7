// "plugin:path|...": POSIX path text operations and the well-known directories.
#include <cstdlib>
#include <filesystem>

#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

namespace {

namespace fs = std::filesystem;

Command on_path(std::function<Json(const fs::path&)> fn) {
  return [fn = std::move(fn)](App&, const Invocation& call) -> Result<Answer> {
    auto path = arg<std::string>(call, "path");
    if (!path) return path.error();
    return Answer(fn(fs::path(*path)));
  };
}

Result<std::vector<std::string>> paths_arg(const Invocation& call) {
  auto paths = arg<std::vector<std::string>>(call, "paths");
  if (!paths) return paths.error();
  return paths;
}

// Resolves "." and ".." as text only, without touching the filesystem, then drops a trailing slash
// unless the text is just "/", and turns an empty result into "."; for example "a/./b/../c/"
// becomes "a/c/" and then "a/c", while "" becomes ".".
std::string normalized(const fs::path& path) {
  auto text = path.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// A variable that is set but empty counts as unset, so both cases yield the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The directory kinds the page names by number, as XDG locations.
Result<std::string> directory(App& app, int kind) {
  // Each XDG variable, when set and non-empty, replaces the home-based default below it.
  const std::string home = env_or("HOME", "/");
  const std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
  const std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
  const std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  // The application identifier names the per-application subdirectory used by the App* kinds 13 to
  // 17.
  const std::string& id = app.context().identifier;
  switch (kind) {
    case 1: return home + "/Music";       // Audio
    case 2: return cache;                 // Cache
    case 3: return config;                // Config
    case 4: return data;                  // Data
    case 5: return data;                  // LocalData
    case 6: return home + "/Documents";   // Document
    case 7: return home + "/Downloads";   // Download
    case 8: return home + "/Pictures";    // Picture
    case 9: return home + "/Public";      // Public
    case 10: return home + "/Videos";     // Video
    // With no program arguments, or with a first argument that has no slash, parent_path gives an
    // empty string, which resolve_directory's normalizing turns into ".".
    case 11: return fs::path(app.args().empty() ? "." : app.args()[0]).parent_path().string();  // Resource
    case 12: return env_or("TMPDIR", "/tmp");  // Temp
    case 13: return config + "/" + id;    // AppConfig
    case 14: return data + "/" + id;      // AppData
    case 15: return data + "/" + id;      // AppLocalData
    case 16: return cache + "/" + id;     // AppCache
    case 17: return data + "/" + id + "/logs";  // AppLog
    case 18: return home + "/Desktop";    // Desktop
    // With the defaults, "/home/u/.local/share/../bin" normalizes to "/home/u/.local/bin".
    case 19: return data + "/../bin";     // Executable
    case 20: return data + "/fonts";      // Font
    case 21: return home;                 // Home
    case 22: return env_or("XDG_RUNTIME_DIR", "/tmp");  // Runtime
    case 23: return home + "/Templates";  // Template
    // Numbers outside 1 to 23, including 0 and negatives, fail with an error rather than a guessed
    // directory.
    default: return Error{"unknown path"};
  }
}

}  // namespace

std::unique_ptr<Plugin> make_path_family() {
  CommandMap commands{
      {"basename",
       [](App&, const Invocation& call) -> Result<Answer> {
         auto path = arg<std::string>(call, "path");
         if (!path) return path.error();
         // The path is normalized first so that a trailing slash does not give an empty filename:
         // "a/b/" becomes "a/b" and then "b".
         auto name = fs::path(normalized(*path)).filename().string();
         auto ext = optional_arg<std::string>(call, "ext");
         if (!ext) return ext.error();
         // The optional ext is removed only when it is an exact suffix: "report.txt" with ".txt"
         // gives "report", with "txt" gives "report.", and an ext equal to the whole name gives
         // "".
         if (*ext && name.ends_with(**ext)) name.resize(name.size() - (**ext).size());
         return Answer(Json(name));
       }},
      {"dirname", on_path([](const fs::path& p) {
         // "a/b/" gives "a", and a bare "file" has an empty parent, which is answered as ".".
         auto parent = fs::path(normalized(p)).parent_path().string();
         return Json(parent.empty() ? "." : parent);
       })},
      {"extname", on_path([](const fs::path& p) {
         // Works on the path as given, not normalized; extension() keeps the dot, which substr(1)
         // drops, so "archive.tar.gz" gives "gz", while ".bashrc" has no extension and gives "".
         auto ext = p.extension().string();
         return Json(ext.empty() ? ext : ext.substr(1));
       })},
      {"is_absolute", on_path([](const fs::path& p) { return Json(p.is_absolute()); })},
      {"join",
       [](App&, const Invocation& call) -> Result<Answer> {
         auto paths = paths_arg(call);
         if (!paths) return paths.error();
         fs::path joined;
         for (const auto& part : *paths) {
           // Empty parts are skipped, so ["a", "", "/b", "c"] gives "/b/c", and an empty list
           // leaves joined empty, which normalizes to ".".
           if (!part.empty()) joined /= part;  // an absolute part restarts the path
         }
         return Answer(Json(normalized(joined)));
       }},
      {"normalize", on_path([](const fs::path& p) { return Json(normalized(p)); })},
      {"resolve",
       [](App&, const Invocation& call) -> Result<Answer> {
         auto paths = paths_arg(call);
         if (!paths) return paths.error();
         std::error_code ec;
         // Parts are applied on top of the current directory: from "/w", ["a", "../b"] builds
         // "/w/a/../b", which normalizes to "/w/b".
         fs::path resolved = fs::current_path(ec);
         for (const auto& part : *paths) resolved /= part;  // an absolute part restarts the path
         return Answer(Json(normalized(resolved)));
       }},
      {"resolve_directory",
       [](App& app, const Invocation& call) -> Result<Answer> {
         auto kind = arg<int>(call, "directory");
         if (!kind) return kind.error();
         // An unknown directory number fails here, before the optional path is read.
         auto base = directory(app, *kind);
         if (!base) return base.error();
         auto rest = optional_arg<std::string>(call, "path");
         if (!rest) return rest.error();
         fs::path out(*base);
         // An absolute rest replaces the base entirely, because of how path appending works; an
         // absent or empty rest answers the base alone.
         if (*rest && !(**rest).empty()) out /= **rest;
         return Answer(Json(normalized(out)));
       }},
  };
  return std::make_unique<CommandFamily>("path", std::move(commands));
}

}  // namespace quillet::shell::builtins
