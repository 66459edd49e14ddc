#include "platform/machine_id.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/app_dirs.h"

namespace zc::platform {

Result<std::string> read_machine_id(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return error_text(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return error_text(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  bool hex = text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
             });
  if (!hex) {
    return error_text(fmt::format("{} holds no machine id", file.string()));
  }
  if (sodium_init() < 0) {
    return error_text("libsodium could not be initialised");
  }
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(kAppIdentifier.data()),
                              kAppIdentifier.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()),
                                text.size());
  crypto_auth_hmacsha256_final(&state, mac);
  std::string hex_text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      hex_text += '-';
    }
    hex_text += fmt::format("{:02x}", mac[i]);
  }
  return hex_text;
}

}  // namespace zc::platform
