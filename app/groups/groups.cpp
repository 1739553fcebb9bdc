// Setup group listing, invitations, group creation, folder mapping and the pending group
// deletions.
#include "app/groups/groups.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/groups.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/config/unicode.hpp"
#include "app/groups/request_util.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::groups {
namespace {

using namespace detail;
namespace fs = std::filesystem;

// An absent value and one holding just whitespace both come out as an empty string, so callers
// need a single empty() test to decide whether to send a parameter.
std::string trimmed(const std::optional<std::string>& text) {
    return text ? std::string(config::trim_unicode(*text)) : std::string();
}

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> count_of(const nlohmann::json& value) {
    // A non-negative number parsed from text is stored as unsigned and leaves here. The signed
    // check below serves values built in code from signed integers, where 5 passes and -1 does
    // not. Floats give nothing, even 3.0.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The answer points into `object`, so it is valid only while that value lives and is not changed.
// A non-object gives null instead of an exception, which lets callers probe list elements of any
// type.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// --- Setup group listing -----------------------------------------------------------------

http::Pairs setup_groups_query_pairs(const std::string& user_id, const SetupGroupsQuery& q) {
    // Out-of-range numbers are corrected, not refused: page 0 becomes 1, a page size of 0 becomes
    // 1, 900 becomes 500, and a missing size means 500.
    std::uint64_t page = q.page.value_or(1);
    if (page == 0) page = 1;
    std::uint64_t size = q.page_size.value_or(500);
    if (size == 0) size = 1;
    if (size > 500) size = 500;

    http::Pairs pairs{{"user_id", user_id},
                      {"own_groups_only", q.own_only.value_or(true) ? "true" : "false"},
                      {"page", std::to_string(page)},
                      {"page_size", std::to_string(size)}};
    const std::string query = trimmed(q.query);
    if (!query.empty()) pairs.emplace_back("query", query);
    // The pairs hold pointers to the optionals, so nothing is copied until trimming. Both filters
    // are compared in lower case: " All " becomes "all" and is left out like a blank one, while
    // "Internal" is sent as "internal".
    for (auto [key, value] : {std::pair{"category", &q.category}, std::pair{"visibility", &q.visibility}}) {
        const std::string lowered = config::to_lower_unicode(trimmed(*value));
        if (!lowered.empty() && lowered != "all") pairs.emplace_back(key, lowered);
    }
    // Unlike the two filters above, the sort text keeps its case.
    const std::string sort = trimmed(q.sort);
    if (!sort.empty()) pairs.emplace_back("sort", sort);
    return pairs;
}

// Rebuilds the reply field by field, so the page sees only known keys of the expected types. A
// reply that is not an object, or has no usable list, still gives an empty "groups" array and a
// numeric total.
nlohmann::json setup_group_list_from_reply(const nlohmann::json& reply) {
    nlohmann::json groups = nlohmann::json::array();
    std::uint64_t total = 0;
    if (reply.is_object()) {
        // This is the service's own total, not the length of the list built below: with a page
        // size of 500 it can be larger, and elements skipped below do not lower it.
        if (const auto* t = member(reply, "total_count")) total = count_of(*t).value_or(0);
        const auto* list = member(reply, "groups");
        if (list && list->is_array()) {
            for (const auto& element : *list) {
                const auto* id = member(element, "group_id");
                // A record without a string id could not be addressed by later commands, so it is
                // dropped. Elements that are not objects end here too, because member() gives null
                // for them.
                if (!id || !id->is_string()) continue;
                nlohmann::json record = nlohmann::json::object();
                record["group_id"] = *id;
                const auto* name = member(element, "name");
                // The id stands in for a missing or non-string name, so each record has a name to
                // show.
                record["name"] = name && name->is_string() ? *name : *id;
                for (const char* key : {"category", "datetime_created", "description", "visibility"}) {
                    const auto* value = member(element, key);
                    // A missing or wrongly typed field is left out of the record instead of being
                    // set to null; the counts below follow the same rule.
                    if (value && value->is_string()) record[key] = *value;
                }
                for (const char* key : {"document_count", "user_count"}) {
                    const auto* value = member(element, key);
                    if (value) {
                        if (auto n = count_of(*value)) record[key] = *n;
                    }
                }
                groups.push_back(std::move(record));
            }
        }
    }
    nlohmann::json result = nlohmann::json::object();
    result["groups"] = std::move(groups);
    result["total_count"] = total;
    return result;
}

Result<nlohmann::json> list_setup_groups(const SetupGroupsQuery& q) {
    const auto cfg = config::read_cfg();
    if (!cfg.user_id) return platform::fail("Missing user_id");
    const std::string base = config::normalize_base(cfg.base_url);
    auto reply = manual_get_json(cfg, base, "/load_groups", setup_groups_query_pairs(*cfg.user_id, q),
                                 "list_setup_groups failed: ");
    if (!reply.ok()) return reply;
    return setup_group_list_from_reply(*reply);
}

// --- Invitations -------------------------------------------------------------------------

Result<nlohmann::json> send_group_invites(const std::string& group_id, const std::vector<std::string>& emails) {
    const auto cfg = config::read_cfg();
    if (!cfg.user_id) return platform::fail("Missing user_id");
    const std::string base = config::normalize_base(cfg.base_url);
    const std::string admin = *cfg.user_id;
    // One client serves the whole batch, and the headers in `auth` are built once and copied into
    // each call.
    return service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
        http::Headers auth;
        service::add_token_if_usable(auth, service::token_for_base(cfg, base));
        // Answers true just for a 2xx status. A transport failure and a refusal both give false,
        // so one bad address does not stop the loop.
        auto post = [&](const std::string& path, std::string body, http::Header type) {
            Call call;
            call.method = "POST";
            call.url = base + path;
            call.headers = auth;
            call.headers.push_back(std::move(type));
            call.body = std::move(body);
            call.read_body = false;
            auto answer = send_manual(transport, call);
            return answer.ok() && service::is_success(answer->status);
        };

        std::vector<std::string> failed;
        for (const auto& entry : emails) {
            const std::string address(config::trim_unicode(entry));
            // Blank entries are neither sent nor reported as failed.
            if (address.empty()) continue;
            // The address may name an account (member invitation) or not yet (new-user
            // invitation); both go out and either one reaching the service is enough.
            const bool member = post("/admin/invite_member",
                                     service::compact_json({{"admin_id", admin}, {"group_id", group_id},
                                                            {"username", address}}),
                                     service::json_content_type());
            // The result goes into its own variable before the two are combined. Writing the calls
            // as `post(...) || post(...)` would skip this request whenever the member invitation
            // succeeded.
            const bool fresh = post("/admin/invite_new_user",
                                    service::compact_json({{"admin_id", admin}, {"email", address},
                                                           {"group_id", group_id}}),
                                    service::json_content_type());
            if (!member && !fresh) failed.push_back(address);
        }
        // The visibility update goes out after the last address whatever the invitations
        // answered, also for an empty list; its own answer is not judged.
        post("/admin/update_group",
             http::form_encode({{"group_id", group_id}, {"admin_id", admin}, {"visibility", "internal"}}),
             service::form_content_type());
        // Addresses that neither request could invite are named, so the page can offer
        // exactly those again.
        if (!failed.empty()) {
            std::string text = "Invitations failed for: ";
            // The separator goes before each address but the first, so failures A and B read "A,
            // B".
            for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i];
            return platform::fail(text);
        }
        return nlohmann::json(nullptr);
    });
}

Result<nlohmann::json> list_pending_group_invites() {
    const auto cfg = config::read_cfg();
    if (!cfg.user_id) return platform::fail("Missing user_id");
    // Asks for one fixed page of up to 50 entries and hands the service's JSON on as it came,
    // without the reshaping that list_setup_groups does.
    return manual_get_json(cfg, config::normalize_base(cfg.base_url), "/load_groups",
                           {{"user_id", *cfg.user_id},
                            {"own_groups_only", "true"},
                            {"filter_type", "pending"},
                            {"page", "1"},
                            {"page_size", "50"}},
                           "list_invites failed: ");
}

Result<nlohmann::json> accept_group_invite(const std::string& token) {
    const auto cfg = config::read_cfg();
    // Trailing slashes are removed so that appending a path gives exactly one: "host//" becomes
    // "host", then "host/accept_group_invitation".
    std::string base = cfg.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
        Call call;
        call.url = base + "/accept_group_invitation";
        call.query = {{"token", token}};
        call.carries_credentials = true;  // the invitation token must not follow to another origin
        call.read_body = false;
        // add_token attaches the token as configured, so an unusable one fails the call before
        // anything is sent. The calls using add_token_if_usable go out without it instead.
        service::add_token(call.headers, service::token_for_base(cfg, base));
        auto answer = send_standard(transport, call);
        if (!answer.ok()) return std::move(answer).take_error();
        if (!service::is_success(answer->status)) return refused("accept failed: ", answer->status);
        return nlohmann::json(nullptr);
    });
}

// --- Group creation and folder mapping ---------------------------------------------------

Result<nlohmann::json> create_group_for_setup(const std::string& name_arg) {
    const std::string name(config::trim_unicode(name_arg));
    if (name.empty()) return platform::fail("Group name cannot be empty");
    const auto cfg = config::read_cfg();
    if (!cfg.user_id) return platform::fail("Missing user_id");
    const std::string base = config::normalize_base(cfg.base_url);
    return service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
        Call call;
        call.method = "POST";
        call.url = base + "/create_group";
        call.headers = {service::form_content_type()};
        service::add_token_if_usable(call.headers, service::token_for_base(cfg, base));
        // The trimmed name is sent, and the same text serves as the fallback name in the result.
        // Category and visibility are fixed here, so a group made during setup starts out private.
        call.body = http::form_encode({{"name", name},
                                       {"category", "Other"},
                                       {"description", "Created from desktop setup by " + *cfg.user_id},
                                       {"visibility", "private"}});
        // The body is read here, unlike in the invitation calls: a refusal takes its message from
        // it and a success takes the new id.
        auto answer = send_manual(transport, call);
        if (!answer.ok()) return std::move(answer).take_error();
        if (!service::is_success(answer->status))
            return platform::fail("create_group_for_setup failed (" + http::status_text(answer->status) +
                                  "): " + service::parse_api_error(answer->body));
        auto reply = platform::json::parse(answer->body);
        if (!reply.ok()) return std::move(reply).take_error();
        const auto* id = member(*reply, "group_id");
        // Without a string id the caller could not map a folder to the group, so a 2xx reply
        // lacking one counts as a failure.
        if (!id || !id->is_string()) return platform::fail("group_id missing");
        const auto* reply_name = member(*reply, "name");
        nlohmann::json created = nlohmann::json::object();
        created["group_id"] = *id;
        // Wrapping `name` as JSON gives both branches of the conditional the same type.
        created["name"] = reply_name && reply_name->is_string() ? *reply_name : nlohmann::json(name);
        return created;
    });
}

void move_folder_to_group(nlohmann::json& groups, const std::string& group_id, const std::string& folder) {
    // The keys are copied first because the loop below erases entries, and erasing the one an
    // iterator stands on would invalidate it.
    std::vector<std::string> keys;
    for (auto it = groups.begin(); it != groups.end(); ++it) keys.push_back(it.key());
    for (const auto& key : keys) {
        if (key == group_id) continue;
        std::vector<std::string> kept;
        // Paths are compared as exact text, so `folder` must be spelled the way it was stored.
        // map_folder_to_group therefore passes the canonical path.
        for (auto& path : config::group_paths_from_value(groups[key]))
            if (path != folder) kept.push_back(std::move(path));
        // The shape of a value follows the number of paths left. Moving /a away from ["/a", "/b"]
        // leaves the plain string "/b", from ["/a", "/b", "/c"] the array ["/b", "/c"], and from
        // "/a" alone nothing, so the group's key is erased.
        if (kept.empty()) groups.erase(key);
        else if (kept.size() == 1) groups[key] = kept.front();
        else groups[key] = kept;
    }
    config::group_paths_insert(groups, group_id, folder);
}

Result<nlohmann::json> map_folder_to_group(const std::string& folder_path, const std::string& group_id_arg,
                                           const std::optional<std::string>& group_name) {
    const auto cfg = config::read_cfg();
    const std::string group_id(config::trim_unicode(group_id_arg));
    if (group_id.empty()) return platform::fail("group_id is required");
    const std::string folder_text(config::trim_unicode(folder_path));
    std::error_code ec;
    // The error_code overload turns a failed lookup, such as a denied permission, into false
    // instead of an exception, so it gets the same answer as a missing folder.
    if (folder_text.empty() || !fs::is_directory(fs::path(folder_text), ec))
        return platform::fail("Folder not found.");
    std::string stored = folder_text;
    // Resolves symbolic links and ".." so that the root check and the map both work on the real
    // location; if that fails, the trimmed input is kept. The text is repaired because a path may
    // hold arbitrary bytes while JSON strings must be UTF-8.
    auto canonical = fs::canonical(fs::path(folder_text), ec);
    if (!ec) stored = platform::text::repair_utf8(canonical.string());

    const auto roots = config::normalize_root_paths(cfg.root_path, cfg.root_paths);
    if (!config::resolve_root_for_path(stored, roots.root_paths))
        return platform::fail("Folder must be within a configured root.");

    // The folder's own file is written before the map, so a failure here returns with the map
    // untouched.
    auto meta = config::write_group_meta_file(fs::path(stored), group_id, group_name);
    if (!meta.ok()) return std::move(meta).take_error();

    // Only the map is ours: it is changed on the state as read under the lock, so what the
    // sync agent wrote meanwhile is kept.
    auto written = config::update_state_members(
        {nlohmann::json::json_pointer("/groups")}, [&](nlohmann::json& state) -> Result<bool> {
            nlohmann::json* groups = config::state_object_member(state, "groups");
            if (!groups) return false;
            move_folder_to_group(*groups, group_id, stored);
            return true;
        });
    if (!written.ok()) return std::move(written).take_error();
    return nlohmann::json(nullptr);
}

// --- Pending group deletions -------------------------------------------------------------

Result<nlohmann::json> list_pending_group_deletes() {
    const auto shared_state = config::read_state_polled_members();
    const nlohmann::json& state = *shared_state;
    nlohmann::json pending = nlohmann::json::array();
    if (const auto* queued = member(state, "pending_group_deletes")) pending = *queued;
    nlohmann::json result = nlohmann::json::object();
    // A missing queue gives an empty array and 0. A queue that is not an array is passed on as it
    // is, also with count 0, since the size of an object would not be a number of deletions.
    result["count"] = pending.is_array() ? pending.size() : 0;
    result["pending"] = std::move(pending);
    return result;
}

namespace {

// A queue element's usable group id.
std::optional<std::string> queued_group_id(const nlohmann::json& element) {
    const auto* id = member(element, "group_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    return id->get<std::string>();
}

// Removes the finished groups (and unusable elements) from the queue and the map of a
// fresh state; elements queued meanwhile and refused ones stay.
bool drop_finished(nlohmann::json& state, const std::set<std::string>& finished) {
    if (!state.is_object()) return false;
    auto queue = state.find("pending_group_deletes");
    if (queue != state.end()) {
        nlohmann::json kept = nlohmann::json::array();
        if (queue->is_array())
            for (const auto& element : *queue) {
                // Elements without a usable id go as well, since no request could ever be sent for
                // them. With A finished, the queue [A, {}, B] becomes [B].
                auto id = queued_group_id(element);
                if (id && !finished.count(*id)) kept.push_back(element);
            }
        // An emptied queue loses its key instead of staying as []. A queue that was not an array
        // also ends here, because nothing was kept from it.
        if (kept.empty()) state.erase(queue);
        else *queue = std::move(kept);
    }
    auto groups = state.find("groups");
    if (groups != state.end() && groups->is_object())
        for (const auto& id : finished) groups->erase(id);
    return true;
}

}  // namespace

// Works in three steps: collect ids from a snapshot, send the requests, then apply the outcome to
// a freshly read state. The snapshot itself is never written back, as it may be outdated by the
// time the requests are done.
Result<nlohmann::json> apply_pending_group_deletes() {
    const auto shared_state = config::read_state_shared();
    const nlohmann::json& state = *shared_state;
    const auto cfg = config::read_cfg();
    std::vector<std::string> ids;
    if (const auto* queue = member(state, "pending_group_deletes"); queue && queue->is_array())
        for (const auto& element : *queue)
            if (auto id = queued_group_id(element)) ids.push_back(*id);
    std::string base = cfg.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();

    // These three live outside the client callback so that groups finished before an early return
    // are still known when the state is written.
    std::set<std::string> finished;
    std::uint64_t deleted = 0;
    std::optional<platform::Error> failure;
    if (!ids.empty()) {
        auto run = service::with_fresh_client([&](http::Transport& transport) -> Result<nlohmann::json> {
            for (const auto& id : ids) {
                Call call;
                call.method = "DELETE";
                call.url = base + "/delete_group";
                call.query = {{"group_id", id}};
                call.read_body = false;
                service::add_token(call.headers, service::token_for_base(cfg, base));
                auto answer = send_standard(transport, call);
                // Leaves the loop at the first transport failure. The ids not yet tried are absent
                // from `finished`, so they stay queued for a later run.
                if (!answer.ok()) return std::move(answer).take_error();
                // Only a 2xx answer deletes; every refusal (404 included) stays queued.
                if (service::is_success(answer->status)) {
                    finished.insert(id);
                    // Counts 2xx answers, while `finished` holds distinct ids: an id queued twice
                    // and accepted twice adds 2 here and 1 there.
                    ++deleted;
                }
            }
            return nlohmann::json(nullptr);
        });
        if (!run.ok()) failure = std::move(run).take_error();
    }

    // Runs even when nothing was sent or the run broke off, so completed deletions are recorded
    // and unusable elements are cleared in either case.
    auto written = config::update_state_members(
        {nlohmann::json::json_pointer("/pending_group_deletes"), nlohmann::json::json_pointer("/groups")},
        [&](nlohmann::json& fresh) -> Result<bool> { return drop_finished(fresh, finished); });
    // Checked after the write, never before it, or the finished groups would stay queued. When
    // both steps fail, the transport error is the one reported.
    if (failure) return *failure;
    if (!written.ok()) return std::move(written).take_error();
    return nlohmann::json(deleted);
}

}  // namespace velmora::groups
