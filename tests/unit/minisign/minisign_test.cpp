// The verifier against signatures the real minisign CLI makes at test time.

#include "util/minisign/minisign.hpp"

#include <gtest/gtest.h>

#include "app/services/updater/updater.hpp"
#include "test_support.hpp"
#include "util/minisign/base64.hpp"

namespace quillet::minisign {
namespace {

namespace fs = std::filesystem;
using app::services::updater::verify_signature;
using quillet::update_testing::read_file;
using quillet::update_testing::TempDir;
using quillet::update_testing::write_file;

// Decodes base64 to text. The result is dereferenced unchecked, so pass only text known to decode.
std::string decoded(const std::string& b64) {
  auto bytes = base64::decode(b64);
  return std::string(bytes->begin(), bytes->end());
}

// A byte view over the string's storage without copying; the string must outlive the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class MinisignInterop : public ::testing::Test {
 protected:
  // Both keys come from the minisign command-line tool in a temporary directory: key_ signs, and
  // other_ serves for wrong-key cases. The data ends in three non-text bytes to cover binary
  // input.
  void SetUp() override {
    key_ = quillet::update_testing::make_minisign_key(dir_.path(), "k");
    other_ = quillet::update_testing::make_minisign_key(dir_.path(), "other");
    data_ = "release archive bytes \x01\x02\x03";
    write_file(dir_ / "data.bin", data_);
  }
  TempDir dir_;
  quillet::update_testing::MinisignKey key_, other_;
  std::string data_;
};

TEST_F(MinisignInterop, AcceptsPrehashedAndLegacySignatures) {
  for (bool legacy : {false, true}) {
    const std::string sig =
        quillet::update_testing::minisign_sign(key_, dir_ / "data.bin", legacy, "timestamp:1 file:data.bin");
    auto parsed = parse_signature(decoded(sig));
    ASSERT_TRUE(parsed.ok());
    // A default signature is pre-hashed, and legacy = true asks the tool for a legacy one; both
    // must parse and verify.
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:data.bin");
    auto s = verify_signature(key_.public_base64, sig, span_of(data_));
    EXPECT_TRUE(s.ok()) << "legacy=" << legacy << ": " << s.error().message;
    // The key id in the file's comment line is the one minisign prints.
    auto key = parse_public_key(read_file(key_.public_file));
    ASSERT_TRUE(key.ok());
    // key_id_hex must render the id exactly as the tool writes it in the public key file's comment
    // line.
    EXPECT_NE(read_file(key_.public_file).find(key_id_hex(key->key_id)), std::string::npos);
  }
}

TEST_F(MinisignInterop, RefusesTamperingAndOtherKeys) {
  const std::string sig_b64 = quillet::update_testing::minisign_sign(key_, dir_ / "data.bin");
  const std::string sig_text = decoded(sig_b64);

  std::string tampered_data = data_;
  // Flips the low bit of the fourth byte, a one-bit change.
  tampered_data[3] ^= 1;
  EXPECT_EQ(verify_signature(key_.public_base64, sig_b64, span_of(tampered_data)).error().message,
            "The signature verification failed");

  std::string tampered_comment = sig_text;
  // 18 is the length of "\ntrusted comment: ", so one character of the comment text is replaced.
  // The trusted comment is covered by the signature, so verification fails.
  tampered_comment.replace(tampered_comment.find("\ntrusted comment: ") + 18, 1, "X");
  EXPECT_EQ(verify_signature(key_.public_base64, base64::encode(tampered_comment), span_of(data_)).error().message,
            "The signature verification failed");

  // A different key id is caught with its own message, before any signature check.
  EXPECT_EQ(verify_signature(other_.public_base64, sig_b64, span_of(data_)).error().message,
            "The signature was created with a different key than the one provided");

  // The same key id with another key's bytes: only the signature check can tell.
  auto mine = parse_public_key(read_file(key_.public_file));
  auto theirs = parse_public_key(read_file(other_.public_file));
  ASSERT_TRUE(mine.ok() && theirs.ok());
  PublicKey forged = *theirs;
  // Giving the other key key_'s id gets past the id comparison, so the refusal has to come from
  // the Ed25519 check itself.
  forged.key_id = mine->key_id;
  EXPECT_EQ(verify(forged, *parse_signature(sig_text), span_of(data_)).error().message,
            "The signature verification failed");
}

// Data handed over in pieces as it arrives (one byte, a few, all at once) gets the
// same answer as the whole, for both kinds of signature, tampered or not.
TEST_F(MinisignInterop, PiecewiseVerificationAnswersAsTheWhole) {
  auto key = parse_public_key(read_file(key_.public_file));
  auto other = parse_public_key(read_file(other_.public_file));
  ASSERT_TRUE(key.ok() && other.ok());
  std::string tampered = data_;
  tampered[3] ^= 1;
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(decoded(quillet::update_testing::minisign_sign(key_, dir_ / "data.bin", legacy)));
    ASSERT_TRUE(sig.ok());
    // Three cases: the signed data with the right key, tampered data with the right key, and the
    // right data with the wrong key.
    for (const auto& [data, verifying_key] : {std::pair{data_, *key}, {tampered, *key}, {data_, *other}}) {
      auto whole = verify(verifying_key, *sig, span_of(data));
      // Piece sizes of one byte, five bytes, and the whole data at once.
      for (size_t piece : {size_t{1}, size_t{5}, data.size()}) {
        StreamingVerifier verifier(verifying_key, *sig);
        for (size_t at = 0; at < data.size(); at += piece) {
          // min cuts the last piece to what remains.
          verifier.update(span_of(data).subspan(at, std::min(piece, data.size() - at)));
        }
        auto streamed = verifier.finish(span_of(data));
        EXPECT_EQ(streamed.ok(), whole.ok()) << "legacy=" << legacy << " piece=" << piece;
        // Messages are compared only when both sides fail.
        if (!whole.ok() && !streamed.ok()) {
          EXPECT_EQ(streamed.error().message, whole.error().message);
        }
      }
    }
  }
}

TEST_F(MinisignInterop, CrlfFilesReadAsLf) {
  // Puts "\r" before every "\n", turning LF line ends into CRLF.
  auto crlf = [](std::string text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  const std::string sig = decoded(quillet::update_testing::minisign_sign(key_, dir_ / "data.bin"));
  EXPECT_TRUE(
      verify_signature(base64::encode(crlf(read_file(key_.public_file))), base64::encode(crlf(sig)), span_of(data_))
          .ok());
}

TEST(MinisignFormat, MalformedTexts) {
  TempDir dir;
  auto key = quillet::update_testing::make_minisign_key(dir.path(), "k");
  write_file(dir / "d", "d");
  const std::string sig = decoded(quillet::update_testing::minisign_sign(key, dir / "d"));
  const std::string pub = read_file(key.public_file);
  auto line = [](const std::string& text, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  auto with_line = [&](const std::string& text, int n, const std::string& replacement) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    std::string out = text;
    out.replace(start, text.find('\n', start) - start, replacement);
    return out;
  };
  // The first two decoded bytes name the algorithm; this overwrites them and re-encodes.
  auto rewrite_alg = [](const std::string& b64_line, char a, char b) {
    auto bytes = *base64::decode(b64_line);
    bytes[0] = static_cast<uint8_t>(a);
    bytes[1] = static_cast<uint8_t>(b);
    return base64::encode(bytes);
  };
  // A truncated file, an undecodable or too-short signature line, and a comment line without its
  // prefix are all encoding errors. A well-formed line with the wrong algorithm bytes is an
  // algorithm error, and that includes "ED" on a key.
  struct Case {
    std::string pub, sig, error;
  } cases[] = {
      {pub, sig.substr(0, sig.find('\n')), "Invalid encoding in minisign data"},
      {pub.substr(0, pub.find('\n')), sig, "Invalid encoding in minisign data"},
      {pub, with_line(sig, 1, "!!!!"), "Invalid encoding in minisign data"},
      {pub, with_line(sig, 1, base64::encode(std::string("short"))), "Invalid encoding in minisign data"},
      {pub, with_line(sig, 0, "no untrusted prefix"), "Invalid encoding in minisign data"},
      {pub, with_line(sig, 2, "comment without prefix"), "Invalid encoding in minisign data"},
      {pub, with_line(sig, 1, rewrite_alg(line(sig, 1), 'X', 'y')), "Unexpected signature algorithm"},
      {with_line(pub, 1, rewrite_alg(line(pub, 1), 'E', 'D')), sig, "Unexpected signature algorithm"},
  };
  for (const auto& c : cases) {
    auto s = verify_signature(base64::encode(c.pub), base64::encode(c.sig), span_of(std::string("d")));
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().message, c.error);
  }
  // The untouched pair verifies, so each failure above comes from its one change.
  EXPECT_TRUE(verify_signature(base64::encode(pub), base64::encode(sig), span_of(std::string("d"))).ok());
  EXPECT_EQ(io_error("disk gone"), "I/O error: disk gone");
}

// minisign knows two signature algorithms, legacy "Ed" and pre-hashed "ED", and one
// key algorithm, "Ed"; this verifier implements all of them. So every other pair of
// algorithm bytes is "Unexpected signature algorithm" and the text for a known but
// unimplemented algorithm has no input that produces it.
TEST_F(MinisignInterop, EveryAlgorithmPairIsImplementedOrUnexpected) {
  const std::string pub = read_file(key_.public_file);
  const std::string sig = decoded(quillet::update_testing::minisign_sign(key_, dir_ / "data.bin"));
  auto relabel = [](const std::string& text, int line_index, uint8_t a, uint8_t b) {
    size_t start = 0;
    for (int i = 0; i < line_index; ++i) start = text.find('\n', start) + 1;
    const size_t end = text.find('\n', start);
    auto bytes = *base64::decode(text.substr(start, end - start));
    bytes[0] = a;
    bytes[1] = b;
    std::string out = text;
    out.replace(start, end - start, base64::encode(bytes));
    return out;
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const auto x = static_cast<uint8_t>(a), y = static_cast<uint8_t>(b);
      // Signature labels "Ed" and "ED" are known; any other pair must be refused as unexpected.
      const bool signature_known = x == 'E' && (y == 'd' || y == 'D');
      auto s = verify_signature(key_.public_base64, base64::encode(relabel(sig, 1, x, y)), span_of(data_));
      // A known algorithm over the same bytes: verified ("ED"), or refused as a bad signature.
      const std::string expected = !signature_known ? kUnexpectedAlgorithm : y == 'D' ? "" : kInvalidSignature;
      // The tool made a pre-hashed signature, so relabelling it "Ed" asks for a legacy check over
      // the same bytes, which fails as a bad signature.
      EXPECT_EQ(s.ok() ? "" : s.error().message, expected) << a << "," << b;
      // Keys accept only "Ed", so "ED" on a key is unexpected.
      const bool key_known = x == 'E' && y == 'd';
      auto k = verify_signature(base64::encode(relabel(pub, 1, x, y)), base64::encode(sig), span_of(data_));
      EXPECT_EQ(k.ok() ? "" : k.error().message, key_known ? "" : kUnexpectedAlgorithm) << a << "," << b;
      // Stops at the first failing pair, so one fault is not reported across all 65,536 pairs.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(Base64, StrictStandardAlphabet) {
  EXPECT_EQ(base64::encode(std::string("quillet")), "cXVpbGxldA==");
  EXPECT_EQ(decoded("cXVpbGxldA=="), "quillet");
  // Missing or partial padding, a space, a trailing newline, a URL-safe character and leading
  // padding are each refused.
  for (const char* bad : {"cXVpbGxldA", "cXVpbGxldA=", "cXVp bGxldA==", "cXVpbGxldA==\n", "c-VpbGxldA==", "=cXVp"}) {
    auto r = base64::decode(bad);
    EXPECT_FALSE(r.ok()) << bad;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

// Signs with the compiled-in test secret and verifies with the matching public key, so the two
// fixture values stay a pair.
TEST(DevelopmentKey, FixtureSecretMatchesCompiledInKey) {
  TempDir dir;
  write_file(dir / "a", "archive");
  quillet::update_testing::MinisignKey dev{QUILLET_TEST_DEV_SECRET, "", QUILLET_TEST_DEV_PUBKEY};
  ASSERT_EQ(dev.public_base64.size(), 152u);
  const std::string sig = quillet::update_testing::minisign_sign(dev, dir / "a");
  EXPECT_TRUE(verify_signature(dev.public_base64, sig, span_of(std::string("archive"))).ok());
}

}  // namespace
}  // namespace quillet::minisign

namespace quillet::minisign {
namespace {

// Prints the 8 id bytes last to first in uppercase hex with no leading zero: a last byte of 0x0F
// starts the string with "F", not "0F".
TEST(KeyIdHex, LittleEndianWithoutPadding) {
  EXPECT_EQ(key_id_hex({0x33, 0xBE, 0xD2, 0x52, 0xA9, 0x38, 0x97, 0xFF}), "FF9738A952D2BE33");
  EXPECT_EQ(key_id_hex({0x33, 0xBE, 0xD2, 0x52, 0xA9, 0x38, 0x97, 0x0F}), "F9738A952D2BE33");
}

}  // namespace
}  // namespace quillet::minisign
