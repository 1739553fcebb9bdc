/*
 * Checks that a result holds either a value or an error text, that a move-only value can be moved
 * out of it, and that a default status is a success.
 */
#include "platform/core/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

platform::Result<int> half(int n) {
    // For -3 the remainder is -1, which also counts as true, so negative odd numbers fail too.
    if (n % 2) return platform::fail("odd: " + std::to_string(n));
    return n / 2;
}

TEST(Result, CarriesValueOrError) {
    auto good = half(8);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 4);

    auto bad = half(3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "odd: 3");
}

TEST(Result, MovesOnlyValues) {
    platform::Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
    std::unique_ptr<int> taken = std::move(r).value();
    EXPECT_EQ(*taken, 7);
}

TEST(Status, DefaultIsSuccess) {
    platform::Status ok;
    EXPECT_TRUE(ok.ok());
    platform::Status failed = platform::fail("No such file or directory (os error 2)");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
}

}  // namespace
