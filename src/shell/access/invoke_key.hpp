#pragma once
// The per-process invoke key that every page call must carry.

#include <string>
#include <string_view>

#include "util/core/result.hpp"

namespace quillet::shell::access {

class InvokeKey {
 public:
  // 32 bytes from the kernel's CSPRNG (getrandom, else /dev/urandom), as 64 lower-case
  // hex digits. Fails only when no secure source answers.
  static Result<InvokeKey> generate();

  // The text the transport script embeds in each page. Never log it.
  const std::string& text() const { return text_; }
  bool matches(std::string_view received) const;

 private:
  explicit InvokeKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Equality in time that depends only on the received key's length.
bool keys_equal(std::string_view expected, std::string_view received);

// The standard-error line for a mismatch. The process's own key is withheld: a live
// secret does not belong in a log. The received key is shown escaped and shortened,
// unless it shares eight or more characters in a row with the real key (a near miss
// would put most of the secret in the log).
std::string key_mismatch_line(std::string_view expected, std::string_view received);

}  // namespace quillet::shell::access
