#pragma once
// Small helpers shared by the settings tests.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

namespace configtest {

// An API base of its own for each call: the session's keyring is shared by tests that
// run in parallel, so no two tests may use one base.
inline std::string unique_base(const char* tag) {
    static std::atomic<int> counter{0};
    return "https://" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-" +
           std::to_string(counter++) + ".keychain.test/api";
}

}  // namespace configtest
