// zc-service-standin: serves the stand-in for the maker's web service until SIGINT or SIGTERM.
// Prints one JSON line with its address and the authority file once it is listening.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "service_standin.h"

int main(int argc, char** argv) {
  zc::standin::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << arg << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--dir") {
      options.dir = value();
    } else if (arg == "--port") {
      options.port = static_cast<unsigned short>(std::stoi(value()));
    } else if (arg == "--programs") {
      options.programs_dir = value();
    } else if (arg == "--libs-version") {
      options.libs_version = value();
    } else if (arg == "--update-package") {
      options.update_package = value();
    } else if (arg == "--update-version") {
      options.update_version = value();
    } else if (arg == "--redirect-downloads") {
      options.redirect_downloads = true;
    } else {
      std::cerr << "usage: zc-service-standin --dir DIR [--port N] [--programs DIR]"
                   " [--libs-version TEXT] [--update-package FILE] [--update-version V]"
                   " [--redirect-downloads]\n";
      return 2;
    }
  }
  if (options.dir.empty()) {
    std::cerr << "zc-service-standin: --dir is required\n";
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server thread starts

  zc::standin::ServiceStandin standin(options);
  nlohmann::json ready = {{"url", standin.base_url()},
                          {"ca_file", standin.ca_file().string()},
                          {"update_endpoint", standin.update_endpoint()},
                          {"update_public_key", standin.update_public_key()}};
  std::cout << ready.dump() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  standin.stop();
  return 0;
}
