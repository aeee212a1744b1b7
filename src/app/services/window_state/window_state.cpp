#include "app/services/window_state/window_state.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/appdirs/appdirs.hpp"
#include "shell/app.hpp"

namespace quillet::embedded {
extern const std::span<const unsigned char> page_js_window_state;
}  // namespace quillet::embedded

namespace quillet::app::services::window_state {

namespace {

namespace fs = std::filesystem;
using shell::PhysicalPosition;
using shell::PhysicalSize;

// Held while a restore is applied, so the moves and resizes it causes are not taken
// for the user's. Tracking only tries it; try_lock also fails on the thread that holds
// it, since a backend may deliver the restore's own events synchronously.
class RestoreGuard {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
  }
  bool try_lock() {
    if (owner_.load() == std::this_thread::get_id()) return false;
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id());
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id{});
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// What the live window says, read without holding the map's lock: a query from a
// background task waits for the main thread, which may itself want the lock.
struct LiveState {
  std::optional<PhysicalSize> size;
  std::optional<PhysicalPosition> position;
  std::optional<bool> maximized;
  std::optional<bool> visible;
  std::optional<bool> decorated;
};

Result<LiveState> read_live(shell::Window& window, StateFlags flags) {
  LiveState live;
  if (flags & (kSize | kPosition)) {
    auto maximized = window.is_maximized();
    if (!maximized) return maximized.error();
    auto minimized = window.is_minimized();
    if (!minimized) return minimized.error();
    // A minimised or maximised window's geometry is not the one to come back to.
    if (!*maximized && !*minimized) {
      if (flags & kSize) {
        auto size = window.inner_size();
        if (!size) return size.error();
        if (size->width > 0 && size->height > 0) live.size = *size;
      }
      if (flags & kPosition) {
        auto position = window.outer_position();
        if (!position) return position.error();
        live.position = *position;
      }
    }
  }
  if (flags & kMaximized) {
    auto maximized = window.is_maximized();
    if (!maximized) return maximized.error();
    live.maximized = *maximized;
  }
  if (flags & kVisible) {
    auto visible = window.is_visible();
    if (!visible) return visible.error();
    live.visible = *visible;
  }
  if (flags & kDecorations) {
    auto decorated = window.is_decorated();
    if (!decorated) return decorated.error();
    live.decorated = *decorated;
  }
  // Full screen has no query on the window handle; the recorded value stays.
  return live;
}

void apply_live(WindowState& state, const LiveState& live) {
  if (live.size) {
    state.width = live.size->width;
    state.height = live.size->height;
  }
  if (live.position) {
    state.x = live.position->x;
    state.y = live.position->y;
  }
  if (live.maximized) state.maximized = *live.maximized;
  if (live.visible) state.visible = *live.visible;
  if (live.decorated) state.decorated = *live.decorated;
}

bool inside(const shell::Monitor& monitor, int64_t x, int64_t y) {
  int64_t left = monitor.position.x;
  int64_t top = monitor.position.y;
  return left <= x && x < left + monitor.size.width && top <= y && y < top + monitor.size.height;
}

// A saved rectangle is on a monitor when one of its four corners is.
bool on_monitor(const WindowState& state, const shell::Monitor& monitor) {
  int64_t left = state.x;
  int64_t top = state.y;
  int64_t right = left + state.width;
  int64_t bottom = top + state.height;
  return inside(monitor, left, top) || inside(monitor, right, top) || inside(monitor, left, bottom) ||
         inside(monitor, right, bottom);
}

Status apply_saved(shell::Window& window, const WindowState& state, StateFlags flags) {
  if (flags & kPosition) {
    auto monitors = window.available_monitors();
    if (!monitors) return monitors.error();
    // On no monitor (one that is gone): the system chooses the position.
    for (const auto& monitor : *monitors) {
      if (!on_monitor(state, monitor)) continue;
      PhysicalPosition target =
          state.maximized ? PhysicalPosition{state.prev_x, state.prev_y} : PhysicalPosition{state.x, state.y};
      if (auto status = window.set_outer_position(target); !status) return status;
    }
  }
  if (flags & kSize) {
    if (auto status = window.set_inner_size_physical({state.width, state.height}); !status) return status;
  }
  if ((flags & kMaximized) && state.maximized) {
    auto maximized = window.is_maximized();
    if (!maximized) return maximized.error();
    if (!*maximized) {
      if (auto status = window.toggle_maximize(); !status) return status;
    }
  }
  if (flags & kVisible) {
    if (auto status = state.visible ? window.show() : window.hide(); !status) return status;
  }
  // Decorations and full screen have no setter on the window handle.
  return {};
}

// State shared with command tasks, which may still run while the plugin goes away.
struct Store {
  Settings settings;
  std::string identifier;
  RestoreGuard restore_guard;  // always taken before `mutex`
  std::mutex mutex;
  StateMap states;
  std::set<std::string> tracked;  // main thread only

  std::optional<fs::path> file_path() const {
    auto directory = platform::appdirs::app_config_dir(identifier);
    if (!directory) return std::nullopt;
    return *directory / settings.filename;
  }

  void load() {
    auto path = file_path();
    if (!path) return;
    auto loaded = read_state_file(*path);  // anything unusable reads as no saved state
    std::lock_guard lock(mutex);
    states = std::move(loaded);
  }

  void restore(shell::Window& window, StateFlags flags) {
    std::lock_guard guard(restore_guard);
    std::lock_guard lock(mutex);
    auto found = states.find(window.label());
    if (found != states.end() && !found->second.is_default()) {
      (void)apply_saved(window, found->second, flags);
      return;
    }
    // Nothing saved: start from what the window is now.
    WindowState current;
    auto size = window.inner_size();
    if (!size) return;
    if (size->width > 0 && size->height > 0) {
      current.width = size->width;
      current.height = size->height;
    }
    auto position = window.outer_position();
    if (!position) return;
    current.x = position->x;
    current.y = position->y;
    states[window.label()] = current;
  }

  void track_move(shell::Window& window, PhysicalPosition position) {
    if (!(settings.flags & kPosition)) return;
    std::unique_lock guard(restore_guard, std::try_to_lock);
    if (!guard.owns_lock()) return;
    if (window.is_minimized().value_or(false)) return;
    std::lock_guard lock(mutex);
    auto& state = states[window.label()];
    // A window system reports the same place again after resizes and shows; only a
    // real change of place moves the previous position along.
    if (state.x == position.x && state.y == position.y) return;
    state.prev_x = state.x;
    state.prev_y = state.y;
    state.x = position.x;
    state.y = position.y;
  }

  void track_resize(shell::Window& window, PhysicalSize size) {
    if (!(settings.flags & kSize)) return;
    std::unique_lock guard(restore_guard, std::try_to_lock);
    if (!guard.owns_lock()) return;
    // Only a decorated, resizable window can be maximised by the user.
    bool maximized = window.is_decorated().value_or(false) && window.is_resizable().value_or(false) &&
                     window.is_maximized().value_or(false);
    bool minimized = window.is_minimized().value_or(false);
    if (minimized || maximized) return;
    std::lock_guard lock(mutex);
    auto& state = states[window.label()];
    state.width = size.width;
    state.height = size.height;
  }

  Status refresh(shell::Window& window, StateFlags flags) {
    auto live = read_live(window, flags);
    if (!live) return live.error();
    std::lock_guard lock(mutex);
    apply_live(states[window.label()], *live);
    return {};
  }

  Status save(shell::App& app, StateFlags flags) {
    auto path = file_path();
    if (!path) return Error{"the application-configuration directory cannot be found"};
    std::vector<std::string> labels;
    {
      std::lock_guard lock(mutex);
      for (const auto& [label, state] : states) labels.push_back(label);
    }
    std::vector<std::pair<std::string, LiveState>> readings;
    for (const auto& label : labels) {
      auto window = app.get_window(label);
      if (!window) continue;  // gone: written as last recorded
      auto live = read_live(*window, flags);
      if (!live) return live.error();
      readings.emplace_back(label, *live);
    }
    std::lock_guard lock(mutex);
    for (const auto& [label, live] : readings) apply_live(states[label], live);
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return Error{"cannot create " + path->parent_path().string() + ": " + error.message()};
    return write_state_file(*path, states);
  }
};

class WindowStatePlugin final : public shell::Plugin {
 public:
  explicit WindowStatePlugin(Settings settings) : store_(std::make_shared<Store>()) {
    store_->settings = std::move(settings);
    store_->settings.flags &= kAllFlags;
    commands_.on_main("filename", [store = store_](shell::App&, const shell::Invocation&) -> Result<std::string> {
      return store->settings.filename;
    });
    commands_.on_pool("save_window_state", [store = store_](shell::App& app, const shell::Invocation& call) -> Status {
      auto flags = shell::arg<StateFlags>(call, "flags");
      if (!flags) return flags.error();
      return store->save(app, *flags & kAllFlags);
    });
    commands_.on_pool("restore_state", [store = store_](shell::App& app, const shell::Invocation& call) -> Status {
      auto label = shell::arg<std::string>(call, "label");
      if (!label) return label.error();
      auto flags = shell::arg<StateFlags>(call, "flags");
      if (!flags) return flags.error();
      auto window = app.get_window(*label);
      if (!window) return Error{"window not found"};
      // Applied on the main thread, where the window's own events arrive, so the
      // guard covers the moves the restore causes.
      return shell::query(app.loop(), [&]() -> Status {
        store->restore(*window, *flags & kAllFlags);
        return {};
      });
    });
  }

  std::string_view name() const override { return kPluginName; }

  Status initialize(shell::App& app, const shell::Json&) override {
    store_->identifier = app.context().identifier;
    store_->load();
    return {};
  }

  void on_window_created(shell::App&, shell::Window& window) override {
    store_->restore(window, store_->settings.flags);
    {
      std::lock_guard lock(store_->mutex);
      store_->states.try_emplace(window.label());
    }
    store_->tracked.insert(window.label());
  }

  void on_window_event(shell::App&, shell::Window& window, shell::WindowEvent& event) override {
    if (!store_->tracked.contains(window.label())) return;
    switch (event.kind) {
      case shell::WindowEventKind::Moved:
        store_->track_move(window, event.position);
        break;
      case shell::WindowEventKind::Resized:
        store_->track_resize(window, event.size);
        break;
      case shell::WindowEventKind::CloseRequested:
        (void)store_->refresh(window, store_->settings.flags);
        break;
      default:
        break;
    }
  }

  void on_exit(shell::App& app) override { (void)store_->save(app, store_->settings.flags); }

  const shell::CommandTable& commands() const override { return commands_; }

  // The page's namespace exists, but the program grants none of its commands.
  std::vector<shell::PageScript> page_scripts() const override {
    return {shell::PageScript::embedded("windowState", embedded::page_js_window_state)};
  }

 private:
  std::shared_ptr<Store> store_;
  shell::CommandTable commands_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(Settings settings) {
  return std::make_unique<WindowStatePlugin>(std::move(settings));
}

std::unique_ptr<shell::Plugin> make_plugin(StateFlags flags) {
  Settings settings;
  settings.flags = flags;
  return make_plugin(std::move(settings));
}

}  // namespace quillet::app::services::window_state
