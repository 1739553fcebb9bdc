#pragma once
// Small helpers shared by the settings tests.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config/paths.hpp"

namespace configtest {

// An API base of its own for each call: the session's keyring is shared by tests that
// run in parallel, so no two tests may use one base.
inline std::string unique_base(const char* tag) {
    static std::atomic<int> counter{0};
    return "https://" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) + "-" +
           std::to_string(counter++) + ".keychain.test/api";
}

// The names in a folder, sorted.
inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The names in the settings directory, sorted.
inline std::vector<std::string> cfg_dir_entries() { return entries_of(velmora::config::cfg_dir()); }

}  // namespace configtest
