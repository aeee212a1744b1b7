/*
 * Gives the updater's steps one Engine implementation in which every method converts anything
 * thrown into an error value. linked_engine() hands out a single instance of it.
 */
#include "app/services/updater/engine.hpp"

#include <exception>
#include <new>

namespace quillet::app::services::updater {
namespace {

// Runs one step and turns whatever it throws into an error value.
template <class Step>
auto guarded(Step&& step) noexcept -> decltype(step()) {
  // The result type is the step's own, so each Error converts into whatever Result or Status the
  // step returns. std::bad_alloc is caught before std::exception, which it derives from.
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Error{"the updater ran out of memory"};
  } catch (const std::exception& e) {
    return Error{std::string("the updater failed: ") + e.what()};
  } catch (...) {
    return Error{"the updater failed"};
  }
}

// Each method forwards to the free function of the same name. The qualified call is needed because
// the member names hide those functions.
class LinkedEngine final : public Engine {
 public:
  Result<std::optional<Update>> check(const Settings& settings, const Environment& env,
                                      const CheckOptions& options) const noexcept override {
    return guarded([&] { return updater::check(settings, env, options); });
  }
  Result<OrderedJson> update_json(uint32_t rid, const Update& update) const noexcept override {
    return guarded([&] { return updater::update_json(rid, update); });
  }
  Status check_updatable(const Update& update) const noexcept override {
    return guarded([&] { return updater::check_updatable(update); });
  }
  Result<Bytes> download(const Update& update, const DownloadOptions& options,
                         const EventSink& on_event) const noexcept override {
    return guarded([&] { return updater::download(update, options, on_event); });
  }
  Status install(const Update& update, std::span<const uint8_t> archive,
                 const InstallOptions& options) const noexcept override {
    return guarded([&] { return updater::install(update, archive, options); });
  }
};

}  // namespace

// Initialized once on first use, safely across threads, and kept until the process ends.
const Engine& linked_engine() {
  static const LinkedEngine engine;
  return engine;
}

}  // namespace quillet::app::services::updater
