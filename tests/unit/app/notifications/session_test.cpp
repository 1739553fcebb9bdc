// The summary and test notifications against the fake notification server of the test
// session (it logs every Notify call with the caller's process id), with notify-send
// played by a script on PATH (a real process that succeeds, fails, dies by a signal or
// hangs) or the real notify-send. Cases named DISABLED_ run on a private bus of their own
// (see CMakeLists.txt): without a server, with one that refuses, one that refuses once,
// one that hangs, and one that reads no markup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/notifications/notifications.hpp"
#include "tests/support/command_rows.hpp"
#include "tests/support/jsonl.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace n = velmora::notifications;
using nlohmann::json;
using Lines = std::vector<std::string>;

constexpr const char* kTitle = "Velmora Desktop";
constexpr const char* kBody = "Notifications are enabled.";

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

class Notifiers : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        saved_path_ = env("PATH");
        saved_force_ = env("VELMORA_NOTIFY_FORCE_FALLBACK");
        ::unsetenv("VELMORA_NOTIFY_FORCE_FALLBACK");
        saved_cwd_ = fs::current_path();
        // The working directory holds the icon (icons/icon.png): the test binary's own
        // places (its directory, the resource directory beside it) hold none.
        work_ = home_.path() / "work";
        testsupport::write_text(work_ / "icons" / "icon.png", "png");
        fs::current_path(work_);
        bin_ = home_.path() / "bin";
        fs::create_directories(bin_);
        fake_notify_send("ok");
    }
    void TearDown() override {
        fs::current_path(saved_cwd_);
        restore_env("PATH", saved_path_);
        restore_env("VELMORA_NOTIFY_FORCE_FALLBACK", saved_force_);
    }

    std::string icon() const { return (work_ / "icons" / "icon.png").string(); }
    void without_icon() {
        fs::create_directories(home_.path() / "bare");
        fs::current_path(home_.path() / "bare");
    }

    // notify-send on PATH as a script: "ok" (exit 0), "fail" (exit 2), "signal" (killed),
    // "hang" (never ends); each records its arguments and process id first.
    void fake_notify_send(const std::string& mode) {
        const std::string end = mode == "ok"       ? "exit 0"
                                : mode == "fail"   ? "exit 2"
                                : mode == "signal" ? "kill -KILL $$"
                                                   : "exec /bin/sleep 60";
        testsupport::write_text(bin_ / "notify-send", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (bin_ / "calls").string() +
                                                          "'\necho $$ > '" + (bin_ / "pid").string() + "'\n" + end + "\n");
        fs::permissions(bin_ / "notify-send", fs::perms::owner_all);
        ::setenv("PATH", (bin_.string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    void no_notify_send() { ::setenv("PATH", (home_.path() / "empty-bin").c_str(), 1); }
    void real_notify_send() { restore_env("PATH", saved_path_); }
    // The arguments the fake got, one per line, over all its runs.
    Lines fake_calls() const {
        Lines out;
        if (!fs::exists(bin_ / "calls")) return out;
        std::istringstream in(testsupport::read_text(bin_ / "calls"));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    struct Run {
        platform::Result<json> result = json(nullptr);
        Lines lines;  // the "[notify-test] " lines printed
    };
    Run run_test(std::optional<bool> force) {
        ::testing::internal::CaptureStdout();
        auto result = n::send_test_notification(nullptr, force);
        std::istringstream out(::testing::internal::GetCapturedStdout());
        Run r{std::move(result), {}};
        for (std::string line; std::getline(out, line);)
            if (line.rfind("[notify-test] ", 0) == 0) r.lines.push_back(line);
        return r;
    }

    // What the server logged from this process with this summary.
    std::vector<json> logged(const std::string& summary = kTitle, const std::string& method = "Notify") const {
        std::vector<json> out;
        for (const auto& r : testsupport::read_service_log("notifications.jsonl"))
            if (r.value("method", "") == method && r.value("summary", "") == summary &&
                (method != "Notify" || r.value("pid", 0) == static_cast<int>(::getpid())))
                out.push_back(r);
        return out;
    }

    fs::path work_, bin_;

private:
    std::optional<std::string> saved_path_, saved_force_;
    fs::path saved_cwd_;
};

std::string joined(const Lines& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < lines.size(); ++i) out += (out.empty() ? "" : " | ") + lines[i];
    return out;
}

// --- The test notification with a working server -------------------------------------

TEST_F(Notifiers, FacilityAloneWhenItWorks) {
    auto r = run_test(std::nullopt);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_TRUE(r.result->is_null());
    EXPECT_EQ(r.lines, (Lines{"[notify-test] force_fallback=false", "[notify-test] icon path: " + icon(),
                              "[notify-test] app notification ok (icon)"}));
    auto sent = logged();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], kBody);
    EXPECT_EQ(sent[0]["app_name"], "Velmora Desktop");
    EXPECT_EQ(sent[0]["app_icon"], icon());
    EXPECT_EQ(sent[0]["hints"]["image-path"], icon());
    EXPECT_TRUE(fake_calls().empty()) << "notify-send is not touched";
}

TEST_F(Notifiers, ForcedModeTriesAllThree) {
    struct Case {
        std::optional<bool> argument;
        const char* env;
    };
    const Case cases[] = {{true, nullptr}, {false, "yes"}, {std::nullopt, "1"}, {std::nullopt, "true"}, {true, "no"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)"));
        if (c.env) ::setenv("VELMORA_NOTIFY_FORCE_FALLBACK", c.env, 1);
        else ::unsetenv("VELMORA_NOTIFY_FORCE_FALLBACK");
        const std::size_t before = logged().size();
        fs::remove(bin_ / "calls");
        auto r = run_test(c.argument);
        ASSERT_TRUE(r.result.ok()) << r.result.error();
        EXPECT_TRUE(r.result->is_null());
        EXPECT_EQ(r.lines, (Lines{"[notify-test] force_fallback=true", "[notify-test] icon path: " + icon(),
                                  "[notify-test] app notification ok (icon)", "[notify-test] forced fallback notifier",
                                  "[notify-test] libnotify ok", "[notify-test] notify-send ok"}));
        // The facility and libnotify each showed one; notify-send got the two texts alone.
        auto sent = logged();
        ASSERT_EQ(sent.size(), before + 2);
        for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i]["app_icon"], icon());
        EXPECT_EQ(fake_calls(), (Lines{kTitle, kBody}));
    }
    // Other values leave the mode off.
    for (const char* off : {"TRUE", "on", " 1", ""}) {
        ::setenv("VELMORA_NOTIFY_FORCE_FALLBACK", off, 1);
        auto r = run_test(false);
        ASSERT_TRUE(r.result.ok()) << r.result.error();
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines[0], "[notify-test] force_fallback=false") << '"' << off << '"';
        EXPECT_EQ(r.lines.size(), 3u) << '"' << off << '"';
    }
}

TEST_F(Notifiers, NoIconMeansNoIconEverywhere) {
    without_icon();
    auto r = run_test(true);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.lines, (Lines{"[notify-test] force_fallback=true", "[notify-test] icon not found",
                              "[notify-test] app notification ok (no icon)", "[notify-test] forced fallback notifier",
                              "[notify-test] libnotify ok", "[notify-test] notify-send ok"}));
    auto sent = logged();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_EQ(s["app_icon"], "");
        EXPECT_FALSE(s["hints"].contains("image-path")) << s.dump();
    }
}

// In forced mode the result is notify-send's, whatever the first two did.
TEST_F(Notifiers, ForcedModeFailsWithNotifySend) {
    struct Case {
        const char* mode;  // "" : no notify-send on PATH
        std::string entry;
    };
    const Case cases[] = {
        {"fail", "[notify-test] notify-send failed with status Some(2)"},
        {"signal", "[notify-test] notify-send failed with status None"},
        {"", "[notify-test] notify-send failed: No such file or directory (os error 2)"},
        {"hang", "[notify-test] notify-send failed: it did not finish within 5000 ms and was stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        if (*c.mode) fake_notify_send(c.mode);
        else no_notify_send();
        fs::remove(bin_ / "pid");
        auto r = run_test(true);
        ASSERT_FALSE(r.result.ok());
        EXPECT_EQ(r.result.error(), "Notification test failed: " + c.entry);
        ASSERT_EQ(r.lines.size(), 6u);
        EXPECT_EQ(r.lines[4], "[notify-test] libnotify ok");
        EXPECT_EQ(r.lines[5], c.entry);
        if (std::string(c.mode) == "hang") {
            // Stopped and reaped: the process is gone.
            const pid_t pid = std::stoi(testsupport::read_text(bin_ / "pid"));
            EXPECT_EQ(::kill(pid, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
    }
}

TEST_F(Notifiers, RealNotifySendReachesTheServer) {
    real_notify_send();
    auto count = [] {
        std::size_t n = 0;
        for (const auto& r : testsupport::read_service_log("notifications.jsonl"))
            if (r.value("method", "") == "Notify" && r.value("summary", "") == kTitle &&
                r.value("app_name", "") == "notify-send" && r.value("body", "") == kBody)
                ++n;
        return n;
    };
    const std::size_t before = count();
    auto r = run_test(true);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "[notify-test] notify-send ok");
    EXPECT_EQ(count(), before + 1);
}

// --- The summary notification ----------------------------------------------------------

TEST_F(Notifiers, SummaryCarriesEscapedTextAndTheIcon) {
    const std::string title = "3 updates from <Sam> & Lee " + std::to_string(::getpid());
    const char* body = "\"Roadmap\" <b>clash</b> & Sam's note";
    auto r = n::send_summary_notification(nullptr, title, body);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    auto sent = logged(title);
    ASSERT_EQ(sent.size(), 1u);
    // The server reads body markup: the body is escaped, the title (plain text for every
    // server) goes as it is.
    EXPECT_EQ(sent[0]["body"], "&quot;Roadmap&quot; &lt;b&gt;clash&lt;/b&gt; &amp; Sam&apos;s note");
    EXPECT_EQ(sent[0]["summary"], title);
    EXPECT_EQ(sent[0]["app_icon"], icon());
    EXPECT_EQ(sent[0]["hints"]["image-path"], icon());
    EXPECT_EQ(sent[0]["hints"]["desktop-entry"], "velmora-desktop");
    EXPECT_EQ(sent[0]["app_name"], "Velmora Desktop");
    EXPECT_TRUE(fake_calls().empty()) << "the summary has no fallback";

    // Without an icon file it goes without an icon; empty texts stay empty.
    without_icon();
    ASSERT_TRUE(n::send_summary_notification(nullptr, "", "").ok());
    auto bare = logged("");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0]["body"], "");
    EXPECT_EQ(bare[0]["app_icon"], "");
}

TEST_F(Notifiers, CommandRowsDecodeTheirArguments) {
    auto call = [](const std::string& name, const json& args) { return testsupport::run_row(name, args); };
    const std::string title = "Row summary " + std::to_string(::getpid());
    auto r = call("send_summary_notification", {{"title", title}, {"body", "b"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(logged(title).size(), 1u);
    EXPECT_EQ(call("send_summary_notification", {{"title", "t"}}).error(),
              "command send_summary_notification missing required key body");
    EXPECT_EQ(call("send_test_notification", {{"forceFallback", "yes"}}).error().rfind("invalid args `forceFallback`", 0),
              0u);

    ::testing::internal::CaptureStdout();
    r = call("send_test_notification", {{"force_fallback", true}});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(out.find("[notify-test] force_fallback=false\n"), std::string::npos) << "only camelCase counts: " << out;
}

// --- Private buses ----------------------------------------------------------------------

// No notification server at all: both bus routes fail fast, notify-send decides.
TEST_F(Notifiers, DISABLED_WithoutServerNotifySendDecides) {
    auto r = run_test(std::nullopt);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[2].rfind("[notify-test] app notification failed (icon): ", 0), 0u) << r.lines[2];
    EXPECT_GT(r.lines[2].size(), std::string("[notify-test] app notification failed (icon): ").size());
    EXPECT_EQ(r.lines[3].rfind("[notify-test] libnotify failed: ", 0), 0u) << r.lines[3];
    EXPECT_EQ(r.lines[4], "[notify-test] notify-send ok");
    EXPECT_EQ(fake_calls(), (Lines{kTitle, kBody}));

    // All three failing: every entry, oldest first.
    fake_notify_send("fail");
    r = run_test(std::nullopt);
    ASSERT_FALSE(r.result.ok());
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[4], "[notify-test] notify-send failed with status Some(2)");
    EXPECT_EQ(r.result.error(), "Notification test failed: " + joined(r.lines, 2, 5));

    // The summary has no fallback: the facility's text, and notify-send untouched.
    fs::remove(bin_ / "calls");
    auto s = n::send_summary_notification(nullptr, "t", "b");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(r.lines[2], "[notify-test] app notification failed (icon): " + s.error());
    EXPECT_TRUE(fake_calls().empty());
}

// A server that refuses every notification; the real notify-send fails against it too.
TEST_F(Notifiers, DISABLED_RefusingServerFailsEveryNotifier) {
    real_notify_send();
    const std::string refused = "the test server refuses this notification";
    auto r = run_test(std::nullopt);
    ASSERT_FALSE(r.result.ok());
    EXPECT_EQ(r.lines, (Lines{"[notify-test] force_fallback=false", "[notify-test] icon path: " + icon(),
                              "[notify-test] app notification failed (icon): " + refused,
                              "[notify-test] libnotify failed: " + refused,
                              "[notify-test] notify-send failed with status Some(1)"}));
    EXPECT_EQ(r.result.error(), "Notification test failed: " + joined(r.lines, 2, 5));
    EXPECT_EQ(logged(kTitle, "Refused").size(), 3u);

    auto s = n::send_summary_notification(nullptr, "Summary", "b");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), refused);
}

// A server that refuses the first notification only: libnotify shows it.
TEST_F(Notifiers, DISABLED_FirstRefusalFallsToLibnotify) {
    auto r = run_test(std::nullopt);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    EXPECT_EQ(r.lines, (Lines{"[notify-test] force_fallback=false", "[notify-test] icon path: " + icon(),
                              "[notify-test] app notification failed (icon): the test server refuses this notification",
                              "[notify-test] libnotify ok"}));
    // Two arrived (the server logs each call), the first was refused.
    auto sent = logged();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(logged(kTitle, "Refused").size(), 1u);
    for (const auto& s : sent) EXPECT_EQ(s["app_icon"], icon());
    EXPECT_TRUE(fake_calls().empty());
}

// A server that takes notifications and never answers: each bus route ends at its bound.
TEST_F(Notifiers, DISABLED_HungServerIsBoundedInTime) {
    auto r = run_test(std::nullopt);
    ASSERT_TRUE(r.result.ok()) << r.result.error();
    ASSERT_EQ(r.lines.size(), 5u);
    EXPECT_EQ(r.lines[2].rfind("[notify-test] app notification failed (icon): ", 0), 0u) << r.lines[2];
    EXPECT_EQ(r.lines[3], "[notify-test] libnotify failed: the notification server did not answer within 5000 ms");
    EXPECT_EQ(r.lines[4], "[notify-test] notify-send ok");
}

// A server without body markup gets the summary's body as it is.
TEST_F(Notifiers, DISABLED_PlainServerGetsTheBodyAsIs) {
    const std::string title = "Plain " + std::to_string(::getpid());
    ASSERT_TRUE(n::send_summary_notification(nullptr, title, "<b>2</b> & more").ok());
    auto sent = logged(title);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], "<b>2</b> & more");
}

}  // namespace
