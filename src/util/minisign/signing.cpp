/*
 * Creates and reads minisign secret keys, and signs data in minisign's text format using
 * libsodium. A secret key line decodes to a 158-byte block: header fields, then a 104-byte part
 * holding the key id, the secret key and a BLAKE2b-256 checksum, which is XORed with a scrypt
 * stream when a password is set. secret_key_file() builds the block and encrypts it if asked;
 * parse_secret_key() decodes it through decode_secret_line(), bounds the stored KDF limits, asks
 * for a password only for encrypted keys, undoes the XOR and compares the checksum. Wiped buffers
 * and SecretKey zero their key bytes when destroyed. sign() writes the four-line text that
 * parse_signature() reads.
 */
#include "util/minisign/signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/minisign/base64.hpp"

namespace quillet::minisign {
namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness or hashing to rely on without it
  });
}

// Layout of the decoded secret-key line, as the minisign CLI writes it:
// signature algorithm "Ed", KDF algorithm ("Sc" = scrypt, or two zero bytes),
// checksum algorithm "B2", KDF salt, KDF ops and memory limits (little-endian u64),
// then the part the KDF stream encrypts: key id, secret key, BLAKE2b-256 checksum.
constexpr size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;  // 32
// 8 id + 64 secret key + 32 checksum = 104. The header is 54 bytes, so the salt starts at offset
// 6, the ops limit at 38, the memory limit at 46 and the secret part at 54.
constexpr size_t kSecretPart = 8 + 64 + 32;
constexpr size_t kHeader = 2 + 2 + 2 + kSaltBytes + 8 + 8;
constexpr size_t kSecretKeyBytes = kHeader + kSecretPart;  // 158
constexpr uint8_t kKdfScrypt[2] = {'S', 'c'};
constexpr uint8_t kKdfNone[2] = {0, 0};
// Limits a key file may ask of the KDF: what the CLI writes, with room, and no more,
// so a crafted file cannot make reading it take unbounded memory.
constexpr uint64_t kMaxOpsLimit = 1ULL << 32;
// 1 << 31 bytes is 2 GiB of scrypt memory.
constexpr uint64_t kMaxMemLimit = 1ULL << 31;

// Wipes a byte buffer when it goes out of scope.
struct Wiped {
  std::vector<uint8_t> bytes;
  explicit Wiped(size_t n) : bytes(n) {}
  explicit Wiped(std::vector<uint8_t> b) : bytes(std::move(b)) {}
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
  // The moved-from vector is cleared, so its destructor zeroes nothing and only the new owner
  // wipes the bytes.
  Wiped(Wiped&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  Wiped& operator=(Wiped&&) = delete;
};

// Byte i holds bits 8i to 8i+7; for example, 0x0102 is stored as 02 01 followed by six zero bytes.
// load_le64 reverses this.
void store_le64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t load_le64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

// BLAKE2b-256 over the signature algorithm, key id and secret key.
std::array<uint8_t, 32> checksum(const SecretKey& key) {
  // Hashes the tag 'Ed', the 8-byte id and the 64-byte key as one stream, giving the 32 bytes
  // stored at the end of the secret part.
  std::array<uint8_t, 32> out{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  const uint8_t alg[2] = {'E', 'd'};
  crypto_generichash_update(&state, alg, sizeof alg);
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.key.data(), key.key.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// XORs `part` with the scrypt stream of the password.
Status apply_kdf(std::span<uint8_t> part, const std::string& password, const uint8_t* salt, uint64_t ops,
                 uint64_t mem) {
  // XOR with the same stream undoes itself, so this one function encrypts in secret_key_file() and
  // decrypts in parse_secret_key(). The stream buffer is zeroed when `stream` goes out of scope.
  Wiped stream(part.size());
  if (crypto_pwhash_scryptsalsa208sha256(stream.bytes.data(), stream.bytes.size(), password.data(), password.size(),
                                         salt, ops, static_cast<size_t>(mem)) != 0) {
    return Error{"the key derivation failed (out of memory?)"};
  }
  for (size_t i = 0; i < part.size(); ++i) part[i] ^= stream.bytes[i];
  return {};
}

std::vector<std::string_view> lines_of(std::string_view text) {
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

Result<Wiped> decode_secret_line(std::string_view text) {
  auto lines = lines_of(text);
  // Only the first two lines are looked at. Trailing spaces and tabs are cut from the key line
  // because base64::decode refuses any symbol outside the alphabet.
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: ")) return Error{kInvalidEncoding};
  auto line = lines[1];
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  auto bytes = base64::decode(line);
  if (!bytes || bytes->size() != kSecretKeyBytes) {
    // A decode of the wrong length may still hold key bytes, so it is zeroed before the vector is
    // freed.
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return Error{kInvalidEncoding};
  }
  Wiped raw(std::move(*bytes));
  const uint8_t* b = raw.bytes.data();
  // Bytes 0–1 hold the signature algorithm, 4–5 the checksum function and 2–3 the KDF, which must
  // be "Sc" or two zero bytes.
  if (b[0] != 'E' || b[1] != 'd') return Error{kUnsupportedAlgorithm};
  if (b[4] != 'B' || b[5] != '2') return Error{"Unsupported checksum function"};
  const bool scrypt = std::memcmp(b + 2, kKdfScrypt, 2) == 0;
  if (!scrypt && std::memcmp(b + 2, kKdfNone, 2) != 0) return Error{"Unsupported key derivation function"};
  return raw;
}

// A CR or LF inside a comment would shift the .sig lines, and parse_signature would then read the
// wrong line as the signature.
bool one_line(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(key.data(), key.size()); }

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair pair;
  // A random 8-byte id is copied into the public key too, so both halves carry the id that
  // StreamingVerifier::finish() compares.
  randombytes_buf(pair.secret_key.key_id.data(), pair.secret_key.key_id.size());
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  pair.public_key.key_id = pair.secret_key.key_id;
  return pair;
}

PublicKey public_key_of(const SecretKey& secret) {
  ensure_sodium();
  PublicKey pk;
  pk.key_id = secret.key_id;
  // libsodium's 64-byte Ed25519 secret key contains the public key, so no other input is needed.
  crypto_sign_ed25519_sk_to_pk(pk.key.data(), secret.key.data());
  return pk;
}

std::string public_key_line(const PublicKey& key) {
  // Same 42-byte layout that parse_public_key_line reads: tag, id, key.
  std::vector<uint8_t> bin = {'E', 'd'};
  bin.insert(bin.end(), key.key_id.begin(), key.key_id.end());
  bin.insert(bin.end(), key.key.begin(), key.key.end());
  return base64::encode(bin);
}

std::string public_key_file(const PublicKey& key) {
  return "untrusted comment: minisign public key " + key_id_hex(key.key_id) + "\n" + public_key_line(key) + "\n";
}

KdfLimits minisign_kdf_limits() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

std::string secret_key_file(const SecretKey& key, const std::optional<std::string>& password, KdfLimits limits) {
  ensure_sodium();
  // The vector starts zeroed, so without a password the salt and both limits are written as zeros.
  Wiped raw(kSecretKeyBytes);
  uint8_t* b = raw.bytes.data();
  b[0] = 'E';
  b[1] = 'd';
  std::memcpy(b + 2, password ? kKdfScrypt : kKdfNone, 2);
  b[4] = 'B';
  b[5] = '2';
  uint8_t* salt = b + 6;
  uint8_t* part = b + kHeader;
  std::memcpy(part, key.key_id.data(), 8);
  std::memcpy(part + 8, key.key.data(), 64);
  const auto sum = checksum(key);
  std::memcpy(part + 72, sum.data(), sum.size());
  // Salt and limits stay in clear in the header so parse_secret_key can rerun the same KDF; only
  // the 104-byte part is encrypted.
  if (password) {
    const uint64_t ops = limits.ops;
    const uint64_t mem = limits.memory;
    randombytes_buf(salt, kSaltBytes);
    store_le64(b + 6 + kSaltBytes, ops);
    store_le64(b + 6 + kSaltBytes + 8, mem);
    if (!apply_kdf({part, kSecretPart}, *password, salt, ops, mem)) std::abort();  // cannot hand out a clear key
  }
  std::string line = base64::encode(raw.bytes);
  return std::string("untrusted comment: minisign ") + (password ? "encrypted" : "unencrypted") + " secret key\n" +
         line + "\n";
}

Result<bool> secret_key_is_encrypted(std::string_view text) {
  auto raw = decode_secret_line(text);
  if (!raw) return raw.error();
  // Byte 2 is 'S' only for "Sc", because decode_secret_line has already refused any KDF other than
  // "Sc" or two zero bytes.
  return raw->bytes[2] == 'S';
}

Result<SecretKey> parse_secret_key(std::string_view text, const PasswordSource& ask_password) {
  ensure_sodium();
  auto decoded = decode_secret_line(text);
  if (!decoded) return decoded.error();
  uint8_t* b = decoded->bytes.data();
  uint8_t* part = b + kHeader;
  if (b[2] == 'S') {
    const uint64_t ops = load_le64(b + 6 + kSaltBytes);
    const uint64_t mem = load_le64(b + 6 + kSaltBytes + 8);
    // Limits are checked before asking for the password, so a key with oversized limits fails
    // without a prompt.
    if (ops > kMaxOpsLimit || mem > kMaxMemLimit) return Error{"the key asks for key-derivation limits beyond reason"};
    // With no password source, an encrypted key fails with "the key needs a password".
    auto password = ask_password ? ask_password() : Result<std::string>(Error{"the key needs a password"});
    if (!password) return password.error();
    auto applied = apply_kdf({part, kSecretPart}, *password, b + 6, ops, mem);
    // The password is zeroed whether or not the KDF succeeded.
    sodium_memzero(password->data(), password->size());
    if (!applied) return applied.error();
  }
  SecretKey key;
  std::memcpy(key.key_id.data(), part, 8);
  std::memcpy(key.key.data(), part + 8, 64);
  const auto sum = checksum(key);
  // `minisign -G -W` leaves the checksum of a key without password all zero.
  const bool unchecked = b[2] != 'S' && sodium_is_zero(part + 72, sum.size());
  if (!unchecked && sodium_memcmp(sum.data(), part + 72, sum.size()) != 0) {
    // Decrypting with a wrong password leaves unrelated bytes where the checksum should be, so for
    // encrypted keys a mismatch is reported as kWrongPassword.
    return Error{b[2] == 'S' ? kWrongPassword : "the secret key's checksum does not match (damaged key file)"};
  }
  return key;
}

Result<std::string> sign(const SecretKey& key, std::span<const uint8_t> data, const SignOptions& options) {
  ensure_sodium();
  // Comments must be single lines so the four lines of the result stay where parse_signature
  // expects them.
  if (!one_line(options.trusted_comment) || !one_line(options.untrusted_comment))
    return Error{"a comment must be a single line"};
  std::array<uint8_t, 64> signature{};
  // The BLAKE2b-512 digest is taken in 1 MiB pieces, as StreamingVerifier::update() does, and the
  // digest is signed in place of the data.
  if (options.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    constexpr size_t kPiece = 1 << 20;
    for (size_t off = 0; off < data.size(); off += kPiece)
      crypto_generichash_update(&state, data.data() + off, std::min(kPiece, data.size() - off));
    crypto_generichash_final(&state, digest.data(), digest.size());
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), key.key.data());
  }
  // 74 bytes: the tag ('ED' for pre-hashed, 'Ed' otherwise), the 8-byte key id and the 64-byte
  // signature, as parse_signature decodes them.
  std::vector<uint8_t> sig_line = {'E', static_cast<uint8_t>(options.prehashed ? 'D' : 'd')};
  sig_line.insert(sig_line.end(), key.key_id.begin(), key.key_id.end());
  sig_line.insert(sig_line.end(), signature.begin(), signature.end());

  // The global signature covers the signature followed by the trusted comment, the same input
  // StreamingVerifier::finish() checks.
  std::vector<uint8_t> global_input(signature.begin(), signature.end());
  global_input.insert(global_input.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), key.key.data());

  // Four lines in the order parse_signature reads them: untrusted comment, signature, trusted
  // comment, global signature.
  return "untrusted comment: " + options.untrusted_comment + "\n" + base64::encode(sig_line) + "\n" +
         "trusted comment: " + options.trusted_comment + "\n" + base64::encode(global) + "\n";
}

}  // namespace quillet::minisign
