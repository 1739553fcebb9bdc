// The command table: one row per page command.
#include "app/shell/commands.hpp"

#include "app/config/commands.hpp"
#include "app/service/account.hpp"
#include "app/service/profile.hpp"
#include "app/service/reset.hpp"
#include "platform/json/json.hpp"
#include "app/shell/shell_commands.hpp"

namespace velmora::shell {

namespace {
using T = ArgType;
constexpr bool req = true;
constexpr bool opt = false;

platform::Result<nlohmann::json> reset_user_data(const Invocation& c) {
    std::optional<service::ResetUserDataOptions> opts;
    if (const nlohmann::json* given = c.get("opts")) {
        auto read = service::read_reset_options(*given);
        if (!read.ok()) return platform::fail("invalid args `opts` for command `reset_user_data`: " + read.error());
        opts = *read;
    }
    auto result = service::reset_user_data(opts, c.sync_proc());
    if (!result.ok()) return std::move(result).take_error();
    return platform::json::parse(platform::json::dump_compact(result->to_json()));
}
}  // namespace

const std::vector<CommandRow>& command_table() {
    static const std::vector<CommandRow> table = {
        // Desktop configuration and local state
        {"get_state", [](const Invocation&) { return config::get_state(); }, {}},
        {"clear_tasks", [](const Invocation&) { return config::clear_tasks(); }, {}},
        {"load_settings", [](const Invocation&) { return config::load_settings(); }, {}},
        {"save_settings", [](const Invocation& c) { return config::save_settings(*c.get("cfg")); },
         {{"cfg", T::Any, req}}},
        {"get_file_filters", [](const Invocation&) { return config::get_file_filters(); }, {}},

        // Application shell
        {"resolve_close_behavior_decision", resolve_close_behavior_decision,
         {{"action", T::String, req}, {"remember", T::Boolean, opt}}, kAppHandle},
        {"open_url", open_url, {{"url", T::String, req}}},

        // Service client and account
        {"login_user",
         [](const Invocation& c) { return service::login_user(c.str("apiBase"), c.str("username"), c.str("password")); },
         {{"apiBase", T::String, req}, {"username", T::String, req}, {"password", T::String, req}}},
        {"signup_user",
         [](const Invocation& c) {
             return service::signup_user(c.str("apiBase"), c.str("username"), c.str("name"), c.str("password"));
         },
         {{"apiBase", T::String, req}, {"username", T::String, req}, {"name", T::String, req}, {"password", T::String, req}}},
        {"request_password_reset",
         [](const Invocation& c) { return service::request_password_reset(c.str("apiBase"), c.str("email")); }, {{"apiBase", T::String, req}, {"email", T::String, req}}},
        {"reset_password_user",
         [](const Invocation& c) {
             return service::reset_password_user(c.str("apiBase"), c.str("token"), c.str("newPassword"));
         },
         {{"apiBase", T::String, req}, {"token", T::String, req}, {"newPassword", T::String, req}}},
        {"start_google_oauth", [](const Invocation& c) { return service::start_google_oauth(c.str("apiBase")); }, {{"apiBase", T::String, req}}},
        {"poll_google_oauth",
         [](const Invocation& c) { return service::poll_google_oauth(c.str("apiBase"), c.str("pollToken")); }, {{"apiBase", T::String, req}, {"pollToken", T::String, req}}},
        {"logout_user", [](const Invocation&) { return service::logout_user(); }, {}},
        {"check_auth_status",
         [](const Invocation& c) { return service::check_auth_status(c.str("apiBase"), c.opt_str("authToken")); },
         {{"apiBase", T::String, req}, {"authToken", T::String, opt}}},
        {"check_capabilities",
         [](const Invocation& c) { return service::check_capabilities(c.str("apiBase"), c.opt_str("authToken")); },
         {{"apiBase", T::String, req}, {"authToken", T::String, opt}}},
        {"load_account_profile",
         [](const Invocation& c) { return service::load_account_profile(c.opt_str("apiBase")); }, {{"apiBase", T::String, opt}}},
        {"update_account_profile",
         [](const Invocation& c) {
             return service::update_account_profile(c.opt_str("apiBase"), c.opt_str("name"), c.opt_str("role"));
         }, {{"apiBase", T::String, opt}, {"name", T::String, opt}, {"role", T::String, opt}}},
        {"update_user_flags",
         [](const Invocation& c) {
             return service::update_user_flags(c.flag("includeOwnDocumentsInFeedback", true),
                                               c.flag("defaultPublish", true));
         },
         {{"includeOwnDocumentsInFeedback", T::Boolean, req}, {"defaultPublish", T::Boolean, req}}},
        {"reset_user_data", reset_user_data, {{"opts", T::Any, opt}}, kSyncProc},

        // Local files and folders
        {"list_dir", nullptr, {{"path", T::String, opt}, {"rootPath", T::String, opt}}},
        {"read_file", nullptr, {{"relPath", T::String, req}, {"maxBytes", T::Unsigned, opt}}},
        {"write_file", nullptr, {{"relPath", T::String, req}, {"dataBase64", T::String, req}}},
        {"create_folder", nullptr, {{"name", T::String, req}, {"parent", T::String, opt}}},
        {"rename_entry", nullptr, {{"relPath", T::String, req}, {"newName", T::String, req}}},
        {"move_entry", nullptr, {{"relSrc", T::String, req}, {"relDstDir", T::String, req}}},
        {"delete_entry", nullptr, {{"relPath", T::String, req}}},
        {"create_group_for_folder", nullptr, {{"name", T::String, req}, {"parent", T::String, opt}}},
        {"import_folder", nullptr,
         {{"sourcePath", T::String, req}, {"destFolder", T::String, req}, {"includeSubfolders", T::Boolean, opt}}},
        {"open_path", nullptr, {{"relPath", T::String, req}}},
        {"open_root", nullptr, {{"root", T::String, req}}, kAppHandle},

        // Groups and documents
        {"get_activity", nullptr, {{"apiBase", T::String, opt}}},
        {"list_setup_groups", nullptr,
         {{"ownOnly", T::Boolean, opt},
          {"query", T::String, opt},
          {"page", T::Unsigned, opt},
          {"pageSize", T::Unsigned, opt},
          {"category", T::String, opt},
          {"visibility", T::String, opt},
          {"sort", T::String, opt}}},
        {"create_group_for_setup", nullptr, {{"name", T::String, req}}},
        {"map_folder_to_group", nullptr,
         {{"folderPath", T::String, req}, {"groupId", T::String, req}, {"groupName", T::String, opt}}},
        {"list_pending_group_invites", nullptr, {}},
        {"accept_group_invite", nullptr, {{"token", T::String, req}}},
        {"send_group_invites", nullptr, {{"groupId", T::String, req}, {"emails", T::StringList, req}}},
        {"list_pending_group_deletes", nullptr, {}},
        {"apply_pending_group_deletes", nullptr, {}},
        {"get_document_meta", nullptr, {{"docId", T::String, req}}},
        {"get_document_feedback", nullptr, {{"docId", T::String, req}}},
        {"set_document_publish", nullptr, {{"docId", T::String, req}, {"isPublished", T::Boolean, req}}},

        // Sync agent
        {"start_sync", nullptr,
         {{"apiBase", T::String, req},
          {"rootPath", T::String, opt},
          {"rootPaths", T::StringList, opt},
          {"notify", T::Boolean, opt},
          {"generateFeedback", T::Boolean, opt},
          {"useSidecar", T::Boolean, opt},
          {"pythonPath", T::String, opt}},
         kAppHandle | kSyncProc},
        {"stop_sync", nullptr, {}, kSyncProc},
        {"sync_once", nullptr,
         {{"apiBase", T::String, req},
          {"rootPath", T::String, opt},
          {"rootPaths", T::StringList, opt},
          {"generateFeedback", T::Boolean, opt},
          {"pythonPath", T::String, opt},
          {"useSidecar", T::Boolean, opt}},
         kAppHandle},
        {"repair_state_cmd", nullptr,
         {{"apiBase", T::String, opt},
          {"processMissing", T::Boolean, opt},
          {"pythonPath", T::String, opt},
          {"useSidecar", T::Boolean, opt}},
         kAppHandle},
        {"get_status", nullptr, {}},
        {"estimate_sync", nullptr, {{"apiBase", T::String, opt}}},
        {"test_environment", nullptr, {{"pythonPath", T::String, opt}}},
        {"list_pending_remote_deletes", nullptr, {}},
        {"apply_pending_remote_deletes", nullptr, {}},

        // Notifications
        {"get_notification_events", nullptr,
         {{"apiBase", T::String, opt},
          {"groupId", T::String, opt},
          {"includeAcknowledged", T::Boolean, opt},
          {"includeDismissed", T::Boolean, opt},
          {"page", T::Unsigned, opt},
          {"pageSize", T::Unsigned, opt}}},
        {"acknowledge_notification_event", nullptr, {{"eventId", T::String, req}, {"apiBase", T::String, opt}}},
        {"dismiss_notification_event", nullptr, {{"eventId", T::String, req}, {"apiBase", T::String, opt}}},
        {"share_notification_event", nullptr,
         {{"eventId", T::String, req}, {"note", T::String, opt}, {"apiBase", T::String, opt}}},
        {"send_summary_notification", nullptr, {{"title", T::String, req}, {"body", T::String, req}}, kAppHandle},
        {"send_test_notification", nullptr, {{"forceFallback", T::Boolean, opt}}, kAppHandle},
        {"open_notifications_view", open_notifications_view, {}, kAppHandle},

        // Usage metrics
        {"record_client_metric", nullptr, {{"kind", T::String, opt}, {"event", T::String, req}, {"payload", T::Any, opt}}},
        {"get_diagnostics_report", nullptr, {}},
        {"clear_diagnostics_metrics", nullptr, {}},
        {"upload_pending_metrics", nullptr, {{"apiBase", T::String, opt}, {"limit", T::Integer, opt}}},
    };
    return table;
}

}  // namespace velmora::shell
