#include "minisign_signer.h"

#include <stdexcept>

#include <sodium.h>

#include "service/minisign.h"

namespace zc::tools {
namespace {

template <std::size_t N>
std::string_view as_text(const std::array<std::uint8_t, N>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), N);
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string sign_detached(const MinisignKeyPair& keys, std::string_view message) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       bytes_of(message), message.size(), keys.secret_key.data());
  return signature;
}

}  // namespace

MinisignKeyPair make_minisign_key_pair() {
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium could not be initialised");
  }
  MinisignKeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  randombytes_buf(keys.key_id.data(), keys.key_id.size());
  return keys;
}

std::string minisign_public_key_file(const MinisignKeyPair& keys) {
  std::string raw = "Ed";
  raw += as_text(keys.key_id);
  raw += as_text(keys.public_key);
  return "untrusted comment: minisign public key " + key_id_text(keys.key_id) + "\n" +
         encode_base64(raw) + "\n";
}

std::string minisign_sign(const MinisignKeyPair& keys, std::string_view data,
                          std::string_view trusted_comment, bool prehashed) {
  std::string message(data);
  if (prehashed) {
    message.assign(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                       bytes_of(data), data.size(), nullptr, 0);
  }
  std::string signature = sign_detached(keys, message);
  std::string line = prehashed ? "ED" : "Ed";
  line += as_text(keys.key_id);
  line += signature;
  std::string global = sign_detached(keys, signature + std::string(trusted_comment));
  return "untrusted comment: signature from a test key\n" + encode_base64(line) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + encode_base64(global) + "\n";
}

}  // namespace zc::tools
