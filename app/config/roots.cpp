#include "app/config/roots.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include "app/config/groups.hpp"
#include "app/config/paths.hpp"
#include "app/config/unicode.hpp"
#include "platform/fs/fs.hpp"

namespace velmora::config {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOutside = "Path outside root";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool lexists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Resolves an existing path. A link that leads nowhere (or in a loop) cannot be shown to
// stay inside the root, so it counts as outside.
platform::Result<fs::path> resolve_existing(const fs::path& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        int err = errno;
        if (err == ENOENT || err == ELOOP) return platform::fail(kOutside);
        return platform::fail(platform::fs::os_error_text(err));
    }
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Path components without the empty one that a trailing separator leaves and without
// ".", which names no folder of its own: a root written as /home/u/./Velmora holds the
// same paths as /home/u/Velmora.
std::vector<fs::path> components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
        if (!c.empty() && c != ".") out.push_back(c);
    return out;
}

}  // namespace

namespace {

// A root trimmed and without its trailing separators, as a part of the text given; empty
// for a blank one.
std::string_view normalized_view(std::string_view root) {
    std::string_view t = trim_unicode(root);
    while (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    return t;
}

}  // namespace

std::optional<std::string> normalize_root_path(std::string_view root) {
    const std::string_view t = normalized_view(root);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

RootList normalize_root_paths(std::string_view root_path, const std::vector<std::string>& root_paths) {
    RootList out;
    // The repeat check looks the kept roots up by hash, through views of them: the list is
    // sized up front, so they never move. (An ordered set of copies compared the long
    // beginnings that the roots of one folder share, and allocated each root twice.)
    out.root_paths.reserve(root_paths.size() + 1);
    std::unordered_set<std::string_view> seen;
    seen.reserve(root_paths.size() + 1);
    auto add = [&](std::string_view text) {
        const std::string_view n = normalized_view(text);
        if (n.empty() || seen.count(n)) return;
        out.root_paths.emplace_back(n);
        seen.insert(out.root_paths.back());
    };
    add(root_path);
    for (const auto& r : root_paths) add(r);
    if (out.root_paths.empty()) out.root_paths.push_back(default_root());
    out.root_path = out.root_paths.front();
    return out;
}

platform::Result<fs::path> ensure_within_root(std::string_view root_text, std::string_view path_text) {
    if (has_nul(root_text) || has_nul(path_text)) return platform::fail(kOutside);
    const fs::path root{std::string(root_text)};
    const fs::path path{std::string(path_text)};

    if (!platform::fs::exists_follow(root)) {
        if (auto made = platform::fs::create_dirs(root); !made) return std::move(made).take_error();
    }
    auto canonical_root = platform::fs::canonicalize(root);
    if (!canonical_root) return std::move(canonical_root).take_error();

    const fs::path target = path.is_absolute() ? path : root / path;

    // Existence without following the last link: a link is judged by where it leads.
    if (lexists(target)) {
        auto resolved = resolve_existing(target);
        if (!resolved) return std::move(resolved).take_error();
        if (platform::fs::is_within(*canonical_root, *resolved)) return target;
        return platform::fail(kOutside);
    }

    // A path that does not exist yet: fold "." and ".." below the root as written, then
    // check the nearest existing ancestor.
    auto root_parts = components(root);
    auto target_parts = components(target);
    if (target_parts.size() < root_parts.size()) return platform::fail(kOutside);
    for (std::size_t i = 0; i < root_parts.size(); ++i)
        if (root_parts[i] != target_parts[i]) return platform::fail(kOutside);

    std::vector<fs::path> kept;
    for (std::size_t i = root_parts.size(); i < target_parts.size(); ++i) {
        const auto& c = target_parts[i];
        if (c == "..") {
            if (kept.empty()) return platform::fail(kOutside);
            kept.pop_back();
            continue;
        }
        if (c.has_root_name() || c.has_root_directory()) return platform::fail("Absolute path not allowed");
        kept.push_back(c);
    }
    fs::path candidate = root;
    for (const auto& c : kept) candidate /= c;

    for (fs::path probe = candidate;; probe = probe.parent_path()) {
        if (!probe.empty() && lexists(probe)) {
            auto resolved = resolve_existing(probe);
            if (!resolved) return std::move(resolved).take_error();
            if (!platform::fs::is_within(*canonical_root, *resolved)) return platform::fail(kOutside);
            return candidate;
        }
        if (probe.empty() || probe == probe.parent_path()) break;
    }
    return platform::fail(kOutside);
}

std::optional<RootMatch> resolve_root_for_path(std::string_view path, const std::vector<std::string>& roots) {
    for (const auto& root : roots) {
        auto confined = ensure_within_root(root, path);
        if (confined) return RootMatch{root, std::move(*confined)};
    }
    return std::nullopt;
}

platform::Status validate_single_component(std::string_view name) {
    std::string_view t = trim_unicode(name);
    if (t.empty()) return platform::fail("Name cannot be empty");
    if (t == "." || t == ".." || has_nul(t)) return platform::fail("Invalid name");
    if (t.find_first_of("/\\") != std::string_view::npos) return platform::fail("Name must not contain path separators");
    return {};
}

std::vector<std::string> collect_cleanup_roots(const DesktopConfig& cfg, const nlohmann::json& state) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto offer = [&](std::string_view text) {
        std::string_view t = trim_unicode(text);
        if (t.empty()) return;
        // Linux paths are case-sensitive: /Home/Docs and /home/docs are two folders.
        if (!seen.insert(std::string(t)).second) return;
        out.emplace_back(t);
    };
    offer(cfg.root_path);
    for (const auto& r : cfg.root_paths) offer(r);
    if (state.is_object()) {
        auto groups = state.find("groups");
        if (groups != state.end() && groups->is_object())
            for (const auto& [id, value] : groups->items())
                for (const auto& p : group_paths_from_value(value)) offer(p);
    }
    return out;
}

}  // namespace velmora::config
