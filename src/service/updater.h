#pragma once
// The application's self-update: check_tauri_update and install_and_relaunch_update.
//
// The update manifest, fetched from the configured endpoint, is a JSON object:
//   {"version": "1.8.0",                     semantic version of the release
//    "notes": "...",                         release notes, optional
//    "pub_date": "2025-01-02T03:04:05Z",     RFC 3339 publication date, optional
//    "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}, ...}}
// A platform's `url` is its package (on Linux the new executable itself), its `signature`
// the standard base64 of the package's minisign signature file. A release is newer when its
// version takes precedence over the running one; a newer release must offer a package for
// this platform. A package is installed only when its signature verifies against the
// configured public key and its signed trusted comment binds it to this release: the
// tab-separated fields "file:" (the last segment of `url`), "platform:" (this platform's key)
// and "version:" (the manifest's `version`), as docs/update-manifest.md describes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/json_read.h"
#include "base/result.h"
#include "service/minisign.h"
#include "service/semver.h"

namespace zc {

// Release notes with their optional JSON head split off.
struct UpdateBody {
  std::optional<std::string> body;
  bool force_update = false;
};

// Splits notes at the first "\n---\n": a head that reads as {"force_update": bool} gives the
// flag and the trimmed rest as body (none when empty); otherwise the notes stay whole.
UpdateBody parse_update_body(const std::optional<std::string>& notes);

// A publication date with its offset from UTC, as the manifest gives it.
struct ReleaseDate {
  int year = 0;  // 0 to 9999
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;
};

Result<ReleaseDate> parse_release_date(std::string_view rfc3339);
// "2025-01-02 3:04:05.0 +00:00:00": date, hour without padding and the fraction of the second
// without trailing zeros, then the signed offset in hours, minutes and seconds.
std::string release_date_text(const ReleaseDate& date);

struct UpdateRelease {
  std::string version;  // as the manifest writes it
  std::optional<ReleaseDate> date;
  std::optional<std::string> notes;
  std::string platform;  // the key of the manifest's platform entry
  std::string url;
  std::string signature;  // base64 of the signature file
};

// The release a manifest offers when it is newer than `current`, or none.
Result<std::optional<UpdateRelease>> read_update_manifest(const json& manifest,
                                                          const SemVer& current,
                                                          std::string_view target);

// The answer of check_tauri_update, keys in the order should_update, version, date, body,
// force_update.
nlohmann::ordered_json update_info_json(const std::optional<UpdateRelease>& release);

// The package download is refused past `max_bytes` and when no byte has come for `stall`.
struct PackageLimits {
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  std::chrono::seconds stall{30};
};

struct Updater {
  std::string endpoint;
  MinisignPublicKey key;
  SemVer current;
  PackageLimits package;
};

Result<Updater> build_updater(const AppHandle& app);
// Fetches the manifest (blocking) and answers the newer release it offers, or none.
Result<std::optional<UpdateRelease>> check_for_update(const Updater& updater);
// Downloads the package (blocking) into a file beside `executable`, verifies that file and
// renames it over `executable`; a failure leaves `executable` as it was.
Status install_update(const Updater& updater, const UpdateRelease& release,
                      const std::filesystem::path& executable);

// Command bodies.
boost::asio::awaitable<Result<json>> check_tauri_update(AppHandle& app);
// Installs over the application's executable and restarts; answers only a failure.
boost::asio::awaitable<Result<json>> install_and_relaunch_update(AppHandle& app);

}  // namespace zc
