#pragma once
// The HTTPS transport on libcurl: HTTP/1.1, http and https only, no redirects followed, no
// user agent, no Accept or Expect header added, no cookies, the answer read into memory
// up to the request's max_body. Trusted roots: the system's, or the bundle named by SSL_CERT_FILE (and the
// directory named by SSL_CERT_DIR) when set, as OpenSSL's own tools do.
#include <memory>

#include "platform/http/client.hpp"

namespace platform::http {

class CurlClient final : public Transport {
public:
    // Fails with the library's text when no client can be set up.
    static Result<std::unique_ptr<CurlClient>> create(Limits limits = default_limits());
    ~CurlClient() override;
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Requests of one client are sent one after another (one connection may be reused
    // between them); use one client per thread.
    SendResult send(const Request& request) override;

private:
    struct State;
    explicit CurlClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace platform::http
