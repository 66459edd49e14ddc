/*
 * Parses public keys and signatures in the minisign text format and verifies data in memory or in
 * a file against them. A caller reads both texts first and passes the results to verify_minisign
 * or verify_minisign_file. Both compare the key ids, prepare the bytes that were signed (the raw
 * data or its hash) and end in verify_signed_bytes. Malformed input and mismatches come back as
 * error results, while a libsodium that cannot start raises an exception.
 */
#include "service/minisign.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

namespace zc {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Runs sodium_init once, whichever thread comes first. It returns 1 if the library was already set
// up, so only a negative value is a failure. When the lambda throws, call_once leaves the flag
// unset and the next caller tries again.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      throw std::runtime_error("libsodium could not be initialised");
    }
  });
}

// The lines of a file without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, whose buffer must outlive them. "a\r\nb\n" gives "a" and "b"; a
  // blank line in between would count as a line of its own and upset the line counts the readers
  // below insist on.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies N bytes without looking at the length, so the caller must have made sure that `bytes`
// holds at least that many.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  init_sodium();
  // libsodium 1.0.18 reads some bytes outside the alphabet as letters of it (0xB5 as "/").
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  if (text.find_first_not_of(kAlphabet) != std::string_view::npos) {
    return error_text("invalid base64 text");
  }
  // Four characters decode to at most three bytes, and one spare group covers the rounding. A key
  // line of 56 characters gets 45 bytes of room and decodes to 42; the resize below cuts the
  // string to the real length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder may succeed on a valid beginning and stop there. Comparing
  // the pointer with the end of the text refuses anything left over.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return error_text("invalid base64 text");
  }
  out.resize(length);
  return out;
}

std::string encode_base64(std::string_view bytes) {
  init_sodium();
  // The length macro counts the terminating zero that sodium_bin2base64 writes: 3 bytes need 4
  // characters plus the zero, so 5.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Prints the bytes from last to first, which reads the stored id as a little-endian number: 01 02
// 03 04 05 06 07 08 becomes 0807060504030201.
std::string key_id_text(const MinisignKeyId& id) {
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text += fmt::format("{:02X}", *it);
  }
  return text;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return error_text("a public key file has an untrusted comment line and a key line");
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) {
    return error_text("the public key is not valid base64");
  }
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The exact size is
  // what makes the fixed offsets and copies below valid.
  if (raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return error_text("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Exactly four lines: one line end after the last is fine, but a further blank line makes five
  // and fails.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return error_text(
        "a signature file has an untrusted comment, a signature, a trusted comment and a global "
        "signature line");
  }
  auto raw = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!raw || raw->size() != 74) {
    return error_text("the signature line is not a minisign signature");
  }
  MinisignSignature signature;
  std::string_view algorithm = std::string_view(*raw).substr(0, 2);
  // The markers differ only in the case of the second letter, and the choice decides whether
  // verification hashes the data first.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm == "Ed") {
    signature.prehashed = false;
  } else {
    return error_text("the signature uses an unknown algorithm");
  }
  copy_bytes(signature.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*raw).substr(10, 64));
  // Kept without its prefix, because the global signature is checked over the comment text alone.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) {
    return error_text("the global signature line is not a signature");
  }
  copy_bytes(signature.global_signature, *global);
  return signature;
}

namespace {

// The key id, then the signature of `signed_bytes` (the data, or its hash when prehashed),
// then the global signature.
Status verify_signed_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                           std::string_view signed_bytes) {
  // `signed_bytes` must already be in the form the signer used; this function does not look at
  // `prehashed`.
  if (crypto_sign_verify_detached(signature.signature.data(), bytes_of(signed_bytes),
                                  signed_bytes.size(), key.key.data()) != 0) {
    return error_text("the signature does not match the data");
  }
  // The second message is the 64 signature bytes followed by the comment, which ties the comment
  // to this one signature. A comment of 10 bytes gives 74 bytes to check.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()),
                     signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(global),
                                  global.size(), key.key.data()) != 0) {
    return error_text("the trusted comment does not match its signature");
  }
  return ok_status();
}

// Comparing ids first yields an error that names both keys, and it spares hashing a large file for
// the wrong key. A match alone proves nothing; the signature checks decide.
Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (signature.key_id != key.key_id) {
    return error_text(fmt::format("the signature was made with key {}, not with key {}",
                                  key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  return ok_status();
}

using Blake2bHash = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// Only a view into the caller's array, which must stay alive until the verification returns.
std::string_view hash_view(const Blake2bHash& hash) {
  return std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
}

}  // namespace

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data) {
  init_sodium();
  if (Status id = check_key_id(key, signature); !id) {
    return id;
  }
  if (!signature.prehashed) {
    return verify_signed_bytes(key, signature, data);
  }
  Blake2bHash hash{};
  // The null key of length 0 selects unkeyed hashing. The output length enters into the BLAKE2b
  // result, so it must stay equal to the one given to crypto_generichash_init in
  // verify_minisign_file.
  crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
  return verify_signed_bytes(key, signature, hash_view(hash));
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file) {
  init_sodium();
  if (Status id = check_key_id(key, signature); !id) {
    return id;
  }
  auto unreadable = [&](std::string_view why) {
    return error_text(fmt::format("cannot read {}: {}", file.string(), why));
  };
  if (!signature.prehashed) {
    try {
      // An empty file cannot be mapped, so its contents are passed as an empty view. file_size and
      // the mapping throw on failure, and the catch below turns that into an error result.
      if (std::filesystem::file_size(file) == 0) {
        return verify_signed_bytes(key, signature, {});
      }
      namespace ipc = boost::interprocess;
      ipc::file_mapping mapping(file.c_str(), ipc::read_only);
      ipc::mapped_region region(mapping, ipc::read_only);
      return verify_signed_bytes(
          key, signature,
          std::string_view(static_cast<const char*>(region.get_address()), region.get_size()));
    } catch (const std::exception& error) {
      return unreadable(error.what());
    }
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return unreadable("cannot open it");
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<char, 64 * 1024> buffer{};
  // The last, short read reports failure but still leaves its bytes in gcount, so the second
  // condition keeps them: 100000 bytes arrive as 65536 and then 34464.
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // A read error ends the loop too. Only having reached the end of the file shows that the hash
  // covers all of it.
  if (!in.eof()) {
    return unreadable("a read failed");
  }
  Blake2bHash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_signed_bytes(key, signature, hash_view(hash));
}

}  // namespace zc
