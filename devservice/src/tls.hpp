#pragma once
// The service's own certificate authority and server certificate, kept in its data
// directory. The client trusts the CA file through SSL_CERT_FILE.
#include <string>

namespace devservice {

struct TlsFiles {
    std::string ca_cert;      // PEM, the file a client trusts
    std::string server_cert;  // PEM, leaf followed by the CA
    std::string server_key;   // PEM, mode 0600
};

// Makes sure that dir holds a CA and a server certificate for localhost, 127.0.0.1 and
// ::1, creating what is missing (and a new server certificate when the CA was replaced
// or the old one is near its end). Throws std::runtime_error on failure.
TlsFiles ensure_tls_files(const std::string& dir);

}  // namespace devservice
