// Records with a declared member order reach the page in that order: the settings record
// of load_settings and the result of reset_user_data, asked for by a page in a real window
// through the real bridge and the command table, as the program's page asks for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/settings.hpp"
#include "app/shell/commands.hpp"
#include "platform/desktop/app.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/platform/desktop/real_app.hpp"

namespace {

using nlohmann::json;
using platform::desktop::App;
namespace shell = velmora::shell;

// Lets a page invoke two commands and compares the key order it sees with the expected lists. The
// test builds the assets, the app and the command handler first, then a script inside the run
// collects the key lists into a local JSON value. The checks on that value come after the run has
// ended.
class AnswerOrder : public testsupport::TempHomeTest {};

TEST_F(AnswerOrder, SettingsAndTheResetResultKeepTheirMembersOrder) {
    testdesktop::TestAssets assets;
    assets.add("/index.html", testdesktop::kTestPage);
    assets.add("/main.js", "window.pageReady = true;");
    App app(testdesktop::test_options(assets));
    shell::SyncProc sync;
    app.set_command_handler(
        [&app, sync](platform::desktop::CommandCall call) { return shell::dispatch_command(app, sync, std::move(call)); });

    json seen;
    auto ran = testdesktop::run_with(app, [&](App& a) {
        // Key lists travel back as arrays because nlohmann::json sorts object members by name, so
        // returning the objects themselves would lose the order under test. An answer that is no
        // object becomes a one-element list such as "not an object: null", which fails the
        // comparisons below and shows the value.
        seen = testdesktop::call_js(
            "const B = window.__TEST_DESKTOP__;"
            "const keys = (v) => (v && typeof v === 'object') ? Object.keys(v) : ['not an object: ' + v];"
            "try {"
            "  const settings = await B.core.invoke('load_settings', {});"
            "  const reset = await B.core.invoke('reset_user_data', {});"
            "  return { settings: keys(settings), reset: keys(reset) };"
            "} catch (e) { return { error: String(e) }; }");
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    // Stops here on a rejected command, since converting the absent lists below would throw.
    ASSERT_FALSE(seen.contains("error") || seen.contains("js_error")) << seen.dump();

    std::vector<std::string> settings_keys = seen["settings"];
    EXPECT_EQ(settings_keys, velmora::config::config_keys());
    // The fixed count catches a member missing from both the answer and config_keys(), and keeps
    // begin() + 5 in range.
    ASSERT_EQ(settings_keys.size(), 31u);
    EXPECT_EQ(std::vector<std::string>(settings_keys.begin(), settings_keys.begin() + 5),
              (std::vector<std::string>{"base_url", "auth_token", "user_id", "root_path", "root_paths"}));
    std::vector<std::string> reset_keys = seen["reset"];
    // Vector equality covers names, count and order: swapping "warnings" and "errors" alone would
    // fail.
    const std::vector<std::string> declared = {"local_reset",      "remote_requested",    "remote_cleanup_attempted",
                                               "account_deleted",  "documents_deleted",   "groups_deleted",
                                               "memberships_removed", "group_meta_files_removed", "warnings",
                                               "errors"};
    EXPECT_EQ(reset_keys, declared);
}

}  // namespace
