#pragma once
// One local service over TLS per test, trusted through SSL_CERT_FILE, and a private home.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "devservice/testing/dev_service.hpp"
#include "platform/http/client.hpp"
#include "tests/support/temp_home.hpp"

namespace servicetest {

// Writes a session into the settings through the settings writer: the token goes to the
// secret store with `keychain`, else into config.json.
inline void write_session(const std::string& base, std::optional<std::string> token,
                          std::optional<std::string> user_id, bool keychain) {
    auto cfg = velmora::config::read_cfg();
    cfg.base_url = base;
    cfg.use_keychain = keychain;
    cfg.auth_token = std::move(token);
    cfg.user_id = std::move(user_id);
    ASSERT_TRUE(velmora::config::write_cfg(cfg).ok());
}

// A failed command's text: exactly `expected`, or starting with it when `prefix` (the rest
// is the HTTP or JSON library's own wording).
inline void expect_error_text(const std::string& actual, const std::string& expected, bool prefix) {
    if (prefix)
        EXPECT_EQ(actual.rfind(expected, 0), 0u) << actual;
    else
        EXPECT_EQ(actual, expected);
}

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
