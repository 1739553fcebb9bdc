#pragma once
// One local service over TLS per test, trusted through SSL_CERT_FILE, and a private home.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "devservice/testing/dev_service.hpp"
#include "platform/http/client.hpp"
#include "tests/support/temp_home.hpp"

namespace servicetest {

class LocalServiceTest : public ::testing::Test {
protected:
    LocalServiceTest() {
        const char* previous = std::getenv("SSL_CERT_FILE");
        if (previous) saved_ca_ = previous;
        had_ca_ = previous != nullptr;
        ::setenv("SSL_CERT_FILE", svc_.ca_file().c_str(), 1);
    }
    ~LocalServiceTest() override {
        if (had_ca_) ::setenv("SSL_CERT_FILE", saved_ca_.c_str(), 1);
        else ::unsetenv("SSL_CERT_FILE");
        platform::http::set_default_limits({});
    }

    // Trusts the test CA of a second local service as well (each service makes its own).
    void trust_also(const devservice::testing::DevService& other) {
        auto bundle = home_.path() / "ca-bundle.pem";
        testsupport::write_text(bundle, testsupport::read_text(svc_.ca_file()) + "\n" +
                                            testsupport::read_text(other.ca_file()));
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }

    // "https://127.0.0.1:PORT/api" and the URL of one of its endpoints.
    std::string base() const { return svc_.api_base(); }
    std::string url(const std::string& path) const { return svc_.api_base() + path; }

    testsupport::TempHome home_;
    devservice::testing::DevService svc_;

private:
    std::string saved_ca_;
    bool had_ca_ = false;
};

}  // namespace servicetest
