// Settings with no secret store at all: the session bus address points at nothing.
#include <gtest/gtest.h>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/keychain.hpp"
#include "app/config/paths.hpp"
#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;
using testsupport::read_text;
using testsupport::write_text;

namespace {
constexpr const char* kBase = "https://nostore.keychain.test/api";
}

class NoStore : public testsupport::TempHomeTest {};

// Two facts are kept apart here: with no store to ask, the lookup answers nullopt, and the cache
// still says `unknown`. Remembering the failure as "no token" would make it look like an answer
// the store gave.
TEST_F(NoStore, AFailedLookupIsNotRememberedAsNoToken) {
    write_text(vc::cfg_path(), std::string(R"({"base_url": ")") + kBase + R"(", "auth_token": "from-file"})");
    EXPECT_EQ(vc::read_cfg().auth_token, "from-file");
    EXPECT_EQ(vc::keychain_get_token(kBase), std::nullopt);
    EXPECT_EQ(vc::keychain_cache().get(kBase).state, vc::KeychainCache::State::unknown);
}

// The defaults leave use_keychain as it is, unlike the next test, which turns it off. The write
// still has to succeed with the token in the file, or the sign-in would be lost.
TEST_F(NoStore, WriteKeepsTheTokenInTheFileAndPrintsOneLineWithoutIt) {
    auto c = vc::DesktopConfig::defaults();
    c.base_url = kBase;
    c.auth_token = "no-store-token";
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(vc::write_cfg(c).ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": \"no-store-token\""), std::string::npos);
    EXPECT_EQ(vc::read_cfg().auth_token, "no-store-token");
    // One newline means one notice per write, and the check below keeps the token's text out of
    // it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.find("no-store-token"), std::string::npos) << out;
    EXPECT_EQ(vc::keychain_cache().get(kBase).state, vc::KeychainCache::State::unknown);
}

TEST_F(NoStore, DeleteIgnoresTheFailure) {
    vc::keychain_delete_token(kBase);
    // The deletion returns nothing to check, so the test only goes on to show that lookups and
    // writes still work after it.
    EXPECT_EQ(vc::keychain_get_token(kBase), std::nullopt);
    auto c = vc::DesktopConfig::defaults();
    c.base_url = kBase;
    c.use_keychain = false;
    c.auth_token = "t";
    EXPECT_TRUE(vc::write_cfg(c).ok());
    EXPECT_EQ(vc::read_cfg().auth_token, "t");
}
