// The reading file commands, the remote deletions and the reset's removal of the group
// metadata files under a symbolic-link swapper: a
// thread swaps a folder inside the root for a link to a folder outside it, over and over,
// while the commands run against paths in that folder. No call may read, list, delete or
// move anything of the outside folder. Each race prints its outside hits per 200 calls.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config/config.hpp"
#include "app/config/state.hpp"
#include "app/files/files.hpp"
#include "app/service/reset.hpp"
#include "app/shell/sync_proc.hpp"
#include "app/sync/sync.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_text;
using testsupport::write_text;

constexpr int kCalls = 200;

// Docs/Swap is a real folder and Docs/.swap-link a link to Outside; the swapper exchanges
// the two names atomically, so Docs/Swap is the folder one moment and the link the next.
class Races : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = home_.path() / "Docs";
        outside_ = home_.path() / "Outside";
        fs::create_directories(root_ / "Swap");
        fs::create_directories(outside_);
        write_text(root_ / "Swap/note.txt", "inside");
        write_text(outside_ / "note.txt", "OUTSIDE");
        write_text(outside_ / "only-outside.txt", "o");
        for (int i = 0; i < kCalls; ++i) {
            write_text(root_ / ("Swap/v" + std::to_string(i) + ".md"), "inside");
            write_text(outside_ / ("v" + std::to_string(i) + ".md"), "OUTSIDE");
        }
        fs::create_directory_symlink(outside_, root_ / ".swap-link");
        auto cfg = velmora::config::DesktopConfig::defaults();
        cfg.use_keychain = false;
        cfg.root_path = root_.string();
        cfg.root_paths = {root_.string()};
        ASSERT_TRUE(velmora::config::write_cfg(cfg).ok());
    }

    void set_trash(bool on) {
        ASSERT_TRUE(velmora::config::update_cfg([&](velmora::config::DesktopConfig& cfg) {
                        cfg.delete_to_trash = on;
                        return velmora::config::write_cfg(cfg);
                    }).ok());
    }

    // Runs `call` kCalls times (with its index) while the swapper runs; answers the number
    // of calls that `hit` reports as having reached the outside folder.
    template <class Call, class Hit>
    int race(Call call, Hit hit) {
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        const std::string a = (root_ / "Swap").string(), b = (root_ / ".swap-link").string();
        std::thread swapper([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            }
        });
        // The swapper is under way before the first call.
        while (swaps.load() < 10) std::this_thread::yield();
        int hits = 0;
        for (int i = 0; i < kCalls; ++i) {
            call(i);
            if (hit(i)) ++hits;
        }
        stop = true;
        swapper.join();
        // Put the folder back under its own name for the next race.
        if (fs::is_symlink(root_ / "Swap")) {
            EXPECT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
        }
        EXPECT_GT(swaps.load(), kCalls) << "the swapper ran beside the calls";
        return hits;
    }

    bool outside_intact(int i) {
        const fs::path p = outside_ / ("v" + std::to_string(i) + ".md");
        return fs::exists(p) && read_text(p) == "OUTSIDE";
    }

    testsupport::TempHome home_;
    fs::path root_, outside_;
};

// The reads and listings are cheap: five rounds of kCalls, so that a single lucky round
// cannot hide an escape.
constexpr int kRounds = 5;

TEST_F(Races, ReadFileNeverReadsOutsideTheRoot) {
    int total = 0;
    for (int round = 0; round < kRounds; ++round) {
        int answered = 0;
        json last;
        const int hits = race(
            [&](int) {
                auto out = velmora::files::read_file("Swap/note.txt", std::nullopt);
                last = out.ok() ? *out : json(out.error());
                if (out.ok()) ++answered;
            },
            [&](int) { return last.is_object() && last.value("text", "") == "OUTSIDE"; });
        std::printf("read_file: %d outside hits per %d calls (%d answered inside)\n", hits, kCalls, answered);
        total += hits;
    }
    EXPECT_EQ(total, 0);
}

TEST_F(Races, ListDirNeverListsOutsideTheRoot) {
    int total = 0;
    for (int round = 0; round < kRounds; ++round) {
        json last;
        const int hits = race(
            [&](int) {
                auto out = velmora::files::list_dir(std::string("Swap"), std::nullopt);
                last = out.ok() ? *out : json(out.error());
            },
            [&](int) {
                if (!last.is_object()) return false;
                for (const auto& item : last["items"])
                    if (item["name"] == "only-outside.txt") return true;
                return false;
            });
        std::printf("list_dir: %d outside hits per %d calls\n", hits, kCalls);
        total += hits;
    }
    EXPECT_EQ(total, 0);
}

TEST_F(Races, RemoteDeletionsNeverDeleteOrMoveOutsideFiles) {
    for (bool to_trash : {false, true}) {
        SCOPED_TRACE(to_trash ? "to the trash" : "deleted");
        set_trash(to_trash);
        for (int i = 0; i < kCalls; ++i)
            if (!fs::exists(root_ / "Swap" / ("v" + std::to_string(i) + ".md")))
                write_text(root_ / "Swap" / ("v" + std::to_string(i) + ".md"), "inside");
        const int hits = race(
            [&](int i) {
                const std::string path = (root_ / "Swap" / ("v" + std::to_string(i) + ".md")).string();
                ASSERT_TRUE(
                    velmora::config::write_state({{"pending_remote_deletes", json::array({{{"path", path}}})}}).ok());
                auto applied = velmora::sync::apply_pending_remote_deletes();
                EXPECT_TRUE(applied.ok()) << applied.error();
            },
            [&](int i) { return !outside_intact(i); });
        std::printf("apply_pending_remote_deletes (%s): %d outside hits per %d calls\n",
                    to_trash ? "to the trash" : "deleted", hits, kCalls);
        EXPECT_EQ(hits, 0);
        for (int i = 0; i < kCalls; ++i) write_text(outside_ / ("v" + std::to_string(i) + ".md"), "OUTSIDE");
        fs::remove_all(root_ / ".velmora-trash");
    }
}

// The reset removes the group metadata files below every root and every group folder of
// the state; a folder swapped for a link to Outside meanwhile is never entered, whether it
// lies on the way from the root or is itself the group folder the state names. The walk
// goes on past it: the folder after it is cleaned every time.
TEST_F(Races, TheResetNeverRemovesAGroupFileOutsideTheRoots) {
    const fs::path outside_meta = outside_ / ".velmora-group.json";
    const fs::path later_meta = root_ / "Later [g9]" / ".velmora-group.json";
    struct Case {
        const char* name;
        bool from_state;  // Swap is a group folder of the state (else only found below the root)
    };
    for (const Case& c : {Case{"below the root", false}, Case{"a group folder of the state", true}}) {
        SCOPED_TRACE(c.name);
        int later_left = 0, failed = 0;
        const int hits = race(
            [&](int) {
                write_text(outside_meta, "{}");
                write_text(later_meta, "{}");
                auto cfg = velmora::config::DesktopConfig::defaults();
                cfg.use_keychain = false;
                cfg.root_path = root_.string();
                cfg.root_paths = {root_.string()};
                ASSERT_TRUE(velmora::config::write_cfg(cfg).ok());
                json state = {{"files", json::object()}, {"groups", json::object()}};
                if (c.from_state) state["groups"]["g1"] = (root_ / "Swap").string();
                ASSERT_TRUE(velmora::config::write_state(state).ok());
                auto reset = velmora::service::reset_user_data(std::nullopt, velmora::shell::SyncProc{}, nullptr);
                if (!reset.ok() || !reset->local_reset) ++failed;
                if (fs::exists(later_meta)) ++later_left;
            },
            [&](int) { return !fs::exists(outside_meta); });
        std::printf("reset_user_data (%s): %d outside hits per %d calls\n", c.name, hits, kCalls);
        EXPECT_EQ(hits, 0);
        EXPECT_EQ(later_left, 0) << "the walk went on past the swapped folder";
        EXPECT_EQ(failed, 0);
    }
}

}  // namespace
