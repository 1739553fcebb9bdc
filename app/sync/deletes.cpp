// Working off the queue of local files whose documents were deleted on the service.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/config/config.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/sync/sync.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::sync {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTrashFolder = ".velmora-trash";

bool exists_no_follow(const fs::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "name (n).ext", or "name (n)" for a name without an extension (a leading dot alone
// is no extension).
std::string numbered_name(const std::string& file_name, unsigned long n) {
    std::string stem = file_name, ext;
    const auto dot = file_name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = file_name.substr(0, dot);
        ext = file_name.substr(dot + 1);
    }
    if (!platform::text::is_valid_utf8(stem)) stem.clear();
    if (!platform::text::is_valid_utf8(ext)) ext.clear();
    std::string out = stem + " (" + std::to_string(n) + ")";
    if (!ext.empty()) out += "." + ext;
    return out;
}

fs::path free_destination(const fs::path& trash, const std::string& file_name) {
    fs::path dest = trash / file_name;
    for (unsigned long n = 1; exists_no_follow(dest); ++n) dest = trash / numbered_name(file_name, n);
    return dest;
}

// Copies and then deletes the source, only when both the read and the write succeeded.
void copy_then_delete(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return;
    std::error_code ec;
    fs::remove(from, ec);
}

// Deletes the file or moves it into the root's trash folder.
void remove_local(const config::RootMatch& match, bool to_trash) {
    const fs::path trash = fs::path(match.root) / kTrashFolder;
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (!to_trash) {
        fs::remove(match.path, ec);
        return;
    }
    if (!exists_no_follow(match.path)) return;
    const fs::path dest = free_destination(trash, match.path.filename().string());
    fs::rename(match.path, dest, ec);
    if (ec) copy_then_delete(match.path, dest);
}

}  // namespace

platform::Result<json> apply_pending_remote_deletes() {
    // The slow part works on a snapshot; the result is then applied to the file as it is
    // at the end, so that what the agent queued or recorded meanwhile is kept.
    const json snapshot = config::read_state();
    const config::DesktopConfig cfg = config::read_cfg();
    json queue = json::array();
    bool queue_is_array = false;
    json original_queue;
    bool had_queue = false;
    if (snapshot.is_object())
        if (auto it = snapshot.find("pending_remote_deletes"); it != snapshot.end()) {
            had_queue = true;
            original_queue = *it;
            if (it->is_array()) {
                queue = *it;
                queue_is_array = true;
            }
        }

    std::vector<json> done;                 // elements that leave the queue
    std::vector<std::string> forget_paths;  // tracked files no longer tracked
    std::uint64_t count = 0;
    for (const json& element : queue) {
        const json* path_value = nullptr;
        if (element.is_object())
            if (auto it = element.find("path"); it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                path_value = &*it;
        if (!path_value) {
            done.push_back(element);  // nothing usable: discarded without a file operation
            continue;
        }
        const std::string& path = path_value->get_ref<const std::string&>();
        auto match = config::resolve_root_for_path(path, cfg.root_paths);
        if (!match) continue;  // in no configured root: stays queued for a later call
        remove_local(*match, cfg.delete_to_trash);
        // A file that is still there was neither moved nor deleted: it stays queued and
        // tracked, and is not counted.
        if (exists_no_follow(match->path)) continue;
        done.push_back(element);
        forget_paths.push_back(path);
        ++count;
    }

    auto written = config::update_state([&](json& state) -> platform::Result<bool> {
        if (!state.is_object()) return true;  // rewritten as it is
        if (auto it = state.find("pending_remote_deletes"); it != state.end()) {
            if (it->is_array()) {
                json kept = json::array();
                std::vector<bool> used(done.size(), false);
                for (auto& element : *it) {
                    bool removed = false;
                    for (std::size_t i = 0; i < done.size() && !removed; ++i)
                        if (!used[i] && done[i] == element) used[i] = removed = true;
                    if (!removed) kept.push_back(std::move(element));
                }
                if (kept.empty()) {
                    state.erase(it);
                } else {
                    *it = std::move(kept);
                }
            } else if (!queue_is_array && had_queue && *it == original_queue) {
                state.erase(it);  // a queue that is no array counts as empty and goes
            }
        }
        if (auto files = state.find("files"); files != state.end() && files->is_object())
            for (const auto& path : forget_paths) files->erase(path);
        return true;
    });
    if (!written) return std::move(written).take_error();
    return json(count);
}

}  // namespace velmora::sync
