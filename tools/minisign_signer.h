#pragma once
// Making minisign key pairs and signatures for tests: update packages signed with a key pair
// made at test time. Nothing of this is part of the application.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zc::tools {

struct MinisignKeyPair {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

// A fresh Ed25519 key pair with a random key id.
MinisignKeyPair make_minisign_key_pair();

// The two-line public-key file.
std::string minisign_public_key_file(const MinisignKeyPair& keys);

// The four-line signature file of `data`: prehashed ("ED") or legacy ("Ed").
std::string minisign_sign(const MinisignKeyPair& keys, std::string_view data,
                          std::string_view trusted_comment, bool prehashed = true);

}  // namespace zc::tools
