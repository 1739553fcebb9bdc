// Desktop notifications: the icon they carry, the summary notification the page asks for,
// and the test notification that tries every notifier in turn.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/config/paths.hpp"
#include "app/notifications/notifications.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/process/process.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::notifications {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;

// The identity notifications announce when no App is running (commands run outside a
// window in tests).
constexpr const char* kDefaultAppName = "Velmora Desktop";
// Serves both as the desktop entry name and as the directory name under lib where the icon is
// looked for, so changing it affects both.
constexpr const char* kDefaultPackage = "velmora-desktop";

constexpr const char* kTestTitle = "Velmora Desktop";
constexpr const char* kTestBody = "Notifications are enabled.";

// The short names of the first two notifiers in the test's lines.
constexpr const char* kFacilityName = "app";
constexpr const char* kLibraryName = "libnotify";

// Accepts a null app. An app with an empty package name is treated the same way.
std::string package_of(const desktop::App* app) {
    if (app && !app->options().package_name.empty()) return app->options().package_name;
    return kDefaultPackage;
}

desktop::Notification notification(const desktop::App* app, const std::string& title, const std::string& body,
                                   const std::optional<std::string>& icon) {
    desktop::Notification n;
    n.app_name = app && !app->options().name.empty() ? app->options().name : kDefaultAppName;
    n.summary = title;
    n.body = body;
    // The notification has no optional icon, so "not found" is passed on as an empty path.
    n.icon_path = icon.value_or("");
    n.desktop_entry = package_of(app);
    return n;
}

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed after every line, so progress shows at once even when standard output is a pipe and
    // one of the next notifiers takes its full time.
    std::fflush(stdout);
}

// notify-send with the two texts as its only arguments, given kNotifierBound to finish:
// nothing when it exited with 0, else its failure line. A notify-send that outlives the
// bound is killed with its process group, so no worker waits on it.
std::optional<std::string> run_notify_send(const std::string& title, const std::string& body) {
    platform::process::SpawnOptions options;
    options.program = "notify-send";
    options.args = {title, body};
    // Needed for the kill_group call below: with a group of its own, notify-send can be killed
    // along with its children and without touching this program's group.
    options.new_process_group = true;
    auto child = platform::process::spawn(options);
    if (!child.ok()) return "[notify-test] notify-send failed: " + child.error();
    // There are three outcomes: an error from waiting itself, an empty value when the time ran
    // out, or the exit status.
    auto ended = child->wait_for(kNotifierBound);
    if (!ended.ok()) return "[notify-test] notify-send failed: " + ended.error();
    // The wait after the kill collects the ended child, which would otherwise stay behind as a
    // zombie process.
    if (!*ended) {
        (void)child->kill_group();
        (void)child->wait();
        return "[notify-test] notify-send failed: it did not finish within " + std::to_string(kNotifierBound.count()) +
               " ms and was stopped";
    }
    const platform::process::ExitStatus& status = **ended;
    // A status without an exit code counts as a failure and is written as "None". An exit code of
    // 1 is written as "Some(1)".
    if (status.code && *status.code == 0) return std::nullopt;
    return "[notify-test] notify-send failed with status " +
           (status.code ? "Some(" + std::to_string(*status.code) + ")" : std::string("None"));
}

}  // namespace

// --- The notification icon ---------------------------------------------------------------

IconBases program_icon_bases(const desktop::App* app) {
    IconBases bases;
    bases.exe_dir = config::exe_dir();
    bases.resource_dir = bases.exe_dir / ".." / "lib" / package_of(app);
    // current_path can fail, for example when the working directory was deleted. The error code
    // form avoids an exception, and cwd then stays unset.
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) bases.cwd = cwd;
    return bases;
}

// The order is the priority, since the resolver stops at the first hit. With every base known
// there are 10 candidates, and without a working directory there are 6.
std::vector<fs::path> icon_candidates(const IconBases& b) {
    std::vector<fs::path> out;
    if (b.resource_dir) {
        out.push_back(*b.resource_dir / "icons" / "icon.png");
        out.push_back(*b.resource_dir / "icon.png");
        // The resource resolver joins relative paths to the resource directory.
        out.push_back(*b.resource_dir / "icons/icon.png");
        out.push_back(*b.resource_dir / "icon.png");
    }
    out.push_back(b.exe_dir / "icons" / "icon.png");
    out.push_back(b.exe_dir / ".." / "icons" / "icon.png");
    if (b.cwd) {
        out.push_back(*b.cwd / "icons" / "icon.png");
        out.push_back(*b.cwd / ".." / "icons" / "icon.png");
        out.push_back(*b.cwd / ".." / "src" / "icon.png");
        out.push_back(*b.cwd / "src" / "icon.png");
    }
    return out;
}

std::optional<std::string> resolve_notification_icon_in(const IconBases& bases) {
    for (const auto& candidate : icon_candidates(bases)) {
        struct stat st {};
        // Only existence is tested. Whether the file is a readable image is not checked here.
        if (::stat(candidate.c_str(), &st) == 0) return platform::text::repair_utf8(candidate.native());
    }
    return std::nullopt;
}

std::optional<std::string> resolve_notification_icon(const desktop::App* app) {
    return resolve_notification_icon_in(program_icon_bases(app));
}

// --- Desktop notifications ---------------------------------------------------------------

Result<nlohmann::json> send_summary_notification(const desktop::App* app, const std::string& title,
                                                 const std::string& body) {
    // The icon is looked up again on every call, so an icon file that appears or disappears while
    // the program runs is noticed.
    auto shown = desktop::send_notification(notification(app, title, body, resolve_notification_icon(app)),
                                            kNotifierBound);
    if (!shown.ok()) return platform::fail(shown.error());
    return nlohmann::json(nullptr);
}

bool force_fallback_flag(std::optional<bool> argument, const char* env_value) {
    // An argument of false does not switch the variable off: false with "yes" still gives true.
    // The comparison is exact, so "TRUE" gives false.
    if (argument.value_or(false)) return true;
    if (!env_value) return false;
    const std::string_view v(env_value);
    return v == "1" || v == "true" || v == "yes";
}

Result<nlohmann::json> send_test_notification(const desktop::App* app, std::optional<bool> force_fallback) {
    const bool force = force_fallback_flag(force_fallback, std::getenv("VELMORA_NOTIFY_FORCE_FALLBACK"));
    print_line(std::string("[notify-test] force_fallback=") + (force ? "true" : "false"));
    const auto icon = resolve_notification_icon(app);
    print_line(icon ? "[notify-test] icon path: " + *icon : "[notify-test] icon not found");
    const desktop::Notification note = notification(app, kTestTitle, kTestBody, icon);
    std::vector<std::string> failures;
    // Prints the line and keeps it for the final error. Printing has to come first, because the
    // move leaves the text unspecified.
    auto failed = [&](std::string line) {
        print_line(line);
        failures.push_back(std::move(line));
    };

    // 1. The notification facility, with the icon when there is one.
    const std::string which = icon ? "(icon)" : "(no icon)";
    // `shown` is declared in the condition so that the else branch can still read its error. A
    // success ends the test unless the fallback is forced, in which case the later notifiers run
    // as well.
    if (auto shown = desktop::send_notification(note, kNotifierBound); shown.ok()) {
        print_line(std::string("[notify-test] ") + kFacilityName + " notification ok " + which);
        if (!force) return nlohmann::json(nullptr);
        print_line("[notify-test] forced fallback notifier");
    } else {
        failed(std::string("[notify-test] ") + kFacilityName + " notification failed " + which + ": " + shown.error());
    }

    // 2. libnotify.
    if (auto shown = desktop::send_notification_via_libnotify(note, kNotifierBound); shown.ok()) {
        print_line(std::string("[notify-test] ") + kLibraryName + " ok");
        if (!force) return nlohmann::json(nullptr);
    } else {
        failed(std::string("[notify-test] ") + kLibraryName + " failed: " + shown.error());
    }

    // 3. notify-send.
    if (auto failure = run_notify_send(kTestTitle, kTestBody)) {
        failed(std::move(*failure));
    } else {
        print_line("[notify-test] notify-send ok");
        return nlohmann::json(nullptr);
    }

    // Reached only when notify-send failed, so there is at least one failure to report. When
    // forced, that may be the only one, even though the earlier notifiers succeeded. The joined
    // lines keep their "[notify-test] " prefix, and the separator is added only from the second
    // line on.
    std::string details;
    for (const auto& f : failures) details += (details.empty() ? "" : " | ") + f;
    return platform::fail("Notification test failed: " + details);
}

}  // namespace velmora::notifications
