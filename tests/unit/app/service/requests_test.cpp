// The request conventions against a scripted transport: every redirect status and
// Location form through each loop, the budgets, the method rules, the credential rules,
// the transport texts, the Auth-Token rule and the error-body texts.
#include "app/service/requests.hpp"

#include <gtest/gtest.h>

#include "fake_transport.hpp"
#include "platform/http/status.hpp"

namespace {

using namespace velmora::service;
using servicetest::answer;
using servicetest::FakeTransport;
using servicetest::redirect;
using servicetest::Scripted;

// Both the port and the two-segment path matter to the expected values: "again" replaces "login"
// to give /v1/again, "../v2/login" climbs out of /v1, and "//api.test:8443/n" borrows just the
// scheme. Changing this URL means changing the literals in the tables below.
const std::string kLogin = "https://api.test:8443/v1/login";

// Builds the request most tests start from. The credentials flag is left at its default, so
// redirects to another host go through with the body; a test that wants them refused has to set
// carries_credentials itself. The label becomes the first word of the redirect error texts.
Call post_call(std::string url = kLogin, std::string label = "Login") {
    Call call;
    call.method = "POST";
    call.url = std::move(url);
    call.body = R"({"password":"pw","username":"u"})";
    call.headers = {json_content_type()};
    call.label = std::move(label);
    return call;
}

// ---- Location forms: where the second request goes, or how the loop ends ----

struct LocationCase {
    const char* name;
    // Handed to redirect(), so the header is present in each row, even when its value is empty. A
    // reply without the header has its own test.
    std::string location;
    // Account wording (sign-in and its siblings): the second URL, or "" when the loop ends
    // with the no-Location text.
    std::string account_next;
    // Inline wording: the second URL, or "" when the redirect itself is the final answer.
    std::string inline_next;
};

// The "empty" row is where the two wordings part: Account reports a missing Location, while Inline
// resolves the empty reference against the current URL and requests kLogin again. Bytes such as
// 0xC3 or 0x01 make the value count as absent under both. The last row lacks its closing bracket
// and cannot be resolved, so the loop sends it on unchanged.
const LocationCase kLocations[] = {
    {"absolute", "https://other.test/x?y=1", "https://other.test/x?y=1", "https://other.test/x?y=1"},
    {"absolute_path", "/moved/login", "https://api.test:8443/moved/login", "https://api.test:8443/moved/login"},
    {"relative", "again", "https://api.test:8443/v1/again", "https://api.test:8443/v1/again"},
    {"dot_relative", "../v2/login?a=b", "https://api.test:8443/v2/login?a=b", "https://api.test:8443/v2/login?a=b"},
    {"scheme_relative", "//api.test:8443/n", "https://api.test:8443/n", "https://api.test:8443/n"},
    {"empty", "", "", kLogin},
    {"byte_above_126", "/caf\xc3\xa9", "", ""},
    {"control_byte", "/a\x01z", "", ""},
    {"unparsable_kept_raw", "http://[::1", "http://[::1", "http://[::1"},
};

// The manual loop is expected to follow each of these, including 300, 304 and 305, which the
// following modes return as final answers in MethodAndBodyOnEachRedirect.
const int kRedirectStatuses[] = {300, 301, 302, 303, 304, 305, 306, 307, 308, 399};

// Runs 10 statuses against 9 Location forms, 90 exchanges in all, each with a fresh transport
// because the script and the sent list keep state.
TEST(ManualLoop, EveryRedirectStatusAndLocationFormWithAccountTexts) {
    for (int status : kRedirectStatuses) {
        for (const auto& row : kLocations) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(status));
            FakeTransport transport;
            // When the loop ends on the redirect, the 200 stays unread in the script. A loop that
            // wrongly went on would consume it and show up as a second sent request.
            transport.script = {redirect(status, row.location), answer(200, "done")};
            auto result = run_request(transport, post_call(), Redirects::Manual, Wording::Account);
            if (row.account_next.empty()) {
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), "Login redirect (" + platform::http::status_text(status) + ") from " +
                                              kLogin + " with no Location header");
                EXPECT_EQ(transport.sent.size(), 1u);
                // Goes on with the next row, since the checks below need a second request.
                continue;
            }
            // A fatal check, because the lines below dereference the result; it ends the whole
            // test, not just this row.
            ASSERT_TRUE(result.ok()) << result.error();
            ASSERT_EQ(transport.sent.size(), 2u);
            EXPECT_EQ(transport.sent[1].url, row.account_next);
            EXPECT_EQ(transport.sent[1].method, "POST");
            EXPECT_EQ(transport.sent[1].body, transport.sent[0].body);
            // FakeTransport copies the request URL into the response, so this shows that the
            // caller gets the URL that finally answered, not the one it asked for.
            EXPECT_EQ(result->url, row.account_next);
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->body, "done");
        }
    }
}

// Same grid as above, but with a GET, no body and no label. An unusable Location is no error here:
// the redirect response itself is handed back to the caller.
TEST(ManualLoop, EveryRedirectStatusAndLocationFormWithInlineTexts) {
    for (int status : kRedirectStatuses) {
        for (const auto& row : kLocations) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(status));
            FakeTransport transport;
            transport.script = {redirect(status, row.location), answer(200, "done")};
            Call call = post_call(kLogin, "");
            call.method = "GET";
            call.body.reset();
            auto result = run_request(transport, call, Redirects::Manual, Wording::Inline);
            // Checked before the rows are told apart, because under Inline wording both outcomes
            // are successes.
            ASSERT_TRUE(result.ok()) << result.error();
            if (row.inline_next.empty()) {
                EXPECT_EQ(transport.sent.size(), 1u);
                EXPECT_EQ(result->status, status);
                continue;
            }
            ASSERT_EQ(transport.sent.size(), 2u);
            EXPECT_EQ(transport.sent[1].url, row.inline_next);
            EXPECT_EQ(result->status, 200);
        }
    }
}

// answer() sets no headers, so here the Location is truly absent rather than empty or unusable.
// Account wording turns that into an error, Inline wording returns the 302 or 304 style response
// as the result.
TEST(ManualLoop, RedirectWithoutLocationHeader) {
    FakeTransport transport;
    transport.script = {answer(302)};
    auto result = run_request(transport, post_call(), Redirects::Manual, Wording::Account);
    EXPECT_EQ(result.error(), "Login redirect (302 Found) from " + kLogin + " with no Location header");

    FakeTransport inline_transport;
    inline_transport.script = {answer(304)};
    auto final_answer = run_request(inline_transport, post_call(), Redirects::Manual, Wording::Inline);
    ASSERT_TRUE(final_answer.ok());
    EXPECT_EQ(final_answer->status, 304);
}

// A tab is a control byte too, yet it is accepted, unlike the 0x01 in kLocations. Just the number
// of requests is checked, not how the tab ends up in the second URL.
TEST(ManualLoop, TabInsideLocationStillCounts) {
    FakeTransport transport;
    transport.script = {redirect(307, "/next\tpage"), answer(200)};
    auto result = run_request(transport, post_call(), Redirects::Manual, Wording::Account);
    // The value is usable, so the loop goes on (it never reports a missing Location).
    EXPECT_EQ(transport.sent.size(), 2u);
    EXPECT_TRUE(result.ok()) << result.error();
}

// ---- budgets ----

struct BudgetCase {
    const char* name;
    Redirects redirects;
    Wording wording;
    int redirects_scripted;  // redirects before a 200 (99: redirects forever)
    // Counts the first request as well, so n followed redirects need n + 1. The ceiling is 4 for
    // Manual and FollowThree and 11 for FollowDefault.
    size_t requests;
    std::string error;  // "" for success
};

// Each mode is tried exactly at its limit and beyond it. The hop number equals the request number:
// request 1 goes to kLogin and is sent to hop2, so request 4 goes to hop4. Its redirect to hop5
// breaks the limit of three, and the error names hop4, the last URL requested, not the target that
// was refused. FollowDefault ends the same way at hop11.
TEST(Loops, RequestBudgets) {
    const BudgetCase cases[] = {
        {"manual_three_then_ok", Redirects::Manual, Wording::Account, 3, 4, ""},
        {"manual_forever", Redirects::Manual, Wording::Account, 99, 4, "Login failed: too many redirects"},
        {"inline_three_then_ok", Redirects::Manual, Wording::Inline, 3, 4, ""},
        {"inline_forever", Redirects::Manual, Wording::Inline, 99, 4, "Too many redirects"},
        {"three_then_ok", Redirects::FollowThree, Wording::Account, 3, 4, ""},
        {"three_forever", Redirects::FollowThree, Wording::Account, 99, 4,
         "error following redirect for url (https://api.test:8443/v1/hop4): more than 3 redirects"},
        {"three_forever_inline", Redirects::FollowThree, Wording::Inline, 99, 4,
         "error following redirect for url (https://api.test:8443/v1/hop4)"},
        {"default_ten_then_ok", Redirects::FollowDefault, Wording::Inline, 10, 11, ""},
        {"default_forever", Redirects::FollowDefault, Wording::Inline, 99, 11,
         "error following redirect for url (https://api.test:8443/v1/hop11)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeTransport transport;
        // 20 stands in for "forever": it exceeds the largest budget of 11 requests, so the script
        // cannot run dry and add a transport failure of its own.
        int count = row.redirects_scripted == 99 ? 20 : row.redirects_scripted;
        for (int i = 1; i <= count; ++i) transport.script.push_back(redirect(307, "hop" + std::to_string(i + 1)));
        // In the "forever" rows this answer must stay unread. A loop without a limit would reach
        // it and succeed, which the error check below would catch.
        transport.script.push_back(answer(200, "ok"));
        auto result = run_request(transport, post_call(), row.redirects, row.wording);
        EXPECT_EQ(transport.sent.size(), row.requests);
        if (row.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result->status, 200);
            EXPECT_EQ(result->url, transport.sent.back().url);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), row.error);
        }
    }
}

// ---- methods and bodies across redirects ----

struct MethodCase {
    Redirects redirects;
    std::string method;
    int status;
    std::string next_method;  // "" when the answer is final
    // Also false for HEAD, which starts without a body. In rows whose answer is final the value is
    // not looked at.
    bool body_kept;
};

// In the following modes 301 and 302 turn POST into GET but leave PUT and PATCH alone, 303 turns
// POST and DELETE into GET but keeps HEAD, and 307 and 308 keep method and body. A 300, 304 or 305
// ends the exchange there even though a Location is present.
TEST(Loops, MethodAndBodyOnEachRedirect) {
    const MethodCase cases[] = {
        // Our own loop never changes the method: a 303 after POST posts again.
        {Redirects::Manual, "POST", 301, "POST", true},
        {Redirects::Manual, "POST", 302, "POST", true},
        {Redirects::Manual, "POST", 303, "POST", true},
        {Redirects::Manual, "DELETE", 303, "DELETE", true},
        {Redirects::Manual, "POST", 307, "POST", true},
        {Redirects::Manual, "POST", 308, "POST", true},
        {Redirects::Manual, "POST", 300, "POST", true},
        {Redirects::Manual, "POST", 304, "POST", true},
        // The standard rules of the clients that follow by themselves.
        {Redirects::FollowThree, "POST", 301, "GET", false},
        {Redirects::FollowThree, "POST", 302, "GET", false},
        {Redirects::FollowThree, "PUT", 302, "PUT", true},
        {Redirects::FollowThree, "POST", 303, "GET", false},
        {Redirects::FollowThree, "DELETE", 303, "GET", false},
        {Redirects::FollowThree, "HEAD", 303, "HEAD", false},
        {Redirects::FollowThree, "POST", 307, "POST", true},
        {Redirects::FollowThree, "POST", 308, "POST", true},
        {Redirects::FollowThree, "POST", 300, "", false},
        {Redirects::FollowThree, "GET", 304, "", false},
        {Redirects::FollowThree, "GET", 305, "", false},
        {Redirects::FollowDefault, "POST", 301, "GET", false},
        {Redirects::FollowDefault, "PATCH", 301, "PATCH", true},
        {Redirects::FollowDefault, "POST", 303, "GET", false},
        {Redirects::FollowDefault, "POST", 308, "POST", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.method + " " + std::to_string(row.status) + " mode " +
                     std::to_string(static_cast<int>(row.redirects)));
        FakeTransport transport;
        transport.script = {redirect(row.status, "/next"), answer(200)};
        Call call = post_call();
        call.method = row.method;
        // HEAD has to start without the Content-Type header too, because the last check ties that
        // header to body_kept, which is false for this row.
        if (row.method == "HEAD") {
            call.body.reset();
            call.headers.clear();
        }
        auto result = run_request(transport, call, row.redirects, Wording::Account);
        ASSERT_TRUE(result.ok()) << result.error();
        // A final answer is the redirect response itself, returned as a success with its own
        // status.
        if (row.next_method.empty()) {
            EXPECT_EQ(transport.sent.size(), 1u);
            EXPECT_EQ(result->status, row.status);
            continue;
        }
        ASSERT_EQ(transport.sent.size(), 2u);
        EXPECT_EQ(transport.sent[1].method, row.next_method);
        EXPECT_EQ(transport.sent[1].body.has_value(), row.body_kept);
        if (row.body_kept) {
            EXPECT_EQ(transport.sent[1].body, call.body);
        }
        // The header must go when the body goes: a GET made from a POST may not still announce
        // JSON.
        EXPECT_EQ(platform::http::find_header(transport.sent[1].headers, "Content-Type").has_value(), row.body_kept);
    }
}

// Pairs are form encoded, so the space becomes "+" and "&" becomes "%26". They follow an existing
// query with "&" and start one with "?" where the target has none. In the third URL neither page=2
// nor a second copy of the pairs appears, so nothing is inherited from the query of the previous
// URL.
TEST(ManualLoop, QueryPairsAreAppendedToEveryTargetAfterItsOwnQuery) {
    FakeTransport transport;
    transport.script = {redirect(302, "/groups/list?page=2"), redirect(302, "/plain"), answer(200)};
    Call call;
    call.url = "https://api.test/load_groups?fixed=1";
    call.query = {{"user_id", "u 1"}, {"q", "a&b"}};
    auto result = run_request(transport, call, Redirects::Manual, Wording::Inline);
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(transport.sent.size(), 3u);
    EXPECT_EQ(transport.sent[0].url, "https://api.test/load_groups?fixed=1&user_id=u+1&q=a%26b");
    // The target is resolved against the URL that answered, then gets the pairs again.
    EXPECT_EQ(transport.sent[1].url, "https://api.test/groups/list?page=2&user_id=u+1&q=a%26b");
    EXPECT_EQ(transport.sent[2].url, "https://api.test/plain?user_id=u+1&q=a%26b");
}

// The counterpart of the manual loop above: the target is requested exactly as the Location gives
// it, so a token passed as a query pair is not repeated there.
TEST(FollowingClients, QueryPairsGoOnlyWithTheFirstRequest) {
    FakeTransport transport;
    transport.script = {redirect(302, "/elsewhere"), answer(204)};
    Call call;
    call.url = "https://api.test/load_session";
    call.query = {{"auth_token", "t"}};
    auto result = run_request(transport, call, Redirects::FollowThree, Wording::Account);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(transport.sent[0].url, "https://api.test/load_session?auth_token=t");
    EXPECT_EQ(transport.sent[1].url, "https://api.test/elsewhere");
    EXPECT_EQ(result->status, 204);
}

// ---- credentials stay with their origin ----

const Redirects kAllModes[] = {Redirects::Manual, Redirects::FollowThree, Redirects::FollowDefault};

// The origin is compared with that of the first request, not of the previous one. That is why the
// header returns on the fourth request although the third went to port 444. Host, port and letter
// case are each tried in one chain.
TEST(Credentials, AuthTokenOnlyToTheFirstOrigin) {
    for (Redirects mode : kAllModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        FakeTransport transport;
        // Three redirects are the most that Manual and FollowThree allow, so the chain cannot grow
        // without exceeding their budget.
        transport.script = {redirect(307, "https://cdn.test/a"), redirect(307, "https://api.test:444/b"),
                            redirect(307, "https://API.test/c"), answer(200)};
        Call call;
        call.url = "https://api.test/start";
        add_token(call.headers, std::string("secret"));
        auto result = run_request(transport, call, mode, Wording::Inline);
        ASSERT_TRUE(result.ok()) << result.error();
        ASSERT_EQ(transport.sent.size(), 4u);
        // The lower-case name relies on find_header ignoring case, as add_token writes
        // "Auth-Token".
        auto token_of = [&](size_t i) { return platform::http::find_header(transport.sent[i].headers, "auth-token"); };
        EXPECT_EQ(token_of(0), "secret");
        EXPECT_FALSE(token_of(1)) << "another host";
        EXPECT_FALSE(token_of(2)) << "another port";
        EXPECT_EQ(token_of(3), "secret") << "back on the first origin (host case does not matter)";
    }
}

// The refusal has one text for all modes and both wordings, unlike the budget errors. It does not
// depend on carries_credentials, which is not set here, nor on the body: the following modes would
// have dropped it on this 301 after POST.
TEST(Credentials, NoRedirectFromHttpsToHttp) {
    for (Redirects mode : kAllModes) {
        for (Wording wording : {Wording::Account, Wording::Inline}) {
            SCOPED_TRACE(static_cast<int>(mode));
            FakeTransport transport;
            transport.script = {redirect(301, "http://api.test/login"), answer(200)};
            auto result = run_request(transport, post_call("https://api.test/login"), mode, wording);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(),
                      "Login redirect (301 Moved Permanently) from https://api.test/login refused: the target "
                      "http://api.test/login is not https");
            EXPECT_EQ(transport.sent.size(), 1u);
        }
    }
}

// A change of scheme is a change of origin as well, but the upgrade is allowed for a body that is
// not marked as carrying credentials.
TEST(Credentials, HttpToHttpsIsFollowed) {
    FakeTransport transport;
    transport.script = {redirect(308, "https://api.test/login"), answer(200)};
    auto result = run_request(transport, post_call("http://api.test/login"), Redirects::Manual, Wording::Account);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(transport.sent.size(), 2u);
}

struct SecretCase {
    const char* name;
    Redirects mode;
    int status;
    std::string location;
    // True where the body would really travel to another origin, whatever the status code.
    bool refused;
};

// What decides is whether the body would be sent again. A 303 to another host is refused under
// Manual, which repeats the POST, but followed under FollowThree, which goes on with a GET and no
// body. Targets on the same origin pass with the body, written as a path or as a full URL.
TEST(Credentials, SecretBodyIsNotSentToAnotherOrigin) {
    const SecretCase cases[] = {
        {"manual_other_host", Redirects::Manual, 307, "https://evil.test/login", true},
        {"manual_303_other_host", Redirects::Manual, 303, "https://evil.test/login", true},
        {"manual_same_origin", Redirects::Manual, 307, "/v2/login", false},
        {"follow_307_other_host", Redirects::FollowThree, 307, "https://evil.test/login", true},
        {"follow_303_drops_body", Redirects::FollowThree, 303, "https://evil.test/done", false},
        {"follow_302_drops_body", Redirects::FollowDefault, 302, "https://evil.test/done", false},
        {"follow_308_same_origin", Redirects::FollowDefault, 308, "https://api.test:8443/v2/login", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeTransport transport;
        transport.script = {redirect(row.status, row.location), answer(200)};
        Call call = post_call();
        // Without this flag the refused rows would be followed, as the next test shows.
        call.carries_credentials = true;
        auto result = run_request(transport, call, row.mode, Wording::Account);
        if (row.refused) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "Login redirect (" + platform::http::status_text(row.status) + ") from " +
                                          kLogin + " refused: the request carries credentials and the target " +
                                          row.location + " is another origin");
            EXPECT_EQ(transport.sent.size(), 1u);
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(transport.sent.size(), 2u);
        }
    }
}

// The same kind of 307 to another host that is refused above, here with the flag unset: the full
// body is sent on.
TEST(Credentials, BodyWithoutSecretsMayFollowAnywhere) {
    FakeTransport transport;
    transport.script = {redirect(307, "https://mirror.test/forgot-password"), answer(200)};
    auto result = run_request(transport, post_call(kLogin, "Forgot password"), Redirects::Manual, Wording::Account);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(transport.sent.size(), 2u);
}

// ---- transport failures ----

TEST(Loops, TransportFailureTexts) {
    using platform::http::Failure;
    using platform::http::FailureKind;
    struct Row {
        FailureKind kind;
        Wording wording;
        std::string text;
    };
    // Account wording appends the transport's own message after a colon, Inline wording leaves it
    // out. The InvalidRequest texts carry no URL in either wording.
    const Row rows[] = {
        {FailureKind::Send, Wording::Account, "error sending request for url (" + kLogin + "): Connection refused"},
        {FailureKind::Send, Wording::Inline, "error sending request for url (" + kLogin + ")"},
        {FailureKind::InvalidRequest, Wording::Account, "builder error: Connection refused"},
        {FailureKind::InvalidRequest, Wording::Inline, "builder error"},
        {FailureKind::Body, Wording::Account,
         "error reading response body for url (" + kLogin + "): Connection refused"},
    };
    for (const auto& row : rows) {
        for (Redirects mode : kAllModes) {
            FakeTransport transport;
            // The failure's URL can stay empty because FakeTransport fills in that of the request.
            // The status of 0 is never used, since the failure is returned before a response is
            // built.
            transport.script = {Scripted{0, {}, "", Failure{row.kind, "", "Connection refused"}}};
            auto result = run_request(transport, post_call(), mode, row.wording);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), row.text);
        }
    }
}

// The error must name the resolved second URL, not the one the caller passed in, so that the
// message points at the host and path that really failed.
TEST(Loops, FailureAfterARedirectNamesTheFailedUrl) {
    FakeTransport transport;
    transport.script = {redirect(307, "/down"),
                        Scripted{0, {}, "", platform::http::Failure{platform::http::FailureKind::Send, "", "timeout"}}};
    auto result = post_json_following_redirects(transport, kLogin, {{"username", "u"}}, "Login");
    EXPECT_EQ(result.error(), "error sending request for url (https://api.test:8443/down): timeout");
}

// ---- the shared operations ----

TEST(SharedOperations, PostJsonSendsCompactSortedJson) {
    FakeTransport transport;
    transport.script = {answer(201, "{}")};
    nlohmann::json body = {{"username", "a@b"}, {"password", "p w"}, {"nested", {{"z", 1}, {"a", nullptr}}}};
    auto result = post_json_following_redirects(transport, kLogin, body, "Login", true);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].method, "POST");
    // nlohmann::json keeps object keys sorted, so the order of insertion does not matter, in
    // nested objects either. A null member is written out rather than dropped.
    EXPECT_EQ(transport.sent[0].body, R"({"nested":{"a":null,"z":1},"password":"p w","username":"a@b"})");
    EXPECT_EQ(transport.sent[0].headers.size(), 1u);
    EXPECT_EQ(platform::http::find_header(transport.sent[0].headers, "Content-Type"), "application/json");
}

// Shows the manual rules through the shared helper: DELETE survives a 303, the pairs are added
// again after x=y, and the token goes along because the target has the same origin. An absent body
// stays absent instead of becoming an empty one.
TEST(SharedOperations, SendRequestKeepsHeadersQueryAndBodyOnEveryRequest) {
    FakeTransport transport;
    transport.script = {redirect(303, "/b?x=y"), answer(200, "fine")};
    platform::http::Headers headers;
    add_token_if_usable(headers, std::string("tok"));
    auto result = send_request_following_redirects(transport, "DELETE", "https://api.test/a", headers,
                                                   {{"group_id", "g/1"}}, std::nullopt, "Delete group");
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(transport.sent.size(), 2u);
    for (const auto& request : transport.sent) {
        EXPECT_EQ(request.method, "DELETE");
        EXPECT_FALSE(request.body.has_value());
        EXPECT_EQ(platform::http::find_header(request.headers, "Auth-Token"), "tok");
    }
    EXPECT_EQ(transport.sent[0].url, "https://api.test/a?group_id=g%2F1");
    EXPECT_EQ(transport.sent[1].url, "https://api.test/b?x=y&group_id=g%2F1");
    EXPECT_EQ(result->body, "fine");
}

// ---- the Auth-Token rule ----

TEST(AuthToken, UsableValues) {
    struct Row {
        const char* name;
        std::string token;
        // Concerns add_token_if_usable alone; add_token is expected to take each of these values
        // unchanged.
        bool usable;
    };
    // Among these values a tab, a space and bytes above 0x7F are usable, while the other control
    // bytes and 0x7F are not. The "nul" row gives its length explicitly, since a plain literal
    // would end at the zero byte and leave the usable token "a".
    const Row rows[] = {
        {"plain", "abc.DEF-123", true},
        {"empty", "", true},
        {"tab", "a\tb", true},
        {"space", "a b", true},
        {"non_ascii_letters", "t\xc3\xa9st\xe2\x82\xac", true},
        {"line_feed", "abc\n", false},
        {"carriage_return", "a\rb", false},
        {"nul", std::string("a\0b", 3), false},
        {"unit_separator", "a\x1f", false},
        {"delete", "a\x7f", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform::http::Headers skipped, strict;
        add_token_if_usable(skipped, row.token);
        add_token(strict, row.token);
        // An unusable token is left out silently, without an error to the caller. The empty token
        // counts as usable and yields a header with an empty value.
        EXPECT_EQ(skipped.size(), row.usable ? 1u : 0u);
        ASSERT_EQ(strict.size(), 1u);
        EXPECT_EQ(strict[0].name, "Auth-Token");
        EXPECT_EQ(strict[0].value, row.token);
    }
    // No token at all differs from an empty one: neither function adds a header.
    platform::http::Headers none;
    add_token_if_usable(none, std::nullopt);
    add_token(none, std::nullopt);
    EXPECT_TRUE(none.empty());
}

// ---- error bodies ----

TEST(ParseApiError, Table) {
    struct Row {
        std::string body;
        std::string text;
    };
    // In an object, "detail" wins with a value of whatever type, then "message" and "error" count
    // if they are strings; otherwise the whole object is written as compact JSON. Strings picked
    // this way are not trimmed. Other bodies, including JSON arrays and strings, come back as
    // trimmed text with their inner spacing. Invalid UTF-8 becomes U+FFFD, one for the cut-off
    // sequence at the end. One literal is split before "Down" because "D" would extend the hex
    // escape.
    const Row rows[] = {
        {R"({"detail":"  Bad credentials  "})", "  Bad credentials  "},
        {R"({"detail":null})", "null"},
        {R"({"detail":[{"loc":["body","username"],"msg":"required"}]})", R"([{"loc":["body","username"],"msg":"required"}])"},
        {R"({"detail":{"b":1,"a":true}})", R"({"a":true,"b":1})"},
        {R"({"detail":"d","message":"m","error":"e"})", "d"},
        {R"({"message":"Try later","error":"e"})", "Try later"},
        {R"({"message":42,"error":"Token expired"})", "Token expired"},
        {R"({"message":42,"error":false})", R"({"message":42,"error":false})"},
        {R"(  {"other":1}  )", R"({"other":1})"},
        {"", ""},
        {"  \n\t ", ""},
        {R"( ["detail", "x"] )", R"(["detail", "x"])"},
        {"\"just a string\"", "\"just a string\""},
        {"  <html>Bad Gateway</html>\n", "<html>Bad Gateway</html>"},
        // White space is Unicode's: no-break space, ideographic space, line and em spaces.
        {"\xc2\xa0Service unavailable\xe3\x80\x80", "Service unavailable"},
        {"\xe2\x80\xa8 \xe2\x80\x83" "Down for maintenance\xc2\x85", "Down for maintenance"},
        {"\xc2\xa0\xe3\x80\x80", ""},
        {"\xe2\x80\x8bzero-width space is no white space\xe2\x80\x8b",
         "\xe2\x80\x8bzero-width space is no white space\xe2\x80\x8b"},
        {"bad \xff bytes\xe2\x82", "bad \xef\xbf\xbd bytes\xef\xbf\xbd"},
        // Nested beyond the reader's limit: handled as text, not built.
        {"{\"detail\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}",
         "{\"detail\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}"},
    };
    for (const auto& row : rows) {
        // Cut short because the last row is about two million characters long.
        SCOPED_TRACE(row.body.substr(0, 80));
        EXPECT_EQ(parse_api_error(row.body), row.text);
    }
}

TEST(Redaction, TokenQueryValuesAreMasked) {
    struct Row {
        std::string text;
        std::string redacted;
    };
    // The parameter name must match in full after "?" or "&", so my_auth_token stays as it is. The
    // masked value ends at "&", at ")" or at the end of the text, which keeps the rest of the
    // message readable. An empty value is masked too, and a URL without scheme or host is handled
    // alike.
    const Row rows[] = {
        {"error sending request for url (https://a.test/load_session?auth_token=s3cr%20t): refused",
         "error sending request for url (https://a.test/load_session?auth_token=***): refused"},
        {"builder error: invalid URL (/load_session?x=1&auth_token=abc&y=2): bad",
         "builder error: invalid URL (/load_session?x=1&auth_token=***&y=2): bad"},
        {"https://a.test/p?auth_token=", "https://a.test/p?auth_token=***"},
        {"no url here", "no url here"},
        {"https://a.test/p?my_auth_token=keep", "https://a.test/p?my_auth_token=keep"},
    };
    for (const auto& row : rows) EXPECT_EQ(redact_token_in_urls(row.text), row.redacted);
}

}  // namespace
