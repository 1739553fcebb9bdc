// The reset of all user data: agents, remote cleanup, then everything local.
#include "app/service/reset.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <thread>

#include "app/config/api_base.hpp"
#include "app/config/config.hpp"
#include "app/config/groups.hpp"
#include "app/config/keychain.hpp"
#include "app/config/paths.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/config/unicode.hpp"
#include "app/files/beneath.hpp"
#include "app/service/agents.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/record.hpp"

namespace velmora::service {
namespace fs = std::filesystem;

platform::Result<ResetUserDataOptions> read_reset_options(const nlohmann::json& value) {
    static const platform::json::RecordSchema schema{
        "struct ResetUserDataOptions",
        {{"delete_remote_data", platform::json::FieldKind::boolean, false},
         {"delete_own_documents", platform::json::FieldKind::boolean, false},
         {"delete_account", platform::json::FieldKind::boolean, false}}};
    auto values = platform::json::read_record_value(schema, value);
    if (!values.ok()) return std::move(values).take_error();
    return ResetUserDataOptions{(*values)[0].get<bool>(), (*values)[1].get<bool>(), (*values)[2].get<bool>()};
}

nlohmann::ordered_json ResetUserDataResult::to_json() const {
    nlohmann::ordered_json out;
    out["local_reset"] = local_reset;
    out["remote_requested"] = remote_requested;
    out["remote_cleanup_attempted"] = remote_cleanup_attempted;
    out["account_deleted"] = account_deleted;
    out["documents_deleted"] = documents_deleted;
    out["groups_deleted"] = groups_deleted;
    out["memberships_removed"] = memberships_removed;
    out["group_meta_files_removed"] = group_meta_files_removed;
    out["warnings"] = warnings;
    out["errors"] = errors;
    return out;
}

namespace {

std::string left_alone(const std::string& folder) {
    return "Left group folder " + platform::fs::path_text(folder) + " alone: it is not inside a configured root.";
}

// The real location of an existing folder, or nothing.
std::optional<fs::path> real_dir(const fs::path& path) {
    if (!platform::fs::is_dir_follow(path)) return std::nullopt;
    auto real = platform::fs::canonicalize(path);
    if (!real.ok()) return std::nullopt;
    return *real;
}

// The folders whose group metadata files go: the configured roots, and the group folders of
// the local state that lie inside one of them (a path found only in state.json is never
// walked), each with the configured root it lies in (empty for a root itself).
struct MetaFolder {
    std::string root;
    std::string folder;
};

std::vector<MetaFolder> meta_folders(const config::DesktopConfig& cfg, const nlohmann::json& state,
                                     std::vector<std::string>& warnings) {
    config::RootList roots = config::normalize_root_paths(cfg.root_path, cfg.root_paths);
    std::set<std::string> configured(roots.root_paths.begin(), roots.root_paths.end());
    std::vector<std::pair<std::string, fs::path>> real_roots;
    for (const auto& root : roots.root_paths)
        if (auto real = real_dir(root)) real_roots.emplace_back(root, *real);

    std::vector<MetaFolder> out;
    for (const auto& folder : config::collect_cleanup_roots(cfg, state)) {
        if (configured.count(folder)) {
            out.push_back({"", folder});
            continue;
        }
        auto real = real_dir(folder);
        if (!real) continue;  // nothing there to clean
        const std::string* inside = nullptr;
        for (const auto& [root, real_root] : real_roots)
            if (!inside && platform::fs::is_within(real_root, *real)) inside = &root;
        if (inside)
            out.push_back({*inside, folder});
        else
            warnings.push_back(left_alone(folder));
    }
    return out;
}

// Removes the group metadata files of one folder's tree. A group folder is opened below
// its root, so that a link swapped in for it (or for a folder on its way) after the check
// above cannot lead the walk out of the root; below it the walk follows no link.
void remove_group_meta(const MetaFolder& entry, std::size_t& removed, std::vector<std::string>& warnings) {
    if (entry.root.empty()) return config::remove_group_meta_recursive(entry.folder, removed, warnings);
    auto opened = files::open_dir_beneath(entry.root, entry.folder, false);
    if (!opened) {
        if (opened.error() == "Path outside root")
            warnings.push_back(left_alone(entry.folder));
        else
            warnings.push_back("Failed to read " + platform::fs::path_text(entry.folder) + ": " + opened.error());
        return;
    }
    config::remove_group_meta_at(opened->get(), entry.folder, removed, warnings);
}

// Forgets the sign-in token of every API base the secret store holds for this program,
// and the configured base's in any case. Without a secret store on the desktop there is
// nothing to forget: no warning, and no waiting for a listing that cannot come.
void forget_all_tokens(const config::DesktopConfig& cfg, std::vector<std::string>& warnings) {
    config::keychain_cache().clear();
    if (!platform::secret::present(config::keychain_options())) return;
    // The store may for a moment still list an entry it has just replaced or deleted, and
    // then fail to load it; a later look finds the list settled.
    auto listed = platform::secret::accounts(config::kKeychainService, config::keychain_options());
    for (int wait_ms : {50, 250, 1000}) {
        if (listed.ok()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        listed = platform::secret::accounts(config::kKeychainService, config::keychain_options());
    }
    if (listed.ok()) {
        for (const auto& account : *listed) {
            if (account.rfind("auth_token|", 0) != 0) continue;
            (void)platform::secret::remove({std::string(config::kKeychainService), account},
                                           config::keychain_options());
        }
    } else {
        warnings.push_back("Could not list the sign-in tokens in the secret store: " + listed.error());
    }
    if (!config::trim_unicode(cfg.base_url).empty()) config::keychain_delete_token(cfg.base_url);
    config::keychain_cache().clear();
}

// Removes a folder tree without following symbolic links (a link is removed, never
// entered) and leaves the folders of `keep` in place, with their ancestors. Answers the
// first failure's text.
class TreeRemover {
public:
    explicit TreeRemover(std::set<std::string> keep) : keep_(std::move(keep)) {}

    std::optional<std::string> first_error;
    std::vector<std::string> kept;

    // Removes `name` in the folder `parent_fd`; `path` is its full real path. Answers
    // whether it is gone.
    bool remove_at(int parent_fd, const char* name, const std::string& path) {
        if (keep_.count(path)) {
            kept.push_back(path);
            return false;
        }
        int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOTDIR || errno == ELOOP) return unlink_at(parent_fd, name, 0);
            note(errno);
            return false;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            note(errno);
            ::close(fd);
            return false;
        }
        bool all_gone = true;
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..") names.push_back(std::move(child));
        }
        for (const auto& child : names) all_gone = remove_at(::dirfd(dir), child.c_str(), path + "/" + child) && all_gone;
        ::closedir(dir);
        return all_gone && unlink_at(parent_fd, name, AT_REMOVEDIR);
    }

private:
    bool unlink_at(int parent_fd, const char* name, int flags) {
        if (::unlinkat(parent_fd, name, flags) == 0) return true;
        note(errno);
        return false;
    }
    void note(int err) {
        if (!first_error) first_error = platform::fs::os_error_text(err);
    }
    std::set<std::string> keep_;
};

// Deletes the settings folder, except configured roots inside it (each kept with a
// warning).
void remove_settings_dir(const fs::path& dir, const config::DesktopConfig& cfg, ResetUserDataResult& result) {
    if (!platform::fs::exists_no_follow(dir)) return;
    const std::string shown = platform::fs::path_text(dir);
    std::optional<std::string> failure;
    std::vector<std::string> kept;
    if (platform::fs::is_symlink(dir)) {
        // The link goes; whatever it points to stays.
        if (::unlink(dir.c_str()) != 0) failure = platform::fs::os_error_text(errno);
    } else {
        auto real = platform::fs::canonicalize(dir);
        std::set<std::string> keep;
        if (real.ok()) {
            for (const auto& root : config::normalize_root_paths(cfg.root_path, cfg.root_paths).root_paths) {
                auto real_root = real_dir(root);
                if (real_root && platform::fs::is_within(*real, *real_root)) keep.insert(real_root->string());
            }
        }
        fs::path parent = (real.ok() ? *real : dir).parent_path();
        int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent_fd < 0) {
            failure = platform::fs::os_error_text(errno);
        } else {
            TreeRemover remover(std::move(keep));
            fs::path top = real.ok() ? *real : dir;
            remover.remove_at(parent_fd, top.filename().c_str(), top.string());
            ::close(parent_fd);
            failure = remover.first_error;
            kept = remover.kept;
        }
    }
    for (const auto& root : kept)
        result.warnings.push_back("Left the configured root " + platform::fs::path_text(root) +
                                  " in place: it lies inside the settings directory " + shown + ".");
    if (failure) result.warnings.push_back("Failed to remove local cache directory " + shown + ": " + *failure);
}

void reset_local(const config::DesktopConfig& cfg, const nlohmann::json& state, ResetUserDataResult& result) {
    for (const auto& folder : meta_folders(cfg, state, result.warnings)) {
        std::size_t removed = 0;
        remove_group_meta(folder, removed, result.warnings);
        result.group_meta_files_removed += removed;
    }
    forget_all_tokens(cfg, result.warnings);

    const std::size_t errors_before = result.errors.size();
    const fs::path dir = config::cfg_dir();
    remove_settings_dir(dir, cfg, result);
    if (auto made = platform::fs::create_dirs(dir); !made)
        result.errors.push_back("Failed to create local cache directory " + platform::fs::path_text(dir) + ": " +
                                made.error());

    config::DesktopConfig fresh = config::DesktopConfig::defaults();
    std::string base = config::normalize_base(cfg.base_url);
    if (!base.empty()) fresh.base_url = base;
    fresh.use_keychain = cfg.use_keychain;
    if (auto written = config::write_cfg(fresh); !written)
        result.errors.push_back("Failed to write fresh desktop config: " + written.error());
    if (auto written = config::write_state(config::state_skeleton()); !written)
        result.errors.push_back("Failed to write fresh local state: " + written.error());
    result.local_reset = result.errors.size() == errors_before;
}

}  // namespace

platform::Result<ResetUserDataResult> reset_user_data(const std::optional<ResetUserDataOptions>& opts,
                                                 const shell::SyncProc& sync, http::Transport* transport,
                                                 const ResetProgress& progress) {
    ResetUserDataResult result;
    const bool remote = opts && (opts->delete_remote_data || opts->delete_account);
    result.remote_requested = remote;

    // No agent starts from here to the end, and none that this program started still runs
    // when the first file goes.
    auto no_starts = block_agent_starts();
    stop_all_agents(sync);

    const config::DesktopConfig cfg = config::read_cfg();
    const nlohmann::json state = config::read_state();

    if (remote) {
        result.remote_cleanup_attempted = true;
        auto cleaned =
            cleanup_remote_data(transport, cfg, opts->delete_own_documents, opts->delete_account, result, progress);
        if (!cleaned.ok()) return std::move(cleaned).take_error();
    }
    reset_local(cfg, state, result);
    return result;
}

}  // namespace velmora::service
