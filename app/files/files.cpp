/*
 * Lists, reads, writes, creates, renames, moves and imports entries below a root folder, and
 * checks paths that are to be opened. An operation first turns the caller's text into a confined
 * path, then mostly works relative to a descriptor opened below the root, so a change between
 * check and use does not redirect it. Renames and moves share move_confined, which changes the
 * disk first and then rewrites the path keys in the saved state. Failures travel back as error
 * texts in the Result, and operations with nothing to report return a JSON null.
 */
#include "app/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <vector>

#include "app/config/config.hpp"
#include "app/config/filters.hpp"
#include "app/config/groups.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "app/config/unicode.hpp"
#include "app/files/base64.hpp"
#include "app/files/beneath.hpp"
#include "app/files/copy.hpp"
#include "platform/fs/fs.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::files {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::fail;

namespace {

// read_file compares confinement's error with this text to recognise a refusal, so the wording has
// to stay equal to the one confinement uses.
constexpr const char* kOutside = "Path outside root";

// Reads the settings at every call. Callers take the root once and keep it, so one operation does
// not mix two roots when the settings change midway.
std::string active_root() { return config::read_cfg().root_path; }

platform::Result<fs::path> confine(const std::string& root, const std::string& rel) {
    return config::ensure_within_root(root, rel);
}

std::string os_text(int err) { return platform::fs::os_error_text(err); }

// A symbolic link whose target does not exist.
bool is_dangling_link(const fs::path& p) {
    // A link whose target is unreachable for another reason, such as a loop or a denied folder,
    // does not count, because stat then fails with something other than ENOENT.
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    return ::stat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// Components of `path` after those of `base`; nothing when path does not start with base.
std::optional<std::string> rel_below(const fs::path& base, const fs::path& path) {
    // This test comes first because the loop below advances both iterators in step without
    // checking whether path has ended.
    if (!platform::fs::is_within(base, path)) return std::nullopt;
    auto b = base.begin(), p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        // A base written with a trailing slash has an empty last component that path need not
        // have. "/data/" splits into "/", "data" and "", so with "/data/a/b" the loop stops before
        // the empty one and the result is "a/b".
        if (b->empty() && std::next(b) == base.end()) break;
    }
    std::string out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += p->native();
    }
    return out;
}

// The slash test keeps siblings apart: prefix "/r/doc" covers "/r/doc" and "/r/doc/a.txt", but not
// "/r/docs/a.txt".
bool key_under(std::string_view key, std::string_view prefix) {
    return key == prefix || (key.size() > prefix.size() && key.starts_with(prefix) && key[prefix.size()] == '/');
}

// Moves every `files` record at or below `from` (or only the exact key) to `to`.
bool rekey_files(json& state, const std::string& from, const std::string& to, bool below) {
    json* files = config::state_object_member(state, "files");
    if (!files || files->empty()) return false;
    // The keys are gathered first because erasing and inserting while iterating over the same
    // object would upset the iteration.
    std::vector<std::string> keys;
    for (const auto& [k, v] : files->items())
        if (below ? key_under(k, from) : k == from) keys.push_back(k);
    for (const auto& k : keys) {
        // Taken out before the erase destroys it. Moving "/r/a" to "/r/b" turns "/r/a/x.txt" into
        // "/r/b" plus "/x.txt"; an exact match has an empty remainder and becomes the new key
        // itself. A record already under the new key is overwritten.
        json record = std::move((*files)[k]);
        files->erase(k);
        (*files)[to + k.substr(from.size())] = std::move(record);
    }
    return !keys.empty();
}

// Group folder paths at or below `from` follow it to `to` (nested group folders too).
bool rekey_groups(json& state, const std::string& from, const std::string& to) {
    if (!state.is_object()) return false;
    auto groups = state.find("groups");
    if (groups == state.end() || !groups->is_object()) return false;
    bool changed = false;
    for (auto& [id, value] : groups->items()) {
        // Works on a plain list of the paths, whichever shape the value has; the changed texts are
        // written back below only when one of them was touched.
        auto paths = config::group_paths_from_value(value);
        bool touched = false;
        for (auto& p : paths)
            if (key_under(p, from)) {
                p = to + p.substr(from.size());
                touched = true;
            }
        if (!touched) continue;
        // Each old path gets its new text, in place, keeping the value's shape.
        if (value.is_string()) {
            value = paths.front();
        } else if (value.is_array()) {
            // The index moves on string elements alone, so other elements keep their place. This
            // relies on the path list holding one entry per string element, in the same order.
            std::size_t i = 0;
            for (auto& element : value)
                if (element.is_string()) element = paths[i++];
        }
        changed = true;
    }
    return changed;
}

platform::Result<json> state_after_move(const std::string& old_key, const std::string& new_key, bool was_dir) {
    // Equal keys need no state update: the records already carry the right text.
    if (old_key == new_key) return json(nullptr);
    auto st = config::update_state([&](json& state) -> platform::Result<bool> {
        bool changed = rekey_files(state, old_key, new_key, was_dir);
        // rekey_groups stands left of the || on purpose. With the operands swapped, a change in
        // the file records would short-circuit it and leave the group paths pointing at the old
        // folder.
        if (was_dir) changed = rekey_groups(state, old_key, new_key) || changed;
        return changed;
    });
    if (!st) return std::move(st).take_error();
    return json(nullptr);
}

// Renames the entry at `from` (confined) to `to` (confined) below the opened root,
// never replacing anything, then re-keys the state.
platform::Result<json> move_confined(const std::string& root, const fs::path& from, const fs::path& to) {
    EntryPath src = split_entry(from), dst = split_entry(to);
    if (src.name.empty() || dst.name.empty()) return fail(kOutside);
    // The folder test and the keys are worked out before the rename, while `from` still exists. A
    // link to a folder counts as a folder here, so records kept below its path follow it too.
    const bool was_dir = platform::fs::is_dir_follow(from);
    const std::string old_key = state_key(root, from), new_key = state_key(root, to);
    auto src_dir = open_dir_beneath(root, src.parent, false);
    if (!src_dir) return std::move(src_dir).take_error();
    auto dst_dir = open_dir_beneath(root, dst.parent, false);
    if (!dst_dir) return std::move(dst_dir).take_error();
    struct stat a, b;
    // Makes a missing source fail here with the system's own error, before any rename is tried.
    if (::fstatat(src_dir->get(), src.name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
    // The same entry under its own name: nothing to do.
    if (::fstat(src_dir->get(), &b) == 0) {
        struct stat d;
        // Folders are compared by device and inode, so two spellings of the same folder match.
        // Without this shortcut the rename below, which refuses an existing target, would reject
        // an entry being moved onto itself.
        if (::fstat(dst_dir->get(), &d) == 0 && d.st_ino == b.st_ino && d.st_dev == b.st_dev && src.name == dst.name)
            return json(nullptr);
    }
    // The state is touched only after the rename has succeeded, so a refused move leaves the
    // records as they were.
    if (auto st = rename_no_replace_at(src_dir->get(), src.name, dst_dir->get(), dst.name); !st)
        return std::move(st).take_error();
    return state_after_move(old_key, new_key, was_dir);
}

struct KindMime {
    const char* kind;
    const char* mime;
};

// Looks only at the text after the last dot, in lower case: "photo.JPG" gives image/jpeg, and
// "a.tar.gz" is looked up as "gz" and gives nothing. A leading dot alone marks a hidden name, not
// an extension, so ".png" gives nothing either.
std::optional<KindMime> kind_by_extension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!platform::text::is_valid_utf8(ext)) return std::nullopt;
    ext = config::to_lower_unicode(ext);
    static const std::pair<const char*, KindMime> table[] = {
        {"png", {"image", "image/png"}},     {"jpg", {"image", "image/jpeg"}},  {"jpeg", {"image", "image/jpeg"}},
        {"gif", {"image", "image/gif"}},     {"bmp", {"image", "image/bmp"}},   {"webp", {"image", "image/webp"}},
        {"pdf", {"pdf", "application/pdf"}}, {"txt", {"text", "text/plain"}},   {"csv", {"text", "text/plain"}},
        {"tsv", {"text", "text/plain"}},     {"json", {"text", "text/plain"}},  {"md", {"text", "text/plain"}},
        {"py", {"text", "text/plain"}},      {"js", {"text", "text/plain"}},    {"ts", {"text", "text/plain"}},
        {"css", {"text", "text/css"}},       {"html", {"text", "text/html"}},
    };
    for (const auto& [e, km] : table)
        if (ext == e) return km;
    return std::nullopt;
}

// Reads at most `limit` bytes from the start of an open file.
platform::Result<std::string> read_prefix(int fd, std::uint64_t limit) {
    // Reading continues from the descriptor's current offset, so a caller that has already read
    // from it must seek back first.
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        // Asks for no more than is still allowed: with a limit of 70000 the first request is for
        // 65536 bytes and, if that is filled, the next for 4464. A limit of 0 reads nothing.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Compares the written forms first, then the canonical ones, so the root is also recognised
// through a link or another spelling. When either path cannot be resolved, only the written
// comparison counts.
bool is_root_itself(const std::string& root, const fs::path& target) {
    fs::path lex = target.lexically_normal();
    fs::path root_lex = fs::path(root).lexically_normal();
    // Drops a trailing slash, so "/data/" and "/data" compare equal; "/" has no relative part and
    // is left alone.
    auto strip = [](fs::path p) {
        if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
        return p;
    };
    if (strip(lex) == strip(root_lex)) return true;
    auto real_target = platform::fs::canonicalize(target);
    auto real_root = platform::fs::canonicalize(root);
    return real_target && real_root && *real_target == *real_root;
}

}  // namespace

// Confines the parent folder and appends the last component unresolved, so a link is addressed as
// itself instead of as its target. With root "/data" and rel "a/link", "/data/a" is confined and
// "link" is added to the result.
platform::Result<fs::path> confine_own_path(const std::string& root, const std::string& rel) {
    // Its last component is used as given: one with a NUL would reach the system calls
    // cut short, naming another entry.
    if (platform::fs::has_nul(root) || platform::fs::has_nul(rel)) return fail(kOutside);
    const fs::path joined = fs::path(rel).is_absolute() ? fs::path(rel) : fs::path(root) / rel;
    const std::string name = joined.filename().native();
    // These forms name no entry of their own, as with "a/" or "a/..", or they mean the root
    // itself. There is no last component to keep aside, so the whole path is confined.
    if (name.empty() || name == "." || name == ".." || joined.lexically_normal() == fs::path(root).lexically_normal())
        return confine(root, rel);
    auto folder = confine(root, joined.parent_path().native());
    if (!folder) return folder;
    return *folder / name;
}

// Builds the text under which the state records a path: the root exactly as passed in, then the
// normalized path below it. Roots "/data" and "/data/" both give "/data/a/b.txt" for that file,
// since a slash is added only when missing. The root itself gives the root's text unchanged.
std::string state_key(const std::string& root, const fs::path& confined) {
    fs::path root_path(root);
    auto below = rel_below(root_path, confined);
    // A path that does not start with the root's text has no relative part, so its own full text
    // becomes the key.
    if (!below) return platform::fs::path_text(confined);
    fs::path rel = fs::path(*below).lexically_normal();
    std::string rel_text = rel.native();
    while (!rel_text.empty() && rel_text.back() == '/') rel_text.pop_back();
    if (rel_text == ".") rel_text.clear();
    std::string key = root;
    if (rel_text.empty()) return platform::text::repair_utf8(key);
    if (key.empty() || key.back() != '/') key += '/';
    return platform::text::repair_utf8(key + rel_text);
}

// Removes the record at `prefix` and those below it, by the same component-wise match the
// re-keying uses. The result tells whether anything was removed; group paths are left untouched.
bool drop_file_records(json& state, const std::string& prefix) {
    json* files = config::state_object_member(state, "files");
    if (!files || files->empty()) return false;
    std::vector<std::string> keys;
    for (const auto& [k, v] : files->items())
        if (key_under(k, prefix)) keys.push_back(k);
    for (const auto& k : keys) files->erase(k);
    return !keys.empty();
}

// --- list_dir -------------------------------------------------------------------------

namespace {

// The inside of a JSON string for `text` (valid UTF-8): append_string's text without its
// quotation marks.
std::string string_body(std::string_view text) {
    std::string quoted;
    platform::json::append_string(quoted, text);
    return quoted.substr(1, quoted.size() - 2);
}

// The listing's closing members: `path`, then `root` (the keys in byte order, after `items`).
void append_listing_tail(std::string& out, const fs::path& target, const std::string& root) {
    // Begins by closing the array, so the caller must have opened the object and its items list
    // and left no comma behind.
    out += R"(],"path":)";
    platform::json::append_string(out, platform::fs::path_text(target));
    out += R"(,"root":)";
    platform::json::append_string(out, platform::text::repair_utf8(root));
    out += '}';
}

}  // namespace

// Writes the JSON as text while reading the folder, without building a document or sorting the
// entries. An error in the middle discards the text written so far, so callers get a whole listing
// or an error.
platform::Result<std::string> list_dir_text(const std::optional<std::string>& path,
                                            const std::optional<std::string>& root_path) {
    const config::DesktopConfig cfg = config::read_cfg();
    const config::RootList roots = config::normalize_root_paths(cfg.root_path, cfg.root_paths);
    std::string root = roots.root_path;
    if (root_path) {
        // A requested root that normalizes to nothing falls back to the configured one, whereas a
        // proper path that is not among the registered roots is refused.
        if (auto wanted = config::normalize_root_path(*root_path)) {
            if (std::find(roots.root_paths.begin(), roots.root_paths.end(), *wanted) == roots.root_paths.end())
                return fail("Root not registered");
            root = *wanted;
        }
    }
    const bool at_root = !path || path->empty();
    auto target = confine(root, at_root ? root : *path);
    if (!target) return std::move(target).take_error();

    std::string out = R"({"items":[)";
    // A target that is not a folder gives an empty listing with its path and root, not an error.
    if (!platform::fs::is_dir_follow(*target)) {
        append_listing_tail(out, *target, root);
        return out;
    }
    // The folder is listed from a descriptor opened below the root, so a link swapped in
    // after the check above cannot make it list another folder.
    auto dir_fd = open_dir_beneath(root, *target, false);
    if (!dir_fd) return std::move(dir_fd).take_error();
    // On success the stream owns the descriptor, so it is released afterwards to avoid a second
    // close. On failure dir_fd still owns it and closes it.
    DIR* dir = ::fdopendir(dir_fd->get());
    if (!dir) return errno_error();
    dir_fd->release();
    // Every entry's rel is the listed folder's own path below the root plus its name.
    std::string prefix;
    // For root "/data" and target "/data/docs" the prefix becomes "docs/", and for the root itself
    // it stays empty. A target not below the root's text uses its full path, with the leading
    // slashes removed further down.
    if (auto below = rel_below(fs::path(root), *target)) prefix = *below;
    else prefix = target->native();
    prefix = platform::text::repair_utf8(prefix);
    std::size_t lead = prefix.find_first_not_of('/');
    prefix = lead == std::string::npos ? std::string() : prefix.substr(lead);
    if (!prefix.empty()) prefix += '/';
    // Escaped once here, since the same head precedes every entry's name.
    const std::string rel_head = string_body(prefix);

    // Each entry is written as it is read: {"is_dir":..,"name":..,"rel":..,"size":..}.
    std::string quoted;  // the entry's name as a JSON string, quotation marks included
    std::string repaired;
    bool first = true;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                auto err = errno_error();
                ::closedir(dir);
                return err;
            }
            break;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = false;
        std::uint64_t size = 0;
        // The type delivered with the entry settles folders, links and special files without a
        // status call; the latter two are listed as non-folders of size 0. Regular files need
        // their size, and some file systems report no type, so both go through fstatat.
        if (e->d_type == DT_DIR) {
            is_dir = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_FIFO || e->d_type == DT_SOCK || e->d_type == DT_CHR ||
                   e->d_type == DT_BLK) {
        } else {
            struct stat st;
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Removed between the folder read and the look at it: it is simply gone.
                if (errno == ENOENT) continue;
                // Captured before closedir, which may change errno. The stream has no guard
                // object, so each way out of the loop has to close it.
                auto err = errno_error();
                ::closedir(dir);
                return err;
            }
            is_dir = S_ISDIR(st.st_mode);
            if (S_ISREG(st.st_mode)) size = static_cast<std::uint64_t>(st.st_size);
        }
        if (!platform::text::is_valid_utf8(name)) {
            // The repaired text lives outside the loop body because `name` becomes a view into it
            // and is still read afterwards.
            repaired = platform::text::repair_utf8(name);
            name = repaired;
        }
        quoted.clear();
        platform::json::append_string(quoted, name);
        out += first ? R"({"is_dir":)" : R"(,{"is_dir":)";
        first = false;
        out += is_dir ? "true" : "false";
        out += R"(,"name":)";
        out += quoted;
        out += R"(,"rel":")";
        out += rel_head;
        // Skips the opening quotation mark and keeps the closing one. With head docs/ and quoted
        // name "a.txt" the output is "docs/a.txt", closed by the name's own mark.
        out.append(quoted, 1, std::string::npos);
        out += R"(,"size":)";
        char digits[24];
        // The largest 64-bit value has 20 digits, so 24 characters always suffice and the error
        // code needs no check.
        auto written = std::to_chars(digits, digits + sizeof digits, size);
        out.append(digits, written.ptr);
        out += '}';
    }
    ::closedir(dir);
    append_listing_tail(out, *target, root);
    return out;
}

// Parses the text of list_dir_text, so both forms of the listing share the same checks and
// content.
platform::Result<json> list_dir(const std::optional<std::string>& path, const std::optional<std::string>& root_path) {
    auto text = list_dir_text(path, root_path);
    if (!text) return std::move(text).take_error();
    return json::parse(*text);
}

// --- read_file ------------------------------------------------------------------------

platform::Result<json> read_file(const std::string& rel_path, std::optional<std::uint64_t> max_bytes) {
    const std::string root = active_root();
    auto target = confine(root, rel_path);
    if (!target) {
        // A link that leads nowhere has nothing to show; confinement refuses it only
        // because its target cannot be shown to stay inside.
        if (target.error() == kOutside)
            if (auto own = confine_own_path(root, rel_path); own && is_dangling_link(*own)) return fail("File not found");
        return std::move(target).take_error();
    }
    if (!platform::fs::is_regular_file_follow(*target)) return fail("File not found");

    std::string name = target->filename().native();
    // The JSON library throws when it serializes invalid UTF-8, so such a name is reported as
    // empty. The extension is looked up from the original bytes all the same.
    if (!platform::text::is_valid_utf8(name)) name.clear();
    auto by_ext = kind_by_extension(target->filename().native());

    // Read from a descriptor opened below the root: a link swapped in after the check
    // above fails the open instead of leading out of the root.
    auto opened = open_file_beneath(root, *target);
    if (!opened) return std::move(opened).take_error();
    Fd fd = std::move(*opened);
    struct stat kind;
    // Checked again on the open descriptor, because the entry may have been replaced since the
    // path was tested.
    if (::fstat(fd.get(), &kind) != 0) return errno_error();
    if (!S_ISREG(kind.st_mode)) return fail("File not found");
    KindMime km{"text", "text/plain"};
    // A known extension decides without looking at the content. Otherwise the first 8192 bytes are
    // read: valid UTF-8 keeps the text default, anything else becomes binary.
    if (by_ext) {
        km = *by_ext;
    } else {
        auto head = read_prefix(fd.get(), 8192);
        if (!head) return std::move(head).take_error();
        if (!platform::text::is_valid_utf8(*head)) km = {"binary", "application/octet-stream"};
        // The sample moved the read offset; without going back, the content returned below would
        // lack its beginning.
        if (::lseek(fd.get(), 0, SEEK_SET) < 0) return errno_error();
    }

    if (std::string_view(km.kind) != "text") {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return errno_error();
        // Refuses by the reported size before loading anything into memory.
        if (static_cast<std::uint64_t>(st.st_size) > kMaxPreviewBytes)
            return fail("File too large to preview (over 50 MB)");
        // Asks for one byte more than allowed, so a file that grew after the size check is noticed
        // by the length test below instead of being cut silently.
        auto data = read_prefix(fd.get(), kMaxPreviewBytes + 1);
        if (!data) return std::move(data).take_error();
        if (data->size() > kMaxPreviewBytes) return fail("File too large to preview (over 50 MB)");
        return json{{"data_base64", base64_encode(*data)}, {"kind", km.kind}, {"mime", km.mime}, {"name", name}};
    }
    const std::uint64_t limit = max_bytes.value_or(kDefaultTextBytes);
    auto data = read_prefix(fd.get(), limit);
    if (!data) return std::move(data).take_error();
    bool truncated = false;
    struct stat st;
    // Text is shortened, not refused. With a limit of 10, a 12-byte file returns 10 bytes and is
    // marked truncated, while one of exactly 10 bytes is not. If the status cannot be read, the
    // mark stays false.
    if (::fstat(fd.get(), &st) == 0) truncated = static_cast<std::uint64_t>(st.st_size) > limit;
    return json{{"kind", "text"},
                {"mime", km.mime},
                {"name", name},
                {"text", platform::text::repair_utf8(*data)},
                {"truncated", truncated}};
}

// --- write_file and create_folder -----------------------------------------------------

platform::Result<json> write_file(const std::string& rel_path, const std::string& data_base64) {
    const std::string root = active_root();
    auto target = confine(root, rel_path);
    if (!target) return std::move(target).take_error();
    EntryPath entry = split_entry(*target);
    // The root and paths without a last component cannot be written as files, so they get the
    // system's "is a directory" text.
    if (entry.name.empty() || is_root_itself(root, *target)) return fail(os_text(EISDIR));
    auto dir = open_dir_beneath(root, entry.parent, true);
    if (!dir) return std::move(dir).take_error();
    auto data = base64_decode(data_base64);
    if (!data) return std::move(data).take_error();
    struct stat st;
    // Links are not followed, so an existing link is seen as such and refused. When the status
    // cannot be read, most simply because nothing is there yet, control falls through and
    // write_new_file reports its own failure.
    if (::fstatat(dir->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("Cannot write through a symbolic link");
        if (S_ISDIR(st.st_mode)) return fail(os_text(EISDIR));
    }
    auto written = write_new_file(dir->get(), entry.name, *data);
    if (!written) return std::move(written).take_error();
    return json(nullptr);
}

platform::Result<json> create_folder(const std::string& name, const std::optional<std::string>& parent) {
    const std::string root = active_root();
    // A missing or empty parent places the folder directly in the root.
    fs::path target = parent && !parent->empty() ? fs::path(root) / *parent / name : fs::path(root) / name;
    // Logged before the checks, so refused requests appear too. The replace handler keeps invalid
    // UTF-8 in `parent` from making dump throw.
    std::cout << "[create_folder] root=" << root << " parent="
              << (parent ? json(*parent).dump(-1, ' ', false, json::error_handler_t::replace) : std::string("None"))
              << " target=" << platform::fs::path_text(target) << std::endl;
    if (name.find('\0') != std::string::npos) return fail("Invalid name");
    auto confined = confine(root, target.native());
    if (!confined) return std::move(confined).take_error();
    // Making the folder is the whole purpose; the returned descriptor is not used and closes on
    // return.
    auto made = open_dir_beneath(root, *confined, true);
    if (!made) {
        std::cout << "[create_folder] error: " << made.error() << std::endl;
        return std::move(made).take_error();
    }
    return json(nullptr);
}

// --- rename_entry and move_entry ------------------------------------------------------

platform::Result<json> rename_entry(const std::string& rel_path, const std::string& new_name) {
    const std::string root = active_root();
    // Checked first because the name is joined to the entry's parent below; a name with several
    // components could place the entry in another folder.
    if (auto st = config::validate_single_component(new_name); !st) return std::move(st).take_error();
    auto old_path = confine_own_path(root, rel_path);
    if (!old_path) return std::move(old_path).take_error();
    if (is_root_itself(root, *old_path)) return fail(kOutside);
    EntryPath entry = split_entry(*old_path);
    if (entry.name.empty() || entry.parent.empty()) return fail("Invalid path");
    // The new path is the old parent plus the new name: "/data/a/old.txt" renamed to "new.txt"
    // gives "/data/a/new.txt". It is confined like any other path before use.
    auto new_path = confine(root, (entry.parent / new_name).native());
    if (!new_path) return std::move(new_path).take_error();
    return move_confined(root, *old_path, *new_path);
}

platform::Result<json> move_entry(const std::string& rel_src, const std::string& rel_dst_dir) {
    const std::string root = active_root();
    // The entry moved is the one at that path, as rename_entry and delete_entry take it: a
    // link is moved itself, wherever (or to nothing) it points.
    auto src = confine_own_path(root, rel_src);
    if (!src) return std::move(src).take_error();
    // Unlike the source, the destination is resolved in full, so a link to a folder inside the
    // root can serve as the target.
    auto dst = confine(root, rel_dst_dir);
    if (!dst) return std::move(dst).take_error();
    if (!platform::fs::is_dir_follow(*dst)) return fail("Destination is not a directory");
    const std::string last = src->filename().native();
    if (last.empty() || last == "." || last == ".." || is_root_itself(root, *src)) return fail("Invalid source");
    // The entry keeps its name: "/data/a/x.txt" moved into "/data/b" becomes "/data/b/x.txt". A
    // name already taken there makes the move fail, since move_confined does not replace.
    return move_confined(root, *src, *dst / last);
}

// --- open_path and open_root ----------------------------------------------------------

platform::Result<std::string> open_path_target(const std::string& rel_path) {
    // Works out the confined path only; opening it is left to the caller.
    const std::string root = active_root();
    auto target = confine(root, rel_path);
    if (!target) return std::move(target).take_error();
    return target->native();
}

// Runs its checks in order, and the first that fails gives the reason, which is both logged and
// returned. A text that passes is returned unchanged, without a look at whether the folder exists.
platform::Result<std::string> open_root_target(const std::string& root) {
    auto refused = [&](std::string reason) {
        // The text came from the page or the settings file; the log shows why nothing opened.
        std::cerr << "[open_root] refused " << json(platform::text::repair_utf8(root)).dump() << ": " << reason
                  << std::endl;
        return fail(std::move(reason));
    };
    if (root.find('\0') != std::string::npos) return refused("Invalid path");
    // The opener reads a leading "-" as one of its options.
    if (root.starts_with('-')) return refused("Refusing to open a path that starts with \"-\"");
    if (!fs::path(root).is_absolute()) return refused("Refusing to open a folder that is not an absolute path");
    return root;
}

// --- import_folder --------------------------------------------------------------------

platform::Result<json> import_folder(const std::string& source_path, const std::string& dest_folder,
                                     std::optional<bool> include_subfolders) {
    const std::string root = active_root();
    // A NUL would cut the path short at the system call and name another folder.
    if (source_path.find('\0') != std::string::npos || !platform::fs::is_dir_follow(source_path))
        return fail("Source folder not found.");
    // Blanks go first, then slashes at both ends, so " /Docs/ " becomes "Docs" and is taken
    // relative to the root instead of as an absolute path. A text of slashes alone ends up empty
    // and is refused.
    std::string_view name = config::trim_unicode(dest_folder);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) return fail("Destination folder is required.");
    auto dest = confine(root, std::string(name));
    if (!dest) return std::move(dest).take_error();
    auto dest_fd = open_dir_beneath(root, *dest, true);
    if (!dest_fd) return std::move(dest_fd).take_error();

    // Both sides are compared in canonical form so that links cannot hide the nesting. The
    // destination was made above, which lets it resolve; a path that still does not is compared as
    // given.
    auto canon_src = platform::fs::canonicalize(source_path);
    auto canon_dst = platform::fs::canonicalize(*dest);
    fs::path s = canon_src ? *canon_src : fs::path(source_path);
    fs::path d = canon_dst ? *canon_dst : *dest;
    // Copying "/data/a" into "/data/a/b" would make the walk meet its own output, so it is refused
    // before any file is copied.
    if (platform::fs::is_within(s, d)) return fail("Destination cannot be inside the source folder.");

    const bool recursive = include_subfolders.value_or(true);
    CopyCounts counts;
    auto st = recursive ? copy_folder_recursive(source_path, dest_fd->get(), counts)
                        : copy_folder_top_level(source_path, dest_fd->get(), counts);
    // An error drops the counts, but files copied before it stay in the destination.
    if (!st) return std::move(st).take_error();
    return json{{"copied", counts.copied},
                {"dest", platform::fs::path_text(*dest)},
                {"include_subfolders", recursive},
                {"skipped", counts.skipped}};
}

}  // namespace velmora::files
