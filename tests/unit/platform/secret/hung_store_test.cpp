// A secret store that takes calls and never answers (as a keyring stuck behind an unlock
// prompt does): every call must come back by its time bound, as a failure.
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/secret/secret.hpp"
#include "tests/support/fake_secret_service.hpp"

namespace ps = platform::secret;

TEST(HungSecretStore, EveryCallEndsByItsTimeBoundAsAFailure) {
    testsupport::PrivateBus bus;
    testsupport::FakeSecretService service(bus, testsupport::FakeSecretService::Behaviour::silent);
    ps::Options options;
    options.timeout = std::chrono::milliseconds(400);
    const ps::Entry entry{"velmora-platform-test", "hung"};

    struct Step {
        const char* what;
        std::function<std::pair<bool, std::string>()> call;
    } steps[] = {
        {"lookup",
         [&] {
             auto r = ps::lookup(entry, options);
             return std::make_pair(r.status == ps::Found::failed, r.error);
         }},
        {"store",
         [&] {
             auto r = ps::store(entry, "label", "value", options);
             return std::make_pair(!r.ok(), r.ok() ? std::string() : r.error());
         }},
        {"remove",
         [&] {
             auto r = ps::remove(entry, options);
             return std::make_pair(!r.ok(), r.ok() ? std::string() : r.error());
         }},
    };
    for (const auto& step : steps) {
        const auto start = std::chrono::steady_clock::now();
        auto [failed, error] = step.call();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(failed) << step.what;
        EXPECT_EQ(error, "the secret store did not answer within 400 ms") << step.what;
        EXPECT_GE(took, std::chrono::milliseconds(400)) << step.what;
        EXPECT_LT(took, std::chrono::seconds(3)) << step.what;
    }
    EXPECT_GT(service.calls(), 0);
    // A store that is there but does not answer is still a store.
    EXPECT_TRUE(ps::present(options));
}
