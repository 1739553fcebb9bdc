// The reset of all user data and the secret store: on a desktop without one (no session
// bus, or a bus on which nothing provides the Secret Service) there is no token to forget
// and nothing to warn about; a store that is there but fails is reported. Each case runs
// in a child process of its own, with the session bus of that case (a process keeps the
// first session bus it connects to).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/service/reset.hpp"
#include "platform/json/json.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace velmora;
using nlohmann::json;
using testsupport::FakeSecretService;

// Runs `body` in a forked child and answers the text it gave back (a failure text when
// the child did not end normally).
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = body();
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally: " + out;
    return out;
}

enum class Desktop { no_session_bus, no_secret_service, failing_store };

struct Seen {
    json answer;          // the reset's answer
    int searches = 0;     // listings the fake store received
};

// Signs in with the token kept in the secret store, then resets with nothing remote asked.
Seen reset_on(Desktop desktop) {
    const std::string text = in_child([desktop] {
        std::optional<testsupport::PrivateBus> bus;
        std::optional<FakeSecretService> store;
        switch (desktop) {
            case Desktop::no_session_bus:
                ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus", 1);
                break;
            case Desktop::no_secret_service: bus.emplace(); break;
            case Desktop::failing_store:
                bus.emplace();
                store.emplace(*bus, FakeSecretService::Behaviour::fail);
                break;
        }
        auto cfg = config::DesktopConfig::defaults();
        cfg.base_url = "https://velmora.example/api";
        cfg.use_keychain = true;
        if (!config::write_cfg(cfg).ok()) return std::string("could not write the settings");
        shell::SyncProc sync;
        auto result = service::reset_user_data(std::nullopt, sync);
        json out{{"answer", result.ok() ? json::parse(platform::json::dump_compact(result->to_json()))
                                        : json(result.error())},
                 {"searches", store ? store->calls_of("SearchItems") : 0}};
        return out.dump();
    });
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << text;
        return {};
    }
    return {parsed["answer"], parsed["searches"].get<int>()};
}

// The answer of a clean local reset, keys in their declared order.
json clean_answer(std::vector<std::string> warnings = {}) {
    nlohmann::ordered_json out;
    out["local_reset"] = true;
    out["remote_requested"] = false;
    out["remote_cleanup_attempted"] = false;
    out["account_deleted"] = false;
    out["documents_deleted"] = 0;
    out["groups_deleted"] = 0;
    out["memberships_removed"] = 0;
    out["group_meta_files_removed"] = 0;
    out["warnings"] = std::move(warnings);
    out["errors"] = json::array();
    return json::parse(platform::json::dump_compact(out));
}

class ResetSecretStore : public testsupport::TempHomeTest {};

TEST_F(ResetSecretStore, WithoutASessionBusThereIsNothingToForget) {
    const Seen seen = reset_on(Desktop::no_session_bus);
    EXPECT_EQ(seen.answer, clean_answer());
    EXPECT_TRUE(std::filesystem::exists(config::cfg_path()));
}

TEST_F(ResetSecretStore, WithoutASecretServiceOnTheBusThereIsNothingToForget) {
    const Seen seen = reset_on(Desktop::no_secret_service);
    EXPECT_EQ(seen.answer, clean_answer());
}

TEST_F(ResetSecretStore, AStoreThatFailsIsStillReported) {
    const Seen seen = reset_on(Desktop::failing_store);
    ASSERT_TRUE(seen.answer.is_object()) << seen.answer.dump();
    const json& warnings = seen.answer["warnings"];
    ASSERT_EQ(warnings.size(), 1u) << seen.answer.dump();
    const std::string warning = warnings[0].get<std::string>();
    EXPECT_EQ(warning.rfind("Could not list the sign-in tokens in the secret store: ", 0), 0u) << warning;
    EXPECT_NE(warning.find(FakeSecretService::kFailure), std::string::npos) << warning;
    EXPECT_GE(seen.searches, 1) << "the store was asked";
    // Everything else of the reset is done all the same.
    json rest = seen.answer;
    rest["warnings"] = json::array();
    EXPECT_EQ(rest, clean_answer());
}

}  // namespace
