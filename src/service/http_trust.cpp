#include "service/http_trust.h"

#include <cstdlib>

namespace zc {

void apply_tls_trust(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The file takes the place of the default bundle; the system's certificate folder
  // (CURLOPT_CAPATH, /etc/ssl/certs on Debian) stays trusted.
  const char* ca_file = std::getenv(kExtraCaFileVariable);
  if (ca_file != nullptr && *ca_file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  }
}

}  // namespace zc
