// The connection and session checks against the local service over TLS, and a hung
// service ending in the time-limit text while other requests still answer.
#include <gtest/gtest.h>

#include <future>

#include "app/service/account.hpp"
#include "service_fixture.hpp"

namespace {

using devservice::testing::Answer;
using namespace velmora;
using namespace std::chrono_literals;

using Checks = servicetest::LocalServiceTest;

// Each row's outcome is the HTTP status itself, so a 503 still gives an ok result holding 503.
// Errors are kept for calls that get no final answer, which the next test covers.
TEST_F(Checks, CapabilitiesAnswerTheStatusWithOrWithoutToken) {
    struct Row {
        const char* name;
        std::optional<std::string> token;
        std::optional<Answer> script;
        int status;
    };
    // A 304 without a Location is handed back as a plain status, not treated as a redirect to
    // follow.
    const Row rows[] = {
        {"no_token", std::nullopt, std::nullopt, 200},
        {"token", std::string("tok \t\xc3\xa9"), std::nullopt, 200},
        {"empty_token", std::string(""), std::nullopt, 200},
        {"service_unavailable", std::nullopt, Answer::json(503, {{"detail", "down"}}), 503},
        {"not_modified_without_location", std::nullopt, Answer::text(304, ""), 304},
        {"three_redirects", std::nullopt, std::nullopt, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_requests();
        // A scripted answer serves one request and is then used up, so rows can share this path
        // without clear_scripts: the 503 is gone by the time the 304 row queues its own.
        if (row.script) svc_.script("/api/capabilities", *row.script);
        // The chain covers three forms of Location: an absolute path, the relative "b", which
        // resolves against /api/a to /api/b, and a full URL back to the start. The fourth request
        // finds no script left and gets the service's own 200. Three hops is the most that is
        // followed.
        if (std::string(row.name) == "three_redirects") {
            svc_.script("/api/capabilities", Answer::redirect(301, "/api/a"));
            svc_.script("/api/a", Answer::redirect(302, "b"));
            svc_.script("/api/b", Answer::redirect(308, base() + "/capabilities"));
        }
        auto result = service::check_capabilities(base(), row.token);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, row.status);
        // The redirect row asks for this path twice, so back() picks the final request, the one
        // whose status was returned.
        auto sent = svc_.requests("/api/capabilities");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().method, "GET");
        EXPECT_EQ(sent.back().query, "");
        // The local service's HTTP library drops headers with an empty value, so an empty
        // token is seen there as no header; the transport test checks that it is sent.
        if (row.token != "") {
            // Both sides are optionals: a row without a token requires that the header is absent,
            // and the row with a tab and non-ASCII bytes requires them to arrive unchanged.
            EXPECT_EQ(sent.back().header("Auth-Token"), row.token);
        }
        EXPECT_FALSE(sent.back().header("User-Agent"));
    }
}

TEST_F(Checks, CapabilitiesFailWhenNoAnswerArrives) {
    // With repeat(0) the script never runs out, so the path redirects to itself on every request.
    svc_.script("/api/capabilities", Answer::redirect(307, "/api/capabilities").repeat(0));
    auto looping = service::check_capabilities(base(), std::nullopt);
    EXPECT_EQ(looping.error(),
              "error following redirect for url (" + url("/capabilities") + "): more than 3 redirects");
    // One first request plus three followed redirects makes four; the fourth redirect answer ends
    // the call.
    EXPECT_EQ(svc_.requests("/api/capabilities").size(), 4u);
    // The endless script would answer the later calls too, and the recorded requests would spoil
    // the check that the bad token sends nothing.
    svc_.clear_scripts();
    svc_.clear_requests();

    auto bad_token = service::check_capabilities(base(), std::string("line\nbreak"));
    EXPECT_EQ(bad_token.error(), "builder error: invalid value for header Auth-Token");
    EXPECT_TRUE(svc_.requests().empty()) << "nothing is sent";

    auto blank = service::check_capabilities("", std::nullopt);
    EXPECT_EQ(blank.error(), "builder error: invalid URL (/capabilities)");

    svc_.script("/api/capabilities", Answer::dropped());
    auto dropped = service::check_capabilities(base(), std::nullopt);
    ASSERT_FALSE(dropped.ok());
    // Only the start of the text is compared, because the cause after the colon is not fixed here.
    EXPECT_EQ(dropped.error().rfind("error sending request for url (" + url("/capabilities") + "): ", 0), 0u)
        << dropped.error();
}

TEST_F(Checks, EverySpellingOfTheBaseReachesOneEndpoint) {
    std::string hostport = base().substr(std::string("https://").size());
    for (std::string spelling : {base(), base() + "///", hostport, "  " + hostport + "/ ", "http://" + hostport}) {
        SCOPED_TRACE(spelling);
        auto result = service::check_capabilities(spelling, std::nullopt);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, 200);
    }
    for (const auto& request : svc_.requests()) EXPECT_EQ(request.scheme, "https");
}

TEST_F(Checks, AuthStatusAnswersTheSessionStatus) {
    auto frank = svc_.add_user("frank@example.com");
    struct Row {
        const char* name;
        std::string token;
        int status;
        std::optional<std::string> header;  // the Auth-Token the service got
    };
    // The token travels both in the query and in the Auth-Token header. A line break cannot go in
    // a header, so that row drops the header and still asks, where check_capabilities fails with a
    // builder error instead.
    const Row rows[] = {
        {"valid", frank.auth_token, 200, frank.auth_token},
        {"expired", "not-a-session", 401, std::string("not-a-session")},
        {"empty", "", 401, std::string("")},
        {"line_break_goes_in_the_query_only", frank.auth_token + "\n", 401, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        svc_.clear_requests();
        auto result = service::check_auth_status(base(), row.token);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, row.status);
        auto sent = svc_.requests("/api/load_session");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].query_param("auth_token"), row.token);
        if (row.header != "") {  // an empty header value is dropped by the service's HTTP library
            EXPECT_EQ(sent[0].header("Auth-Token"), row.header);
        }
    }
    // The token is still valid, so the 403 can only come from the script: the service's status is
    // passed on unchanged.
    svc_.script("/api/load_session", Answer::json(403, {{"detail", "banned"}}));
    EXPECT_EQ(*service::check_auth_status(base(), frank.auth_token), 403);
}

TEST_F(Checks, AuthStatusWithoutTokenSendsNothing) {
    // A missing token fails before any request, unlike the empty one above, which is sent and
    // answered with 401.
    auto result = service::check_auth_status(base(), std::nullopt);
    EXPECT_EQ(result.error(), "missing auth_token");
    EXPECT_TRUE(svc_.requests().empty());
}

// The token is part of the request URL, and error texts quote that URL, so each kind of failure
// must mask it: an invalid URL, a dropped connection and a refused redirect.
TEST_F(Checks, AuthStatusErrorsNeverShowTheToken) {
    const std::string token = "tok-SECRET-value";
    auto blank = service::check_auth_status(" ", token);
    EXPECT_EQ(blank.error(), "builder error: invalid URL (/load_session?auth_token=***)");

    svc_.script("/api/load_session", Answer::dropped());
    auto dropped = service::check_auth_status(base(), token);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().rfind("error sending request for url (" + url("/load_session") + "?auth_token=***): ", 0), 0u)
        << dropped.error();

    svc_.script("/api/load_session", Answer::redirect(302, svc_.http_api_base() + "/load_session"));
    auto downgraded = service::check_auth_status(base(), token);
    EXPECT_EQ(downgraded.error(), "Redirect (302 Found) from " + url("/load_session") +
                                      "?auth_token=*** refused: the target " + svc_.http_api_base() +
                                      "/load_session is not https");
    // Searching for the middle of the token also catches a text that shows only a piece of it.
    for (const auto& text : {blank.error(), dropped.error(), downgraded.error()})
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST_F(Checks, AuthTokenHeaderStaysWithTheFirstOrigin) {
    devservice::testing::DevService elsewhere;
    trust_also(elsewhere);
    svc_.script("/api/capabilities", Answer::redirect(302, elsewhere.api_base() + "/capabilities"));
    auto result = service::check_capabilities(base(), std::string("tok-origin"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, 200);
    // The second service listens at another origin, so the redirected request must arrive without
    // the token, while the first request carried it.
    auto there = elsewhere.requests("/api/capabilities");
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].header("Auth-Token"));
    EXPECT_EQ(svc_.requests("/api/capabilities").at(0).header("Auth-Token"), "tok-origin");
}

TEST_F(Checks, AHungServiceEndsInTheTimeLimitWhileOthersAnswer) {
    // The second value is the limit on silence and gives the "1 second" in the expected error. It
    // must be set before the hung request starts.
    platform::http::set_default_limits({2000ms, 1000ms});
    svc_.script("/api/capabilities", Answer::hanging(20000));
    auto start = std::chrono::steady_clock::now();
    auto hung = std::async(std::launch::async, [&] { return service::check_capabilities(base(), std::nullopt); });

    // While that request waits, others are answered.
    auto user = svc_.add_user("gina@example.com");
    for (int i = 0; i < 3; ++i) {
        auto other = service::check_auth_status(base(), user.auth_token);
        ASSERT_TRUE(other.ok()) << other.error();
        EXPECT_EQ(*other, 200);
    }
    // This holds only if the calls above finish within the one-second limit; slower ones would
    // find the hung request already ended.
    EXPECT_EQ(hung.wait_for(0ms), std::future_status::timeout) << "the hung request is still waiting";

    auto result = hung.get();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error(), "error sending request for url (" + url("/capabilities") + "): no data received for 1 second");
    // The bound is well below the scripted hang, so passing it shows that the limit ended the
    // request, not the service.
    EXPECT_LT(took, 10s);
}

}  // namespace
