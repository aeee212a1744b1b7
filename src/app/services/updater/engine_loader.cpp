#include "app/services/updater/engine_loader.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace quillet::app::services::updater {
namespace {

Error load_error(const std::filesystem::path& module, std::string reason) {
  // dlerror() usually starts with the file name already: say it once.
  const std::string prefix = module.string() + ": ";
  if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  return Error{"the updater could not be loaded: " + module.string() + ": " + reason};
}

std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<const Engine*> open_engine_module(const std::filesystem::path& module) {
  (void)::dlerror();
  // Never closed: the engine's code and the objects it made live as long as the process.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return load_error(module, last_dl_error());
  auto entry = reinterpret_cast<EngineEntryPoint>(::dlsym(handle, kEngineEntryPoint));
  if (entry == nullptr) {
    Error error = load_error(module, last_dl_error());
    ::dlclose(handle);
    return error;
  }
  const Engine* engine = entry(QUILLET_UPDATER_BUILD);
  if (engine == nullptr) {
    ::dlclose(handle);
    return load_error(module, "the module belongs to another build of the program");
  }
  return engine;
}

Result<const Engine*> load_engine_module() {
  // One load at a time; a loaded engine is kept and handed out from then on.
  static std::mutex mutex;
  static const Engine* loaded = nullptr;
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return loaded;
  auto executable = current_executable();
  if (!executable) return Error{"the updater could not be loaded: the program's own path is unknown"};
  auto engine = open_engine_module(executable->parent_path() / kEngineModuleName);
  if (engine) loaded = *engine;
  return engine;
}

}  // namespace quillet::app::services::updater
