// The URL parser against hand-checked expectations (Node is compared separately).

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/url/url.hpp"

namespace quillet::url {
namespace {

// A null href means parse must fail for this input and base.
struct Case {
  const char* input;
  const char* base;
  const char* href;  // nullptr: parsing fails
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, SerialisesAsTheStandardDoes) {
  const Case& c = GetParam();
  std::optional<Url> base;
  // A given base must itself parse; value() on a failed base stops the case.
  if (c.base != nullptr) base = parse(c.base).value();
  // The optional is turned into a pointer, so a null base means the input must be absolute.
  auto parsed = parse(c.input, base ? &*base : nullptr);
  if (c.href == nullptr) {
    // The message runs only when the expectation fails, that is when parsing succeeded, so `->` is
    // valid there.
    EXPECT_FALSE(parsed.ok()) << "parsed as " << parsed->href();
  } else {
    // ASSERT ends the case on failure, so href() is never called on a failed result.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->href(), c.href);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        // Special URLs: case, default ports, dot segments, backslashes.
        Case{"HTTPS://App.Quillet.IO:443/a/./b/../c?x#y", nullptr, "https://app.quillet.io/a/c?x#y"},
        Case{"http://h:8080\\a\\..\\b", nullptr, "http://h:8080/b"},
        Case{"http://h/%2e%2E/x/%2e/y", nullptr, "http://h/x/y"},
        Case{"http:h/p", nullptr, "http://h/p"},
        Case{"  http://h/\tp\n ", nullptr, "http://h/p"},
        // Percent-encode sets of path, query (special adds '), fragment, userinfo.
        Case{"http://h/a b\"<>`{}?q b\"'<>#f b\"<>`", nullptr,
             "http://h/a%20b%22%3C%3E%60%7B%7D?q%20b%22%27%3C%3E#f%20b%22%3C%3E%60"},
        Case{"sc://h/?q'", nullptr, "sc://h/?q'"},
        Case{"http://us er:p@ss@h/", nullptr, "http://us%20er:p%40ss@h/"},
        Case{"http://h/{{current_version}}", nullptr, "http://h/%7B%7Bcurrent_version%7D%7D"},
        // Ports at the limits.
        Case{"http://h:65535/", nullptr, "http://h:65535/"},
        Case{"http://h:65536/", nullptr, nullptr},
        Case{"http://h:0080/", nullptr, "http://h/"},
        Case{"sc://h:80/", nullptr, "sc://h:80/"},
        // IPv4 in every form, and numbers that are not addresses.
        Case{"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
        Case{"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
        Case{"http://4294967295/", nullptr, "http://255.255.255.255/"},
        Case{"http://4294967296/", nullptr, nullptr},
        Case{"http://1.2.3.4.5/", nullptr, nullptr},
        Case{"http://foo.09/", nullptr, nullptr},
        Case{"http://09.foo/", nullptr, "http://09.foo/"},
        Case{"sc://0x7f.1/", nullptr, "sc://0x7f.1/"},
        // IPv6: compression of the first longest zero run, embedded IPv4.
        Case{"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
        Case{"http://[0:0:0:0:0:0:0:0]/", nullptr, "http://[::]/"},
        Case{"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
        Case{"http://[1::2::3]/", nullptr, nullptr},
        Case{"http://[::1.2.3]/", nullptr, nullptr},
        // Hosts: forbidden code points, percent-decoding, IDNA.
        Case{"http://a b/", nullptr, nullptr},
        Case{"http://a%2Fb/", nullptr, nullptr},
        Case{"http://%41.com/", nullptr, "http://a.com/"},
        Case{"sc://a%2Fb/", nullptr, "sc://a%2Fb/"},
        Case{"sc://a^b/", nullptr, nullptr},
        Case{"http://bücher.example/", nullptr, "http://xn--bcher-kva.example/"},
        Case{"http://faß.de/", nullptr, "http://xn--fa-hia.de/"},
        Case{"http://ñ-.com/", nullptr, "http://xn----qga.com/"},
        Case{"http://xn--a.com/", nullptr, nullptr},
        Case{"http:///", nullptr, nullptr},
        // Opaque paths: spaces kept, a space before '?' or '#' encoded.
        Case{"mailto:a b@c?subject=x y", nullptr, "mailto:a b@c?subject=x%20y"},
        Case{"a:b c #f", nullptr, "a:b c%20#f"},
        // Non-special paths that start with an empty segment keep their meaning.
        Case{"sc:/.//p", nullptr, "sc:/.//p"},
        Case{"sc:/a/..//p", nullptr, "sc:/.//p"},
        Case{"..//p", "sc:/a/b", "sc:/.//p"},
        Case{"../../x", "sc:/.//a/b", "sc:/x"},
        Case{"?q", "sc:/.//a#f", "sc:/.//a?q"},
        // File URLs and Windows drive letters.
        Case{"file://localhost/etc", nullptr, "file:///etc"},
        Case{"file:///C|/a/../..", nullptr, "file:///C:/"},
        Case{"file:\\\\server\\share", nullptr, "file://server/share"},
        Case{"file://C:/x", nullptr, "file:///C:/x"},
        // Relative resolution.
        Case{"/app?compact=1", "https://app.quillet.io/", "https://app.quillet.io/app?compact=1"},
        Case{"../../../x", "http://h/a/b/c", "http://h/x"},
        Case{"?q", "http://h/a?p#f", "http://h/a?q"},
        Case{"#g", "sc:opaque?q", "sc:opaque?q#g"},
        Case{"x", "sc:opaque", nullptr},
        Case{"x", nullptr, nullptr},
        Case{"/D:/x", "file:///C:/a", "file:///D:/x"},
        Case{"..", "file:///C:/", "file:///C:/"},
        Case{"/x", "file:///C:/a/b", "file:///C:/x"}));

// protocol() keeps the trailing ':', host() joins the hostname and the non-default port, search()
// and hash() carry their '?' and '#', and origin() leaves out userinfo and the path.
TEST(UrlComponents, GettersFollowTheUrlApi) {
  auto url = parse("https://user:pw@App.Example:8443/p/a?q=1#frag").value();
  EXPECT_EQ(url.protocol(), "https:");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pw");
  EXPECT_EQ(url.host(), "app.example:8443");
  EXPECT_EQ(url.hostname(), "app.example");
  EXPECT_EQ(url.port(), "8443");
  EXPECT_EQ(url.pathname(), "/p/a");
  EXPECT_EQ(url.search(), "?q=1");
  EXPECT_EQ(url.hash(), "#frag");
  EXPECT_EQ(url.origin(), "https://app.example:8443");

  // An empty query or fragment gives "" from search() and hash(), the same as an absent one, yet
  // href keeps "?#". Only query() and fragment(), used below, tell the two apart.
  auto empty_parts = parse("https://h/?#").value();
  EXPECT_EQ(empty_parts.search(), "");
  EXPECT_EQ(empty_parts.hash(), "");
  EXPECT_EQ(empty_parts.href(), "https://h/?#");
}

// Each component, read through its view or its getter, is the part of href the URL
// Standard's serialiser writes for it: putting them back together gives href again.
TEST(UrlComponents, ViewsAndGettersAreThePartsOfHref) {
  // Each pair is an input and an optional base. The cases cover empty usernames and passwords, a
  // default port, '@' inside userinfo, an empty host, a path starting with "//" and no host, and
  // an opaque path.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@App.Example:8443/p/a?q=1#frag", nullptr},
      {"http://:pw@h/", nullptr},
      {"http://user@h:80/", nullptr},
      {"http://user:@h", nullptr},
      {"http://a@b:c@h/", nullptr},
      {"http://[::1]:8080/x?#", nullptr},
      {"sc://h", nullptr},
      {"sc://@h:1", nullptr},
      {"sc:", nullptr},
      {"sc:/.//p?", nullptr},
      {"..//p#x", "sc:/a/b"},
      {"../../x", "sc:/.//a/b"},
      {"mailto:a b@c?subject=x y", nullptr},
      {"#f", "sc:opaque?q"},
      {"file:///C|/a", nullptr},
      {"?x", "http://u:p@h:1/a?p#f"},
      {"//other/y", "http://h/a"},
  };
  for (const auto& [input, base_text] : cases) {
    std::optional<Url> base;
    if (base_text != nullptr) base = parse(base_text).value();
    const Url url = parse(input, base ? &*base : nullptr).value();
    // Every failure in this iteration is labelled with the href being rebuilt.
    SCOPED_TRACE(url.href());
    // Each view must hold the same text as its getter, so code can use either one.
    EXPECT_EQ(url.scheme_view(), url.scheme());
    EXPECT_EQ(url.username_view(), url.username());
    EXPECT_EQ(url.password_view(), url.password());
    EXPECT_EQ(url.hostname_view(), url.hostname());
    EXPECT_EQ(url.pathname_view(), url.pathname());
    EXPECT_EQ(url.query_view(), url.query());
    EXPECT_EQ(url.fragment_view(), url.fragment());

    std::string rebuilt = url.protocol();
    if (url.has_host()) {
      rebuilt += "//";
      if (!url.username().empty() || !url.password().empty())
        rebuilt += url.username() + (url.password().empty() ? "" : ":" + url.password()) + "@";
      rebuilt += url.host();
    } else if (!url.has_opaque_path() && url.pathname().rfind("//", 0) == 0) {
      rebuilt += "/.";
    }
    rebuilt += url.pathname();
    // query() and fragment() are optional, so a present but empty query still adds its '?', as in
    // "sc:/.//p?".
    if (url.query()) rebuilt += "?" + *url.query();
    if (url.fragment()) rebuilt += "#" + *url.fragment();
    EXPECT_EQ(rebuilt, url.href());
  }
}

// file, non-special and mailto URLs have an opaque origin serialised as "null", and so does a blob
// URL whose inner URL is non-special or does not parse. A blob URL around an https URL takes that
// inner URL's origin, port included.
TEST(UrlComponents, OpaqueOriginsSerialiseAsNull) {
  for (const char* text : {"file:///x", "sc://h/x", "mailto:a@b", "blob:sc://h/x", "blob:junk"})
    EXPECT_EQ(parse(text).value().origin(), "null") << text;
  EXPECT_EQ(parse("blob:https://h:1/x").value().origin(), "https://h:1");
}

// host_of returns the lower-cased hostname, with IPv6 kept in brackets and any port left off. It
// returns nullopt for a URL without a host and for text that does not parse.
TEST(UrlHelpers, HostOfGivesTheSerialisedHostName) {
  EXPECT_EQ(host_of("https://App.Quillet.IO/app?compact=1"), "app.quillet.io");
  EXPECT_EQ(host_of("http://[::1]:80/"), "[::1]");
  EXPECT_EQ(host_of("mailto:x@y"), std::nullopt);
  EXPECT_EQ(host_of("not a url"), std::nullopt);
}

// The xn-- prefix is recognised in any case and decoded. The rest of the domain is lower-cased,
// and plain ASCII labels come back unchanged.
TEST(UrlHelpers, DomainToUnicodeDecodesPunycodeLabels) {
  EXPECT_EQ(quillet::url::domain_to_unicode("xn--n3h.EXAMPLE"), "\u2603.example");
  EXPECT_EQ(quillet::url::domain_to_unicode("XN--FA-HIA.de"), "fa\u00df.de");
  EXPECT_EQ(quillet::url::domain_to_unicode("app.quillet.io"), "app.quillet.io");
}

// Each of the two invalid bytes becomes one replacement character, which the path then
// percent-encodes as three bytes.
TEST(UrlInput, InvalidUtf8BecomesReplacementCharacters) {
  auto url = parse(std::string("http://h/a\xff\xc3") + "b").value();
  EXPECT_EQ(url.pathname(), "/a%EF%BF%BD%EF%BF%BDb");
}

// Parsing a URL's serialisation gives the same URL, for every corpus entry.
TEST(UrlRoundTrip, SerialisationReparsesToTheSameUrl) {
  // The corpus path is built from the source directory at compile time, so the test can be run
  // from any working directory.
  std::ifstream file(QUILLET_SOURCE_DIR "/tests/unit/url/corpus.json");
  auto corpus = nlohmann::json::parse(file);
  int checked = 0;
  for (const auto& test : corpus) {
    // String entries in the corpus carry no case and are skipped.
    if (test.is_string()) continue;
    std::optional<Url> base;
    if (test.contains("base") && test["base"].is_string()) {
      auto parsed_base = parse(test["base"].get<std::string>());
      // Entries whose base or input does not parse are skipped: only URLs that parsed have a
      // serialisation to reparse.
      if (!parsed_base) continue;
      base = *parsed_base;
    }
    auto url = parse(test["input"].get<std::string>(), base ? &*base : nullptr);
    if (!url) continue;
    // Reparsing uses no base, because href is always an absolute URL.
    auto again = parse(url->href());
    ASSERT_TRUE(again.ok()) << url->href();
    EXPECT_EQ(again->href(), url->href());
    // Beyond equal href text, the reparsed Url must compare equal as a whole.
    EXPECT_TRUE(*again == *url) << url->href();
    ++checked;
  }
  // Needing more than 150 checked entries keeps a truncated corpus, or one where nearly everything
  // is skipped, from passing without testing anything.
  EXPECT_GT(checked, 150);
}

}  // namespace
}  // namespace quillet::url
