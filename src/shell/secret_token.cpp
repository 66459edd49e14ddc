#include "shell/secret_token.h"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace zc::shell {

std::string random_token() {
  if (sodium_init() < 0) {
    throw std::runtime_error("no random source");
  }
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  return hex;
}

bool same_token(std::string_view given, std::string_view token) {
  return given.size() == token.size() &&
         sodium_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace zc::shell
