#pragma once
// Helpers for the services' tests: calling a service the way the bridge does on a
// headless application and waiting for its one answer, temporary folders,
// and recording stand-ins for the system tools.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backends/headless/headless.hpp"
#include "shell/app.hpp"
#include "support/dispatch.hpp"
#include "support/temp_dir.hpp"

namespace quillet::testing {

using shell::Json;

struct Answer {
  bool ok = false;
  Json value;  // the result, or the rejection text
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  return out << (answer.ok ? "resolved " : "rejected ") << answer.value.dump();
}

inline Answer resolved(Json value) { return {true, std::move(value)}; }
inline Answer rejected(std::string text) { return {false, Json(std::move(text))}; }

class RecordingResponder final : public shell::Responder {
 public:
  void resolve(Json value) override { set({true, std::move(value)}); }
  void resolve_bytes(shell::Bytes bytes) override { set({true, Json::binary(std::move(bytes))}); }
  void reject(Json error) override { set({false, std::move(error)}); }

  // Waits for the answer; a service that never answers fails the test instead of
  // hanging it.
  std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [this] { return answer_.has_value(); });
    return answer_;
  }
  std::optional<Answer> current() {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  void set(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      if (answer_) return;  // only the first answer counts
      answer_ = std::move(answer);
    }
    wake_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Answer> answer_;
};

inline shell::Invocation plugin_call(const std::string& plugin, const std::string& command, Json args,
                                     std::shared_ptr<shell::Responder> responder) {
  shell::Invocation call;
  call.command = "plugin:" + plugin + "|" + command;
  call.plugin = plugin;
  call.plugin_command = command;
  call.payload = std::move(args);
  call.responder = std::move(responder);
  return call;
}

// The answer of one page call; "not found" when no service took the command (the
// bridge turns that into its command-not-found error).
inline Answer call_plugin(shell::App& app, const std::string& plugin, const std::string& command,
                          Json args = Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  // As the bridge hands over a call its access check admitted.
  if (!dispatch_admitted(app, plugin_call(plugin, command, std::move(args), responder))) {
    return rejected("not found");
  }
  return responder->wait().value_or(rejected("<no answer>"));
}

inline shell::Context test_context() {
  shell::Context context;
  context.product_name = "Quillet";
  context.version = "0.1.6";
  context.identifier = "io.quillet.app";
  return context;
}

struct TestApp {
  std::unique_ptr<shell::App> app;
  backends::headless::HeadlessBackend* backend = nullptr;  // owned by app
};

inline TestApp make_app(std::vector<std::unique_ptr<shell::Plugin>> plugins,
                        std::vector<std::string> args = {"quillet"}, shell::Context context = test_context()) {
  shell::Builder builder;
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  auto backend = std::make_unique<backends::headless::HeadlessBackend>();
  auto* raw = backend.get();
  auto built = builder.build(std::move(context), std::move(backend), std::move(args));
  if (!built) return {};
  return {std::move(*built), raw};
}

// Polls for a condition that an outside process brings about (a file written by a
// spawned script); false when it did not happen within the limit.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}


inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A stand-in for a system tool: an executable script named `tool` in `dir` that
// writes its arguments, one a line, to "<dir>/<tool>.<pid>.args".
inline void install_recording_tool(const std::filesystem::path& dir, const std::string& tool) {
  write_file(dir / tool,
             "#!/bin/sh\n"
             "out=\"$(dirname \"$0\")/" +
                 tool +
                 ".$$.args\"\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                 "mv \"$out.tmp\" \"$out\"\n",
             0755);
}

// The argument lists recorded by install_recording_tool so far.
inline std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& dir, const std::string& tool) {
  std::vector<std::vector<std::string>> calls;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.rfind(tool + ".", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".args") {
      calls.push_back(lines_of(read_file(entry.path())));
    }
  }
  return calls;
}

// Puts `dir` first on PATH for the rest of the test binary's life.
inline void prepend_to_path(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  std::string value = dir.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin");
  ::setenv("PATH", value.c_str(), 1);
}

}  // namespace quillet::testing
