#pragma once
// GLib calls back through C frames, which an exception must never cross. Every
// callback this backend hands to GLib or GTK goes through c_edge<&fn>: whatever fn
// throws ends here, with one line on the standard error stream and the given
// fallback result (chosen per signal so that a failure changes as little as possible).

#include <cstdio>
#include <exception>
#include <type_traits>

namespace quillet::backends::gtk {

inline void report_escaped(const char* what) noexcept {
  std::fprintf(stderr, "quillet: a GTK callback failed: %s\n", what);
}

// Runs fn; an exception is reported and swallowed. For lambdas and inline bodies.
template <class Fn, class R = std::invoke_result_t<Fn>>
R guard_c_edge(Fn&& fn, R fallback = R{}) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    report_escaped(e.what());
  } catch (...) {
    report_escaped("unknown exception");
  }
  return fallback;
}

template <class Fn>
requires std::is_void_v<std::invoke_result_t<Fn>>
void guard_c_edge(Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    report_escaped(e.what());
  } catch (...) {
    report_escaped("unknown exception");
  }
}

template <auto Fn, auto Fallback = 0>
struct CEdge;

template <class R, class... Args, R (*Fn)(Args...), auto Fallback>
struct CEdge<Fn, Fallback> {
  static R call(Args... args) noexcept {
    if constexpr (std::is_void_v<R>) {
      guard_c_edge([&] { Fn(args...); });
    } else {
      return guard_c_edge([&] { return Fn(args...); }, static_cast<R>(Fallback));
    }
  }
};

// The guarded form of a C callback, e.g. G_CALLBACK(c_edge<&on_press>) or, where a
// failure must not let GTK's default handler run, c_edge<&on_delete, TRUE>.
template <auto Fn, auto Fallback = 0>
inline constexpr auto c_edge = &CEdge<Fn, Fallback>::call;

}  // namespace quillet::backends::gtk
