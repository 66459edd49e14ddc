#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made fresh in memory each time the stand-in starts.

#include <string>

namespace zc::standin {

struct TlsIdentity {
  std::string ca_pem;    // the authority's certificate, for the client to trust
  std::string cert_pem;  // the server's certificate, signed by the authority
  std::string key_pem;   // the server's private key
};

TlsIdentity make_tls_identity();

}  // namespace zc::standin
