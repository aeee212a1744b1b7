// Key files and signatures made here must read back and verify; a file the minisign
// CLI made (the development key) must read too. The CLI-to-CLI checks in both
// directions live in tests/unit/release.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "util/minisign/base64.hpp"
#include "util/minisign/signing.hpp"

namespace quillet::minisign {
namespace {

// Cheap scrypt limits: the format is the same, the tests stay fast.
constexpr KdfLimits kFast{crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN,
                          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN};

// Views the string's bytes in place without copying them, so the string must outlive the returned
// span; each call here passes a string that lives through the whole call.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Builds a password source that always answers pw; when asked is given, each call bumps it, so a
// test can tell whether parsing asked for a password at all, and how often.
PasswordSource password(std::string pw, int* asked = nullptr) {
  return [pw, asked]() -> Result<std::string> {
    if (asked) ++*asked;
    return pw;
  };
}

TEST(SecretKeyFile, EncryptedReadsBackOnlyWithItsPassword) {
  auto pair = generate_key_pair();
  const auto file = secret_key_file(pair.secret_key, std::string("correct horse"), kFast);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign encrypted secret key\n"));
  EXPECT_TRUE(secret_key_is_encrypted(file).value());

  int asked = 0;
  auto key = parse_secret_key(file, password("correct horse", &asked));
  ASSERT_TRUE(key) << key.error().message;
  // The password is asked for exactly once per parse of an encrypted key.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(key->key_id, pair.secret_key.key_id);
  EXPECT_EQ(key->key, pair.secret_key.key);

  // A single trailing space is enough to fail, so the password is used exactly as given, with no
  // trimming.
  auto wrong = parse_secret_key(file, password("correct horse "));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kWrongPassword);
}

TEST(SecretKeyFile, UnencryptedNeedsNoPasswordAndDamageIsNoticed) {
  auto pair = generate_key_pair();
  const auto file = secret_key_file(pair.secret_key, std::nullopt);
  EXPECT_FALSE(secret_key_is_encrypted(file).value());
  int asked = 0;
  auto key = parse_secret_key(file, password("unused", &asked));
  ASSERT_TRUE(key);
  // An unencrypted key never consults the password source.
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(public_key_of(*key).key, pair.public_key.key);

  // One flipped bit in the secret part: the checksum no longer matches.
  const auto line_start = file.find('\n') + 1;
  // The base64 payload is the second line without its final newline; this relies on the file
  // ending right after that line.
  auto raw = base64::decode(file.substr(line_start, file.size() - line_start - 1)).value();
  // Offset 100 lies past the unencrypted header fields of the secret key layout, inside the bytes
  // the checksum covers.
  raw[100] ^= 1;
  const auto damaged = file.substr(0, line_start) + base64::encode(raw) + "\n";
  auto refused = parse_secret_key(damaged, password("unused"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("checksum"), std::string::npos) << refused.error().message;
}

TEST(SecretKeyFile, MalformedAndUnreasonableFilesAreRefused) {
  auto pair = generate_key_pair();
  const auto file = secret_key_file(pair.secret_key, std::string("pw"), kFast);
  const auto line_start = file.find('\n') + 1;
  const auto raw = base64::decode(file.substr(line_start, file.size() - line_start - 1)).value();
  // Returns the file with one byte of the decoded payload replaced, re-encoded under the original
  // comment line and ending in a newline.
  auto with = [&](size_t at, uint8_t value) {
    auto copy = raw;
    copy[at] = value;
    return file.substr(0, line_start) + base64::encode(copy) + "\n";
  };
  // Offsets follow the minisign secret key layout: index 1 falls in the signature algorithm id, 2
  // in the key-derivation id and 4 in the checksum id, while 6 + 32 + 8 + 7 skips those three
  // two-byte ids, the 32-byte salt and the 8-byte operations limit to reach the top byte of the
  // little-endian memory limit.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", kInvalidEncoding},
      {"untrusted comment: x\nnot base64\n", kInvalidEncoding},
      {file.substr(line_start), kInvalidEncoding},  // no comment line
      {with(1, 'D'), kUnsupportedAlgorithm},
      {with(2, 'X'), "Unsupported key derivation function"},
      {with(4, 'X'), "Unsupported checksum function"},
      {with(6 + 32 + 8 + 7, 0x40), "the key asks for key-derivation limits beyond reason"},  // memory limit 2^62+
  };
  // The right password is given each time, so none of these refusals can be the wrong-password
  // error.
  for (const auto& c : cases) {
    auto r = parse_secret_key(c.text, password("pw"));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(SecretKeyFile, TheDevelopmentKeyMadeByTheMinisignCliReads) {
  // Reads the whole key file that the minisign CLI wrote.
  std::ifstream in(QUILLET_TEST_DEV_SECRET);
  std::stringstream text;
  text << in.rdbuf();
  // No password source is given, so the development key has to parse without one.
  auto key = parse_secret_key(text.str(), nullptr);
  ASSERT_TRUE(key) << key.error().message;
  const auto pub_file = public_key_file(public_key_of(*key));
  // The public key derived from the secret key, written out as a public key file, must match the
  // expected value the build supplies.
  EXPECT_EQ(base64::encode(pub_file), QUILLET_TEST_DEV_PUBKEY);
}

TEST(Sign, BothFormsVerifyAndCoverDataAndTrustedComment) {
  auto pair = generate_key_pair();
  const std::string data = "release archive bytes";
  // The same checks run for the pre-hashed and the legacy signature forms.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "pre-hashed" : "legacy");
    auto text = sign(pair.secret_key, bytes(data), {.prehashed = prehashed, .trusted_comment = "timestamp:1\tfile:a"});
    ASSERT_TRUE(text);
    auto sig = parse_signature(*text).value();
    EXPECT_EQ(sig.prehashed, prehashed);
    EXPECT_EQ(sig.trusted_comment, "timestamp:1\tfile:a");
    EXPECT_TRUE(verify(pair.public_key, sig, bytes(data)));
    // One appended byte of data breaks the signature.
    EXPECT_EQ(verify(pair.public_key, sig, bytes(data + "!")).error().message, kInvalidSignature);
    auto forged = sig;
    // Changing only the trusted comment must fail too, so the signature covers the comment as well
    // as the data.
    forged.trusted_comment = "timestamp:2\tfile:a";
    EXPECT_EQ(verify(pair.public_key, forged, bytes(data)).error().message, kInvalidSignature);
    // A fresh key has a different key id, so verification stops at the id check instead of
    // reporting a bad signature.
    EXPECT_EQ(verify(generate_key_pair().public_key, sig, bytes(data)).error().message, kUnexpectedKeyId);
  }
  // A trusted comment holding a newline is refused, because the signature text keeps it on one
  // line.
  EXPECT_FALSE(sign(pair.secret_key, bytes(data), {.trusted_comment = "two\nlines"}));
}

TEST(PublicKeyFile, ReadsBackAndNamesTheKeyId) {
  auto pair = generate_key_pair();
  const auto file = public_key_file(pair.public_key);
  // The comment line of a public key file names the key id in hex.
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key " + key_id_hex(pair.public_key.key_id) + "\n"));
  auto parsed = parse_public_key(file).value();
  EXPECT_EQ(parsed.key, pair.public_key.key);
  EXPECT_EQ(parsed.key_id, pair.public_key.key_id);
}

}  // namespace
}  // namespace quillet::minisign
