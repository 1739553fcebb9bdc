// The settings and state files when something other than a readable regular file stands
// in their place, and the temporary files that interrupted writes leave behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "app/config/commands.hpp"
#include "app/config/config.hpp"
#include "app/config/file_guard.hpp"
#include "app/config/paths.hpp"
#include "app/config/state.hpp"
#include "platform/fs/fs.hpp"
#include "tests/support/temp_home.hpp"
#include "test_util.hpp"

namespace vc = velmora::config;
namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_text;
using testsupport::write_text;
using configtest::entries_of;

namespace {

class OwnFiles : public testsupport::TempHomeTest {
protected:
    // The injected reader is set for the whole process, not for one fixture. Putting nullptr back
    // here covers a test whose ASSERT returned before its own reset, so the next test reads real
    // files again.
    void TearDown() override { vc::detail::set_file_reader_for_tests(nullptr); }

    // Settings that keep the token in the file, under a base of this test's own.
    static vc::DesktopConfig file_settings() {
        auto c = vc::DesktopConfig::defaults();
        c.use_keychain = false;
        c.base_url = configtest::unique_base("own");
        c.auth_token = "tok";
        return c;
    }

    // Runs `read` with a deadline; a reader that blocks on a FIFO is freed by opening
    // the FIFO for writing, and the test fails.
    template <typename F>
    void expect_no_block(const fs::path& fifo, F read) {
        // The read runs on a thread of its own. A future from std::async waits in its destructor
        // until the task ends, so simply returning after a timeout would hang the whole test
        // program; this is why a stuck reader has to be freed below.
        auto done = std::async(std::launch::async, read);
        if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
            done.get();
            return;
        }
        ADD_FAILURE() << "reading " << fifo << " blocked";
        // Opening for writing wakes a reader that waits in open, and closing at once gives it end
        // of file. With O_NONBLOCK this open fails instead of waiting when nobody has the FIFO
        // open for reading, which is why a negative descriptor is accepted.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        done.wait();
    }
};

// What stands in place of a file, made at `path`.
enum class Stand { fifo, directory, link_to_directory, link_loop };

// Expects nothing at `path` yet, so callers clear the settings directory first. A failed ASSERT
// here leaves only this function; the caller goes on.
void make_stand_in(const fs::path& path, Stand stand) {
    fs::create_directories(path.parent_path());
    switch (stand) {
        case Stand::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        // The entry inside keeps the directory from being empty, so it cannot be got rid of by a
        // plain rmdir and has to be moved whole.
        case Stand::directory: fs::create_directories(path / "inside"); break;
        case Stand::link_to_directory:
            fs::create_directories(path.parent_path() / "a-folder" / "inside");
            // The link's text is relative and is resolved from the folder that holds the link, so
            // it leads to the "a-folder" made beside it.
            fs::create_directory_symlink("a-folder", path);
            break;
        case Stand::link_loop:
            // Two links that name each other: config.json leads to config.json.loop, which leads
            // back to config.json. Following either one ends in ELOOP, though both exist as
            // directory entries.
            fs::create_symlink(path.filename().string() + ".loop", path);
            fs::create_symlink(path.filename(), path.string() + ".loop");
            break;
    }
}

const char* name_of(Stand s) {
    switch (s) {
        case Stand::fifo: return "FIFO";
        case Stand::directory: return "directory";
        case Stand::link_to_directory: return "link to a directory";
        case Stand::link_loop: return "link loop";
    }
    return "?";
}

// The one entry named "<file>.corrupt-..." in the settings directory, or "".
std::string corrupt_entry(const std::string& file) {
    // Finding a second match fails the test but does not stop the search, so the last one found is
    // returned. Callers clear the directory between rounds; otherwise an entry from an earlier
    // round would count as a second one.
    std::string found;
    for (const auto& name : configtest::cfg_dir_entries())
        if (name.rfind(file + ".corrupt-", 0) == 0) {
            EXPECT_TRUE(found.empty()) << "two: " << found << " " << name;
            found = name;
        }
    return found;
}

// stat follows links, so for a linked file this is the mode of the file it leads to. The mask
// drops the file type and keeps the permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(OwnFiles, SpecialFilesInPlaceOfTheSettingsNeverBlockAndAreMovedAside) {
    for (Stand stand : {Stand::fifo, Stand::directory, Stand::link_to_directory, Stand::link_loop}) {
        SCOPED_TRACE(name_of(stand));
        // Each round starts from an empty place, so the aside entry found later can only come from
        // this round.
        fs::remove_all(vc::cfg_dir());
        make_stand_in(vc::cfg_path(), stand);
        expect_no_block(vc::cfg_path(), [] {
            EXPECT_EQ(vc::read_cfg(), vc::DesktopConfig::defaults());
            EXPECT_EQ(vc::read_cfg_without_secrets(), vc::DesktopConfig::defaults());
        });
        const auto c = file_settings();
        ::testing::internal::CaptureStdout();
        // The ASSERT sits inside the lambda and returns only from it. The test therefore always
        // reaches the line that ends the output capture.
        expect_no_block(vc::cfg_path(), [&] { ASSERT_TRUE(vc::write_cfg(c).ok()); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string aside = corrupt_entry("config.json");
        ASSERT_FALSE(aside.empty());
        // The thing itself was moved, not replaced.
        struct stat st;
        // lstat looks at the moved entry itself. stat would follow a link, reporting a directory
        // for the link to one and failing on the loop.
        ASSERT_EQ(::lstat((vc::cfg_dir() / aside).c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), stand == Stand::fifo);
        EXPECT_EQ(S_ISDIR(st.st_mode), stand == Stand::directory);
        EXPECT_EQ(S_ISLNK(st.st_mode), stand == Stand::link_to_directory || stand == Stand::link_loop);
        // What a link led to was not touched.
        if (stand == Stand::link_to_directory) {
            EXPECT_TRUE(fs::is_directory(vc::cfg_dir() / "a-folder" / "inside"));
        }
        EXPECT_EQ(vc::read_cfg(), c);
        EXPECT_NE(out.find("[config]"), std::string::npos) << out;
    }
}

TEST_F(OwnFiles, SpecialFilesInPlaceOfTheStateNeverBlockAndAreMovedAside) {
    for (Stand stand : {Stand::fifo, Stand::directory, Stand::link_to_directory, Stand::link_loop}) {
        SCOPED_TRACE(name_of(stand));
        fs::remove_all(vc::cfg_dir());
        make_stand_in(vc::state_path(), stand);
        expect_no_block(vc::state_path(), [] { EXPECT_EQ(vc::get_state().value(), vc::state_skeleton()); });
        ::testing::internal::CaptureStdout();
        // Clearing the tasks is the state's way into a write, so it has to deal with what stands
        // at the path before it can put a file there.
        expect_no_block(vc::state_path(), [] { ASSERT_TRUE(vc::clear_tasks().ok()); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(corrupt_entry("state.json").empty());
        if (stand == Stand::link_to_directory) {
            EXPECT_TRUE(fs::is_directory(vc::cfg_dir() / "a-folder" / "inside"));
        }
        // symlink_status does not follow links, so this holds only if the new state.json is a
        // regular file itself. A link to a directory is thus replaced, unlike a link to a file,
        // which later tests expect to be kept.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(vc::state_path())));
        EXPECT_NE(out.find("[state]"), std::string::npos) << out;
    }
}

TEST_F(OwnFiles, FilesThatCannotBeReadAreKeptAsideNotReplaced) {
    // As root a mode-000 file still reads, so the reader's errors are injected: the file
    // on disk is a good one that this process cannot read.
    struct Case {
        // The error number goes into the injected reader, and `text` is how the same error must
        // read in the printed notice. The numbers in the texts are Linux's: EACCES is 13 and EIO
        // is 5.
        int err;
        const char* text;
    } cases[] = {{EACCES, "Permission denied (os error 13)"}, {EIO, "Input/output error (os error 5)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        fs::remove_all(vc::cfg_dir());
        auto stored = file_settings();
        stored.theme = "dark";
        ASSERT_TRUE(vc::write_cfg(stored).ok());
        // Both texts are taken before the reader is replaced, to compare byte for byte with what
        // ends up aside. A file that was rewritten instead of moved would show here.
        const std::string stored_text = read_text(vc::cfg_path());
        write_text(vc::state_path(), R"({"files": {"/r/a": {"size": 1}}, "tasks": {}})");
        const std::string state_text = read_text(vc::state_path());

        const int err = c.err;
        // The reader ignores its path, so settings and state fail alike. It answers with an error
        // and not with an empty optional: the file is there but its content is unknown, so
        // overwriting it could lose good data.
        vc::detail::set_file_reader_for_tests(
            [err](const fs::path&) -> platform::Result<std::optional<std::string>> {
                return platform::fail(platform::fs::os_error_text(err));
            });
        EXPECT_EQ(vc::read_cfg(), vc::DesktopConfig::defaults());
        EXPECT_EQ(vc::get_state().value(), vc::state_skeleton());
        ::testing::internal::CaptureStdout();
        auto next = file_settings();
        ASSERT_TRUE(vc::write_cfg(next).ok());
        ASSERT_TRUE(vc::clear_tasks().ok());
        const std::string out = ::testing::internal::GetCapturedStdout();
        // The real reader has to be back before the checks below, since the last read_cfg must see
        // the file just written and not the injected error.
        vc::detail::set_file_reader_for_tests(nullptr);

        const std::string cfg_aside = corrupt_entry("config.json");
        const std::string state_aside = corrupt_entry("state.json");
        ASSERT_FALSE(cfg_aside.empty());
        ASSERT_FALSE(state_aside.empty());
        EXPECT_EQ(read_text(vc::cfg_dir() / cfg_aside), stored_text);
        EXPECT_EQ(read_text(vc::cfg_dir() / state_aside), state_text);
        EXPECT_EQ(vc::read_cfg(), next);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
}

TEST_F(OwnFiles, AFileThatCanNeitherBeReadNorMovedFailsTheWrite) {
    auto stored = file_settings();
    ASSERT_TRUE(vc::write_cfg(stored).ok());
    const std::string stored_text = read_text(vc::cfg_path());
    // Every name the move could take is held by a directory that is not empty.
    vc::detail::set_file_reader_for_tests([](const fs::path&) -> platform::Result<std::optional<std::string>> {
        return platform::fail(platform::fs::os_error_text(EIO));
    });
    const auto now = std::time(nullptr);
    // The aside name carries the time in seconds, so the names of six seconds are taken, from
    // `now` to `now + 5`, in case the clock moves on before the write. For each second T these are
    // ".corrupt-T", then ".corrupt-T-1" up to ".corrupt-T-99", 600 directories in all.
    for (auto t = now; t <= now + 5; ++t) {
        const std::string base = vc::cfg_path().native() + ".corrupt-" + std::to_string(static_cast<long long>(t));
        for (int n = 0; n < 100; ++n) fs::create_directories(fs::path(n == 0 ? base : base + "-" + std::to_string(n)) / "x");
    }
    auto st = vc::write_cfg(file_settings());
    vc::detail::set_file_reader_for_tests(nullptr);
    ASSERT_FALSE(st.ok());
    // The message has to give both reasons, the failed read with its system error and the failed
    // move, as either one alone would not explain why the save was refused.
    EXPECT_NE(st.error().find("could not be read (Input/output error (os error 5)) and could not be moved aside"),
              std::string::npos)
        << st.error();
    // With no way to keep the old file aside, the write must leave it in place untouched rather
    // than replace it.
    EXPECT_EQ(read_text(vc::cfg_path()), stored_text);
}

TEST_F(OwnFiles, InterruptedWritesOfGoneWritersAreRemoved) {
    fs::create_directories(vc::cfg_dir());
    write_text(vc::cfg_path(), "{}");
    // The child exits at once and is reaped by the waitpid below, which leaves a process id that
    // belonged to a real process and now belongs to none. _exit skips the exit handlers and the
    // flushing of output buffers copied from the parent.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    const std::string gone_cfg = platform::fs::temp_file_name("config.json", child, now);
    const std::string gone_state = platform::fs::temp_file_name("state.json", child, now);
    // This name carries the id of the running test process, so it stands for a write still under
    // way. Removing it would take the file from under its writer.
    const std::string live = platform::fs::temp_file_name("state.json", ::getpid(), now);
    write_text(vc::cfg_dir() / gone_cfg, R"({"auth_token": "secret"})");
    write_text(vc::cfg_dir() / gone_state, "{}");
    write_text(vc::cfg_dir() / live, "{}");

    EXPECT_EQ(vc::remove_interrupted_writes(), 2u);
    // The order counts in this comparison, with the live temporary name expected before
    // config.json.
    EXPECT_EQ(configtest::cfg_dir_entries(), (std::vector<std::string>{live, "config.json"}));

    // Settings and state linked in from elsewhere: their leftovers lie beside the files
    // the links lead to, and go there too.
    const fs::path dots = home_.home() / "dotfiles";
    write_text(dots / "config.json", "{}");
    // create_symlink fails when the name is taken, so the plain file has to go first.
    fs::remove(vc::cfg_path());
    fs::create_symlink(dots / "config.json", vc::cfg_path());
    // The file this link names is never made. Its leftover must be found all the same, so the
    // folder to search comes from the link's text and not from an existing target.
    fs::create_symlink("../dotfiles/state.json", vc::state_path());
    write_text(dots / gone_cfg, R"({"auth_token": "secret"})");
    write_text(dots / gone_state, "{}");
    write_text(dots / live, "{}");
    write_text(dots / "notes.txt", "mine");
    // Again two, one for each gone name beside the link targets. The live file still in the
    // settings folder, the live one here and the unrelated notes.txt all stay.
    EXPECT_EQ(vc::remove_interrupted_writes(), 2u);
    EXPECT_EQ(entries_of(dots), (std::vector<std::string>{live, "config.json", "notes.txt"}));
}


// Settings and state kept elsewhere and linked in (a dotfile manager): read through the
// link, replaced where the link leads, the link kept; a link that leads nowhere yet is no
// file, and the first write makes the file it names; only a file that cannot be parsed
// is moved aside, beside itself.
TEST_F(OwnFiles, LinkedSettingsAndStateAreReadAndWrittenWhereTheLinkLeads) {
    enum class Target { good, missing, unparsable };
    struct Case {
        const char* name;
        bool state;     // state.json, else config.json
        bool absolute;  // the link's text is absolute, else relative to the settings folder
        Target target;
    } cases[] = {
        {"config, relative link", false, false, Target::good},
        {"config, absolute link", false, true, Target::good},
        {"config, dangling link", false, false, Target::missing},
        {"config, link to an unparsable file", false, true, Target::unparsable},
        {"state, relative link", true, false, Target::good},
        {"state, absolute link", true, true, Target::good},
        {"state, dangling link", true, true, Target::missing},
        {"state, link to an unparsable file", true, false, Target::unparsable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(vc::cfg_dir());
        const fs::path dots = home_.home() / "dotfiles" / (c.state ? "state" : "settings");
        // Removes the whole "dotfiles" folder, for settings and state alike. In the dangling cases
        // nothing makes it again before the write, so the write has to create the missing folders
        // as well as the file.
        fs::remove_all(dots.parent_path());
        const fs::path own = c.state ? vc::state_path() : vc::cfg_path();
        // The target's name differs from the link's, so a write that used the link's own name in
        // the target's folder would show up as an extra entry there.
        const fs::path target = dots / (c.state ? "velmora-state.json" : "velmora-config.json");

        auto stored = file_settings();
        stored.theme = "dark";
        // "extra" is a key beside files and tasks; it has to survive the state change, which may
        // drop only the tasks.
        const json stored_state = {{"files", {{"/r/a.md", {{"size", 3}}}}}, {"tasks", {{"d1", json::object()}}},
                                   {"extra", 1}};
        if (c.target == Target::good) {
            fs::create_directories(dots);
            write_text(target, c.state ? stored_state.dump(2) : vc::config_to_pretty_text(stored));
        } else if (c.target == Target::unparsable) {
            write_text(target, "{\"theme\": ");
        }
        fs::create_directories(vc::cfg_dir());
        // The relative text starts at the settings folder, which lies directly under the home: for
        // the state it is "../dotfiles/state/velmora-state.json".
        const fs::path link_text = c.absolute ? target : fs::path("../dotfiles") / target.parent_path().filename() / target.filename();
        fs::create_symlink(link_text, own);

        // Read through the link.
        if (c.state) {
            EXPECT_EQ(vc::get_state().value(), c.target == Target::good ? stored_state : vc::state_skeleton());
        } else {
            EXPECT_EQ(vc::read_cfg(), c.target == Target::good ? stored : vc::DesktopConfig::defaults());
        }

        // A save or a state change replaces the file the link leads to.
        auto next = file_settings();
        next.theme = "light";
        ::testing::internal::CaptureStdout();
        if (c.state) {
            ASSERT_TRUE(vc::clear_tasks().ok());
        } else {
            ASSERT_TRUE(vc::write_cfg(next).ok());
        }
        const std::string out = ::testing::internal::GetCapturedStdout();

        ASSERT_TRUE(fs::is_symlink(own)) << "the link is kept";
        // The text itself is compared, so a relative link must not come back as an absolute one to
        // the same file.
        EXPECT_EQ(fs::read_symlink(own), link_text);
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        // The new file must be readable by its owner alone even where the link leads outside the
        // settings folder, as it can hold the token.
        EXPECT_EQ(mode_of(target), 0600u);
        const json written = json::parse(read_text(target));
        if (c.state) {
            json expected = c.target == Target::good ? stored_state : vc::state_skeleton();
            // Clearing removes the "tasks" key altogether and does not leave an empty object. The
            // good state becomes its files and "extra": 1.
            expected.erase("tasks");
            EXPECT_EQ(written, expected);
            EXPECT_EQ(vc::get_state().value(), expected);
        } else {
            EXPECT_EQ(written["theme"], "light");
            EXPECT_EQ(vc::read_cfg(), next);
        }

        // Nothing else beside the link or the file; a file that could not be parsed is
        // kept beside itself.
        std::vector<std::string> in_settings = entries_of(vc::cfg_dir());
        // The lock belongs to state changes and is no leftover. Erasing a name that is not in the
        // list does nothing, so the settings cases pass through here too.
        std::erase(in_settings, "state.json.lock");
        EXPECT_EQ(in_settings, std::vector<std::string>{own.filename().string()});
        const auto beside = entries_of(dots);
        if (c.target == Target::unparsable) {
            // An ASSERT, because the lines below index both entries. The plain name is a prefix of
            // the aside name and so is expected first.
            ASSERT_EQ(beside.size(), 2u);
            EXPECT_EQ(beside[0], target.filename().string());
            EXPECT_TRUE(beside[1].starts_with(target.filename().string() + ".corrupt-")) << beside[1];
            EXPECT_EQ(read_text(dots / beside[1]), "{\"theme\": ");
            EXPECT_NE(out.find("moved it aside"), std::string::npos) << out;
        } else {
            EXPECT_EQ(beside, std::vector<std::string>{target.filename().string()});
            EXPECT_EQ(out.find("moved it aside"), std::string::npos) << out;
        }
    }
}
