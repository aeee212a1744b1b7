#pragma once
// Opens the update engine's module the first time the program needs it.

#include <filesystem>

#include "app/services/updater/engine.hpp"

namespace quillet::app::services::updater {

// The engine from kEngineModuleName in the folder of the running executable (read
// from /proc/self/exe: never the working folder or a search path the environment
// sets). Opened once and kept for the life of the process; a failure is reported as
// "the updater could not be loaded: <file>: <reason>" and tried again on the next call.
Result<const Engine*> load_engine_module();

// Opens the engine of one module file, with the same errors; not kept.
Result<const Engine*> open_engine_module(const std::filesystem::path& module);

}  // namespace quillet::app::services::updater
