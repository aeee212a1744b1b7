#pragma once
// The update engine's network, signature and unpacking steps behind one interface, so
// the program can load them (and libcurl, OpenSSL, libsodium and libarchive with them)
// from a module the first time the page calls the updater, instead of at every start.
// The command-line tool and the tests link the same steps directly (linked_engine()).

#include <cstdint>
#include <optional>
#include <span>

#include "app/services/updater/updater.hpp"

namespace quillet::app::services::updater {

// Every step returns its failure as a value: nothing is thrown across the interface,
// which a module boundary cannot carry safely. The event sink must not throw either.
class Engine {
 public:
  virtual Result<std::optional<Update>> check(const Settings& settings, const Environment& env,
                                              const CheckOptions& options) const noexcept = 0;
  virtual Result<OrderedJson> update_json(uint32_t rid, const Update& update) const noexcept = 0;
  virtual Status check_updatable(const Update& update) const noexcept = 0;
  virtual Result<Bytes> download(const Update& update, const DownloadOptions& options,
                                 const EventSink& on_event) const noexcept = 0;
  virtual Status install(const Update& update, std::span<const uint8_t> archive,
                         const InstallOptions& options) const noexcept = 0;

 protected:
  ~Engine() = default;
};

// The engine linked into this binary (the module, the tool and tests). Lives as long
// as the process.
const Engine& linked_engine();

// The module the program loads, beside its executable, and its one entry point:
// `const Engine* quillet_updater_engine_v1(const char* build)` returns the engine, or
// null when the module belongs to another build than the caller (whose types the
// interface shares).
inline constexpr const char* kEngineModuleName = "libquillet-updater.so";
inline constexpr const char* kEngineEntryPoint = "quillet_updater_engine_v1";
using EngineEntryPoint = const Engine* (*)(const char* build) noexcept;

}  // namespace quillet::app::services::updater
