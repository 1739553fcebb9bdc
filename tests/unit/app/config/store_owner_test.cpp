// A real gnome-keyring on a private session bus of this test, so that it can be stopped and
// started again without touching the session's own store, and in its place for a while a
// store that never answers (as a keyring whose unlock prompt nobody answers; the real one
// has no prompter to wait for here): a lookup that the store could not answer is kept while
// the same store owns the Secret Service's name, and is asked again once the owner changes
// (a store appears, goes or comes back).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/config/api_base.hpp"
#include "app/config/keychain.hpp"
#include "platform/secret/secret.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;
namespace ps = platform::secret;
namespace fs = std::filesystem;

namespace {

constexpr const char* kBase = "https://owner.keychain.test/api";
constexpr const char* kPassword = "velmora-owner-test";

ps::Entry entry() { return {std::string(vc::kKeychainService), vc::keychain_account(kBase)}; }

// gnome-keyring-daemon in the foreground on the test's bus, its login keyring created (or
// unlocked) with a password on its standard input and kept under `dir` across restarts.
class Keyring {
public:
    explicit Keyring(fs::path dir) : dir_(std::move(dir)) {}
    ~Keyring() { stop(); }

    void start() {
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "data");
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[0]);
            ::close(in[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::setenv("HOME", (dir_ / "home").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
            ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
                     "--components=secrets", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ASSERT_EQ(::write(in[1], kPassword, std::strlen(kPassword)), static_cast<ssize_t>(std::strlen(kPassword)));
        ::close(in[1]);
        ASSERT_TRUE(wait_for_owner(true)) << "gnome-keyring-daemon did not take the Secret Service's name";
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        EXPECT_TRUE(wait_for_owner(false));
    }

private:
    static bool wait_for_owner(bool wanted) {
        for (int i = 0; i < 200; ++i) {
            auto owner = ps::store_owner();
            if (owner && !owner->empty() == wanted) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    fs::path dir_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(StoreOwner, AFailedLookupIsKeptUntilTheStoresOwnerChanges) {
    testsupport::PrivateBus bus;  // before anything here talks to a session bus
    testsupport::TempHome home;
    vc::keychain_cache().clear();
    ps::Options options;
    options.timeout = std::chrono::milliseconds(1500);
    vc::set_keychain_options(options);
    Keyring keyring(home.path() / "keyring");
    const std::string key = vc::normalize_base(kBase);

    // No store on the bus: the lookup fails (a failure is not an answer of none).
    EXPECT_EQ(ps::store_owner(), std::string());
    EXPECT_EQ(vc::keychain_get_token(kBase), std::nullopt);
    EXPECT_EQ(vc::keychain_cache().get(key).state, vc::KeychainCache::State::unknown);

    // A store that starts later is found, and holds the token.
    keyring.start();
    ASSERT_TRUE(ps::store(entry(), "owner test", "the-token", options).ok());
    EXPECT_EQ(vc::keychain_get_token(kBase), "the-token");

    // It goes: nothing is found; it comes back (another owner of the name, its login
    // keyring unlocked at its start): the token is found again.
    keyring.stop();
    vc::keychain_cache().forget(key);
    EXPECT_EQ(vc::keychain_get_token(kBase), std::nullopt);
    keyring.start();
    EXPECT_EQ(vc::keychain_get_token(kBase), "the-token");
    keyring.stop();

    {
        // A store that takes every call and answers none (as a keyring whose unlock prompt
        // nobody answers): the first lookup waits for its time bound and fails...
        testsupport::FakeSecretService stuck(bus, testsupport::FakeSecretService::Behaviour::silent);
        vc::keychain_cache().forget(key);
        EXPECT_EQ(vc::keychain_get_token(kBase), std::nullopt);
        const int asked = stuck.calls();
        EXPECT_GT(asked, 0) << "the first lookup asks the store";
        // ...and every later one, also of another base, fails at once without asking it.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(vc::keychain_get_token(kBase), std::nullopt);
        EXPECT_EQ(vc::keychain_get_token("https://other.keychain.test/api"), std::nullopt);
        EXPECT_EQ(stuck.calls(), asked) << "the store was asked again with the same owner";
        EXPECT_EQ(vc::keychain_cache().get(key).state, vc::KeychainCache::State::unknown);
    }
    // The stuck store is replaced by the keyring: asked again, it answers.
    keyring.start();
    EXPECT_EQ(vc::keychain_get_token(kBase), "the-token");
    vc::set_keychain_options({});
}
