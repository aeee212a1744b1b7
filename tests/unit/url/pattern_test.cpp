// URL patterns: origin patterns of the access table, canonicalisation, and the
// comparison with the urlpattern-polyfill package.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/url/pattern.hpp"

#include "support/command_output.hpp"

namespace quillet::url {
namespace {

using nlohmann::json;

// An origin with no path, search or hash becomes a pattern with an empty port and `*` for those
// three components. Before matching, the URL is parsed and canonicalised: an upper-case host or
// the explicit default port 443 still matches, and userinfo does not matter. A host that merely
// starts with the pattern's host, or carries it in its path, does not match. Text that does not
// parse gives false rather than an error.
TEST(OriginPattern, MatchesEveryPageOfTheHostOverHttps) {
  auto pattern = UrlPattern::from_origin("https://app.quillet.io").value();
  const auto& c = pattern.components();
  EXPECT_EQ(c.protocol, "https");
  EXPECT_EQ(c.hostname, "app.quillet.io");
  EXPECT_EQ(c.port, "");
  EXPECT_EQ(c.pathname, "*");
  EXPECT_EQ(c.search, "*");
  EXPECT_EQ(c.hash, "*");

  struct Probe {
    const char* url;
    bool matches;
  };
  for (auto [url, matches] : std::initializer_list<Probe>{
           {"https://app.quillet.io/", true},
           {"https://app.quillet.io/app?compact=1&t=5#x", true},
           {"https://APP.quillet.io:443/deep/path", true},
           {"https://user:pw@app.quillet.io/", true},
           {"http://app.quillet.io/", false},
           {"https://app.quillet.io:8443/", false},
           {"https://app.quillet.io.evil.example/", false},
           {"https://evil.example/app.quillet.io", false},
           {"https://preview.quillet.io/", false},
           {"not a url", false},
       })
    EXPECT_EQ(pattern.test(std::string_view(url)), matches) << url;
}

// Worked cases: "0080" for http is the default port 80 and is dropped, while 47831 is kept. Hex
// "0x7f.1" becomes dotted decimal, a non-ASCII label becomes its xn-- form, and IPv6 zero runs are
// compressed. A lone "/" path still becomes `*`, but a real path is kept after dot segments are
// removed and the space is escaped, giving "/x%20y". A non-special scheme such as shell keeps its
// host as given.
TEST(OriginPattern, CanonicalisesComponents) {
  struct Case {
    const char* origin;
    const char* protocol;
    const char* hostname;
    const char* port;
    const char* pathname;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"HTTPS://App.Quillet.IO:443", "https", "app.quillet.io", "", "*"},
           {"https://127.0.0.1:47831", "https", "127.0.0.1", "47831", "*"},
           {"http://0x7f.1:0080/", "http", "127.0.0.1", "", "*"},
           {"https://bücher.example", "https", "xn--bcher-kva.example", "", "*"},
           {"https://[0:0::1]:8443", "https", "[::1]", "8443", "*"},
           {"https://h/app/../x y", "https", "h", "", "/x%20y"},
           {"shell://localhost", "shell", "localhost", "", "*"},
       }) {
    auto pattern = UrlPattern::from_origin(c.origin);
    // ASSERT stops this case here so that `->` is never applied to a failed result; the error
    // message is only streamed when the assertion fails.
    ASSERT_TRUE(pattern.ok()) << c.origin << ": " << pattern.error().message;
    EXPECT_EQ(pattern->components().protocol, c.protocol) << c.origin;
    EXPECT_EQ(pattern->components().hostname, c.hostname) << c.origin;
    EXPECT_EQ(pattern->components().port, c.port) << c.origin;
    EXPECT_EQ(pattern->components().pathname, c.pathname) << c.origin;
  }
}

// A path, search or hash written in the origin is matched exactly, not as a prefix: dropping the
// hash or adding a path segment makes the match fail.
TEST(OriginPattern, KeepsAGivenPathSearchAndHashExact) {
  auto pattern = UrlPattern::from_origin("https://h/app?compact=1#top").value();
  EXPECT_TRUE(pattern.test(std::string_view("https://h/app?compact=1#top")));
  EXPECT_FALSE(pattern.test(std::string_view("https://h/app?compact=1")));
  EXPECT_FALSE(pattern.test(std::string_view("https://h/app/x?compact=1#top")));
}

// Refused here: no scheme, an empty or spaced host, a port above 65535 or not numeric, userinfo,
// and a scheme starting with a digit. A path holding pattern syntax such as ":id" or "(a|b)" is
// refused rather than read as a group.
TEST(OriginPattern, RefusesMalformedOrigins) {
  for (const char* origin : {"app.quillet.io", "https://", "https://a b", "https://h:99999", "https://h:x",
                             "https://u@h", "1ttp://h", "https://h/:id", "https://h/(a|b)"})
    EXPECT_FALSE(UrlPattern::from_origin(origin).ok()) << origin;
}

// `*` may match the empty string and may cross '/'. In "*.quillet.io" the dot is literal, so the
// bare domain without a leading label does not match. An escaped star matches only '*', and an
// empty pattern matches only empty text.
TEST(ComponentPattern, WildcardsAndEscapes) {
  EXPECT_TRUE(component_matches("*", ""));
  EXPECT_TRUE(component_matches("*.quillet.io", "preview.quillet.io"));
  EXPECT_FALSE(component_matches("*.quillet.io", "quillet.io"));
  EXPECT_TRUE(component_matches("/a/*/c", "/a/b/x/c"));
  EXPECT_TRUE(component_matches("\\*", "*"));
  EXPECT_FALSE(component_matches("\\*", "x"));
  EXPECT_FALSE(component_matches("", "x"));
}

// --- Comparison with urlpattern-polyfill ---------------------------------------

std::string run(const std::string& command) { return quillet::testing::command_output(command); }

// Builds the product of every pattern with every URL, asks a Node script that uses
// urlpattern-polyfill for each case's canonical components and match result, and checks that this
// implementation gives the same values case by case.
TEST(UrlPatternPeer, AgreesWithUrlpatternPolyfill) {
  const std::filesystem::path peers = std::filesystem::path(QUILLET_SOURCE_DIR) / "tests/peers/node";
  // The comparison is skipped rather than failed when the npm dependencies or the node binary are
  // absent, so the rest of the suite runs without Node.
  if (!std::filesystem::exists(peers / "node_modules/urlpattern-polyfill"))
    GTEST_SKIP() << "tests/peers/node/node_modules is missing: run scripts/deps (npm install) to compare "
                    "with urlpattern-polyfill";
  if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";

  // Lower-case protocols and plain decimal ports: the polyfill leaves other spellings
  // uncanonicalised in pattern components, where this implementation normalises them.
  const json patterns = json::parse(R"([
    {"protocol": "https", "hostname": "app.quillet.io", "port": ""},
    {"protocol": "https", "hostname": "preview.quillet.io", "port": ""},
    {"protocol": "https", "hostname": "127.0.0.1", "port": "47831"},
    {"protocol": "https", "hostname": "APP.Quillet.IO", "port": "443"},
    {"protocol": "http", "hostname": "0x7f.1", "port": "80"},
    {"protocol": "https", "hostname": "bücher.example", "port": ""},
    {"protocol": "https", "hostname": "*.quillet.io", "port": ""},
    {"protocol": "https", "hostname": "app.quillet.io", "port": "", "pathname": "/app"},
    {"protocol": "http", "hostname": "127.0.0.1", "port": "3100"},
    {"protocol": "shell", "hostname": "localhost", "port": ""},
    {"protocol": "*", "hostname": "app.quillet.io", "port": "*"}
  ])");
  // The URLs include ones no pattern matches, an unparsable string and the empty string, so both
  // sides must agree on false as well as on true.
  const json urls = json::parse(R"([
    "https://app.quillet.io/", "https://app.quillet.io/app?compact=1&t=1700000000#x",
    "https://APP.QUILLET.IO:443/a/b", "http://app.quillet.io/", "https://app.quillet.io:8443/",
    "https://preview.quillet.io/app", "https://x.preview.quillet.io/", "https://quillet.io/",
    "https://127.0.0.1:47831/app", "https://127.0.0.1/app", "https://0x7f.0.0.1:47831/",
    "http://127.0.0.1:3100/", "http://localhost:3100/", "http://127.0.0.1/", "https://xn--bcher-kva.example/x",
    "https://bücher.example/", "shell://localhost/index.html", "shell://localhost:1/", "ftp://app.quillet.io/",
    "https://app.quillet.io.evil.example/", "https://user:pw@app.quillet.io/", "not a url", ""
  ])");
  json cases = json::array();
  for (const auto& raw : patterns) {
    // Components that a raw entry leaves out default to `*`, and update() then overwrites them
    // with whatever the entry gives, for example its pathname "/app".
    json pattern = {{"username", "*"}, {"password", "*"}, {"pathname", "*"}, {"search", "*"}, {"hash", "*"}};
    pattern.update(raw);
    for (const auto& url : urls) cases.push_back({{"pattern", pattern}, {"url", url}});
  }
  // The process id in the file name keeps concurrent runs of the suite from writing to the same
  // case file.
  const auto input = std::filesystem::path(::testing::TempDir()) / ("urlpattern-cases-" + std::to_string(::getpid()) + ".json");
  {
    // The stream lives in its own block so it is closed, and its text flushed, before node reads
    // the file.
    std::ofstream file(input);
    file << cases.dump();
  }
  const json theirs = json::parse(run("/usr/bin/node " + (peers / "urlpattern-check.mjs").string() + " " + input.string()));
  // The case file is removed before any assertion, so a failed size check does not leave it in the
  // temp directory.
  std::filesystem::remove(input);
  // The script must return one result per case, in the same order, because results are paired with
  // cases by index below.
  ASSERT_EQ(theirs.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const json& given = cases[i]["pattern"];
    PatternComponents components;
    components.protocol = given["protocol"];
    components.username = given["username"];
    components.password = given["password"];
    components.hostname = given["hostname"];
    components.port = given["port"];
    components.pathname = given["pathname"];
    components.search = given["search"];
    components.hash = given["hash"];
    auto ours = UrlPattern::from_components(components);
    // The polyfill must accept every pattern. A case it rejects cannot be compared, so the test
    // stops there instead of reporting mismatched components.
    ASSERT_FALSE(theirs[i].contains("error")) << given.dump();
    ASSERT_TRUE(ours.ok()) << given.dump() << ": " << ours.error().message;
    const auto& c = ours->components();
    const json& their_components = theirs[i]["components"];
    EXPECT_EQ(json(c.protocol), their_components["protocol"]) << given.dump();
    EXPECT_EQ(json(c.hostname), their_components["hostname"]) << given.dump();
    EXPECT_EQ(json(c.port), their_components["port"]) << given.dump();
    EXPECT_EQ(json(c.pathname), their_components["pathname"]) << given.dump();
    const std::string url = cases[i]["url"];
    // The same URL string goes to both sides, so a disagreement here is in matching alone once the
    // components above agree.
    EXPECT_EQ(ours->test(std::string_view(url)), theirs[i]["matched"].get<bool>())
        << given.dump() << " vs " << url;
  }
}

}  // namespace
}  // namespace quillet::url
