#pragma once
// The signing half of minisign: key pairs, secret-key files (plain or protected by a
// password through scrypt, as the minisign CLI writes them) and signatures in the
// legacy ("Ed") and pre-hashed ("ED", BLAKE2b-512) forms.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/core/result.hpp"
#include "util/minisign/minisign.hpp"

namespace quillet::minisign {

inline constexpr const char* kWrongPassword = "Wrong password for that key";

// An Ed25519 secret key (seed followed by the public key) with its key identifier.
// The bytes are wiped when the value goes away.
struct SecretKey {
  KeyId key_id{};
  std::array<uint8_t, 64> key{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// A fresh key pair with a random key identifier.
KeyPair generate_key_pair();
PublicKey public_key_of(const SecretKey& secret);

// The public-key file: "untrusted comment: minisign public key <ID>" and the key line.
std::string public_key_file(const PublicKey& key);
// The bare base64 key line.
std::string public_key_line(const PublicKey& key);

// The scrypt work a password-protected key file asks of whoever opens it.
struct KdfLimits {
  uint64_t ops;
  uint64_t memory;
};
// What the minisign CLI writes (scrypt's "sensitive" limits: 1 GiB, seconds of work).
KdfLimits minisign_kdf_limits();

// The secret-key file. With a password the key is encrypted the way the minisign CLI
// does it (scrypt, a BLAKE2b-256 checksum inside the encrypted part); without one it
// is stored in the clear, as `minisign -G -W` does.
std::string secret_key_file(const SecretKey& key, const std::optional<std::string>& password,
                            KdfLimits limits = minisign_kdf_limits());

// Reads a secret-key file of either kind. `ask_password` is called only when the key
// is encrypted; a wrong password fails with kWrongPassword.
using PasswordSource = std::function<Result<std::string>()>;
Result<SecretKey> parse_secret_key(std::string_view text, const PasswordSource& ask_password);
// True when the file's key is protected by a password (the file must parse).
Result<bool> secret_key_is_encrypted(std::string_view text);

struct SignOptions {
  bool prehashed = true;  // false: the legacy form over the raw data
  std::string untrusted_comment = "signature from minisign secret key";
  std::string trusted_comment;  // one line
};

// The .sig file text. Comments must be single lines.
Result<std::string> sign(const SecretKey& key, std::span<const uint8_t> data, const SignOptions& options);

}  // namespace quillet::minisign
