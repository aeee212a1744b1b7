#pragma once
// The start of the program's own pages (the service cannot be reached, the page keeps
// stopping): one look, light and dark, centred text. Each page adds its own rules, then
// closes the style and the head.

#include <string_view>

namespace quillet::app {

inline constexpr std::string_view kProgramPageHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quillet</title>
<style>
  :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #e6ebf1; color: #1d2430; }
  @media (prefers-color-scheme: dark) { body { background: #1b2027; color: #e8ecf1; } }
  main { max-width: 440px; padding: 32px; text-align: center; }
  h1 { margin: 0 0 12px; font-size: 22px; }
  p { margin: 0 0 8px; line-height: 1.45; opacity: 0.85; }
)";

}  // namespace quillet::app
