// url-conformance against Node's built-in URL on the corpus and inputs generated from
// it. Known disagreements are listed with their reasons in node-disagreements.json.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/command_output.hpp"

using nlohmann::json;

namespace {

std::string run(const std::string& command) { return quillet::testing::command_output(command); }

std::string node_binary() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (std::filesystem::exists(candidate)) return candidate;
  return {};
}

json read_json(const std::filesystem::path& path) {
  std::ifstream file(path);
  return json::parse(file);
}

// Variants of one input that exercise the pre-processing and the code paths around
// the original: embedded tabs and newlines, backslashes for slashes, upper case,
// leading/trailing C0 controls and spaces, a stray percent sign, an encoded byte.
std::vector<std::string> variants(const std::string& input) {
  std::vector<std::string> out;
  if (input.empty()) return out;
  size_t middle = input.size() / 2;
  while (middle > 0 && (static_cast<unsigned char>(input[middle]) & 0xC0) == 0x80) --middle;  // code point start
  std::string with_whitespace = input;
  with_whitespace.insert(middle, "\t\n");
  with_whitespace.insert(1, "\r");
  out.push_back(with_whitespace);
  std::string backslashes = input;
  for (char& c : backslashes)
    if (c == '/') c = '\\';
  out.push_back(backslashes);
  std::string upper = input;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  out.push_back(upper);
  out.push_back(" \x01\t" + input + "\x1f ");
  std::string percent = input;
  percent.insert(middle, "%");
  out.push_back(percent);
  if (static_cast<unsigned char>(input[middle]) < 0x80 && input[middle] > 0x20) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded = input.substr(0, middle) + '%' + kHex[(input[middle] >> 4) & 15] + kHex[input[middle] & 15] +
                          input.substr(middle + 1);
    out.push_back(encoded);
  }
  return out;
}

std::string key_of(const json& test) {
  return test["input"].get<std::string>() + "\n" +
         (test.contains("base") && test["base"].is_string() ? test["base"].get<std::string>() : std::string("<none>"));
}

TEST(UrlDifferential, AgreesWithNodeUrlOnCorpusAndVariants) {
  const std::string node = node_binary();
  if (node.empty()) GTEST_SKIP() << "node is not installed; the differential comparison needs Node's URL";
  const std::filesystem::path source = QUILLET_SOURCE_DIR;
  const std::filesystem::path tool = std::filesystem::path(QUILLET_BINARY_DIR) / "bin" / "url-conformance";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;

  json cases = json::array();
  for (const auto& test : read_json(source / "tests/unit/url/corpus.json")) {
    if (test.is_string()) continue;
    cases.push_back(test);
    for (auto& variant : variants(test["input"].get<std::string>())) {
      json generated = test;
      generated["input"] = variant;
      cases.push_back(generated);
    }
  }
  const auto input =
      std::filesystem::path(::testing::TempDir()) / ("url-differential-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream file(input);
    file << cases.dump();
  }

  json ours = json::parse(run(tool.string() + " " + input.string()));
  json theirs =
      json::parse(run(node + " " + (source / "tests/peers/node/url-components.mjs").string() + " " + input.string()));
  std::filesystem::remove(input);
  ASSERT_EQ(ours.size(), cases.size());
  ASSERT_EQ(theirs.size(), cases.size());

  std::set<std::string> allowed;
  for (const auto& entry : read_json(source / "tests/unit/url/node-disagreements.json")) {
    if (entry.is_string()) continue;
    ASSERT_TRUE(entry.contains("reason") && !entry["reason"].get<std::string>().empty());
    allowed.insert(key_of(entry));
  }

  std::set<std::string> seen_allowed;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (ours[i] == theirs[i]) continue;
    const std::string key = key_of(cases[i]);
    if (allowed.count(key) != 0) {
      seen_allowed.insert(key);
      continue;
    }
    ADD_FAILURE() << "disagreement on " << cases[i].dump() << "\n  ours: " << ours[i].dump()
                  << "\n  node: " << theirs[i].dump();
  }
  // An allow-list entry that no longer disagrees is stale.
  for (const auto& key : allowed) EXPECT_EQ(seen_allowed.count(key), 1u) << "stale allow-list entry: " << key;
  std::cout << cases.size() << " inputs compared, " << seen_allowed.size() << " listed disagreements\n";
}

// International hosts as the URL Standard converts them (UTS #46 with its settings):
// symbols and emoji, joiners, bidi labels, hyphens, Punycode and forbidden code points.
// Ours must give the expected host on every case; Node's URL must too, except where a
// case says why Node departs (and then Node must still differ, or the note is stale).
TEST(UrlDifferential, InternationalHostsFollowTheStandard) {
  const std::filesystem::path source = QUILLET_SOURCE_DIR;
  const std::filesystem::path tool = std::filesystem::path(QUILLET_BINARY_DIR) / "bin" / "url-conformance";
  const auto cases_path = source / "tests/unit/url/idna-cases.json";
  json cases = json::array();
  for (const auto& test : read_json(cases_path))
    if (!test.is_string()) cases.push_back(test);
  ASSERT_FALSE(cases.empty());

  auto host_of = [](const json& result) -> json { return result.contains("failure") ? json() : result["host"]; };
  json ours = json::parse(run(tool.string() + " " + cases_path.string()));
  ASSERT_EQ(ours.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(host_of(ours[i]), cases[i]["host"]) << cases[i]["why"] << ": " << cases[i]["input"];

  const std::string node = node_binary();
  if (node.empty()) GTEST_SKIP() << "node is not installed; Node's URL is not compared";
  json theirs = json::parse(
      run(node + " " + (source / "tests/peers/node/url-components.mjs").string() + " " + cases_path.string()));
  ASSERT_EQ(theirs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].contains("nodeDeparts"))
      EXPECT_NE(host_of(theirs[i]), cases[i]["host"]) << "Node now follows the Standard on " << cases[i]["input"];
    else
      EXPECT_EQ(host_of(theirs[i]), cases[i]["host"]) << "Node differs on " << cases[i]["input"];
  }
}

// The published test data is taken as it is: lone surrogate escapes become U+FFFD
// instead of making the whole file fail to load, and Node's URL gives the same hrefs.
TEST(UrlConformanceTool, LoneSurrogatesInTestDataBecomeReplacementCharacters) {
  const std::filesystem::path source = QUILLET_SOURCE_DIR;
  const std::filesystem::path tool = std::filesystem::path(QUILLET_BINARY_DIR) / "bin" / "url-conformance";
  const auto fixture = source / "tests/unit/url/lone-surrogates.json";
  // The test's own JSON reader refuses lone surrogates too, so the expected hrefs (plain
  // ASCII, one per line) are read line by line.
  json cases = json::array();
  std::ifstream lines(fixture);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "\"href\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    std::string value = line.substr(at + key.size());
    if (!value.empty() && value.back() == ',') value.pop_back();
    cases.push_back(json{{"href", json::parse(value)}});
  }
  ASSERT_FALSE(cases.empty());
  json ours = json::parse(run(tool.string() + " " + fixture.string() + " 2>&1"));
  ASSERT_EQ(ours.size(), cases.size()) << ours.dump();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours[i]["href"], cases[i]["href"]);

  const std::string node = node_binary();
  if (node.empty()) GTEST_SKIP() << "node is not installed; Node's URL is not compared";
  json theirs =
      json::parse(run(node + " " + (source / "tests/peers/node/url-components.mjs").string() + " " + fixture.string()));
  ASSERT_EQ(theirs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(theirs[i]["href"], cases[i]["href"]);
}

}  // namespace
