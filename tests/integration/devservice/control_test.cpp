// The local service's start-up, TLS and test-control interface, through a real HTTPS
// client against the started program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "devservice/testing/dev_service.hpp"
#include "tests/integration/devservice/https_client.hpp"

namespace {

using devservice::testing::Answer;
using devservice::testing::DevService;
using namespace devservice_tests;

// GoogleTest constructs a new fixture object for each test, so every test body starts with its own
// DevService. Scripts, users and log entries left at the end of a test need no tidying up.
class devservice_Control : public ::testing::Test {
protected:
    DevService svc;
    // Takes a path relative to the API base, while script() and requests() want the full path:
    // api("/capabilities") is the URL whose scripts and log entries are filed under
    // "/api/capabilities".
    std::string api(const std::string& path) const { return svc.api_base() + path; }
};

TEST_F(devservice_Control, ServesTlsTrustedOnlyThroughItsOwnCa) {
    std::ifstream ca(svc.ca_file());
    std::stringstream pem;
    pem << ca.rdbuf();
    EXPECT_NE(pem.str().find("BEGIN CERTIFICATE"), std::string::npos);

    // The client checks the host name as well as the chain, so the certificate has to cover both
    // the loopback address and the DNS name. The URL is put together by hand because api() offers
    // only the one host in api_base().
    for (std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        auto r = get(svc.ca_file(), "https://" + host + ":" + std::to_string(svc.https_port()) + "/api/capabilities");
        ASSERT_EQ(r.error, CURLE_OK) << curl_easy_strerror(r.error);
        EXPECT_EQ(r.status, 200);
    }
    // With the system's trust store only, the certificate is refused.
    auto untrusted = send({"GET", api("/capabilities"), "", {}, ""});
    // The exact curl code matters here: a mere "not CURLE_OK" would also pass if the service were
    // down or the port wrong.
    EXPECT_EQ(untrusted.error, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(devservice_Control, PlainHttpPortAnswersTheSameApi) {
    ASSERT_FALSE(svc.http_base_url().empty());
    auto r = get("", svc.http_api_base() + "/capabilities");
    ASSERT_EQ(r.error, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    // The recorded scheme tells which port took the request. at(0) throws if nothing was logged,
    // which fails the test instead of reading past the end.
    EXPECT_EQ(svc.requests("/api/capabilities").at(0).scheme, "http");
}

TEST_F(devservice_Control, ScriptedAnswersReplaceTheEndpointForTheirCount) {
    // Scripts are matched by full path, so they can cover API endpoints as well as paths such as
    // /nowhere that lie outside the API. An answer without repeat() serves one request; this one
    // serves two.
    svc.script("/api/capabilities", Answer::json(503, {{"detail", "down for tests"}}).repeat(2));
    svc.script("/api/login", Answer::redirect(307, "/api/elsewhere").with_header("X-Extra", "1"));
    svc.script("/nowhere", Answer::text(200, "plain words"));

    for (int i = 0; i < 2; ++i) {
        auto r = get(svc.ca_file(), api("/capabilities"));
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.detail(), "down for tests");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    // The third request finds the count of two used up and reaches the real endpoint again.
    EXPECT_EQ(get(svc.ca_file(), api("/capabilities")).status, 200);  // used up

    // The credentials are made up, yet no 401 comes back: the scripted answer is given in place of
    // the login. The client reports the 307 itself instead of following it, which is what makes
    // Location readable here.
    auto redirect = post_json(svc.ca_file(), api("/login"), {{"username", "x"}, {"password", "y"}});
    EXPECT_EQ(redirect.status, 307);
    EXPECT_EQ(redirect.header("Location"), "/api/elsewhere");
    EXPECT_EQ(redirect.header("X-Extra"), "1");

    auto text = get(svc.ca_file(), svc.base_url() + "/nowhere");
    EXPECT_EQ(text.status, 200);
    EXPECT_EQ(text.body, "plain words");
    EXPECT_EQ(text.header("Content-Type"), "text/plain");
}

TEST_F(devservice_Control, ScriptsCanMatchOneMethodAndRepeatUntilCleared) {
    // A count of 0 means no limit, not "never": the three posts below all get 418, and only
    // clear_scripts() ends it.
    svc.script("/api/login", Answer::json(418, {{"detail", "scripted"}}).only("POST").repeat(0));
    const nlohmann::json creds = {{"username", "nobody"}, {"password", "x"}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(post_json(svc.ca_file(), api("/login"), creds).status, 418);
    // Another method is not matched and reaches the real router.
    auto other = get(svc.ca_file(), api("/login"));
    EXPECT_EQ(other.status, 405);
    EXPECT_EQ(other.detail(), "Method Not Allowed");
    svc.clear_scripts();
    // 401 instead of 418 shows that the real login is judging the unknown user again.
    EXPECT_EQ(post_json(svc.ca_file(), api("/login"), creds).status, 401);
}

TEST_F(devservice_Control, QueuedAnswersForOnePathComeInOrder) {
    // The redirect points back at its own path on purpose. A client that followed it would use up
    // the second answer and report 201, so seeing 302 first also proves that redirects are not
    // followed.
    svc.script("/api/capabilities", Answer::redirect(302, "/api/capabilities"));
    svc.script("/api/capabilities", Answer::json(201, {{"second", true}}));
    EXPECT_EQ(get(svc.ca_file(), api("/capabilities")).status, 302);
    auto second = get(svc.ca_file(), api("/capabilities"));
    EXPECT_EQ(second.status, 201);
    EXPECT_TRUE(second.json()["second"].get<bool>());
}

TEST_F(devservice_Control, DroppedConnectionGivesNoAnswerOnBothPorts) {
    // One queue serves both ports: the HTTPS request takes the first drop, the plain HTTP request
    // the second, and the third request below gets the real answer.
    svc.script("/api/capabilities", Answer::dropped().repeat(2));
    auto https = get(svc.ca_file(), api("/capabilities"));
    // How a cut connection shows up under TLS can vary, so only the lack of success is checked.
    // Status 0 means that no HTTP response was received.
    EXPECT_NE(https.error, CURLE_OK);
    EXPECT_EQ(https.status, 0);
    auto http = get("", svc.http_api_base() + "/capabilities");
    // A closed socket may look to curl like an empty reply or like a failed read, so either code
    // is accepted.
    EXPECT_TRUE(http.error == CURLE_GOT_NOTHING || http.error == CURLE_RECV_ERROR) << curl_easy_strerror(http.error);
    EXPECT_EQ(http.status, 0);
    EXPECT_EQ(get(svc.ca_file(), api("/capabilities")).status, 200);
}

TEST_F(devservice_Control, DelayedAnswerArrivesAfterItsDelay) {
    svc.script("/api/capabilities", Answer::json(200, {{"late", true}}).after(400));
    auto r = get(svc.ca_file(), api("/capabilities"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.json()["late"].get<bool>());
    // 400 ms is 0.4 s. Only the lower bound is checked, as an upper one would depend on how busy
    // the machine is.
    EXPECT_GE(r.seconds, 0.4);
}

TEST_F(devservice_Control, HangingRequestTimesOutTheClientAndResetReleasesIt) {
    svc.script("/api/capabilities", Answer::hanging(60000));
    // The last field is the client's timeout in milliseconds. At 500 against a hang of 60000 the
    // client gives up first.
    Request hung{"GET", api("/capabilities"), "", {}, svc.ca_file(), 500};
    EXPECT_EQ(send(hung).error, CURLE_OPERATION_TIMEDOUT);

    // A second hanging request is released by reset() well before its 60 s.
    svc.script("/api/capabilities", Answer::hanging(60000));
    // The waiter thread writes this through a reference, so it must outlive the thread and may be
    // read only after join().
    Reply released;
    std::thread waiter([&] { released = send({"GET", api("/capabilities"), "", {}, svc.ca_file(), 30000}); });
    // The count is 2 because the request that timed out above is in the log as well. Calling
    // reset() before the second one arrives would remove the script, and nothing would hang. This
    // is an EXPECT because leaving the test with an unjoined thread would end the whole program
    // through std::terminate.
    EXPECT_TRUE(svc.wait_for_requests("/api/capabilities", 2)) << "the second request never arrived";
    svc.reset();
    waiter.join();
    EXPECT_EQ(released.error, CURLE_OK);
    // 20 s lies below both the client's 30 s timeout and the 60 s hang, so neither of them can
    // explain the early return.
    EXPECT_LT(released.seconds, 20.0);
    // Other requests were answered while it hung.
    EXPECT_EQ(get(svc.ca_file(), api("/capabilities")).status, 200);
}

TEST_F(devservice_Control, RecordsWhatTheClientSent) {
    // Sent through send() with a raw target and raw headers, so the parameter order, the %20 and
    // the tab are exactly what the log must show.
    send({"POST", api("/login?b=2&a=%20x"), R"({"username":"u","password":"p"})",
          {"Content-Type: application/json", "Auth-Token: tok\tvalue"}, svc.ca_file()});
    get(svc.ca_file(), api("/capabilities"));

    auto all = svc.requests();
    ASSERT_EQ(all.size(), 2u);  // control calls are not recorded
    const auto& login = all[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.path, "/api/login");
    EXPECT_EQ(login.query, "b=2&a=%20x");
    // The query is stored undecoded, while query_param() decodes: "%20x" comes back as " x".
    EXPECT_EQ(login.query_param("a"), " x");
    EXPECT_EQ(login.target, "/api/login?b=2&a=%20x");
    // Header names are looked up without regard to case: the client sent Auth-Token.
    EXPECT_EQ(login.header("auth-token"), "tok\tvalue");
    EXPECT_EQ(login.header("content-type"), "application/json");
    EXPECT_FALSE(login.header("X-Missing").has_value());
    EXPECT_EQ(login.json()["username"], "u");
    EXPECT_LT(all[0].seq, all[1].seq);

    EXPECT_EQ(svc.requests("/api/capabilities").size(), 1u);
    svc.clear_requests();
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(devservice_Control, AnyBytesCanBeScriptedAndAreRecordedExactly) {
    // This is not valid UTF-8: 0xE9 followed by a space is a cut-off sequence, and 0xFF and 0xFE
    // never occur in UTF-8. A plain JSON string cannot carry such text, so both the script and the
    // log need a way to keep the bytes.
    const std::string bad_utf8 = "caf\xE9 \xFF\xFE end";
    // The literal is split after \x80 because a hex escape takes every hex digit that follows, and
    // "b" is one.
    svc.script("/api/x", Answer::text(400, bad_utf8, "text/plain").with_header("Location", "/a\x80" "b"));
    auto r = get(svc.ca_file(), api("/x"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, bad_utf8);
    EXPECT_EQ(r.header("Location"), "/a\x80" "b");

    send({"POST", api("/login"), bad_utf8, {"Content-Type: text/plain", "Auth-Token: t\xE9st"}, svc.ca_file()});
    auto sent = svc.requests("/api/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, bad_utf8);
    EXPECT_EQ(sent[0].header("Auth-Token"), "t\xE9st");
}

TEST_F(devservice_Control, BadScriptsAreRefusedWithDetail) {
    struct Case {
        nlohmann::json spec;
    };
    // Each row breaks one rule: no path, a path that is no string, a status outside the HTTP
    // range, a negative count, a hang that is no number. They are posted directly because script()
    // takes a ready Answer.
    const Case cases[] = {{{{"status", 200}}},
                          {{{"path", 5}}},
                          {{{"path", "/x"}, {"status", 42}}},
                          {{{"path", "/x"}, {"times", -1}}},
                          {{{"path", "/x"}, {"hang", "yes"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.dump());
        auto r = post_json(svc.ca_file(), svc.base_url() + "/_control/script", c.spec);
        // Integer division keeps only the class of the status, so 400 and 422 both give 4 and
        // either is accepted.
        EXPECT_EQ(r.status / 100, 4);
        EXPECT_FALSE(r.detail().empty());
    }
}

TEST_F(devservice_Control, ResetEmptiesDataScriptsAndLog) {
    auto user = svc.add_user("reset-me@example.com", "pw-123456");
    svc.script("/api/capabilities", Answer::json(500, {}).repeat(0));
    svc.reset();
    // This has to come before the requests below, which are logged themselves.
    EXPECT_TRUE(svc.requests().empty());
    // The scripted 500 had no limit, so only reset() can have removed it.
    EXPECT_EQ(get(svc.ca_file(), api("/capabilities")).status, 200);
    auto login = post_json(svc.ca_file(), api("/login"), {{"username", user.username}, {"password", user.password}});
    EXPECT_EQ(login.status, 401);
    // The token issued before the reset is refused too, so sessions go together with the accounts.
    EXPECT_EQ(get(svc.ca_file(), api("/load_session"), user.auth_token).status, 401);
}

TEST_F(devservice_Control, RestartKeepsDataAndPorts) {
    auto user = svc.add_user("keeper@example.com", "pw-keeper");
    const int port = svc.https_port();
    const std::string ca = svc.ca_file();
    // The certificate is read before the restart and compared by content, since an unchanged path
    // would not show whether the file had been written anew.
    std::ifstream before(ca);
    std::stringstream pem_before;
    pem_before << before.rdbuf();

    svc.restart();
    EXPECT_EQ(svc.https_port(), port);
    std::ifstream after(svc.ca_file());
    std::stringstream pem_after;
    pem_after << after.rdbuf();
    EXPECT_EQ(pem_before.str(), pem_after.str());  // the same CA stays trusted

    // The token dates from before the restart, so sessions are kept as well as accounts; the login
    // below checks the password separately.
    EXPECT_EQ(get(svc.ca_file(), api("/load_session"), user.auth_token).status, 200);
    auto login = post_json(svc.ca_file(), api("/login"), {{"username", user.username}, {"password", user.password}});
    EXPECT_EQ(login.status, 200);
}

TEST_F(devservice_Control, StopsCleanlyOnSigtermEvenWithAHungRequest) {
    svc.script("/api/capabilities", Answer::hanging(60000));
    std::thread waiter([&] { send({"GET", api("/capabilities"), "", {}, svc.ca_file(), 30000}); });
    EXPECT_TRUE(svc.wait_for_requests("/api/capabilities")) << "the request never arrived";
    // stop() has to come before join(): the waiter is still inside its request and could otherwise
    // hold the test until its 30 s timeout.
    svc.stop();
    waiter.join();
    EXPECT_FALSE(svc.running());
    // WEXITSTATUS means something only if the process exited by itself and was not killed by a
    // signal, so that is checked first.
    EXPECT_TRUE(WIFEXITED(svc.last_exit_status()));
    EXPECT_EQ(WEXITSTATUS(svc.last_exit_status()), 0);
}

TEST_F(devservice_Control, MissingServerCertificateIsReissuedUnderTheSameCa) {
    const std::string dir = svc.data_dir() + "/tls";
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string ca = read(dir + "/ca.pem"), leaf = read(dir + "/server.pem");
    // The service is stopped before its certificate is removed, and restart() then starts it from
    // the stopped state.
    svc.stop();
    std::remove((dir + "/server.pem").c_str());
    svc.restart();
    EXPECT_EQ(read(dir + "/ca.pem"), ca);
    // An unchanged CA with a different server certificate proves a new issue under the old
    // authority, so clients that hold the old ca.pem still connect.
    EXPECT_NE(read(dir + "/server.pem"), leaf);
    EXPECT_EQ(get(svc.ca_file(), api("/capabilities")).status, 200);
}

// This is a plain TEST because the fixture's service is built with default options, and the
// control flag has to be off at construction.
TEST(devservice_ControlDisabled, ControlEndpointsAnswerNotFoundWithoutTheFlag) {
    devservice::testing::Options options;
    options.control = false;
    DevService svc(options);
    auto r = post_json(svc.ca_file(), svc.base_url() + "/_control/reset", nlohmann::json::object());
    EXPECT_EQ(r.status, 404);
    get(svc.ca_file(), svc.api_base() + "/capabilities");
    // Reading the log depends on the control interface, so without it the call throws instead of
    // returning an empty list that would look like "no requests".
    EXPECT_THROW(svc.requests(), std::runtime_error);
}

TEST(devservice_ControlOutput, ReadyLineNamesPortsAndCa) {
    DevService svc;
    bool found = false;
    for (const auto& line : svc.output()) {
        // rfind() with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind("READY ", 0) != 0) continue;
        found = true;
        EXPECT_NE(line.find("https_port=" + std::to_string(svc.https_port())), std::string::npos);
        EXPECT_NE(line.find("http_port=" + std::to_string(svc.http_port())), std::string::npos);
        EXPECT_NE(line.find("ca=" + svc.ca_file()), std::string::npos);
    }
    // Without this check the test would pass if no READY line were printed at all.
    EXPECT_TRUE(found);
}

}  // namespace
