#pragma once
// The service stand-in on loopback HTTPS, with SERVER_URL and the extra-CA variable pointing
// the application's clients at it while the object lives.

#include <filesystem>
#include <optional>
#include <string>

#include "service_standin.h"
#include "support/temp_dir.h"

namespace zc::test {

class StandinEnvironment {
 public:
  explicit StandinEnvironment(std::filesystem::path update_package = {},
                              bool redirect_downloads = false);
  ~StandinEnvironment();  // restores both variables
  StandinEnvironment(const StandinEnvironment&) = delete;
  StandinEnvironment& operator=(const StandinEnvironment&) = delete;

  standin::ServiceStandin& service() { return *service_; }

 private:
  TempDir dir_;
  std::optional<standin::ServiceStandin> service_;
  std::optional<std::string> saved_server_url_;
  std::optional<std::string> saved_ca_file_;
};

}  // namespace zc::test
