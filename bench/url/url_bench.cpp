// Parsing cost of quillet::url against libcurl's URL API on the same corpus, with
// the ratio printed at the end (both measured in this run).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "util/url/url.hpp"

namespace {

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> urls = {
      "https://app.quillet.io/app?compact=1&t=1700000000",
      "https://app.quillet.io/updater/latest.json",
      "https://www.example.com/path/to/some/page.html?query=value&other=thing#section-2",
      "https://user:secret@api.example.org:8443/v1/items/42?expand=owner",
      "http://example.com/a/b/../c/./d?x=1",
      "https://sub.domain.example.co.uk/",
      "https://cdn.example.net/assets/app-3f2a9c.js",
      "http://127.0.0.1:3100/app?compact=1",
  };
  return urls;
}

void BM_QuilletParse(benchmark::State& state) {
  const auto& urls = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : urls) {
      auto url = quillet::url::parse(text);
      std::string href = url->href();
      bytes += href.size();
      benchmark::DoNotOptimize(href);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_QuilletParse);

void BM_CurlParse(benchmark::State& state) {
  const auto& urls = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& text : urls) {
      CURLU* handle = curl_url();
      char* out = nullptr;
      if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
          curl_url_get(handle, CURLUPART_URL, &out, 0) == CURLUE_OK) {
        bytes += std::char_traits<char>::length(out);
        curl_free(out);
      }
      curl_url_cleanup(handle);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_CurlParse);

// Remembers each benchmark's CPU time per URL so the ratio can be printed (CPU time:
// the machine is shared, and wall time mostly measures the neighbours).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration)
        per_url_ns_[run.benchmark_name()] = run.GetAdjustedCPUTime() / static_cast<double>(corpus().size());
  }
  void print_ratio() const {
    auto ours = per_url_ns_.find("BM_QuilletParse");
    auto curl = per_url_ns_.find("BM_CurlParse");
    if (ours == per_url_ns_.end() || curl == per_url_ns_.end()) return;
    std::printf("\nCPU time per URL (parse + serialise): quillet %.0f ns, libcurl %.0f ns; quillet/libcurl = %.2f\n",
                ours->second, curl->second, ours->second / curl->second);
  }

 private:
  std::map<std::string, double> per_url_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
