// A service that misbehaves with the size or the pace of its answers: one that sends a
// body without end (1 GB here) fails each command with "... answer too large (over N MB)"
// while the program holds no more than that command's limit; a redirect's body is dropped
// unread; a service that trickles a byte now and then fails the request once it has been
// too slow for a whole window, while a slow but steady one still gets through.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/config.hpp"
#include "app/service/requests.hpp"
#include "app/service/reset.hpp"
#include "app/shell/sync_proc.hpp"
#include "platform/http/client.hpp"
#include "service_fixture.hpp"
#include "tests/support/command_rows.hpp"

namespace {

using namespace velmora;
using devservice::testing::Answer;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr long long kGigabyte = 1LL << 30;
constexpr std::size_t kMiB = 1u << 20;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// How much the program's resident memory rose above where it stood before `body` at its
// highest while `body` ran.
template <class Body>
std::size_t peak_growth(Body&& body) {
    // "5" resets the peak to the current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = status_bytes("VmRSS");
    body();
    const std::size_t peak = status_bytes("VmHWM");
    return peak > before ? peak - before : 0;
}

class Answers : public servicetest::LocalServiceTest {
protected:
    Answers() {
        auto ids = svc_.seed({{"users", {{{"username", "ann@example.test"}, {"password", "pw-ann-1"}, {"name", "Ann"}}}}});
        token_ = ids["users"]["ann@example.test"]["auth_token"].get<std::string>();
        user_id_ = ids["users"]["ann@example.test"]["user_id"].get<std::string>();
        sign_in();
    }
    // Settings signed in as Ann at the local service, the token kept in the file.
    void sign_in() {
        auto cfg = config::DesktopConfig::defaults();
        cfg.use_keychain = false;
        cfg.base_url = base();
        cfg.auth_token = token_;
        cfg.user_id = user_id_;
        ASSERT_TRUE(config::write_cfg(cfg).ok());
    }
    platform::Result<json> call(const std::string& name, const json& args = json::object()) {
        return testsupport::run_row(name, args);
    }
    std::string token_, user_id_;
};

struct Row {
    const char* command;
    json args;
    const char* path;    // where the endless answer comes from
    std::size_t limit;   // the most the command reads
    const char* text;    // its failure
};

std::vector<Row> rows(const std::string& base) {
    return {
        {"list_setup_groups", json::object(), "/api/load_groups", 16 * kMiB, "Service answer too large (over 16 MB)"},
        {"get_activity", json::object(), "/api/get_activity_feed", 16 * kMiB, "Service answer too large (over 16 MB)"},
        {"get_document_feedback", {{"docId", "d1"}}, "/api/documents/d1/feedback", 16 * kMiB,
         "Service answer too large (over 16 MB)"},
        {"get_notification_events", json::object(), "/api/notification_events", 16 * kMiB,
         "Service answer too large (over 16 MB)"},
        {"get_document_meta", {{"docId", "d1"}}, "/api/load_document_by_id", 50 * kMiB,
         "Service answer too large (over 50 MB)"},
        {"login_user", {{"apiBase", base}, {"username", "ann@example.test"}, {"password", "pw-ann-1"}}, "/api/login",
         1 * kMiB, "Login answer too large (over 1 MB)"},
    };
}

TEST_F(Answers, AnEndlessAnswerFailsTheCommandAtItsLimit) {
    // One honest call first, so that what a connection costs anyway is in the baseline.
    ASSERT_TRUE(call("list_setup_groups").ok());
    for (bool announced : {false, true}) {
        for (const auto& row : rows(base())) {
            SCOPED_TRACE(std::string(row.command) + (announced ? ", length announced" : ", chunked"));
            Answer endless = Answer::streaming(kGigabyte);
            if (announced) endless.announcing_length();
            svc_.script(row.path, endless);
            platform::Result<json> out = json(nullptr);
            const auto started = std::chrono::steady_clock::now();
            const std::size_t growth = peak_growth([&] { out = call(row.command, row.args); });
            ASSERT_FALSE(out.ok()) << "the whole gigabyte was taken";
            EXPECT_EQ(out.error(), row.text);
            // The body is held up to the limit and no further; what a connection needs
            // besides (TLS and transfer buffers) is far less than a megabyte.
            EXPECT_LT(growth, row.limit + kMiB) << growth / kMiB << " MB for a limit of " << row.limit / kMiB << " MB";
            if (announced) {
                EXPECT_LT(growth, kMiB) << "an announced length over the limit is refused before its body";
                EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
            }
            svc_.clear_scripts();
        }
    }
    // An answer within the limit is read whole as before.
    sign_in();
    auto groups = call("list_setup_groups");
    ASSERT_TRUE(groups.ok()) << groups.error();
    EXPECT_EQ((*groups)["total_count"], 0);
}

// A redirect's body is never read, however long: the command goes on to the target at once.
TEST_F(Answers, ARedirectBodyIsDroppedUnread) {
    struct Case {
        const char* command;
        json args;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"list_setup_groups", json::object(), "/api/load_groups", 302},                 // our own loop
        {"get_document_feedback", {{"docId", "d1"}}, "/api/documents/d1/feedback", 307},  // standard following
        {"login_user", {{"apiBase", base()}, {"username", "ann@example.test"}, {"password", "pw-ann-1"}}, "/api/login",
         308},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        Answer redirect = Answer::streaming(kGigabyte);
        redirect.status = c.status;
        redirect.with_header("Location", std::string(c.path) + "?again=1");
        svc_.script(c.path, redirect);
        svc_.script(c.path, Answer::json(200, {{"groups", json::array()},
                                               {"total_count", 3},
                                               {"feedback", json::array()},
                                               {"auth_token", token_},
                                               {"user_id", "u"}}));
        platform::Result<json> out = json(nullptr);
        const std::size_t growth = peak_growth([&] { out = call(c.command, c.args); });
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_LT(growth, kMiB) << growth / kMiB << " MB held for a redirect";
        sign_in();
        EXPECT_EQ(svc_.requests(c.path).size(), 2u);
        svc_.clear_scripts();
        svc_.clear_requests();
    }
}

// The reset's clean-up talks to the service one request after another: a service that
// sends a byte now and then no longer holds it for ever, while a slow, steady answer
// still arrives. The window is shortened from a minute to a second here.
TEST_F(Answers, ATricklingServiceFailsAtTheMinimumRate) {
    platform::http::set_default_limits({15000ms, 60000ms, 64, 1000ms});
    struct Case {
        Answer answer;
        bool fails;
    };
    // 10 bytes per second, each piece far inside the stall limit; then 2000 bytes per second.
    const Case cases[] = {{Answer::streaming(400, 1, 100), true}, {Answer::streaming(4000, 200, 100), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fails ? "trickling" : "slow and steady");
        Answer listing = c.answer;
        listing.content_type = "application/json";
        svc_.script("/api/load_user_files", listing);
        const auto started = std::chrono::steady_clock::now();
        auto result = service::reset_user_data(service::ResetUserDataOptions{true, true, false}, shell::SyncProc{});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(result.ok()) << result.error();
        const std::string warnings = json(result->warnings).dump();
        const bool slow_text = warnings.find("transfer slower than 64 bytes per second over 1 second") != std::string::npos;
        EXPECT_EQ(slow_text, c.fails) << warnings;
        if (c.fails) {
            EXPECT_LT(took, 20s) << "the trickle is cut off, not waited out";
        }
        svc_.clear_scripts();
        sign_in();  // the reset signed the program out
    }
}

}  // namespace
