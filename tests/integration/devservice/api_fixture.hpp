/*
 * Gives each endpoint test its own running service and one-line request helpers that add the API
 * base and the service's CA file to every call. The helpers return the Reply without checking it,
 * so tests assert on the status themselves or hand the reply to the macro, which evaluates it once
 * and lets the test carry on after a failure.
 */
#pragma once
// A started service and short calls against its API base, for the endpoint tests.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devservice/testing/dev_service.hpp"
#include "tests/integration/devservice/https_client.hpp"

namespace devservice_tests {

using Fields = std::vector<std::pair<std::string, std::string>>;

class ApiTest : public ::testing::Test {
protected:
    devservice::testing::DevService svc;

    // Plain joining, so the path must start with a slash and its query values must already be
    // encoded.
    std::string url(const std::string& path) const { return svc.api_base() + path; }
    Reply GET(const std::string& path, const std::string& token = "") { return get(svc.ca_file(), url(path), token); }
    Reply DELETE(const std::string& path, const std::string& token = "") { return del(svc.ca_file(), url(path), token); }
    Reply POST(const std::string& path, const nlohmann::json& body, const std::string& token = "") {
        return post_json(svc.ca_file(), url(path), body, token);
    }
    // Sends the body exactly as given, which lets a test post malformed JSON that POST could not
    // express.
    Reply POST_RAW(const std::string& path, const std::string& body, const std::string& type, const std::string& token = "") {
        return post_raw(svc.ca_file(), url(path), body, type, token);
    }
    Reply FORM(const std::string& path, const Fields& fields, const std::string& token = "") {
        return post_form(svc.ca_file(), url(path), fields, token);
    }
};

// Expects a 4xx/5xx status with a non-empty "detail" text.
#define EXPECT_FAILS_WITH(reply, code)                                 \
    do {                                                               \
        const auto& r_ = (reply);                                      \
        EXPECT_EQ(r_.status, code) << r_.body;                         \
        EXPECT_FALSE(r_.detail().empty()) << "no detail in " << r_.body; \
    } while (0)

}  // namespace devservice_tests
