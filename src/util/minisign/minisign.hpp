#pragma once
// Verification of minisign signatures (Ed25519; legacy "Ed" over the raw data and
// pre-hashed "ED" over its BLAKE2b-512 digest), from the text of the key and .sig files.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::minisign {

// The fixed texts of the verifier's failures.
inline constexpr const char* kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr const char* kInvalidSignature = "The signature verification failed";
inline constexpr const char* kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr const char* kUnexpectedKeyId = "The signature was created with a different key than the one provided";
inline constexpr const char* kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
// "I/O error: {}"
std::string io_error(std::string_view detail);

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  bool prehashed = false;
  std::array<uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file: a comment line, then the base64 key line. Lines may
// end in LF or CRLF.
Result<PublicKey> parse_public_key(std::string_view text);
// The bare base64 key line (as `minisign -P` takes it).
Result<PublicKey> parse_public_key_line(std::string_view line);
// The text of a .sig file: untrusted comment, signature, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);

// Checks key id, the data signature and the global signature over the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data);

// The same check for data that arrives in pieces: a pre-hashed signature's digest is
// taken piece by piece, so the check ends with the last piece instead of starting
// there. A legacy signature covers the raw data and is checked over all of it at the
// end. The outcome and its texts are verify()'s.
class StreamingVerifier {
 public:
  StreamingVerifier(const PublicKey& key, const Signature& signature);
  StreamingVerifier(const StreamingVerifier&) = delete;
  StreamingVerifier& operator=(const StreamingVerifier&) = delete;
  ~StreamingVerifier();

  void update(std::span<const uint8_t> piece);
  // `data` is every piece given to update(), in order, as one span.
  Status finish(std::span<const uint8_t> data);

 private:
  struct DigestState;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<DigestState> digest_;  // pre-hashed signatures only
};

// Key id as minisign prints it: upper-case hex of the id read as a little-endian u64,
// without zero padding.
std::string key_id_hex(const KeyId& id);

}  // namespace quillet::minisign
