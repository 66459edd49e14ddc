// minisign files: the bytes are read as a signature file and as a public-key file. A signature
// that reads is verified against the key of the seed corpus over the data it signs there, and
// base64 that decodes is the canonical text of its bytes.

#include <array>

#include <sodium.h>

#include "fuzz_check.h"
#include "service/minisign.h"

namespace {

// The key pair of the seed corpus, from this seed (tests/fuzz/make_corpus.py).
constexpr std::array<unsigned char, 32> kSeed = {
    'z', 'e', 'p', 'h', 'y', 'r', ' ', 'c', 'a', 's', 't', ' ', 'f', 'u', 'z', 'z',
    ' ', 's', 'i', 'g', 'n', 'i', 'n', 'g', ' ', 's', 'e', 'e', 'd', ' ', ' ', '.'};
constexpr zc::MinisignKeyId kKeyId = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::string_view kSignedData = "zephyr cast fuzz data\n";

zc::MinisignPublicKey corpus_key() {
  zc::MinisignPublicKey key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret;
  FUZZ_CHECK(sodium_init() >= 0);
  crypto_sign_seed_keypair(key.key.data(), secret.data(), kSeed.data());
  key.key_id = kKeyId;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zc::MinisignPublicKey key = corpus_key();
  std::string_view text = zc::fuzz::text_of(data, size);

  auto signature = zc::read_minisign_signature(text);
  if (signature) {
    auto verified = zc::verify_minisign(key, *signature, kSignedData);
    FUZZ_CHECK(verified.ok() || !verified.error().empty());
  } else {
    FUZZ_CHECK(!signature.error().empty());
  }

  auto public_key = zc::read_minisign_public_key(text);
  if (public_key) {
    FUZZ_CHECK(zc::key_id_text(public_key->key_id).size() == 16);
  } else {
    FUZZ_CHECK(!public_key.error().empty());
  }

  auto bytes = zc::decode_base64(text);
  if (bytes) {
    FUZZ_CHECK(zc::encode_base64(*bytes) == text);
  }
  return 0;
}
