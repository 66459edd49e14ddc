#pragma once
// The certificate trust of every HTTP client of the application.

#include <curl/curl.h>

namespace zc {

// Names a PEM file of certificate authorities trusted in addition to the system's.
inline constexpr const char* kExtraCaFileVariable = "ZEPHYRCAST_EXTRA_CA_FILE";

// Turns peer and host verification on and adds the authorities of ZEPHYRCAST_EXTRA_CA_FILE,
// when it is set, to the system's certificate folder.
void apply_tls_trust(CURL* handle);

}  // namespace zc
