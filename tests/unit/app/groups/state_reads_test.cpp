// The page's polls ask for the local state and the settings from several commands at once,
// and again before a slow answer is back. A large file parses into many times its size:
// the readers of one unchanged file must share one parse, or the program's memory grows
// with every overlap.
#include <malloc.h>

#include <barrier>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/state.hpp"
#include "app/groups/groups.hpp"
#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;
using nlohmann::json;

namespace {

long status_kb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The growth of the peak resident size while `run` runs, in kB.
template <typename F>
long peak_growth_kb(F&& run) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = status_kb("VmRSS");
    run();
    return status_kb("VmHWM") - before;
}

class StateReads : public testsupport::TempHomeTest {
protected:
    // A state of many tracked files, as a long-used installation has, with a queue.
    void write_large_state() {
        json files = json::object();
        char path[96];
        for (int i = 0; i < 120000; ++i) {
            std::snprintf(path, sizeof path, "/home/u/Documents/project-%03d/chapter-%06d.md", i % 500, i);
            files[path] = {{"document_id", "doc_" + std::to_string(100000 + i)}, {"mtime", 1765000000.25 + i},
                           {"size", 1024 + i % 9000}};
        }
        json state = {{"files", std::move(files)}, {"groups", json::object()}, {"tasks", json::object()},
                      {"pending_group_deletes", json::array({{{"group_id", "g1"}}, {{"group_id", "g2"}}})}};
        ASSERT_TRUE(vc::write_state(state).ok());
    }
};

}  // namespace

TEST_F(StateReads, OverlappingPollsOfALargeStateShareOneParse) {
    write_large_state();
    const long alone = peak_growth_kb([] {
        auto r = velmora::groups::list_pending_group_deletes();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ((*r)["count"], 2);
    });
    ASSERT_GT(alone, 0);

    constexpr int kReaders = 8;
    std::barrier start(kReaders);
    std::vector<json> answers(kReaders);
    const long together = peak_growth_kb([&] {
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back([&, i] {
                start.arrive_and_wait();
                auto r = velmora::groups::list_pending_group_deletes();
                if (r.ok()) answers[i] = *r;
            });
        for (auto& t : readers) t.join();
    });
    for (const auto& a : answers) EXPECT_EQ(a["count"], 2);
    // One parse and its small answers, not one parse per reader.
    EXPECT_LT(together, 3 * alone) << "one reader: " << alone << " kB, " << kReaders << " at once: " << together << " kB";
}

TEST_F(StateReads, OverlappingReadersOfLargeSettingsShareOneParse) {
    json roots = json::array();
    for (int i = 0; i < 150000; ++i) roots.push_back("/home/u/Documents/roots/project-" + std::to_string(i) + std::string(40, 'x'));
    testsupport::write_text(vc::cfg_path(), json{{"root_path", roots[0]}, {"root_paths", roots}, {"use_keychain", false}}.dump(2));
    // The invitations poll reads the settings first (and, without a user, stops there).
    auto poll = [] {
        auto r = velmora::groups::list_pending_group_invites();
        return r.ok() ? std::string("answered") : r.error();
    };
    const long alone = peak_growth_kb([&] { EXPECT_EQ(poll(), "Missing user_id"); });
    ASSERT_GT(alone, 0);
    constexpr int kReaders = 8;
    std::barrier start(kReaders);
    std::vector<std::string> answers(kReaders);
    const long together = peak_growth_kb([&] {
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back([&, i] {
                start.arrive_and_wait();
                answers[i] = poll();
            });
        for (auto& t : readers) t.join();
    });
    for (const auto& a : answers) EXPECT_EQ(a, "Missing user_id");
    // One parse, and a copy of the record for each reader.
    EXPECT_LT(together, 3 * alone) << "one reader: " << alone << " kB, " << kReaders << " at once: " << together << " kB";
    // A change is seen by the next reader.
    testsupport::write_text(vc::cfg_path(), json{{"root_paths", {"/home/u/one"}}, {"use_keychain", false}}.dump());
    const auto roots_now = velmora::config::read_cfg().root_paths;
    EXPECT_LE(roots_now.size(), 2u);
    EXPECT_EQ(roots_now.back(), "/home/u/one");
}

TEST_F(StateReads, AReadAfterAChangeSeesTheNewFileWhileTheOldOneIsStillHeld) {
    write_large_state();
    const auto held = vc::read_state_shared();
    ASSERT_TRUE(held->contains("pending_group_deletes"));
    // Written by this program (a new file in its place) and by an outside writer that
    // rewrites the file where it is, keeping its size.
    ASSERT_TRUE(vc::write_state(json{{"files", json::object()}, {"marker", 1}}).ok());
    EXPECT_EQ((*vc::read_state_shared())["marker"], 1);
    EXPECT_EQ(vc::read_state()["marker"], 1);
    {
        std::fstream f(vc::state_path(), std::ios::in | std::ios::out);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        const auto at = text.find("1");
        ASSERT_NE(at, std::string::npos);
        text[at] = '2';
        f.seekp(0);
        f << text;
    }
    EXPECT_EQ((*vc::read_state_shared())["marker"], 2);
    // The one held is untouched by the later reads.
    EXPECT_TRUE(held->contains("pending_group_deletes"));
    EXPECT_EQ((*held)["files"].size(), 120000u);
}
