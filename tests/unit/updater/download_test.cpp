// Download with progress events and signature verification, against a real HTTPS
// server and archives signed by the real minisign CLI.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "app/services/updater/updater.hpp"
#include "test_support.hpp"
#include "util/minisign/base64.hpp"

namespace quillet::app::services::updater {
namespace {

using quillet::update_testing::TempDir;
using ::testing::HasSubstr;

// The certificate, both keys and both signed archives are built once per suite and held in
// heap-allocated statics. Each test gets its own server whose routes serve those bodies. The
// routes record request headers into `seen_`, which the tests read after download() returns.
class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    cert_ = new quillet::update_testing::Certificate(quillet::update_testing::make_certificate(dir_->path()));
    key_ =
        new quillet::update_testing::MinisignKey(quillet::update_testing::make_minisign_key(dir_->path(), "release"));
    other_key_ =
        new quillet::update_testing::MinisignKey(quillet::update_testing::make_minisign_key(dir_->path(), "other"));
    payload_ = new std::string();
    // 300000 deterministic bytes. They are written to disk so the minisign CLI can sign them with
    // the release key; the /archive, /chunked and /broken routes serve them from memory.
    for (int i = 0; i < 300000; ++i) payload_->push_back(static_cast<char>((static_cast<unsigned>(i) * 7919u) % 251u));
    quillet::update_testing::write_file(dir_->path() / "archive.tar.gz", *payload_);
    signature_ = new std::string(quillet::update_testing::minisign_sign(*key_, dir_->path() / "archive.tar.gz"));
    // Large enough for the digest to be taken on a thread of its own while it arrives.
    large_ = new std::string();
    large_->reserve(kLargeSize);
    // 12 << 20 = 12582912 deterministic bytes, signed the same way. Every large route shares this
    // one signature, so only the tampered body fails to verify.
    for (size_t i = 0; i < kLargeSize; ++i) large_->push_back(static_cast<char>((i * 2654435761u) >> 13));
    quillet::update_testing::write_file(dir_->path() / "large.tar.gz", *large_);
    large_signature_ = new std::string(quillet::update_testing::minisign_sign(*key_, dir_->path() / "large.tar.gz"));
  }
  // Frees the statics in reverse order of creation. The temporary directory, which holds the key
  // and archive files, goes last.
  static void TearDownTestSuite() {
    delete large_signature_;
    delete large_;
    delete signature_;
    delete payload_;
    delete other_key_;
    delete key_;
    delete cert_;
    delete dir_;
  }

  // A new server for each test, so routes registered with `this` only ever record into the current
  // test's `seen_`.
  void SetUp() override {
    server_ = std::make_unique<quillet::update_testing::HttpsServer>(*cert_);
    auto& r = server_->routes();
    // Only /archive and /chunked record headers. The header tests read `seen_` after downloading
    // one of these two.
    r.Get("/archive", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.set_content(*payload_, "application/octet-stream");
    });
    r.Get("/chunked", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      send_chunked(res, *payload_, 50000);
    });
    // These lambdas capture nothing because `large_` is static. The tampered route copies the body
    // so that the shared original stays intact for the other cases.
    r.Get("/large", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(*large_, "application/octet-stream");
    });
    r.Get("/large-tampered", [](const httplib::Request&, httplib::Response& res) {
      std::string body = *large_;
      body[body.size() - 1] ^= 1;  // the last byte, read by the digest last
      res.set_content(body, "application/octet-stream");
    });
    // Announces less than it sends (chunked, with a Content-Length beside it): the buffer
    // reserved for the announced size must grow under a digest already running.
    r.Get("/large-more-than-announced", [](const httplib::Request&, httplib::Response& res) {
      // Announces 9437184 bytes, then sends all 12582912 bytes in twelve chunks of 1 MiB.
      res.set_header("Content-Length", std::to_string(kLargeAnnounced));
      send_chunked(res, *large_, 1 << 20);
    });
    r.Get("/empty",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/octet-stream"); });
    r.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      // Promises the whole archive, sends a part, then drops the connection.
      res.set_content_provider(payload_->size(), "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call writes 1000 of the 300000 announced bytes. Every
                                 // later call, which has a nonzero offset, returns false, and
                                 // httplib then aborts the response, so the client gets a short
                                 // body.
                                 if (offset > 0) return false;
                                 sink.write(payload_->data(), 1000);
                                 return true;
                               });
    });
    // Status only, no body. download() must report the status text and emit no events.
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get("/error", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    r.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Each chunk is one byte after a 100 ms pause, and done() is never called. Only the client's
      // timeout can end this response; FailuresAndTheirTexts uses 300 ms.
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.write("x", 1);
        return true;
      });
    });
    server_->start();
  }

  // The body in chunked transfer, `piece` bytes a chunk.
  static void send_chunked(httplib::Response& res, const std::string& body, size_t piece) {
    // `body` is captured by reference, so it must outlive the response. The callers pass static
    // strings. httplib passes the offset as the bytes sent so far. For example, 300000 bytes in
    // pieces of 50000 give six chunks, and the seventh call sees offset 300000 and calls done().
    res.set_chunked_content_provider("application/octet-stream",
                                     [&body, piece](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= body.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       sink.write(body.data() + offset, std::min(piece, body.size() - offset));
                                       return true;
                                     });
  }

  // Runs on the server's thread, so the lock guards `seen_` against the test thread. Each request
  // overwrites `seen_`, so it holds only the latest request's headers.
  void remember(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_ = req.headers;
  }

  // An Update for `path`, carrying the small payload's signature, the release key and the test CA.
  // x-from-check is sent unless DownloadOptions supplies its own headers.
  Update update_for(const std::string& path) {
    Update u;
    u.download_url = server_->url(path);
    u.signature = *signature_;
    u.pubkey = key_->public_base64;
    u.extra_ca_file = cert_->cert_file.string();
    u.headers = {{"x-from-check", "1"}};
    return u;
  }

  struct Outcome {
    // Starts as an error so that a run which never assigns `bytes` cannot pass as a success.
    Result<Bytes> bytes = Error{"not run"};
    std::vector<OrderedJson> events;
  };
  Outcome run(const Update& u, DownloadOptions options = {}) {
    Outcome out;
    // Events are stored in the order the callback receives them, so tests can check which comes
    // first and last.
    out.bytes = download(u, options, [&](const OrderedJson& e) { out.events.push_back(e); });
    return out;
  }
  // Sums chunkLength over Progress events and skips Started and Finished. A complete transfer
  // gives the body's size.
  static uint64_t progress_total(const std::vector<OrderedJson>& events) {
    uint64_t total = 0;
    for (const auto& e : events)
      if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<uint64_t>();
    return total;
  }

  // 12 MiB sent against 9 MiB announced. The Started events check 12582912 and 9437184.
  static constexpr size_t kLargeSize = 12u << 20;
  static constexpr size_t kLargeAnnounced = 9u << 20;
  static TempDir* dir_;
  static quillet::update_testing::Certificate* cert_;
  static quillet::update_testing::MinisignKey* key_;
  static quillet::update_testing::MinisignKey* other_key_;
  static std::string* payload_;
  static std::string* signature_;
  static std::string* large_;
  static std::string* large_signature_;
  std::unique_ptr<quillet::update_testing::HttpsServer> server_;
  std::mutex mutex_;
  httplib::Headers seen_;
};
TempDir* DownloadTest::dir_ = nullptr;
quillet::update_testing::Certificate* DownloadTest::cert_ = nullptr;
quillet::update_testing::MinisignKey* DownloadTest::key_ = nullptr;
quillet::update_testing::MinisignKey* DownloadTest::other_key_ = nullptr;
std::string* DownloadTest::payload_ = nullptr;
std::string* DownloadTest::signature_ = nullptr;
std::string* DownloadTest::large_ = nullptr;
std::string* DownloadTest::large_signature_ = nullptr;

// A body with Content-Length yields Started carrying that length, then one or more Progress
// events, then Finished. At least three events are required, and every middle event must be
// Progress.
TEST_F(DownloadTest, EventsWithContentLength) {
  auto out = run(update_for("/archive"));
  ASSERT_TRUE(out.bytes.ok()) << out.bytes.error().message;
  EXPECT_EQ(std::string(out.bytes->begin(), out.bytes->end()), *payload_);
  ASSERT_GE(out.events.size(), 3u);
  EXPECT_EQ(out.events.front().dump(), R"({"event":"Started","data":{"contentLength":300000}})");
  EXPECT_EQ(out.events.back().dump(), R"({"event":"Finished"})");
  for (size_t i = 1; i + 1 < out.events.size(); ++i) {
    EXPECT_EQ(out.events[i]["event"], "Progress");
    EXPECT_EQ(out.events[i].dump().rfind(R"({"event":"Progress","data":{"chunkLength":)", 0), 0u);
  }
  EXPECT_EQ(progress_total(out.events), payload_->size());
  // The check's headers and the automatic Accept reach the server.
  EXPECT_EQ(seen_.find("Accept")->second, "application/octet-stream");
  EXPECT_EQ(seen_.find("x-from-check")->second, "1");
  EXPECT_EQ(seen_.find("User-Agent")->second, "shell-plugin-updater/2.10.1");
}

// Large archives: the digest runs beside the download and the check still holds.
TEST_F(DownloadTest, LargeArchiveVerifiedWhileItArrives) {
  // All three cases use the large signature. The tampered body fails verification, yet its
  // Progress events still total 12582912 bytes. The body sent beyond its announced length reports
  // 9437184 in Started but verifies in full.
  const struct {
    const char* path;
    const char* failure;  // nullptr: verifies
    const char* started;
  } cases[] = {
      {"/large", nullptr, R"({"event":"Started","data":{"contentLength":12582912}})"},
      {"/large-tampered", "The signature verification failed",
       R"({"event":"Started","data":{"contentLength":12582912}})"},
      {"/large-more-than-announced", nullptr, R"({"event":"Started","data":{"contentLength":9437184}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Update u = update_for(c.path);
    u.signature = *large_signature_;
    auto out = run(u);
    ASSERT_FALSE(out.events.empty());
    EXPECT_EQ(out.events.front().dump(), c.started);
    EXPECT_EQ(progress_total(out.events), large_->size());
    if (c.failure == nullptr) {
      ASSERT_TRUE(out.bytes.ok()) << out.bytes.error().message;
      EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(out.bytes->data()), out.bytes->size()) == *large_);
    } else {
      ASSERT_FALSE(out.bytes.ok());
      EXPECT_EQ(out.bytes.error().message, c.failure);
    }
  }
}

// Chunked transfer has no Content-Length, so Started carries a JSON null, while Progress still
// adds up to 300000.
TEST_F(DownloadTest, ChunkedBodyHasNoContentLength) {
  auto out = run(update_for("/chunked"));
  ASSERT_TRUE(out.bytes.ok()) << out.bytes.error().message;
  EXPECT_EQ(out.events.front().dump(), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(progress_total(out.events), payload_->size());
}

// Options headers replace the Update's headers entirely, so x-from-check is absent. Repeated names
// are sent in order, and the lowercase `accept` takes the place of the default, leaving exactly
// one Accept.
TEST_F(DownloadTest, DownloadHeadersReplaceAndRepeat) {
  DownloadOptions options;
  options.headers = http::Headers{{"x-multi", "one"}, {"x-multi", "two"}, {"accept", "*/*"}};
  auto out = run(update_for("/archive"), options);
  ASSERT_TRUE(out.bytes.ok()) << out.bytes.error().message;
  auto [first, last] = seen_.equal_range("x-multi");
  std::vector<std::string> values;
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  EXPECT_EQ(values, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen_.count("x-from-check"), 0u);
  EXPECT_EQ(seen_.count("Accept"), 1u);
  EXPECT_EQ(seen_.find("Accept")->second, "*/*");
}

TEST_F(DownloadTest, FailuresAndTheirTexts) {
  // A status failure quotes the status code and reason in backticks and comes before any event.
  auto out = run(update_for("/missing"));
  ASSERT_FALSE(out.bytes.ok());
  EXPECT_EQ(out.bytes.error().message, "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(out.events.empty());
  out = run(update_for("/error"));
  EXPECT_EQ(out.bytes.error().message, "`Download request failed with status: 503 Service Unavailable`");

  // A body cut short fails without a Finished event.
  out = run(update_for("/broken"));
  ASSERT_FALSE(out.bytes.ok());
  ASSERT_FALSE(out.events.empty());
  EXPECT_NE(out.events.back()["event"], "Finished");

  // An empty body: no Started, no Progress, only Finished, then the signature fails.
  out = run(update_for("/empty"));
  ASSERT_FALSE(out.bytes.ok());
  EXPECT_EQ(out.bytes.error().message, "The signature verification failed");
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].dump(), R"({"event":"Finished"})");

  DownloadOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  // The slow route never finishes, so the 300 ms timeout ends the request with an error that
  // mentions the url.
  out = run(update_for("/slow"), quick);
  ASSERT_FALSE(out.bytes.ok());
  EXPECT_THAT(out.bytes.error().message, HasSubstr("for url"));
}

// The whole body arrives, and Finished is emitted, before verification rejects the other key.
TEST_F(DownloadTest, FinishedComesBeforeASignatureFailure) {
  Update u = update_for("/archive");
  u.pubkey = other_key_->public_base64;
  auto out = run(u);
  ASSERT_FALSE(out.bytes.ok());
  EXPECT_EQ(out.bytes.error().message, "The signature was created with a different key than the one provided");
  EXPECT_EQ(out.events.back().dump(), R"({"event":"Finished"})");
}

TEST_F(DownloadTest, NonUtf8KeyOrSignatureText) {
  // Valid base64 whose decoded bytes are not UTF-8. Whether it is given as the signature or as the
  // key, the message names it as the signature text.
  const std::string not_utf8 = base64::encode(std::string("\xff\xfe garbage"));
  const std::string expected = "The signature " + not_utf8 +
                               " could not be decoded, please check if it is a valid base64 string. The "
                               "signature must be the contents of the `.sig` file generated by the Shell "
                               "bundler, as a string.";
  Update u = update_for("/archive");
  u.signature = not_utf8;
  EXPECT_EQ(run(u).bytes.error().message, expected);
  u = update_for("/archive");
  u.pubkey = not_utf8;
  EXPECT_EQ(run(u).bytes.error().message, expected);
  u = update_for("/archive");
  // Text that is not base64 at all fails in the decoder, whose message contains "Invalid symbol".
  u.signature = "not base64!";
  auto out = run(u);
  ASSERT_FALSE(out.bytes.ok());
  EXPECT_THAT(out.bytes.error().message, HasSubstr("Invalid symbol"));
}

// parse_content_length accepts only ASCII digits, with at most one leading '+', up to UINT64_MAX.
// One more than that, an empty string, a sign alone, a minus, letters, spaces, a decimal point, a
// doubled plus or a two-byte non-ASCII sequence all give nullopt.
TEST(ContentLength, PlainDecimalOnly) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  } cases[] = {{"0", 0},
               {"123", 123},
               {"+42", 42},
               {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", {}},
               {"", {}},
               {"+", {}},
               {"-1", {}},
               {"12a", {}},
               {" 12", {}},
               {"1.0", {}},
               {"++1", {}},
               {"\xd9\xa1", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace quillet::app::services::updater
