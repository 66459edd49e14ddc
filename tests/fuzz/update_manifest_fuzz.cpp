// The update manifest as the updater reads it: parsed with repeated keys refused, then read
// for this platform against the running version. A release it offers is newer than that
// version, is this platform's, and its answer to the page says so; a signature in it is read as
// the installer reads it.

#include "base/json_text.h"
#include "fuzz_check.h"
#include "platform/self_update.h"
#include "service/minisign.h"
#include "service/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zc::SemVer current = zc::parse_semver(ZC_APP_VERSION).value();
  auto manifest = zc::parse_json_document(zc::fuzz::text_of(data, size), zc::DuplicateKeys::reject);
  if (!manifest) {
    return 0;
  }
  const std::string target = zc::platform::update_target();
  auto release = zc::read_update_manifest(*manifest, current, target);
  if (!release) {
    FUZZ_CHECK(!release.error().empty());
    return 0;
  }
  auto info = zc::update_info_json(*release);
  FUZZ_CHECK(info["should_update"].get<bool>() == release->has_value());
  if (!*release) {
    return 0;
  }
  const zc::UpdateRelease& offered = **release;
  auto version = zc::parse_semver(offered.version);
  FUZZ_CHECK(version.ok());
  FUZZ_CHECK(zc::compare_semver(*version, current) > 0);
  FUZZ_CHECK(offered.platform == target);
  FUZZ_CHECK(info["version"] == offered.version);
  FUZZ_CHECK(info["date"].is_null() == !offered.date);
  if (offered.date) {
    FUZZ_CHECK(info["date"] == zc::release_date_text(*offered.date));
  }
  if (auto signature_file = zc::decode_base64(offered.signature)) {
    auto signature = zc::read_minisign_signature(*signature_file);
    FUZZ_CHECK(signature.ok() || !signature.error().empty());
  }
  return 0;
}
