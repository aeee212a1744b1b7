/*
 * Parses minisign public-key and signature texts into fixed-size fields and verifies signatures
 * with libsodium's Ed25519. Both parsers split the text into lines, base64-decode fixed lines and
 * check each decoded length and two-byte algorithm tag before copying out key id, key or signature
 * bytes. StreamingVerifier feeds pieces into a BLAKE2b-512 state only for pre-hashed signatures.
 * finish() then checks the key ids, the data signature and the global signature over signature
 * plus trusted comment, and verify() runs the same path for data held whole. libsodium is
 * initialised once, before the first verifier is built.
 */
#include "util/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/minisign/base64.hpp"

namespace quillet::minisign {
namespace {

// call_once runs sodium_init at most once, even when verifiers are built on several threads at the
// same time.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way to verify anything without it
  });
}

// Splits like a line reader: "\n" ends a line, a "\r" before it is dropped, and a
// final line without "\n" still counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb" gives ["a", "b"], "a\n" gives ["a"] because the loop stops on empty text, and
  // "a\n\nb" keeps the empty middle line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == text.npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Any decode failure or wrong decoded length becomes kInvalidEncoding, so base64's detailed
// message is dropped.
Result<std::vector<uint8_t>> decode_line(std::string_view line, size_t expected) {
  auto bytes = base64::decode(trim(line));
  if (!bytes || bytes->size() != expected) return Error{kInvalidEncoding};
  return std::move(*bytes);
}

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::string io_error(std::string_view detail) { return "I/O error: " + std::string(detail); }

Result<PublicKey> parse_public_key_line(std::string_view line) {
  // 42 bytes: the two-byte algorithm tag, then the 8-byte key id at offset 2 and the 32-byte
  // Ed25519 key at offset 10.
  auto bin = decode_line(line, 42);
  if (!bin) return bin.error();
  if ((*bin)[0] != 'E' || (*bin)[1] != 'd') return Error{kUnexpectedAlgorithm};
  PublicKey key;
  std::copy_n(bin->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bin->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Only the second line is read; the comment on the first line is not checked.
  if (lines.size() < 2) return Error{kInvalidEncoding};
  return parse_public_key_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return Error{kInvalidEncoding};
  // The signature line decodes to 74 bytes (2 tag, 8 key id, 64 signature); the global signature
  // line decodes to 64.
  auto bin1 = decode_line(lines[1], 74);
  if (!bin1) return bin1.error();
  auto bin2 = decode_line(lines[3], 64);
  if (!bin2) return bin2.error();
  std::string_view untrusted = lines[0], trusted = lines[2];
  // The stored comments are the text after these prefixes; the trusted one is what the global
  // signature covers in finish().
  if (!strip_prefix(untrusted, "untrusted comment: ") || !strip_prefix(trusted, "trusted comment: "))
    return Error{kInvalidEncoding};
  Signature sig;
  // 'Ed' marks a signature over the raw data and 'ED' one over its BLAKE2b-512 digest; any other
  // tag is refused.
  if ((*bin1)[0] != 'E') return Error{kUnexpectedAlgorithm};
  if ((*bin1)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*bin1)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return Error{kUnexpectedAlgorithm};
  }
  std::copy_n(bin1->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(bin1->begin() + 10, 64, sig.signature.begin());
  std::copy_n(bin2->begin(), 64, sig.global_signature.begin());
  sig.untrusted_comment = untrusted;
  sig.trusted_comment = trusted;
  return sig;
}

struct StreamingVerifier::DigestState {
  crypto_generichash_state state;
};

StreamingVerifier::StreamingVerifier(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature) {
  ensure_sodium();
  // Only pre-hashed signatures get a digest state. For legacy ones update() does nothing and
  // finish() needs the whole data.
  if (signature_.prehashed) {
    digest_ = std::make_unique<DigestState>();
    crypto_generichash_init(&digest_->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
}

StreamingVerifier::~StreamingVerifier() = default;

void StreamingVerifier::update(std::span<const uint8_t> piece) {
  if (!digest_) return;
  // Bounded pieces: the digest takes a length that may be narrower than size_t.
  constexpr size_t kPiece = 1 << 20;
  // Example: a 2.5 MiB piece goes in as 1 MiB, 1 MiB and 0.5 MiB.
  for (size_t off = 0; off < piece.size(); off += kPiece) {
    crypto_generichash_update(&digest_->state, piece.data() + off, std::min(kPiece, piece.size() - off));
  }
}

Status StreamingVerifier::finish(std::span<const uint8_t> data) {
  // Key ids are compared first, so a signature made with another key fails with kUnexpectedKeyId
  // before any cryptographic check.
  if (key_.key_id != signature_.key_id) return Error{kUnexpectedKeyId};
  int verified = -1;
  if (digest_) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&digest_->state, digest.data(), digest.size());
    verified = crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data());
  } else {
    // `data` is used only here; for pre-hashed signatures the span given to finish() is ignored.
    verified = crypto_sign_verify_detached(signature_.signature.data(), data.data(), data.size(), key_.key.data());
  }
  if (verified != 0) return Error{kInvalidSignature};
  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  // Altering the comment therefore fails here even when the data check passed.
  std::vector<uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), global.data(), global.size(), key_.key.data()) !=
      0) {
    return Error{kInvalidSignature};
  }
  return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const uint8_t> data) {
  StreamingVerifier verifier(key, sig);
  verifier.update(data);
  return verifier.finish(data);
}

std::string key_id_hex(const KeyId& id) {
  uint64_t value = 0;
  // Bytes are read from last to first, so id[0] becomes the lowest byte and leading zero digits
  // are not printed. For example, an id of 01 followed by seven zero bytes prints "1". The 17-byte
  // buffer fits 16 hex digits plus the NUL.
  for (int i = 7; i >= 0; --i) value = (value << 8) | id[static_cast<size_t>(i)];
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace quillet::minisign
