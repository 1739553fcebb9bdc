#pragma once
// A private home for one test: HOME and the XDG data, config and cache directories point
// into a fresh temporary directory for the test's lifetime and are restored afterwards.
// XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS are left alone so the session's keyring
// and fake servers stay reachable.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace testsupport {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `text` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, const std::string& text);
// Reads a whole file; fails the test when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Makes a folder refuse new entries, renames and removals inside it: read-only for a
// normal user, immutable for root (who writes into read-only folders); `lock` false
// undoes it. False when neither can be done here.
bool lock_folder(const std::filesystem::path& dir, bool lock);

// A GoogleTest fixture with a TempHome per test.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome home_;
};

}  // namespace testsupport
