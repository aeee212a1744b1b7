// "plugin:event|...": page listeners, emitting from the page, and the shell's own
// window events ("shell://resize", ...).
#include "shell/bridge/bridge.hpp"
#include "shell/builtins/command_family.hpp"

namespace quillet::shell::builtins {

namespace {

using bridge::EventTarget;

// Reads the required "event" argument and refuses names outside the allowed characters, with the
// argument name and the short command name in the error text.
Result<std::string> event_name(const Invocation& call) {
  auto name = arg<std::string>(call, "event");
  if (!name) return name.error();
  if (!bridge::is_valid_event_name(*name)) {
    return Error{invalid_args("event", short_command(call), bridge::kInvalidEventName)};
  }
  return name;
}

Result<EventTarget> target_arg(const Invocation& call) {
  // An absent "target" is read as null, which from_json takes as Any.
  auto raw = raw_arg(call, "target");
  if (!raw) return raw.error();
  auto target = EventTarget::from_json(*raw ? **raw : Json());
  // Errors from parsing the target are reported as invalid "target" arguments of this command.
  if (!target) return Error{invalid_args("target", short_command(call), target.error().message)};
  return target;
}

// An absent payload, or one that cannot be read, is sent as null rather than failing the call.
Json payload_arg(const Invocation& call) {
  auto raw = raw_arg(call, "payload");
  return raw && *raw ? **raw : Json();
}

const char* event_name_of(WindowEventKind kind) {
  switch (kind) {
    case WindowEventKind::Resized: return "shell://resize";
    case WindowEventKind::Moved: return "shell://move";
    case WindowEventKind::CloseRequested: return "shell://close-requested";
    case WindowEventKind::Destroyed: return "shell://destroyed";
    case WindowEventKind::Focused: return "shell://focus";
    case WindowEventKind::Blurred: return "shell://blur";
    case WindowEventKind::ScaleFactorChanged: return "shell://scale-change";
    case WindowEventKind::ThemeChanged: return "shell://theme-changed";
    case WindowEventKind::DragEnter: return "shell://drag-enter";
    case WindowEventKind::DragOver: return "shell://drag-over";
    case WindowEventKind::DragDrop: return "shell://drag-drop";
    case WindowEventKind::DragLeave: return "shell://drag-leave";
    case WindowEventKind::PageCommitted:
    case WindowEventKind::PageLoadFailed:
    // A null name makes on_window_event send nothing for these kinds.
    case WindowEventKind::WebProcessTerminated: return nullptr;  // the shell's own business, not the page's
  }
  return nullptr;
}

Json payload_of(const WindowEvent& event) {
  switch (event.kind) {
    // A resize to 800 by 600 sends {"width":800,"height":600}.
    case WindowEventKind::Resized: return to_json(event.size);
    case WindowEventKind::Moved: return to_json(event.position);
    case WindowEventKind::ScaleFactorChanged:
      return {{"scaleFactor", event.scale_factor}, {"size", to_json(event.size)}};
    case WindowEventKind::ThemeChanged: return event.theme;
    case WindowEventKind::DragEnter:
    // Enter and drop carry the paths and position, over only the position; leave, focus, blur,
    // close and destroy fall to the default and send null.
    case WindowEventKind::DragDrop: return {{"paths", event.paths}, {"position", to_json(event.position)}};
    case WindowEventKind::DragOver: return {{"position", to_json(event.position)}};
    default: return nullptr;
  }
}

class EventFamily final : public CommandFamily {
 public:
  EventFamily() : CommandFamily("event", event_commands()) {}

  void on_window_created(App& app, Window& window) override {
    Json payload = {{"label", window.label()}};
    // Both events go to the Any target with the same {label} payload, so every listener of either
    // name hears about each new window.
    app.bridge().events().emit("shell://window-created", payload);
    app.bridge().events().emit("shell://webview-created", payload);
  }

  void on_window_event(App& app, Window& window, WindowEvent& event) override {
    const char* name = event_name_of(event.kind);
    if (name == nullptr) return;  // the shell's own bookkeeping, not a page event
    // Sent to a Window target with this window's label, so only listeners whose target accepts
    // that window receive it.
    app.bridge().events().emit_to(EventTarget{EventTarget::Kind::Window, window.label()}, name, payload_of(event));
  }

 private:
  static CommandMap event_commands() {
    return {
        {"listen",
         [](App& app, const Invocation& call) -> Result<Answer> {
           auto event = event_name(call);
           if (!event) return event.error();
           auto target = target_arg(call);
           if (!target) return target.error();
           auto handler = arg<uint32_t>(call, "handler");
           if (!handler) return handler.error();
           // The listener is registered under the caller's window, so drop_window can forget it
           // when that page goes; the new event id is the answer.
           return Answer(Json(app.bridge().events().listen(*event, *target, *handler, call.window_label)));
         }},
        {"unlisten",
         [](App& app, const Invocation& call) -> Result<Answer> {
           auto event = event_name(call);
           if (!event) return event.error();
           auto id = arg<uint32_t>(call, "eventId");
           if (!id) return id.error();
           // Answers null whether or not a listener with that id existed.
           app.bridge().events().unlisten(*event, *id);
           return Answer(Json(nullptr));
         }},
        {"emit",
         [](App& app, const Invocation& call) -> Result<Answer> {
           auto event = event_name(call);
           if (!event) return event.error();
           // A page emit goes to the Any target.
           app.bridge().events().emit(*event, payload_arg(call));
           return Answer(Json(nullptr));
         }},
        {"emit_to",
         [](App& app, const Invocation& call) -> Result<Answer> {
           // The target is parsed before the event name, so a call with both wrong reports the
           // target.
           auto target = target_arg(call);
           if (!target) return target.error();
           auto event = event_name(call);
           if (!event) return event.error();
           app.bridge().events().emit_to(*target, *event, payload_arg(call));
           return Answer(Json(nullptr));
         }},
    };
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_family() { return std::make_unique<EventFamily>(); }

}  // namespace quillet::shell::builtins
