// The loadable update engine: the one symbol the module exports.

#include <cstring>
#include <type_traits>

#include "app/services/updater/engine.hpp"

extern "C" __attribute__((visibility("default"))) const quillet::app::services::updater::Engine*
quillet_updater_engine_v1(const char* build) noexcept {
  // The interface passes C++ objects both ways: only the same build may use it.
  if (build == nullptr || std::strcmp(build, QUILLET_UPDATER_BUILD) != 0) return nullptr;
  return &quillet::app::services::updater::linked_engine();
}

// Checked by the compiler: the entry point has the type the loader calls it through.
static_assert(std::is_same_v<decltype(&quillet_updater_engine_v1), quillet::app::services::updater::EngineEntryPoint>);
