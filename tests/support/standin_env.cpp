#include "support/standin_env.h"

#include <cstdlib>

#include "service/http_trust.h"

namespace zc::test {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

StandinEnvironment::StandinEnvironment(std::filesystem::path update_package,
                                       bool redirect_downloads)
    : saved_server_url_(variable("SERVER_URL")), saved_ca_file_(variable(kExtraCaFileVariable)) {
  standin::Options options;
  options.dir = dir_.path();
  options.update_package = std::move(update_package);
  options.redirect_downloads = redirect_downloads;
  service_.emplace(options);
  setenv("SERVER_URL", service_->base_url().c_str(), 1);
  setenv(kExtraCaFileVariable, service_->ca_file().c_str(), 1);
}

StandinEnvironment::~StandinEnvironment() {
  service_.reset();
  restore("SERVER_URL", saved_server_url_);
  restore(kExtraCaFileVariable, saved_ca_file_);
}

}  // namespace zc::test
