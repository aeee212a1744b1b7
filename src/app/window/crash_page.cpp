/*
 * Builds the program's own page for a page process that keeps dying. The page is the shared page
 * head, a button style, the engine's reason escaped as markup text, and a script. When clicked,
 * the script's retry button replaces the location with the home address plus the current seconds.
 * The two helpers escape text: one for markup content, one for a JavaScript string literal inside
 * a script element.
 */
#include "app/window/crash_page.hpp"

#include <cstdio>

#include "app/window/program_page.hpp"

namespace quillet::app {

namespace {

// Text placed into the document's markup.
std::string html_text(std::string_view text) {
  // Each of the five markup characters becomes an entity, so a reason cannot open a tag or end an
  // attribute; "a<b" gives "a&lt;b".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element it sits in.
std::string js_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '<' || c == '>' || byte < 0x20) {
      char escaped[8];
      // A byte is at most 0xff, so the six characters and the terminator fit in eight.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string crashed_page(std::string_view reason, std::string_view home) {
  // The same rule as fresh_home_url_for: "?t=" when home has no query, "&t=" when it has one.
  const std::string separator = home.find('?') == std::string_view::npos ? "?t=" : "&t=";
  // The seconds are not fixed here; the script reads the clock when the button is clicked, floored
  // and never below 0.
  return std::string(kProgramPageHead) +
         R"(  button { margin-top: 12px; padding: 8px 20px; font: inherit; border-radius: 6px; border: 1px solid #8893a2;
           background: #fff; color: #1d2430; cursor: pointer; }
</style></head>
<body><main>
  <h1>Quillet&rsquo;s page keeps stopping</h1>
  <p>The page stopped again and again within a minute, so Quillet no longer reloads it by itself.</p>
  <p>Reason: <span id="reason">)" +
         html_text(reason) + R"(</span></p>
  <button id="retry" type="button" autofocus>Try again</button>
</main>
<script>
  document.getElementById('retry').addEventListener('click', () => {
    const seconds = Math.max(0, Math.floor(Date.now() / 1000));
    location.replace()" +
         js_string(home) + " + " + js_string(separator) + R"( + seconds);
  });
</script></body></html>
)";
}

}  // namespace quillet::app
