#pragma once
// File work done relative to an opened root, so that a symbolic link swapped in after a
// path was confined cannot redirect it: folders are opened one component at a time below
// the real root (openat2 with RESOLVE_BENEATH where the kernel has it, openat with
// O_NOFOLLOW otherwise), files are created exclusively without following links, and
// entries are renamed without ever replacing another.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace velmora::files {

// An owned file descriptor (-1: none).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The os error text of errno as it is now.
platform::Error errno_error();

// ".{name}.{pid}.{n}.part": the name of a file while it is being written beside its target.
std::string part_file_name(std::string_view name);

// Writes all of `data` to the descriptor; the os error text on failure.
platform::Status write_all(int fd, std::string_view data);

// Opens the folder `dir` (a path that ensure_within_root confined to `root`) below the
// root's real location. With `create`, missing folders on the way are made (0777 less the
// umask). A link met on the way, or a location outside the root, is "Path outside root";
// other failures answer the os error text.
platform::Result<Fd> open_dir_beneath(const std::filesystem::path& root, const std::filesystem::path& dir,
                                      bool create);

// Opens the existing file `file` (a path that ensure_within_root confined to `root`) for
// reading: its real location is resolved, checked to lie within the real root and then
// opened below the opened root with no link allowed on the way, so a link swapped in after
// the check fails the open ("Path outside root") instead of leading out of the root. The
// descriptor is what the caller reads from (check its kind with fstat).
platform::Result<Fd> open_file_beneath(const std::filesystem::path& root, const std::filesystem::path& file);

// The folder that holds an entry and the entry's name: the path's last component after
// lexical normalisation (a trailing "/" dropped). `name` is empty for a path without one.
struct EntryPath {
    std::filesystem::path parent;
    std::string name;
};
EntryPath split_entry(const std::filesystem::path& path);

// "{base} ({n}){ext}" for n >= 2; the extension is the part from the last "." unless that
// dot is the name's first character.
std::string numbered_name(std::string_view name, int n);

// Writes `data` to a new file in the folder: a temporary file beside it (created
// exclusively, not following links, 0666 less the umask), flushed, then renamed to `name`
// or, when an entry of that name exists, to the first free "name (n).ext" (n up to 999),
// never replacing anything. Answers the name used. Nothing is left behind on failure.
platform::Result<std::string> write_new_file(int dirfd, std::string_view name, std::string_view data);

// Renames without replacing: an existing entry at the new name fails with
// "An entry with that name already exists".
platform::Status rename_no_replace_at(int from_dir, const std::string& from, int to_dir, const std::string& to);

// Removes the entry `name` of the folder as lstat sees it: a link or file is unlinked, a
// folder is emptied (never following a link inside it) and removed.
platform::Status remove_entry_at(int dirfd, const std::string& name);

}  // namespace velmora::files
