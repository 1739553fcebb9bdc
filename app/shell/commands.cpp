// The command table: one row per page command, with the argument struct of each.
#include "app/shell/commands.hpp"

#include "app/config/commands.hpp"
#include "app/config/state.hpp"
#include "app/files/files.hpp"
#include "app/groups/groups.hpp"
#include "app/metrics/metrics.hpp"
#include "app/notifications/notifications.hpp"
#include "app/service/account.hpp"
#include "app/service/profile.hpp"
#include "app/service/reset.hpp"
#include "app/shell/opener.hpp"
#include "platform/json/json.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/sync/sync.hpp"
#include "platform/desktop/app.hpp"

namespace velmora::shell {

namespace {

using Text = std::string;
using OptText = std::optional<std::string>;
using OptFlag = std::optional<bool>;
using OptCount = std::optional<std::uint64_t>;
using OptCount32 = std::optional<std::uint32_t>;
using OptTexts = std::optional<std::vector<std::string>>;

// --- Desktop configuration and local state --------------------------------------------

struct SaveSettingsArgs {
    nlohmann::json cfg;  // an object, or an array in field order: the settings reader judges it
    // fields() holds no values, only pairs of a JSON key and a pointer to the member that takes
    // its value. The key text is the page's spelling in camelCase, the member the C++ one, so
    // renaming a member is harmless while renaming a key changes what the page must send. A new
    // member needs its own entry here, or no key is tied to it.
    static constexpr auto fields() { return std::tuple{required_key("cfg", &SaveSettingsArgs::cfg)}; }
};

// --- Service client and account -------------------------------------------------------

struct LoginArgs {
    // All three are required and share one type, so the compiler cannot tell a swapped pair apart.
    // The row for login_user passes them by name in the order base, username, password.
    Text api_base, username, password;
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &LoginArgs::api_base), required_key("username", &LoginArgs::username),
                          required_key("password", &LoginArgs::password)};
    }
};

// Here the display name is required, whereas ProfileUpdateArgs leaves it optional: a sign-up has
// to bring all four values at once.
struct SignupArgs {
    Text api_base, username, name, password;
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &SignupArgs::api_base), required_key("username", &SignupArgs::username),
                          required_key("name", &SignupArgs::name), required_key("password", &SignupArgs::password)};
    }
};

// The reset takes two commands. This one identifies the account by email; PasswordResetArgs then
// brings a token instead.
struct PasswordResetRequestArgs {
    Text api_base, email;
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &PasswordResetRequestArgs::api_base),
                          required_key("email", &PasswordResetRequestArgs::email)};
    }
};

// No email or username travels with the token, so the token is all the service is given to tell
// which account the new password belongs to.
struct PasswordResetArgs {
    Text api_base, token, new_password;
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &PasswordResetArgs::api_base),
                          required_key("token", &PasswordResetArgs::token),
                          required_key("newPassword", &PasswordResetArgs::new_password)};
    }
};

// For calls that cannot do without an explicit service address. OptApiBaseArgs is the variant that
// lets the page leave it out.
struct ApiBaseArgs {
    Text api_base;
    static constexpr auto fields() { return std::tuple{required_key("apiBase", &ApiBaseArgs::api_base)}; }
};

// An absent base stays an empty optional. load_account_profile and get_activity receive it as it
// is, so no default address is chosen in this table.
struct OptApiBaseArgs {
    OptText api_base;
    static constexpr auto fields() { return std::tuple{optional_key("apiBase", &OptApiBaseArgs::api_base)}; }
};

// Each poll is a complete call of its own: neither this struct nor its row remembers the token, so
// the page sends it again every time it asks.
struct OauthPollArgs {
    Text api_base, poll_token;
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &OauthPollArgs::api_base),
                          required_key("pollToken", &OauthPollArgs::poll_token)};
    }
};

// Shared by check_auth_status and check_capabilities, so a change of keys alters both commands.
// The optional keeps "no token sent" apart from an empty token, and both rows pass that difference
// on.
struct AuthCheckArgs {
    Text api_base;
    OptText auth_token;
    static constexpr auto fields() {
        return std::tuple{required_key("apiBase", &AuthCheckArgs::api_base),
                          optional_key("authToken", &AuthCheckArgs::auth_token)};
    }
};

// Every key is optional, which allows a partial update: {"role": "editor"} fills role and leaves
// api_base and name as empty optionals, and the service call receives all three in that state.
struct ProfileUpdateArgs {
    OptText api_base, name, role;
    static constexpr auto fields() {
        return std::tuple{optional_key("apiBase", &ProfileUpdateArgs::api_base),
                          optional_key("name", &ProfileUpdateArgs::name), optional_key("role", &ProfileUpdateArgs::role)};
    }
};

// Unlike the profile update, this is no partial change: both keys are required, so the page sends
// both flags even when one has changed. The false initialisers only give the members a defined
// value until they are filled.
struct UserFlagsArgs {
    bool include_own_documents_in_feedback = false;
    bool default_publish = false;
    static constexpr auto fields() {
        return std::tuple{required_key("includeOwnDocumentsInFeedback", &UserFlagsArgs::include_own_documents_in_feedback),
                          required_key("defaultPublish", &UserFlagsArgs::default_publish)};
    }
};

// `opts` is an object or an array of booleans: the options reader judges it.
struct ResetUserDataArgs {
    std::optional<nlohmann::json> opts;
    static constexpr auto fields() { return std::tuple{optional_key("opts", &ResetUserDataArgs::opts)}; }
};

// Works in three steps: the raw options are turned into typed ones, a progress callback is set up
// for the page, and the service does the reset with both. It is a named function rather than a
// lambda in the table, and its row sets kSyncProc because call.sync_proc() is used below.
platform::Result<nlohmann::ordered_json> reset_user_data(const ResetUserDataArgs& a, const Invocation& call) {
    // Stays empty when the page sends no `opts`; the service then receives an empty optional,
    // which is different from options that were read and turned out to be all default.
    std::optional<service::ResetUserDataOptions> opts;
    if (a.opts) {
        // The options are read before anything is reset, so a malformed value ends the call here
        // with no data touched. The reader's own message is kept at the end of the error, after
        // the names of the argument and the command.
        auto read = service::read_reset_options(*a.opts);
        if (!read.ok()) return platform::fail("invalid args `opts` for command `reset_user_data`: " + read.error());
        opts = *read;
    }
    // The remote cleanup's progress goes to the page as it happens ("reset-progress").
    platform::desktop::App* app = platform::desktop::App::current();
    // The callback holds a plain pointer, so before each send it checks that the same app is still
    // the current one. If the app has gone or been replaced, or there was none to begin with, the
    // step is dropped and the pointer is not used. Step "files" at 3 of 10 is sent as {"step":
    // "files", "done": 3, "total": 10}.
    auto progress = [app](std::string_view step, std::uint64_t done, std::uint64_t total) {
        if (app && platform::desktop::App::current() == app)
            app->emit("reset-progress", nlohmann::json{{"step", step}, {"done", done}, {"total", total}});
    };
    // `progress` captures only the app pointer by value, so it does not depend on `a` or `call`
    // staying alive.
    auto result = service::reset_user_data(opts, call.sync_proc(), nullptr, progress);
    // The error is moved out of the result and becomes the answer; the value may be read only past
    // this check.
    if (!result.ok()) return std::move(result).take_error();
    // The answer type is ordered_json, which keeps keys in the order they were inserted, where
    // plain nlohmann::json would sort them by name.
    return result->to_json();
}

// --- Local files and folders ----------------------------------------------------------

struct ListDirArgs {
    // Both keys may be absent, so a call with no arguments is valid input. The row hands the two
    // optionals on as path, then root, without filling in either.
    OptText path, root_path;
    static constexpr auto fields() {
        return std::tuple{optional_key("path", &ListDirArgs::path), optional_key("rootPath", &ListDirArgs::root_path)};
    }
};

// max_bytes is a 64-bit count and optional: no limit sent and a limit of 0 are different values,
// and files::read_file sees which one it was. No default limit is set in this table.
struct ReadFileArgs {
    Text rel_path;
    OptCount max_bytes;
    static constexpr auto fields() {
        return std::tuple{required_key("relPath", &ReadFileArgs::rel_path),
                          optional_key("maxBytes", &ReadFileArgs::max_bytes)};
    }
};

// The content comes as base64 because a JSON string holds text, not arbitrary bytes. That makes it
// a third larger: 3,000 bytes arrive as 4,000 characters. The row passes the text on undecoded.
struct WriteFileArgs {
    Text rel_path, data_base64;
    static constexpr auto fields() {
        return std::tuple{required_key("relPath", &WriteFileArgs::rel_path),
                          required_key("dataBase64", &WriteFileArgs::data_base64)};
    }
};

// create_folder and create_group_for_folder
struct NewFolderArgs {
    // Two commands share this struct, so a key added for one of them is accepted by the other as
    // well.
    Text name;
    // Without a parent both commands receive an empty optional rather than an empty path; where
    // the new folder then goes is left to the files functions.
    OptText parent;
    static constexpr auto fields() {
        return std::tuple{required_key("name", &NewFolderArgs::name), optional_key("parent", &NewFolderArgs::parent)};
    }
};

// Path first, then the new name. Both are strings, so a swapped pair would still compile; keep the
// order of files::rename_entry.
struct RenameEntryArgs {
    Text rel_path, new_name;
    static constexpr auto fields() {
        return std::tuple{required_key("relPath", &RenameEntryArgs::rel_path),
                          required_key("newName", &RenameEntryArgs::new_name)};
    }
};

// The second value is the directory to move into, not the full new path. Changing the entry's name
// is the job of rename_entry.
struct MoveEntryArgs {
    Text rel_src, rel_dst_dir;
    static constexpr auto fields() {
        return std::tuple{required_key("relSrc", &MoveEntryArgs::rel_src),
                          required_key("relDstDir", &MoveEntryArgs::rel_dst_dir)};
    }
};

// delete_entry and open_path
struct RelPathArgs {
    // The same single key serves a destructive command and a harmless one, so a change made here
    // for open_path also reaches delete_entry.
    Text rel_path;
    static constexpr auto fields() { return std::tuple{required_key("relPath", &RelPathArgs::rel_path)}; }
};

// include_subfolders has three states: absent, false and true. The row passes the optional on
// whole, so an absent key is not quietly turned into false here.
struct ImportFolderArgs {
    Text source_path, dest_folder;
    OptFlag include_subfolders;
    static constexpr auto fields() {
        return std::tuple{required_key("sourcePath", &ImportFolderArgs::source_path),
                          required_key("destFolder", &ImportFolderArgs::dest_folder),
                          optional_key("includeSubfolders", &ImportFolderArgs::include_subfolders)};
    }
};

// The text is not opened directly: files::open_root_target turns it into a target or an error
// first, and open_in_desktop acts only on a target.
struct OpenRootArgs {
    Text root;
    static constexpr auto fields() { return std::tuple{required_key("root", &OpenRootArgs::root)}; }
};

// open_path and open_root: hands the checked target to the desktop's opener.
platform::Result<nlohmann::json> open_in_desktop(platform::Result<std::string> target) {
    // Taking the Result itself lets both rows pass the outcome of their check straight in. A
    // refused path returns its error here, before the opener is reached.
    if (!target) return std::move(target).take_error();
    // The opener reports a status with no value, so only its error is carried over to this
    // function's result type.
    if (auto st = open_external_target(*target); !st) return std::move(st).take_error();
    // JSON null is the success answer: the page learns that the call went through, and there is no
    // value to report.
    return nlohmann::json(nullptr);
}

// --- Groups and documents -------------------------------------------------------------

struct SetupGroupsQueryArgs {
    // Every filter is optional, so an empty query is valid. The row passes these members by
    // position, in the order they are declared here; a filter added in the middle has to be added
    // at the same place in the row.
    OptFlag own_only;
    OptText query;
    // Unsigned and 32 bits wide, so a page number cannot be negative once it is stored. An absent
    // page stays distinct from page 0.
    OptCount32 page, page_size;
    OptText category, visibility, sort;
    static constexpr auto fields() {
        using A = SetupGroupsQueryArgs;
        return std::tuple{optional_key("ownOnly", &A::own_only),     optional_key("query", &A::query),
                          optional_key("page", &A::page),            optional_key("pageSize", &A::page_size),
                          optional_key("category", &A::category),    optional_key("visibility", &A::visibility),
                          optional_key("sort", &A::sort)};
    }
};

struct NameArgs {
    Text name;
    static constexpr auto fields() { return std::tuple{required_key("name", &NameArgs::name)}; }
};

// The mapping rests on the folder and the group's id, both required. The group's name only
// accompanies them and may be left out, in which case map_folder_to_group receives an empty
// optional.
struct FolderGroupArgs {
    Text folder_path, group_id;
    OptText group_name;
    static constexpr auto fields() {
        return std::tuple{required_key("folderPath", &FolderGroupArgs::folder_path),
                          required_key("groupId", &FolderGroupArgs::group_id),
                          optional_key("groupName", &FolderGroupArgs::group_name)};
    }
};

struct InviteTokenArgs {
    Text token;
    static constexpr auto fields() { return std::tuple{required_key("token", &InviteTokenArgs::token)}; }
};

// One call carries the whole list, so the page gets a single result for all addresses. An empty
// array and a missing key are not the same input: the first is a list of no entries, the second
// lacks a required key.
struct GroupInvitesArgs {
    Text group_id;
    std::vector<std::string> emails;
    static constexpr auto fields() {
        return std::tuple{required_key("groupId", &GroupInvitesArgs::group_id),
                          required_key("emails", &GroupInvitesArgs::emails)};
    }
};

// Used by both get_document_meta and get_document_feedback; a key added here becomes part of both
// commands.
struct DocumentArgs {
    Text doc_id;
    static constexpr auto fields() { return std::tuple{required_key("docId", &DocumentArgs::doc_id)}; }
};

// States the wanted result instead of asking for a toggle: sending isPublished true twice asks for
// the same state twice and does not flip it back.
struct DocumentPublishArgs {
    Text doc_id;
    bool is_published = false;
    static constexpr auto fields() {
        return std::tuple{required_key("docId", &DocumentPublishArgs::doc_id),
                          required_key("isPublished", &DocumentPublishArgs::is_published)};
    }
};

// --- Sync agent -----------------------------------------------------------------------

struct StartSyncArgs {
    Text api_base;
    OptText root_path;
    // The single root and the list are separate keys, and either, both or neither may be present.
    // The row forwards both without merging them or preferring one, so that choice belongs to the
    // sync code.
    OptTexts root_paths;
    OptFlag notify, generate_feedback, use_sidecar;
    OptText python_path;
    static constexpr auto fields() {
        using A = StartSyncArgs;
        return std::tuple{required_key("apiBase", &A::api_base),
                          optional_key("rootPath", &A::root_path),
                          optional_key("rootPaths", &A::root_paths),
                          optional_key("notify", &A::notify),
                          optional_key("generateFeedback", &A::generate_feedback),
                          optional_key("useSidecar", &A::use_sidecar),
                          optional_key("pythonPath", &A::python_path)};
    }
};

// For a single pass. It has no notify key, unlike StartSyncArgs, while the two root keys have the
// same form in both.
struct SyncOnceArgs {
    Text api_base;
    OptText root_path;
    OptTexts root_paths;
    OptFlag generate_feedback;
    OptText python_path;
    OptFlag use_sidecar;
    static constexpr auto fields() {
        using A = SyncOnceArgs;
        return std::tuple{required_key("apiBase", &A::api_base),
                          optional_key("rootPath", &A::root_path),
                          optional_key("rootPaths", &A::root_paths),
                          optional_key("generateFeedback", &A::generate_feedback),
                          optional_key("pythonPath", &A::python_path),
                          optional_key("useSidecar", &A::use_sidecar)};
    }
};

// The service address is optional here, although start_sync and sync_once require it, so a repair
// can be requested without one.
struct RepairStateArgs {
    OptText api_base;
    OptFlag process_missing;
    OptText python_path;
    OptFlag use_sidecar;
    static constexpr auto fields() {
        using A = RepairStateArgs;
        return std::tuple{optional_key("apiBase", &A::api_base), optional_key("processMissing", &A::process_missing),
                          optional_key("pythonPath", &A::python_path), optional_key("useSidecar", &A::use_sidecar)};
    }
};

// An absent path is handed on as an empty optional; the row itself does not pick an interpreter.
struct PythonPathArgs {
    OptText python_path;
    static constexpr auto fields() { return std::tuple{optional_key("pythonPath", &PythonPathArgs::python_path)}; }
};

// --- Notifications --------------------------------------------------------------------

struct NotificationEventsArgs {
    OptText api_base, group_id;
    // Each flag can be absent as well as true or false, and the query passes on which of the three
    // it was.
    OptFlag include_acknowledged, include_dismissed;
    OptCount32 page, page_size;
    static constexpr auto fields() {
        using A = NotificationEventsArgs;
        return std::tuple{optional_key("apiBase", &A::api_base),
                          optional_key("groupId", &A::group_id),
                          optional_key("includeAcknowledged", &A::include_acknowledged),
                          optional_key("includeDismissed", &A::include_dismissed),
                          optional_key("page", &A::page),
                          optional_key("pageSize", &A::page_size)};
    }
};

// acknowledge_notification_event and dismiss_notification_event
struct NotificationEventArgs {
    // Shared by the two commands that change one event. The event's id is required, while the base
    // may be left to the notifications code.
    Text event_id;
    OptText api_base;
    static constexpr auto fields() {
        return std::tuple{required_key("eventId", &NotificationEventArgs::event_id),
                          optional_key("apiBase", &NotificationEventArgs::api_base)};
    }
};

// note and api_base are both optional text, so exchanging them in the row would compile and send
// the address as the note. The callee takes the note before the base.
struct ShareNotificationArgs {
    Text event_id;
    OptText note, api_base;
    static constexpr auto fields() {
        return std::tuple{required_key("eventId", &ShareNotificationArgs::event_id),
                          optional_key("note", &ShareNotificationArgs::note),
                          optional_key("apiBase", &ShareNotificationArgs::api_base)};
    }
};

// The braces build the callee's query by position, so their order has to follow its fields, not
// the key names. page and page_size have the same type: if they were exchanged, page 2 of size 50
// would be requested as page 50 of size 2 with no compile error.
platform::Result<nlohmann::json> get_notification_events(const NotificationEventsArgs& a) {
    return notifications::get_notification_events(
        {a.api_base, a.group_id, a.include_acknowledged, a.include_dismissed, a.page, a.page_size});
}

// Both texts are required, so a notification with no body has to say so with an empty string
// instead of leaving the key out.
struct SummaryNotificationArgs {
    Text title, body;
    static constexpr auto fields() {
        return std::tuple{required_key("title", &SummaryNotificationArgs::title),
                          required_key("body", &SummaryNotificationArgs::body)};
    }
};

// The flag is passed on as an optional, which leaves the meaning of an absent key to
// send_test_notification.
struct TestNotificationArgs {
    OptFlag force_fallback;
    static constexpr auto fields() {
        return std::tuple{optional_key("forceFallback", &TestNotificationArgs::force_fallback)};
    }
};

// --- Usage metrics --------------------------------------------------------------------

struct ClientMetricArgs {
    // Only the event has to be given. An absent kind is passed on as such, and no default is put
    // in its place here.
    OptText kind;
    Text event;
    // Kept as raw JSON so that an event can carry data of whatever shape it needs; this layer does
    // not look inside it.
    std::optional<nlohmann::json> payload;
    static constexpr auto fields() {
        return std::tuple{optional_key("kind", &ClientMetricArgs::kind), required_key("event", &ClientMetricArgs::event),
                          optional_key("payload", &ClientMetricArgs::payload)};
    }
};

struct MetricsUploadArgs {
    OptText api_base;
    OptCount32 limit;
    static constexpr auto fields() {
        return std::tuple{optional_key("apiBase", &MetricsUploadArgs::api_base),
                          optional_key("limit", &MetricsUploadArgs::limit)};
    }
};

}  // namespace

// A row joins the name the page calls, a handler and, where needed, flags combined with |. A
// handler that uses call.app() has kAppHandle in its row, and one that uses call.sync_proc() has
// kSyncProc; keep this when a handler starts using either. A row with a struct in angle brackets
// receives that struct filled from the page's arguments. Nothing here looks for duplicate names,
// so a new row needs one that is not yet in the list.
const std::vector<CommandRow>& command_table() {
    // A function-local static: the rows are built on the first call, and C++ lets only one thread
    // do it while others wait. After that the table is constant, so it can be read from several
    // threads without a lock.
    static const std::vector<CommandRow> table = {
        // Desktop configuration and local state
        // The answer is made straight from the shared parse: a large state is not copied
        // once more on its way to the page.
        // The two large answers go as the text they are written in.
        command("get_state", [] { return platform::Result<AnswerValue>(AnswerValue::of_text(config::get_state_text())); }),
        command("clear_tasks", config::clear_tasks),
        command("load_settings", [] { return platform::Result<AnswerValue>(AnswerValue::of_text(config::load_settings_text())); }),
        command<SaveSettingsArgs>("save_settings", [](SaveSettingsArgs&& a) { return config::save_settings(std::move(a.cfg)); }),
        command("get_file_filters", config::get_file_filters),

        // Application shell
        command<ResolveCloseArgs>("resolve_close_behavior_decision", resolve_close_behavior_decision, kAppHandle),
        command<OpenUrlArgs>("open_url", open_url),

        // Service client and account
        command<LoginArgs>("login_user",
                           [](const LoginArgs& a) { return service::login_user(a.api_base, a.username, a.password); },
                           kNetwork),
        command<SignupArgs>("signup_user",
                            [](const SignupArgs& a) {
                                // Four strings in a row: the display name stands between username
                                // and password, and the compiler would accept another order.
                                return service::signup_user(a.api_base, a.username, a.name, a.password);
                            },
                            kNetwork),
        command<PasswordResetRequestArgs>(
            "request_password_reset",
            [](const PasswordResetRequestArgs& a) { return service::request_password_reset(a.api_base, a.email); },
            kNetwork),
        command<PasswordResetArgs>("reset_password_user",
                                   [](const PasswordResetArgs& a) {
                                       // The token takes the second place, where login_user has
                                       // the username, so the two calls should not be copied from
                                       // one another without checking the order.
                                       return service::reset_password_user(a.api_base, a.token, a.new_password);
                                   },
                                   kNetwork),
        command<ApiBaseArgs>("start_google_oauth",
                             [](const ApiBaseArgs& a) { return service::start_google_oauth(a.api_base); }, kNetwork),
        command<OauthPollArgs>("poll_google_oauth",
                               [](const OauthPollArgs& a) { return service::poll_google_oauth(a.api_base, a.poll_token); },
                               kNetwork),
        command("logout_user", [] { return service::logout_user(); }),
        command<AuthCheckArgs>("check_auth_status",
                               [](const AuthCheckArgs& a) { return service::check_auth_status(a.api_base, a.auth_token); },
                               kNetwork),
        command<AuthCheckArgs>("check_capabilities",
                               [](const AuthCheckArgs& a) { return service::check_capabilities(a.api_base, a.auth_token); },
                               kNetwork),
        command<OptApiBaseArgs>("load_account_profile",
                                [](const OptApiBaseArgs& a) { return service::load_account_profile(a.api_base); },
                                kNetwork),
        command<ProfileUpdateArgs>("update_account_profile",
                                   [](const ProfileUpdateArgs& a) {
                                       return service::update_account_profile(a.api_base, a.name, a.role);
                                   },
                                   kNetwork),
        command<UserFlagsArgs>("update_user_flags",
                               [](const UserFlagsArgs& a) {
                                   // Two plain flags side by side: exchanged, a user who allows
                                   // feedback on own documents but no default publishing would get
                                   // the opposite of both, and it would still compile.
                                   return service::update_user_flags(a.include_own_documents_in_feedback,
                                                                     a.default_publish);
                               },
                               kNetwork),
        command<ResetUserDataArgs>("reset_user_data", reset_user_data, kSyncProc | kNetwork),

        // Local files and folders
        // The listing goes to the page as the text it was written as.
        command<ListDirArgs>("list_dir",
                             [](const ListDirArgs& a) -> platform::Result<AnswerValue> {
                                 // The lambda names its return type because it returns an error on
                                 // one path and an AnswerValue on the other; without it the two
                                 // return statements would deduce different types and not compile.
                                 auto text = files::list_dir_text(a.path, a.root_path);
                                 if (!text) return std::move(text).take_error();
                                 // The text is moved out of the result into a shared, immutable
                                 // string, so a large listing is not copied on the way. `text`
                                 // must not be read after this.
                                 return AnswerValue::of_text(std::make_shared<const std::string>(std::move(*text)));
                             }),
        command<ReadFileArgs>("read_file",
                              [](const ReadFileArgs& a) { return files::read_file(a.rel_path, a.max_bytes); }),
        command<WriteFileArgs>("write_file",
                               [](const WriteFileArgs& a) { return files::write_file(a.rel_path, a.data_base64); }),
        command<NewFolderArgs>("create_folder",
                               [](const NewFolderArgs& a) { return files::create_folder(a.name, a.parent); }),
        command<RenameEntryArgs>("rename_entry",
                                 [](const RenameEntryArgs& a) { return files::rename_entry(a.rel_path, a.new_name); }),
        command<MoveEntryArgs>("move_entry",
                               [](const MoveEntryArgs& a) { return files::move_entry(a.rel_src, a.rel_dst_dir); }),
        command<RelPathArgs>("delete_entry", [](const RelPathArgs& a) { return files::delete_entry(a.rel_path); },
                             kNetwork),
        command<NewFolderArgs>(
            "create_group_for_folder",
            [](const NewFolderArgs& a) { return files::create_group_for_folder(a.name, a.parent); }, kNetwork),
        command<ImportFolderArgs>("import_folder",
                                  [](const ImportFolderArgs& a) {
                                      // Source first, then destination: both are plain strings,
                                      // and an exchange would import in the wrong direction.
                                      return files::import_folder(a.source_path, a.dest_folder, a.include_subfolders);
                                  }),
        command<RelPathArgs>("open_path",
                             [](const RelPathArgs& a) { return open_in_desktop(files::open_path_target(a.rel_path)); }),
        command<OpenRootArgs>("open_root",
                              [](const OpenRootArgs& a) { return open_in_desktop(files::open_root_target(a.root)); },
                              kAppHandle),

        // Groups and documents
        command<OptApiBaseArgs>("get_activity", [](const OptApiBaseArgs& a) { return groups::get_activity(a.api_base); },
                                 kNetwork),
        command<SetupGroupsQueryArgs>("list_setup_groups",
                                       [](const SetupGroupsQueryArgs& a) {
                                           // Positional again: category, visibility and sort are
                                           // all optional text, so only their order tells them
                                           // apart.
                                           return groups::list_setup_groups({a.own_only, a.query, a.page, a.page_size,
                                                                             a.category, a.visibility, a.sort});
                                       },
                                       kNetwork),
        command<NameArgs>("create_group_for_setup", [](const NameArgs& a) { return groups::create_group_for_setup(a.name); },
                           kNetwork),
        command<FolderGroupArgs>("map_folder_to_group",
                                 [](const FolderGroupArgs& a) {
                                     // Folder, then group id, then the optional name. This call
                                     // carries no kNetwork flag, unlike the group rows on either
                                     // side of it.
                                     return groups::map_folder_to_group(a.folder_path, a.group_id, a.group_name);
                                 }),
        command("list_pending_group_invites", groups::list_pending_group_invites, kNetwork),
        command<InviteTokenArgs>("accept_group_invite",
                                 [](const InviteTokenArgs& a) { return groups::accept_group_invite(a.token); }, kNetwork),
        command<GroupInvitesArgs>("send_group_invites",
                                  [](const GroupInvitesArgs& a) { return groups::send_group_invites(a.group_id, a.emails); },
                                  kNetwork),
        command("list_pending_group_deletes", groups::list_pending_group_deletes),
        command("apply_pending_group_deletes", groups::apply_pending_group_deletes, kNetwork),
        command<DocumentArgs>("get_document_meta", [](const DocumentArgs& a) { return groups::get_document_meta(a.doc_id); },
                              kNetwork),
        command<DocumentArgs>("get_document_feedback",
                              [](const DocumentArgs& a) { return groups::get_document_feedback(a.doc_id); }, kNetwork),
        command<DocumentPublishArgs>("set_document_publish",
                                     [](const DocumentPublishArgs& a) {
                                         return groups::set_document_publish(a.doc_id, a.is_published);
                                     },
                                     kNetwork),

        // Sync agent
        command<StartSyncArgs>("start_sync",
                               [](const StartSyncArgs& a, const Invocation& call) {
                                   // Needs both flags: the app for the sink that takes the log,
                                   // and the sync_proc handle. stop_sync and reset_user_data are
                                   // given call.sync_proc() too, so a change to how that handle is
                                   // used concerns all three commands.
                                   return sync::start_sync({a.api_base, a.root_path, a.root_paths, a.notify,
                                                            a.generate_feedback, a.python_path},
                                                           sync::app_log_sink(call.app()), call.sync_proc());
                               },
                               kAppHandle | kSyncProc),
        command("stop_sync", [](const NoArgs&, const Invocation& call) { return sync::stop_sync(call.sync_proc()); },
                kSyncProc),
        command<SyncOnceArgs>("sync_once",
                              [](const SyncOnceArgs& a, const Invocation& call) {
                                  // A single pass gets a log sink but no sync_proc, so it does not
                                  // go through the handle that start_sync and stop_sync use.
                                  return sync::sync_once({a.api_base, a.root_path, a.root_paths, a.generate_feedback},
                                                         sync::app_log_sink(call.app()));
                              },
                              kAppHandle | kNetwork),
        command<RepairStateArgs>("repair_state_cmd",
                                 [](const RepairStateArgs& a, const Invocation& call) {
                                     // Logs through the app as sync_once does, and likewise works
                                     // without the sync_proc handle.
                                     return sync::repair_state_cmd({a.api_base, a.process_missing},
                                                                   sync::app_log_sink(call.app()));
                                 },
                                 kAppHandle | kNetwork),
        command("get_status", sync::get_status),
        command<OptApiBaseArgs>("estimate_sync", [](const OptApiBaseArgs&) { return sync::estimate_sync(); }),
        command<PythonPathArgs>("test_environment",
                                [](const PythonPathArgs& a) { return sync::test_environment(a.python_path); },
                                kNetwork),
        command("list_pending_remote_deletes", sync::list_pending_remote_deletes),
        command("apply_pending_remote_deletes",
                [](const NoArgs&, const Invocation& call) {
                    // Applying the deletes reports to the app's log and therefore needs the app;
                    // the command that only lists them takes neither arguments nor a handle.
                    return sync::apply_pending_remote_deletes(sync::app_log_sink(call.app()));
                },
                kAppHandle),

        // Notifications
        command<NotificationEventsArgs>("get_notification_events", get_notification_events, kNetwork),
        command<NotificationEventArgs>("acknowledge_notification_event",
                                       [](const NotificationEventArgs& a) {
                                           return notifications::acknowledge_notification_event(a.event_id,
                                                                                                 a.api_base);
                                       },
                                       kNetwork),
        command<NotificationEventArgs>("dismiss_notification_event",
                                       [](const NotificationEventArgs& a) {
                                           return notifications::dismiss_notification_event(a.event_id, a.api_base);
                                       },
                                       kNetwork),
        command<ShareNotificationArgs>("share_notification_event",
                                       [](const ShareNotificationArgs& a) {
                                           // The note comes before the base, in contrast to the
                                           // two rows above, where the base directly follows the
                                           // event's id.
                                           return notifications::share_notification_event(a.event_id, a.note,
                                                                                          a.api_base);
                                       },
                                       kNetwork),
        // Both wait on the session bus (and on notify-send), each step bounded in time.
        command<SummaryNotificationArgs>("send_summary_notification",
                                         [](const SummaryNotificationArgs& a, const Invocation& call) {
                                             return notifications::send_summary_notification(call.app(), a.title,
                                                                                             a.body);
                                         },
                                         kAppHandle | kNetwork),
        command<TestNotificationArgs>("send_test_notification",
                                      [](const TestNotificationArgs& a, const Invocation& call) {
                                          return notifications::send_test_notification(call.app(), a.force_fallback);
                                      },
                                      kAppHandle | kNetwork),
        command("open_notifications_view", open_notifications_view, kAppHandle),

        // Usage metrics
        // Answers once its line is written, which may be by another call's worker: a burst
        // of recordings goes to the file in a few appends, and no worker waits for another's.
        deferred_command<ClientMetricArgs, nlohmann::json>(
            "record_client_metric",
            [](const ClientMetricArgs& a, Done<nlohmann::json> done) {
                // The handler returns nothing: the answer is given through `done`, which is moved
                // into the metrics code and may be called after this lambda has ended. From here
                // on that code is responsible for the answer, on failure too, as no other path in
                // this row gives one.
                metrics::record_client_metric(a.kind, a.event, a.payload, std::move(done));
            }),
        command("get_diagnostics_report", metrics::get_diagnostics_report),
        command("clear_diagnostics_metrics", metrics::clear_diagnostics_metrics),
        command<MetricsUploadArgs>("upload_pending_metrics",
                                   [](const MetricsUploadArgs& a) {
                                       // An absent limit is passed on as an empty optional, so the
                                       // metrics code can tell it from an explicit 0.
                                       return metrics::upload_pending_metrics(a.api_base, a.limit);
                                   },
                                   kNetwork),
    };
    // The reference stays valid until the program's static objects are destroyed, so callers may
    // keep it or pointers to its rows.
    return table;
}

}  // namespace velmora::shell
