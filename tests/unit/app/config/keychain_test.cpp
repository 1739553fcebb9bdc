// The token cache against the session's real gnome-keyring.
#include "app/config/keychain.hpp"

#include <gtest/gtest.h>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "tests/support/temp_home.hpp"
#include "test_util.hpp"

namespace vc = velmora::config;
namespace ps = platform::secret;
using configtest::unique_base;
using testsupport::read_text;
using testsupport::write_text;

namespace {

// Builds the key under which the token is expected in the store, so tests can seed or inspect
// entries without touching the cache. It has to match the key the tested code uses, or the lookups
// would miss.
ps::Entry entry_of(const std::string& base) { return {"velmora-desktop", "auth_token|" + vc::normalize_base(base)}; }

// Fixture for tests that use the real store, whose entries outlive the temporary home and have to
// be removed one by one.
class Keychain : public testsupport::TempHomeTest {
protected:
    // Runs even when an ASSERT ends a test early. A failed removal is ignored, since some tests
    // leave no entry, and the options are reset so that a refusing store does not carry over into
    // the next test.
    ~Keychain() override {
        for (const auto& base : bases_) (void)ps::remove(entry_of(base));
        vc::set_keychain_options({});
    }

    // Notes the base for cleanup before the test can store anything under it. It returns a copy,
    // which stays valid when the vector grows.
    std::string base(const char* tag) {
        bases_.push_back(unique_base(tag));
        return bases_.back();
    }

    // Leaves use_keychain at its default, so writing this record sends the token to the store.
    vc::DesktopConfig signed_in(const std::string& base_url, const std::string& token) {
        auto c = vc::DesktopConfig::defaults();
        c.base_url = base_url;
        c.auth_token = token;
        c.user_id = "u1";
        return c;
    }

    std::vector<std::string> bases_;
};

}  // namespace

TEST_F(Keychain, WriteStoresTheTokenInTheStoreAndNullInTheFile) {
    const auto b = base("store");
    ASSERT_TRUE(vc::write_cfg(signed_in(b, "tok-1")).ok());
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": null"), std::string::npos);
    // Looks for the token in the whole file, so a copy under another key would be caught too.
    EXPECT_EQ(read_text(vc::cfg_path()).find("tok-1"), std::string::npos);

    // Asks the store directly, because a read through read_cfg could be answered from the cache.
    auto stored = ps::lookup(entry_of(b));
    ASSERT_EQ(stored.status, ps::Found::secret) << stored.error;
    EXPECT_EQ(stored.secret, "tok-1");

    auto read = vc::read_cfg();
    EXPECT_EQ(read.auth_token, "tok-1");
    EXPECT_EQ(read.user_id, "u1");
}

TEST_F(Keychain, FormsOfOneBaseShareOneEntryAndOneSlot) {
    const auto b = base("forms");
    ASSERT_TRUE(vc::write_cfg(signed_in(b + "/", "tok-forms")).ok());
    // Covers no slash, two slashes, surrounding spaces and a missing scheme. All must reduce to
    // one key, or a user could lose the sign-in by typing the address differently.
    for (const std::string& form : {b, b + "//", "  " + b + " ", b.substr(std::string("https://").size())}) {
        EXPECT_EQ(vc::keychain_get_token(form), "tok-forms") << form;
        EXPECT_EQ(vc::keychain_cached_token(form), "tok-forms") << form;
    }
    EXPECT_EQ(ps::lookup(entry_of(b)).secret, "tok-forms");
}

TEST_F(Keychain, AfterAStoreReadsComeFromTheCache) {
    const auto b = base("cached");
    ASSERT_TRUE(vc::write_cfg(signed_in(b, "tok-cached")).ok());
    // Another program removes the entry; this process keeps what it stored.
    ASSERT_TRUE(ps::remove(entry_of(b)).ok());
    // The file holds null and the store has no entry left, so the cache is the only possible
    // source.
    EXPECT_EQ(vc::read_cfg().auth_token, "tok-cached");
}

TEST_F(Keychain, AfterADeleteTheBaseHasNoTokenWithoutAskingTheStore) {
    const auto b = base("deleted");
    // Seeds the store without the cache, so the next call really has to look the token up.
    ASSERT_TRUE(ps::store(entry_of(b), "label", "old").ok());
    EXPECT_EQ(vc::keychain_get_token(b), "old");
    vc::keychain_delete_token(b);
    EXPECT_EQ(ps::lookup(entry_of(b)).status, ps::Found::none);
    ASSERT_TRUE(ps::store(entry_of(b), "label", "written-elsewhere").ok());
    // The store has a token again, so an empty answer shows that the deletion was remembered and
    // no new lookup was made.
    EXPECT_EQ(vc::keychain_get_token(b), std::nullopt);
}

// A lookup that finds nothing is remembered like a token. A token stored by another program
// therefore stays unseen until this process stores its own, which replaces both the slot and the
// entry.
TEST_F(Keychain, ADefiniteNoneIsCachedUntilThisProcessStores) {
    const auto b = base("none");
    EXPECT_EQ(vc::keychain_get_token(b), std::nullopt);
    EXPECT_EQ(vc::keychain_cache().get(vc::normalize_base(b)).state, vc::KeychainCache::State::none);
    ASSERT_TRUE(ps::store(entry_of(b), "label", "elsewhere").ok());
    EXPECT_EQ(vc::keychain_get_token(b), std::nullopt);
    ASSERT_TRUE(vc::keychain_store_token(b, "mine"));
    EXPECT_EQ(vc::keychain_get_token(b), "mine");
    EXPECT_EQ(ps::lookup(entry_of(b)).secret, "mine");
}

TEST_F(Keychain, EachBaseIsLookedUpOnItsOwn) {
    const auto b1 = base("first");
    const auto b2 = base("second");
    ASSERT_TRUE(ps::store(entry_of(b1), "label", "t1").ok());
    ASSERT_TRUE(ps::store(entry_of(b2), "label", "t2").ok());
    EXPECT_EQ(vc::keychain_get_token(b1), "t1");
    EXPECT_EQ(vc::keychain_get_token(b2), "t2");
    // The first token must still be cached after the second lookup; a cache with room for one base
    // would have lost it.
    EXPECT_EQ(vc::keychain_cached_token(b1), "t1");
}

TEST_F(Keychain, TheStoredTokenWinsOverTheFilesOnlyWithKeychainOn) {
    const auto b = base("precedence");
    ASSERT_TRUE(ps::store(entry_of(b), "label", "from-store").ok());
    write_text(vc::cfg_path(), R"({"base_url": ")" + b + R"(", "auth_token": "from-file"})");
    // Must run before read_cfg, which fills the cache. Until then this reader has only the file's
    // token to offer.
    EXPECT_EQ(vc::read_cfg_without_secrets().auth_token, "from-file");
    EXPECT_EQ(vc::read_cfg().auth_token, "from-store");
    // Once this process knows the stored token, the main-thread reader uses it too.
    EXPECT_EQ(vc::read_cfg_without_secrets().auth_token, "from-store");
}

TEST_F(Keychain, WithKeychainOffTheStoreIsNotAsked) {
    const auto b = base("off");
    ASSERT_TRUE(ps::store(entry_of(b), "label", "from-store").ok());
    write_text(vc::cfg_path(),
               R"({"base_url": ")" + b + R"(", "auth_token": "from-file", "use_keychain": false})");
    EXPECT_EQ(vc::read_cfg().auth_token, "from-file");
    // The state is unknown and not token, which shows that no lookup took place; one would have
    // found the seeded entry.
    EXPECT_EQ(vc::keychain_cache().get(vc::normalize_base(b)).state, vc::KeychainCache::State::unknown);
}

// An empty lookup result must not erase a token that exists only in the file.
TEST_F(Keychain, NoStoredTokenLeavesTheFilesToken) {
    const auto b = base("filetoken");
    write_text(vc::cfg_path(), R"({"base_url": ")" + b + R"(", "auth_token": "from-file"})");
    EXPECT_EQ(vc::read_cfg().auth_token, "from-file");
}

TEST_F(Keychain, WriteWithKeychainOffDeletesTheStoredEntry) {
    const auto b = base("offdelete");
    ASSERT_TRUE(ps::store(entry_of(b), "label", "old").ok());
    auto c = signed_in(b, "kept-in-file");
    c.use_keychain = false;
    ASSERT_TRUE(vc::write_cfg(c).ok());
    // A leftover entry would win over the file's token as soon as the keychain was turned on
    // again.
    EXPECT_EQ(ps::lookup(entry_of(b)).status, ps::Found::none);
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": \"kept-in-file\""), std::string::npos);
}

TEST_F(Keychain, ARefusingStoreKeepsTheTokenInTheFileCachesNothingAndSaysSoWithoutTheToken) {
    const auto b = base("refused");
    // A token cached earlier must not outlive the failed store.
    ASSERT_TRUE(vc::keychain_store_token(b, "earlier"));
    ps::Options refusing;
    // Points at a collection that does not exist, so the store refuses the token while the rest of
    // the write goes on.
    refusing.collection = "/org/freedesktop/secrets/collection/velmora_no_such_collection";
    vc::set_keychain_options(refusing);

    ::testing::internal::CaptureStdout();
    // The write still succeeds, because the token falls back to the file and the user stays signed
    // in.
    ASSERT_TRUE(vc::write_cfg(signed_in(b, "secret-token-value")).ok());
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": \"secret-token-value\""), std::string::npos);
    // Had the slot kept "earlier", read_cfg would return that old token in place of the new one in
    // the file.
    EXPECT_EQ(vc::keychain_cache().get(vc::normalize_base(b)).state, vc::KeychainCache::State::unknown);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("[keychain]"), std::string::npos) << out;
    // The printed notice must report the refusal without exposing the token.
    EXPECT_EQ(out.find("secret-token-value"), std::string::npos) << out;

    // The store still holds the older token, which now wins over the file again only
    // once it is looked up afresh; the next write retries the store.
    vc::set_keychain_options({});
    EXPECT_EQ(vc::read_cfg().auth_token, "earlier");
    ASSERT_TRUE(vc::write_cfg(signed_in(b, "secret-token-value")).ok());
    EXPECT_EQ(ps::lookup(entry_of(b)).secret, "secret-token-value");
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": null"), std::string::npos);
}

TEST(TokenBase, BlankBaseKeepsItsTokenWhereReadCfgLooksForIt) {
    // read_cfg reads a blank base as the default API base, so the token goes there too.
    EXPECT_EQ(vc::token_base(""), vc::kDefaultApiBase);
    EXPECT_EQ(vc::token_base(" \t"), vc::kDefaultApiBase);
    // A base that is not blank goes through the usual normalisation, so the trailing slash makes
    // no difference.
    EXPECT_EQ(vc::token_base("https://x.example/api/"), vc::normalize_base("https://x.example/api"));
}

// Uses a cache of its own and no store. The states differ in what they allow: none is a known
// answer, while unknown means the store must be asked, so forget must lead back to unknown and not
// to none.
TEST_F(Keychain, CacheSlotsMoveBetweenStates) {
    vc::KeychainCache cache;
    EXPECT_EQ(cache.get("k").state, vc::KeychainCache::State::unknown);
    cache.set_token("k", "t");
    EXPECT_EQ(cache.get("k").state, vc::KeychainCache::State::token);
    EXPECT_EQ(cache.get("k").token, "t");
    cache.set_none("k");
    EXPECT_EQ(cache.get("k").state, vc::KeychainCache::State::none);
    cache.forget("k");
    EXPECT_EQ(cache.get("k").state, vc::KeychainCache::State::unknown);
}
