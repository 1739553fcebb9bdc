// The two file commands that reach the service: deleting a group folder deletes its
// group first, and a new folder becomes a group folder.
#include <sys/stat.h>

#include <iostream>

#include "app/config/config.hpp"
#include "app/config/groups.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/files/beneath.hpp"
#include "app/files/files.hpp"
#include "app/service/requests.hpp"
#include "app/service/url_ops.hpp"
#include "platform/text/utf8.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/http/status.hpp"

namespace velmora::files {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::fail;
namespace http = platform::http;

namespace {

std::string endpoint(std::string base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

template <class Body>
platform::Result<json> with_fresh_client(Body&& body) {
    auto client = http::CurlClient::create();
    if (!client.ok()) return fail(client.error());
    return body(**client);
}

bool same_folder(const fs::path& a, const fs::path& b) {
    return platform::fs::is_within(a, b) && platform::fs::is_within(b, a);
}

// Whether the folder's group id is known: listed in the state's groups, or written in the
// folder's own group metadata file.
bool known_group(const json& state, const fs::path& folder, const std::string& id) {
    if (state.is_object()) {
        auto groups = state.find("groups");
        if (groups != state.end() && groups->is_object() && groups->contains(id)) return true;
    }
    auto meta = platform::fs::read_file(folder / std::string(config::kGroupMetaFileName));
    if (!meta) return false;
    auto parsed = json::parse(*meta, nullptr, false);
    if (!parsed.is_object()) return false;
    auto gid = parsed.find("group_id");
    return gid != parsed.end() && gid->is_string() && gid->get<std::string>() == id;
}

// DELETE {base}/delete_group?group_id=...; only a 2xx answer deletes the group. A 404
// (or any other refusal) is no proof that the group is gone, so it fails like the rest.
platform::Status delete_service_group(http::Transport& transport, const config::DesktopConfig& cfg,
                                      const std::string& id) {
    service::Call call;
    call.method = "DELETE";
    call.url = endpoint(cfg.base_url, "/delete_group");
    call.query = {{"group_id", id}};
    call.label = "delete_group";
    call.read_body = false;
    service::add_token(call.headers, cfg.auth_token);
    auto answer = service::run_request(transport, call, service::Redirects::FollowDefault, service::Wording::Inline);
    if (!answer) return std::move(answer).take_error();
    int status = answer->status;
    if (status >= 200 && status <= 299) return {};
    return fail("Failed to delete group " + id + ": " + http::status_text(status));
}

// POST the new group's form, following at most three requests in all; answers the id.
platform::Result<std::string> create_service_group(http::Transport& transport, const config::DesktopConfig& cfg,
                                                   const std::string& name) {
    const std::string first = endpoint(cfg.base_url, "/create_group");
    http::Headers headers{service::form_content_type()};
    service::add_token_if_usable(headers, cfg.auth_token);
    const std::string body = http::form_encode({{"name", name},
                                                {"category", "Other"},
                                                {"description", "Created from desktop by " + *cfg.user_id},
                                                {"visibility", "private"}});
    std::string url = first;
    for (int request = 1;; ++request) {
        std::cout << "[create_group_for_folder] POST " << url << std::endl;
        http::Request req;
        req.method = "POST";
        req.url = url;
        req.headers = headers;
        // The token stays with the service it was issued by.
        if (!service::same_origin(first, url)) http::remove_header(req.headers, service::kAuthHeader);
        req.body = body;
        req.max_body = service::kSmallAnswerLimit;
        // A redirect is followed: its body is never read.
        req.skip_body = [](const http::Response& head) { return head.status >= 300 && head.status <= 399; };
        auto sent = transport.send(req);
        if (!sent.ok())
            return fail(sent.failure().kind == http::FailureKind::TooLarge ? "create_group " + sent.failure().detail
                                                                           : sent.failure().brief());
        const http::Response& answer = sent.response();
        const int status = answer.status;
        if (status >= 300 && status <= 399) {
            auto location = http::find_header(answer.headers, "Location");
            bool usable = location && !location->empty();
            if (usable)
                for (unsigned char c : *location)
                    if (c != '\t' && (c < 0x20 || c > 0x7E)) usable = false;
            if (!usable)
                return fail("create_group redirect with no Location (" + url + "): " + http::status_text(status));
            if (request >= 3) return fail("create_group failed: " + http::status_text(status));
            url = std::string(*location);
            continue;
        }
        if (status < 200 || status > 299) return fail("create_group failed: " + http::status_text(status));
        auto parsed = json::parse(answer.body, nullptr, false);
        if (parsed.is_discarded()) return fail("error decoding response body");
        if (!parsed.is_object() || !parsed.contains("group_id") || !parsed["group_id"].is_string())
            return fail("group_id missing");
        std::string id = parsed["group_id"].get<std::string>();
        std::cout << "[create_group_for_folder] created gid=" << id << std::endl;
        return id;
    }
}

std::string quoted(const fs::path& p) { return json(platform::fs::path_text(p)).dump(); }

// A group created for a folder that then kept its old name is not left behind unknown:
// it is deleted on the service again, or, when that fails, recorded as the group of the
// folder under its old name.
void forget_new_group(http::Transport& transport, const config::DesktopConfig& cfg, const std::string& id,
                      const std::string& folder_key) {
    auto deleted = delete_service_group(transport, cfg, id);
    if (deleted) {
        std::cout << "[create_group_for_folder] deleted the new group " << id << " again" << std::endl;
        return;
    }
    std::cout << "[create_group_for_folder] could not delete the new group " << id << " (" << deleted.error()
              << "); recorded it for " << json(folder_key).dump() << std::endl;
    (void)config::update_state([&](json& state) -> platform::Result<bool> {
        json* groups = config::state_object_member(state, "groups");
        if (!groups) return false;
        return config::group_paths_insert(*groups, id, folder_key);
    });
}

}  // namespace

// --- delete_entry ---------------------------------------------------------------------

platform::Result<json> delete_entry(http::Transport& transport, const std::string& rel_path) {
    std::cout << "[delete_entry] rel_path=" << rel_path << std::endl;
    const config::DesktopConfig cfg = config::read_cfg();
    const std::string& root = cfg.root_path;
    // A link is confined where it is, not where it leads: it is removed itself.
    auto target = confine_own_path(root, rel_path);
    if (!target) return std::move(target).take_error();

    // The root itself, in any spelling or through a link, is never removed.
    EntryPath entry = split_entry(*target);
    auto real_root = platform::fs::canonicalize(root);
    auto real_target = platform::fs::canonicalize(*target);
    if (entry.name.empty() || same_folder(target->lexically_normal(), fs::path(root).lexically_normal()) ||
        (real_root && real_target && *real_root == *real_target))
        return fail("The root folder cannot be deleted");

    struct stat st;
    const bool real_dir = ::lstat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string key = state_key(root, *target);

    // A group folder: a real folder directly in the root (as written), whose name carries
    // a group id that the state or the folder's metadata file knows.
    fs::path written = *target;
    if (!written.has_filename()) written = written.parent_path();
    std::string folder_name = written.filename().native();
    if (!platform::text::is_valid_utf8(folder_name)) folder_name.clear();
    if (real_dir && same_folder(written.parent_path(), fs::path(root))) {
        if (auto id = config::group_id_from_folder_name(folder_name)) {
            if (known_group(config::read_state(), *target, *id)) {
                if (auto st2 = delete_service_group(transport, cfg, *id); !st2) return std::move(st2).take_error();
            }
        }
    }

    auto dir = open_dir_beneath(root, entry.parent, false);
    if (!dir) return std::move(dir).take_error();
    if (auto removed = remove_entry_at(dir->get(), entry.name); !removed) return std::move(removed).take_error();

    // A failed state write does not undo the deletion; the records go on the next write.
    (void)config::update_state([&](json& state) -> platform::Result<bool> {
        bool changed = drop_file_records(state, key);
        if (real_dir && state.is_object()) {
            auto groups = state.find("groups");
            if (groups != state.end() && groups->is_object())
                changed = config::group_paths_remove_prefix(*groups, key) || changed;
        }
        return changed;
    });
    return json(nullptr);
}

platform::Result<json> delete_entry(const std::string& rel_path) {
    return with_fresh_client([&](http::Transport& t) { return delete_entry(t, rel_path); });
}

// --- create_group_for_folder ----------------------------------------------------------

platform::Result<json> create_group_for_folder(http::Transport& transport, const std::string& name,
                                               const std::optional<std::string>& parent) {
    const config::DesktopConfig cfg = config::read_cfg();
    if (!cfg.user_id) return fail("Missing user_id");
    const std::string& root = cfg.root_path;
    const bool has_parent = parent && !parent->empty();

    // Everything local is checked before the service is asked, so a bad name or path
    // never leaves a group behind on the service.
    if (auto st = config::validate_single_component(name); !st) return std::move(st).take_error();
    const fs::path base = has_parent ? fs::path(root) / *parent : fs::path(root);
    auto current = config::ensure_within_root(root, (base / name).native());
    if (!current) return std::move(current).take_error();
    auto parent_dir = config::ensure_within_root(root, base.native());
    if (!parent_dir) return std::move(parent_dir).take_error();
    struct stat st;
    if (::lstat(current->c_str(), &st) != 0) return errno_error();
    if (!S_ISDIR(st.st_mode)) return fail(platform::fs::os_error_text(ENOTDIR));

    auto id = create_service_group(transport, cfg, name);
    if (!id) return std::move(id).take_error();

    const std::string folder_name = config::safe_group_folder_name(name, *id);
    auto renamed = config::ensure_within_root(root, (base / folder_name).native());
    if (!renamed) return std::move(renamed).take_error();
    std::cout << "[create_group_for_folder] rename " << quoted(*current) << " -> " << quoted(*renamed) << std::endl;
    EntryPath from = split_entry(*current), to = split_entry(*renamed);
    if (from.name.empty() || to.name.empty() || from.parent != to.parent)
        return fail("Invalid name");
    if (from.name != to.name) {
        auto dir = open_dir_beneath(root, from.parent, false);
        platform::Status moved = dir ? rename_no_replace_at(dir->get(), from.name, dir->get(), to.name)
                                     : platform::Status(std::move(dir).take_error());
        if (!moved) {
            std::cout << "[create_group_for_folder] rename failed: " << moved.error() << std::endl;
            forget_new_group(transport, cfg, *id, state_key(root, *current));
            return std::move(moved).take_error();
        }
    }
    const std::string key = state_key(root, *renamed);
    (void)config::update_state([&](json& state) -> platform::Result<bool> {
        json* groups = config::state_object_member(state, "groups");
        if (!groups) return false;
        return config::group_paths_insert(*groups, *id, key);
    });
    return json(*id);
}

platform::Result<json> create_group_for_folder(const std::string& name, const std::optional<std::string>& parent) {
    return with_fresh_client([&](http::Transport& t) { return create_group_for_folder(t, name, parent); });
}

}  // namespace velmora::files
