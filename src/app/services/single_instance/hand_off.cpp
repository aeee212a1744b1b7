#include "app/services/single_instance/hand_off.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quillet::app::services::single_instance {

namespace {
constexpr std::string_view kSeparator("\0\0", 2);
}  // namespace

std::string socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string message(cwd);
  message += kSeparator;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message += '\0';
    message += args[i];
  }
  return message;
}

HandOff parse_message(std::string_view text) {
  auto split = text.find(kSeparator);
  if (split == std::string_view::npos) return HandOff{"", {""}};
  HandOff hand_off{std::string(text.substr(0, split)), {}};
  std::string_view rest = text.substr(split + kSeparator.size());
  for (;;) {
    auto nul = rest.find('\0');
    hand_off.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return hand_off;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    uint32_t code = 0;
    uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::string current_directory_text() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE || buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return is_valid_utf8(buffer) ? buffer : std::string();
}

}  // namespace quillet::app::services::single_instance
