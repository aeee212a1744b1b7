// URL parsing speed of quillet::url against Node's built-in URL, both measured in the
// same run on the same inputs: a generated set of 10,000 ASCII web URLs (the target)
// and a smaller set of international ones. Each sample parses a whole set a few times
// and turns every result into its href (`parse(text)->href()` here,
// `new URL(text).href` in Node). Node runs as one child process for the whole bench, so
// its JIT stays warm, and the two sides take turns round by round (the order flips
// every round). Times are process CPU time, as the machine is shared and wall time
// mostly measures the neighbours; wall-time ratios are printed too.
//
//   url_bench [--rounds N] [--verbose]    the comparison (default 15 rounds)
//   url_bench --profile [PASSES]          quillet only, on the ASCII set (for callgrind)
//   url_bench --write-corpus DIR          writes the sets as ascii.txt and international.txt

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/url/url.hpp"

extern char** environ;

namespace {

// ---------------------------------------------------------------------------------
// Inputs: deterministic, so every run and every machine parses the same URLs.

class Random {
 public:
  // The same seed always yields the same sequence, which is why the generated sets match across
  // runs and machines.
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // True for p in 100 draws. The draw is consumed even when the result is not used, so every call
  // shifts all later values.
  bool percent(unsigned p) { return below(100) < p; }
  // The array size is deduced from the type, so every entry of the constant tables can be picked.
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

// Every word starts with a lower-case ASCII letter, which path_segment relies on when it
// capitalises one.
constexpr const char* kWords[] = {
    "news",    "shop",     "blog",   "docs",    "search",  "account", "product", "video",    "image",  "music",
    "travel",  "weather",  "sport",  "health",  "finance", "login",   "article", "category", "item",   "user",
    "profile", "settings", "help",   "support", "about",   "contact", "cart",    "checkout", "order",  "review",
    "media",   "static",   "assets", "content", "archive", "tag",     "topic",   "forum",    "thread", "post",
    "open",    "cloud",    "data",   "market",  "world",   "city",    "green",   "river",    "stone",  "light",
    "quick",   "brown",    "north",  "global",  "local",   "daily",   "prime",   "smart",    "fresh",  "bright"};
// "com" appears three times, so it is drawn three times in twelve.
constexpr const char* kTlds[] = {"com", "com", "com", "org", "net", "io", "de", "co.uk", "edu", "dev", "fr", "app"};
constexpr const char* kExtensions[] = {"html", "htm", "php", "js", "css", "png", "jpg", "svg", "json", "pdf"};
constexpr const char* kKeys[] = {"q",    "id", "page", "utm_source", "utm_medium", "utm_campaign", "ref",    "lang",
                                 "sort", "s",  "v",    "t",          "limit",      "offset",       "session"};

std::string host_name(Random& r) {
  const std::string tld = r.pick(kTlds);
  const size_t form = r.below(100);
  if (form < 40) return std::string("www.") + r.pick(kWords) + "." + tld;
  if (form < 70) return std::string(r.pick(kWords)) + "." + r.pick(kWords) + "." + tld;
  if (form < 85) return std::string(r.pick(kWords)) + r.pick(kWords) + "." + tld;
  if (form < 90) return std::string(r.pick(kWords)) + "-" + r.pick(kWords) + ".co.uk";
  if (form < 95) return "cdn" + std::to_string(r.below(9) + 1) + "." + r.pick(kWords) + ".net";
  if (form < 98) return "10.0." + std::to_string(r.below(256)) + "." + std::to_string(r.below(255) + 1);
  return "localhost";
}

// Forms by the 0-99 draw: 35 a word, 20 a three-word slug, 15 a number, 8 a 12-digit hex id, 8 a
// capitalised word_word, 4 words joined by %20, and 10 a file name with an extension.
std::string path_segment(Random& r) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t form = r.below(100);
  if (form < 35) return r.pick(kWords);
  if (form < 55) return std::string(r.pick(kWords)) + "-" + r.pick(kWords) + "-" + r.pick(kWords);
  if (form < 70) return std::to_string(r.below(10'000'000));
  if (form < 78) {
    std::string hash;
    for (int i = 0; i < 12; ++i) hash += kHex[r.below(16)];
    return hash;
  }
  if (form < 86) {
    std::string wiki = r.pick(kWords);
    // Subtracting 32 turns a lower-case ASCII letter upper case, for example "news" becomes
    // "News".
    wiki[0] = static_cast<char>(wiki[0] - 32);
    return wiki + "_" + r.pick(kWords);
  }
  if (form < 90) return std::string(r.pick(kWords)) + "%20" + r.pick(kWords);
  return std::string(r.pick(kWords)) + "." + r.pick(kExtensions);
}

// Forms: 40 a word, 30 a number below 100000, 10 words joined by '+', 10 a percent-encoded https
// address, and 10 a 22-character token.
std::string query_value(Random& r) {
  const size_t form = r.below(100);
  if (form < 40) return r.pick(kWords);
  if (form < 70) return std::to_string(r.below(100'000));
  if (form < 80) return std::string(r.pick(kWords)) + "+" + r.pick(kWords);
  if (form < 90) return "https%3A%2F%2F" + std::string(r.pick(kWords)) + ".com%2F";
  std::string token;
  static constexpr char kToken[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // kToken holds 64 characters before its terminating NUL, so below(64) never reaches the NUL.
  for (int i = 0; i < 22; ++i) token += kToken[r.below(64)];
  return token;
}

// Web URLs as pages link them: mostly https, lower-case hosts, a few ports, IPv4
// addresses and credentials, paths of words, slugs, ids and files, queries of tracking
// and paging parameters, some fragments, and a little upper case and dot segments.
std::vector<std::string> ascii_web_urls(size_t count) {
  Random r(29);
  std::vector<std::string> hosts;
  // A pool of 400 hosts is drawn first, so 10,000 URLs reuse hosts as links on real pages do.
  for (int i = 0; i < 400; ++i) hosts.push_back(host_name(r));
  std::vector<std::string> urls;
  urls.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string url = r.percent(82) ? "https://" : "http://";
    if (r.percent(1)) url += "user:secret@";
    std::string host = hosts[r.below(hosts.size())];
    // About 2% of URLs get some host letters raised to upper case, each lower-case letter with a
    // 30% chance.
    if (r.percent(2))
      for (char& c : host)
        if (c >= 'a' && c <= 'z' && r.percent(30)) c = static_cast<char>(c - 32);
    url += host;
    // About 4% carry a port. A ":443" on an https URL is that scheme's default port.
    if (r.percent(4)) url += r.percent(25) ? ":443" : (r.percent(50) ? ":8080" : ":3000");
    // Zero to five path segments. A URL with none always ends in "/", and others end in "/" 15% of
    // the time.
    const size_t segments = r.below(6);
    for (size_t s = 0; s < segments; ++s) url += "/" + path_segment(r);
    if (segments == 0 || r.percent(15)) url += "/";
    // About 1% get "../" and "./" segments, which the parser must resolve.
    if (r.percent(1)) url += "../" + std::string(r.pick(kWords)) + "/./x";
    if (r.percent(45)) {
      // Queries appear on 45% of URLs, each with one to five key=value pairs.
      const size_t params = r.below(5) + 1;
      for (size_t p = 0; p < params; ++p)
        url += (p == 0 ? "?" : "&") + std::string(r.pick(kKeys)) + "=" + query_value(r);
    }
    if (r.percent(12)) url += r.percent(50) ? "#section-" + std::to_string(r.below(20)) : std::string("#top");
    urls.push_back(std::move(url));
  }
  return urls;
}

// International hosts and paths: IDNA to Punycode, percent-encoding of UTF-8.
std::vector<std::string> international_urls(size_t count) {
  // Mixes labels that need IDNA with plain ASCII ones, so not every host is converted.
  constexpr const char* kLabels[] = {"bücher",  "münchen", "café",   "日本語", "пример", "παράδειγμα",
                                     "example", "straße",  "españa", "中文",   "bbc",    "news"};
  constexpr const char* kSegments[] = {"café", "naïve", "東京", "résumé", "docs", "über-uns", "a b", "κόσμε"};
  // A seed of its own, so changing the ASCII generator leaves this set unchanged.
  Random r(46);
  std::vector<std::string> urls;
  urls.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string url = "https://";
    if (r.percent(30)) url += "www.";
    url += std::string(r.pick(kLabels)) + "." + r.pick(kTlds);
    const size_t segments = r.below(4) + 1;
    for (size_t s = 0; s < segments; ++s) url += "/" + std::string(r.pick(kSegments));
    if (r.percent(40)) url += "?q=" + std::string(r.pick(kSegments));
    urls.push_back(std::move(url));
  }
  return urls;
}

// The name gives the corpus and check file names and labels the report.
struct Set {
  const char* name;
  std::vector<std::string> urls;
};

// The order is an interface. Node gets the files in this order, and "run i" and "check i" name a
// set by this index.
std::vector<Set> make_sets() {
  std::vector<Set> sets;
  sets.push_back({"ascii", ascii_web_urls(10'000)});
  sets.push_back({"international", international_urls(2'000)});
  return sets;
}

// ---------------------------------------------------------------------------------
// Measurement.

struct Sample {
  // bytes sums href lengths. Both sides must report the same total for a sample to count.
  double cpu_ns = 0;
  double wall_ns = 0;
  uint64_t bytes = 0;
};

// CPU time of the whole process, every thread included.
double process_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The same work as Node's `new URL(text).href`: the parsed record and its serialisation.
// Not inlined, so a profiler can count this function alone (callgrind --toggle-collect).
[[gnu::noinline]] Sample run_quillet(const std::vector<std::string>& urls, int passes) {
  Sample sample;
  const double cpu_start = process_cpu_ns();
  const auto wall_start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& text : urls) {
      auto url = quillet::url::parse(text);
      if (url) sample.bytes += url->href().size();
    }
  }
  sample.wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_start).count();
  sample.cpu_ns = process_cpu_ns() - cpu_start;
  return sample;
}

// Node's side: one child process running url_bench.mjs, driven a command a line.
class NodePeer {
 public:
  // Two pipes: Node reads commands on its stdin and writes answers on its stdout. Any failure
  // closes what was opened and returns null.
  static std::unique_ptr<NodePeer> start(const std::string& node, const std::vector<std::string>& set_files) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return nullptr;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The child must not keep the parent's ends. A child holding the write end of its own stdin
    // would never see end of input.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<std::string> args = {node, QUILLET_URL_BENCH_NODE_SCRIPT};
    args.insert(args.end(), set_files.begin(), set_files.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      return nullptr;
    }
    // fdopen wraps the parent's ends in stdio, so commands and answers are whole lines.
    return std::unique_ptr<NodePeer>(new NodePeer(pid, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")));
  }

  // Closing in_ first gives Node end of input, so waitpid below can return.
  ~NodePeer() {
    if (in_ != nullptr) std::fclose(in_);  // end of input: the script's reader closes and Node exits
    if (out_ != nullptr) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Sends one command line and reads one answer line. nullopt means a stream is missing or Node
  // closed its output.
  std::optional<std::string> ask(const std::string& command) {
    if (in_ == nullptr || out_ == nullptr) return std::nullopt;
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    char line[256];
    if (std::fgets(line, sizeof line, out_) == nullptr) return std::nullopt;
    std::string answer(line);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
  }

  // Node answers "cpu_ns wall_ns bytes". Anything else, including no answer, gives nullopt.
  std::optional<Sample> run(size_t set, int passes) {
    auto answer = ask("run " + std::to_string(set) + " " + std::to_string(passes));
    Sample sample;
    unsigned long long bytes = 0;
    if (!answer || std::sscanf(answer->c_str(), "%lf %lf %llu", &sample.cpu_ns, &sample.wall_ns, &bytes) != 3)
      return std::nullopt;
    sample.bytes = bytes;
    return sample;
  }

 private:
  NodePeer(pid_t pid, FILE* in, FILE* out) : pid_(pid), in_(in), out_(out) {}
  pid_t pid_;
  FILE* in_;
  FILE* out_;
};

// QUILLET_NODE wins when it is set and not empty. Otherwise the first executable of two fixed
// paths is used, and an empty result means Node was not found.
std::string find_node() {
  if (const char* given = std::getenv("QUILLET_NODE"); given != nullptr && *given != '\0') return given;
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

// Unlike the upper-middle median elsewhere, an even count averages the two middle values, so {1,
// 2, 3, 4} gives 2.5.
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::string format(const Spread& s, const char* unit = "") {
  char text[96];
  std::snprintf(text, sizeof text, "%.2f%s (%.2f–%.2f)", s.median, unit, s.min, s.max);
  return text;
}

// Node's hrefs for a set must equal ours, or the two sides are not doing the same work.
size_t count_disagreements(NodePeer& node, size_t set_index, const Set& set, const std::filesystem::path& dir) {
  const auto out = dir / ("node-" + std::string(set.name) + ".txt");
  if (node.ask("check " + std::to_string(set_index) + " " + out.string()) != "ok") return set.urls.size();
  std::ifstream file(out);
  size_t differ = 0;
  std::string theirs;
  for (const auto& text : set.urls) {
    if (!std::getline(file, theirs)) return set.urls.size();
    auto url = quillet::url::parse(text);
    const std::string ours = url ? url->href() : "!";
    if (ours != theirs) {
      // Only the first three differences are printed, so a broad mismatch does not flood stderr.
      if (differ < 3)
        std::fprintf(stderr, "  differs on %s\n    ours: %s\n    node: %s\n", text.c_str(), ours.c_str(),
                     theirs.c_str());
      ++differ;
    }
  }
  return differ;
}

bool write_set(const Set& set, const std::filesystem::path& file) {
  std::ofstream out(file);
  for (const auto& url : set.urls) out << url << '\n';
  return static_cast<bool>(out);
}

int compare(int rounds, bool verbose) {
  const auto sets = make_sets();
  const std::string node_path = find_node();
  if (node_path.empty()) {
    std::fprintf(stderr, "url_bench: node not found (set QUILLET_NODE); Node's URL is the baseline\n");
    return 1;
  }
  char dir_template[] = "/tmp/quillet-url-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    std::perror("url_bench: mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = dir_template;
  std::vector<std::string> files;
  for (const auto& set : sets) {
    files.push_back((dir / (std::string(set.name) + ".txt")).string());
    // The set files must exist before Node starts, because their paths are its arguments.
    if (!write_set(set, files.back())) {
      std::fprintf(stderr, "url_bench: cannot write %s\n", files.back().c_str());
      return 1;
    }
  }
  auto node = NodePeer::start(node_path, files);
  if (!node) {
    std::fprintf(stderr, "url_bench: cannot start %s\n", node_path.c_str());
    return 1;
  }
  int status = 0;
  for (size_t i = 0; i < sets.size(); ++i) {
    const size_t differ = count_disagreements(*node, i, sets[i], dir);
    if (differ != 0) {
      std::fprintf(stderr, "url_bench: %zu of %zu %s hrefs differ from Node's\n", differ, sets[i].urls.size(),
                   sets[i].name);
      status = 1;
    }
  }
  // Removal errors are ignored, because the comparison result is already known.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (status != 0) return status;

  std::printf("url_bench: parse + href, CPU time, %d interleaved rounds, Node %s\n", rounds, node_path.c_str());
  for (size_t index = 0; index < sets.size(); ++index) {
    const Set& set = sets[index];
    size_t bytes = 0;
    for (const auto& url : set.urls) bytes += url.size();
    // Warm both sides, then size a sample to about 60 ms of our CPU time.
    Sample warm = run_quillet(set.urls, 3);
    if (!node->run(index, 3)) {
      std::fprintf(stderr, "url_bench: Node stopped answering\n");
      return 1;
    }
    // warm.cpu_ns / 3 is our CPU time for one pass. For example, 4 ms per pass gives 60 / 4 = 15
    // passes, kept between 1 and 1000.
    const int passes = std::clamp(static_cast<int>(60e6 / std::max(warm.cpu_ns / 3, 1.0)), 1, 1000);
    std::vector<double> ours_rate, node_rate, cpu_ratio, wall_ratio;
    for (int round = 0; round < rounds; ++round) {
      Sample ours, theirs;
      // Even rounds run ours first and odd rounds run Node first, so neither side always runs
      // right after the other.
      if (round % 2 == 0) ours = run_quillet(set.urls, passes);
      auto answer = node->run(index, passes);
      if (!answer) {
        std::fprintf(stderr, "url_bench: Node stopped answering\n");
        return 1;
      }
      theirs = *answer;
      if (round % 2 == 1) ours = run_quillet(set.urls, passes);
      // Equal byte totals show both sides produced the same hrefs in this timed sample too.
      if (ours.bytes != theirs.bytes) {
        std::fprintf(stderr, "url_bench: href bytes differ (%llu vs Node's %llu)\n",
                     static_cast<unsigned long long>(ours.bytes), static_cast<unsigned long long>(theirs.bytes));
        return 1;
      }
      const double count = static_cast<double>(set.urls.size()) * passes;
      // URLs per nanosecond times 1e3 is millions per second. For example, 150,000 URLs in 50e6 ns
      // give 3.0 M/s.
      ours_rate.push_back(count / ours.cpu_ns * 1e3);  // million URLs per CPU second
      node_rate.push_back(count / theirs.cpu_ns * 1e3);
      // Node's time over ours: above 1 means quillet is faster.
      cpu_ratio.push_back(theirs.cpu_ns / ours.cpu_ns);
      wall_ratio.push_back(theirs.wall_ns / ours.wall_ns);
      if (verbose)
        std::printf("  %s round %2d: quillet %.2f M/s, node %.2f M/s, ratio %.2f (wall %.2f)\n", set.name, round + 1,
                    ours_rate.back(), node_rate.back(), cpu_ratio.back(), wall_ratio.back());
    }
    std::printf("\n%s: %zu URLs, %.0f bytes on average, %d passes a sample\n", set.name, set.urls.size(),
                static_cast<double>(bytes) / static_cast<double>(set.urls.size()), passes);
    std::printf("  quillet  %s M URLs/s\n", format(spread(ours_rate)).c_str());
    std::printf("  node     %s M URLs/s\n", format(spread(node_rate)).c_str());
    std::printf("  quillet/node throughput, CPU time: %s; wall time: %s\n", format(spread(cpu_ratio)).c_str(),
                format(spread(wall_ratio)).c_str());
  }
  return 0;
}

// Runs only quillet, only on the ASCII set, with no Node and no check, so a profiler sees the
// parser alone.
int profile(int passes) {
  const auto sets = make_sets();
  Sample sample = run_quillet(sets[0].urls, passes);
  std::printf("%d passes over %zu URLs: %llu href bytes, %.0f ns CPU per URL\n", passes, sets[0].urls.size(),
              static_cast<unsigned long long>(sample.bytes),
              sample.cpu_ns / (static_cast<double>(sets[0].urls.size()) * passes));
  return 0;
}

// Writes into an existing directory, which this code does not create.
int write_corpus(const std::filesystem::path& dir) {
  for (const auto& set : make_sets())
    if (!write_set(set, dir / (std::string(set.name) + ".txt"))) {
      std::fprintf(stderr, "url_bench: cannot write into %s\n", dir.c_str());
      return 1;
    }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: url_bench [--rounds N] [--verbose] | --profile [PASSES] | --write-corpus DIR\n");
  return 2;
}

}  // namespace

// --profile and --write-corpus return at once, so flags before them are parsed and flags after
// them are ignored. An unknown flag, or --rounds without a value, prints usage and returns 2.
int main(int argc, char** argv) {
  int rounds = 15;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // A non-number gives atoi's 0, which is raised to 1 round.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--profile") {
      // PASSES is optional, and a value that is not a positive number counts as 1.
      return profile(i + 1 < argc ? std::max(1, std::atoi(argv[i + 1])) : 1);
    } else if (arg == "--write-corpus" && i + 1 < argc) {
      return write_corpus(argv[i + 1]);
    } else {
      return usage();
    }
  }
  return compare(rounds, verbose);
}
