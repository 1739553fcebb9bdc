#include <chrono>

#include <gtest/gtest.h>

#include "platform/secret/secret.hpp"

namespace ps = platform::secret;

// Runs with the session bus address pointing at nothing: no secret store can be reached.
TEST(NoSecretStore, EveryCallFailsQuicklyAndLookupIsNotNone) {
    const ps::Entry entry{"velmora-platform-test", "no-store"};
    const auto start = std::chrono::steady_clock::now();

    auto found = ps::lookup(entry);
    EXPECT_EQ(found.status, ps::Found::failed);
    EXPECT_FALSE(found.error.empty());
    EXPECT_FALSE(ps::store(entry, "label", "value").ok());
    EXPECT_FALSE(ps::remove(entry).ok());
    EXPECT_FALSE(ps::present()) << "no session bus: no secret store";

    // Failing fast, well inside the time bound of one call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
