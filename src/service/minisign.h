#pragma once
// Ed25519 signatures in the minisign format: public-key files, signature files (prehashed and
// legacy) and their verification, trusted comment included.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zc {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED": signs the BLAKE2b-512 hash of the data; "Ed": the data itself
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature and trusted comment
};

// Standard base64 with padding.
Result<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string key_id_text(const MinisignKeyId& id);

// The text of a public-key file: an "untrusted comment: " line, then the key in base64.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text);
// The text of a signature file: untrusted comment, signature, "trusted comment: " line and
// global signature, one per line.
Result<MinisignSignature> read_minisign_signature(std::string_view file_text);

// Checks the key id, the signature of `data` and the global signature of the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data);
// The same for the contents of a file. A prehashed signature's file is hashed piece by piece;
// a legacy signature covers the data itself, so its file is mapped whole.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file);

}  // namespace zc
