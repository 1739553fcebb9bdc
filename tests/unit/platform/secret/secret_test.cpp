/*
 * Stores, reads, replaces and removes secrets in the session's real keyring, then checks two
 * refusals: a collection that does not exist and a call made from the main loop's thread. Lookups
 * are judged by status, which separates "none" from "failed", so a broken store cannot pass for an
 * empty one. Tests that store successfully remove their entries at the end.
 */
#include "platform/secret/secret.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace ps = platform::secret;

namespace {

// Tests share one keyring and run in parallel: every entry is unique to its test.
ps::Entry unique_entry(const char* what) {
    // Valid only while a test is running, since current_test_info() is null otherwise. The account
    // joins test name, label, process id and clock ticks, as in
    // "StoreLookupReplaceRemove|token|4321|98765". The pid separates parallel processes and the
    // ticks separate repeated runs.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {"velmora-platform-test",
            std::string(info->name()) + "|" + what + "|" + std::to_string(::getpid()) + "|" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())};
}

}  // namespace

TEST(SecretStore, StoreLookupReplaceRemove) {
    EXPECT_TRUE(ps::present()) << "the session's keyring is the store";
    auto entry = unique_entry("token");
    auto before = ps::lookup(entry);
    ASSERT_EQ(before.status, ps::Found::none) << before.error;

    ASSERT_TRUE(ps::store(entry, "test label", "s3cret é").ok());
    auto found = ps::lookup(entry);
    ASSERT_EQ(found.status, ps::Found::secret) << found.error;
    EXPECT_EQ(found.secret, "s3cret é");

    // The same service and account again: the new value must take the old one's place.
    ASSERT_TRUE(ps::store(entry, "test label", "second").ok());
    EXPECT_EQ(ps::lookup(entry).secret, "second");

    ASSERT_TRUE(ps::remove(entry).ok());
    EXPECT_EQ(ps::lookup(entry).status, ps::Found::none);
    // Nothing left to delete is no failure.
    EXPECT_TRUE(ps::remove(entry).ok());
}

TEST(SecretStore, EntriesAreKeptApartByServiceAndAccount) {
    auto a = unique_entry("a");
    auto b = unique_entry("b");
    // Shares its account with the first entry and differs only in service, so a lookup matching on
    // account alone would wrongly find "A".
    ps::Entry other_service{"velmora-platform-test-other", a.account};
    ASSERT_TRUE(ps::store(a, "a", "A").ok());
    ASSERT_TRUE(ps::store(b, "b", "B").ok());
    EXPECT_EQ(ps::lookup(a).secret, "A");
    EXPECT_EQ(ps::lookup(b).secret, "B");
    EXPECT_EQ(ps::lookup(other_service).status, ps::Found::none);
    ASSERT_TRUE(ps::remove(a).ok());
    EXPECT_EQ(ps::lookup(b).secret, "B");
    ASSERT_TRUE(ps::remove(b).ok());
}

TEST(SecretStore, AStoreIntoAMissingCollectionIsRefused) {
    auto entry = unique_entry("refused");
    ps::Options options;
    options.collection = "/org/freedesktop/secrets/collection/velmora_no_such_collection";
    auto st = ps::store(entry, "label", "value", options);
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().empty());
    // This lookup uses default options and shows that the refused value was not written to the
    // default collection instead.
    EXPECT_EQ(ps::lookup(entry).status, ps::Found::none);
}

TEST(SecretStore, RefusedOnAThreadRunningTheDefaultMainContext) {
    // The GTK main thread runs the default main context; a store call there could hang
    // the interface behind an unlock prompt, so it is refused at once.
    struct Ctx {
        ps::Lookup result;
        GMainLoop* loop;
    } ctx{{}, g_main_loop_new(nullptr, FALSE)};
    // The idle source and the loop both use the default context, so the callback runs on this
    // thread while it owns that context. The callback quits the loop and removes itself, and
    // g_main_loop_run blocks until then, which keeps the stack-allocated ctx alive for it.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Ctx*>(data);
            c->result = ps::lookup({"velmora-platform-test", "main-thread"});
            g_main_loop_quit(c->loop);
            return G_SOURCE_REMOVE;
        },
        &ctx);
    g_main_loop_run(ctx.loop);
    g_main_loop_unref(ctx.loop);
    EXPECT_EQ(ctx.result.status, ps::Found::failed);
    EXPECT_EQ(ctx.result.error, "the secret store is not called from the main thread");
}
