// The HTTP layer: reason phrases, query and form encoding, header rules, and the libcurl
// transport against a loopback server that records the exact bytes it receives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/http/status.hpp"
#include "raw_server.hpp"

// The requests below spell out the fields a case sets (method, URL, headers, body, whether
// to read the body); the body limit and the skip rule keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace platform::http;
using httptest::RawServer;
using namespace std::chrono_literals;

TEST(StatusText, ReasonPhrases) {
    struct Row {
        int status;
        const char* text;
    };
    // Codes without a registered phrase keep their number and get a fixed text. That covers 306
    // and 418, which the registry lists as unused, as well as values such as 599 and 0.
    const Row rows[] = {
        {100, "100 Continue"},
        {200, "200 OK"},
        {204, "204 No Content"},
        {302, "302 Found"},
        {303, "303 See Other"},
        {304, "304 Not Modified"},
        {306, "306 <unknown status code>"},
        {307, "307 Temporary Redirect"},
        {308, "308 Permanent Redirect"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {413, "413 Content Too Large"},
        {418, "418 <unknown status code>"},
        {421, "421 Misdirected Request"},
        {422, "422 Unprocessable Content"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {505, "505 HTTP Version Not Supported"},
        {511, "511 Network Authentication Required"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const auto& row : rows) EXPECT_EQ(status_text(row.status), row.text);
}

TEST(Encoding, FormAndQuery) {
    // Form encoding turns a space into "+" and leaves "*", "-", "." and "_" alone, but escapes
    // "~". Other characters are escaped byte by byte, so é becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(form_encode({{"a", "1"}, {"b c", "x y&z=w"}, {"e", "é/~*-._"}}),
              "a=1&b+c=x+y%26z%3Dw&e=%C3%A9%2F%7E*-._");
    EXPECT_EQ(form_encode({}), "");
    struct Row {
        std::string url;
        Pairs pairs;
        std::string expected;
    };
    // The joining character depends on the URL: "?" when there is no query yet, nothing when it
    // already ends in "?" or "&", otherwise "&". New pairs go before a fragment, because text
    // after "#" is not sent to the server. Without pairs the URL stays unchanged.
    const Row rows[] = {
        {"https://h/p", {{"q", "1"}}, "https://h/p?q=1"},
        {"https://h/p?a=b", {{"q", "1"}, {"r", ""}}, "https://h/p?a=b&q=1&r="},
        {"https://h/p?", {{"q", "1"}}, "https://h/p?q=1"},
        {"https://h/p?a=b&", {{"q", "1"}}, "https://h/p?a=b&q=1"},
        {"https://h/p?a#frag", {{"q", "1"}}, "https://h/p?a&q=1#frag"},
        {"https://h/p", {}, "https://h/p"},
    };
    for (const auto& row : rows) EXPECT_EQ(append_query(row.url, row.pairs), row.expected);
}

TEST(Encoding, HeaderRules) {
    EXPECT_TRUE(header_value_usable(""));
    EXPECT_TRUE(header_value_usable("a\tb c\xc3\xa9\xff"));
    // Control characters are refused except the tab, and so is DEL. CR and LF would end the header
    // line early. Appending a char keeps the NUL in the tested string, which a C string would
    // lose.
    for (char bad : {'\0', '\x08', '\n', '\r', '\x1f', '\x7f'})
        EXPECT_FALSE(header_value_usable(std::string("a") + bad)) << int(bad);
    EXPECT_TRUE(header_name_valid("Auth-Token"));
    EXPECT_FALSE(header_name_valid(""));
    EXPECT_FALSE(header_name_valid("Auth Token"));
    EXPECT_FALSE(header_name_valid("X:y"));
    // Whole seconds are printed without a fraction, exactly one second uses the singular, and
    // durations below a second switch to milliseconds. The transport's failure details further
    // down contain the same wording.
    EXPECT_EQ(describe_duration(60000ms), "60 seconds");
    EXPECT_EQ(describe_duration(1000ms), "1 second");
    EXPECT_EQ(describe_duration(1500ms), "1.5 seconds");
    EXPECT_EQ(describe_duration(250ms), "250 milliseconds");
}

// The length matches the two body bytes, so a client can finish without waiting for the connection
// to close.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Each call builds a separate client owned by the caller. In client()->send(...) it is destroyed
// at the end of that statement, while the result is still examined afterwards.
std::unique_ptr<CurlClient> client(Limits limits = Limits{}) {
    auto made = CurlClient::create(limits);
    EXPECT_TRUE(made.ok());
    return std::move(made.value());
}

// The head lines of a raw request, without the request line.
std::vector<std::string> head_lines(const std::string& raw) {
    std::vector<std::string> lines;
    // Cuts at the blank line, so header-like text in a body is not taken for a header. The cut
    // also removes the last header's own line end, which is why the loop accepts a final line
    // without one.
    std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    size_t start = head.find("\r\n");
    // start points at the CRLF before the next line, and adding 2 steps over it. For "GET /
    // HTTP/1.1\r\nHost: h\r\nA: b" the result is "Host: h" and "A: b"; a head with only a request
    // line gives an empty list.
    while (start != std::string::npos) {
        size_t end = head.find("\r\n", start + 2);
        lines.push_back(head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2));
        start = end;
    }
    return lines;
}

TEST(CurlClient, SendsTheRequestExactlyAsBuilt) {
    RawServer server([](int fd, const std::string&) { RawServer::write_all(fd, kOk); });
    struct Row {
        const char* name;
        Request request;
        std::string request_line;
        std::vector<std::string> headers;  // besides Host
        std::string body;
    };
    // The port is not the default one for http, so it has to appear in the Host header.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    // Several rows guard against libcurl habits: it drops a custom header that has no value unless
    // told otherwise, and gives a POST a form content type by default. The JSON text is 31 bytes
    // long, a POST without a body still announces length 0, and "%201" must pass through without
    // being escaped again.
    std::vector<Row> rows = {
        {"get_with_token", {"GET", server.url("/api/capabilities"), {{"Auth-Token", "t\xc3\xa9st"}}, std::nullopt, true},
         "GET /api/capabilities HTTP/1.1", {"Auth-Token: t\xc3\xa9st"}, ""},
        {"empty_header_value", {"GET", server.url("/s?auth_token="), {{"Auth-Token", ""}}, std::nullopt, true},
         "GET /s?auth_token= HTTP/1.1", {"Auth-Token:"}, ""},
        {"json_post", {"POST", server.url("/api/login"), {{"Content-Type", "application/json"}},
                       std::string(R"({"password":"p","username":"u"})"), true},
         "POST /api/login HTTP/1.1", {"Content-Type: application/json", "Content-Length: 31"},
         R"({"password":"p","username":"u"})"},
        {"post_without_content_type", {"POST", server.url("/x"), {}, std::string("raw"), true},
         "POST /x HTTP/1.1", {"Content-Length: 3"}, "raw"},
        {"post_without_body", {"POST", server.url("/x"), {}, std::nullopt, true},
         "POST /x HTTP/1.1", {"Content-Length: 0"}, ""},
        {"delete_with_query", {"DELETE", server.url("/api/delete_group?group_id=g%201"), {}, std::nullopt, true},
         "DELETE /api/delete_group?group_id=g%201 HTTP/1.1", {}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto transport = client();
        SendResult result = transport->send(row.request);
        ASSERT_TRUE(result.ok()) << result.failure().message();
        EXPECT_EQ(result.response().status, 200);
        EXPECT_EQ(result.response().body, "ok");
        EXPECT_EQ(result.response().url, row.request.url);
        // All rows share one server, which keeps its requests, so the latest entry belongs to the
        // row just sent.
        std::string raw = server.requests().back();
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), row.request_line);
        // Comparing whole lists in order makes a missing, additional or moved header fail, which
        // looking up single headers would not do.
        std::vector<std::string> expected = {host};
        expected.insert(expected.end(), row.headers.begin(), row.headers.end());
        EXPECT_EQ(head_lines(raw), expected) << "no User-Agent, Accept or Expect of curl's own";
        EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), row.body);
    }
}

TEST(CurlClient, FollowsNoRedirectAndKeepsHeaderBytes) {
    RawServer server([](int fd, const std::string&) {
        RawServer::write_all(fd,
                             "HTTP/1.1 302 Found\r\nLocation: /caf\xc3\xa9\r\nX-Two:  a  \r\nX-Two: b\r\n"
                             "Content-Length: 4\r\nConnection: close\r\n\r\nmove");
    });
    auto result = client()->send({"GET", server.url("/start"), {}, std::nullopt, true});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.response().status, 302);
    // The two bytes of é must come through as they were sent, neither escaped nor repaired.
    EXPECT_EQ(find_header(result.response().headers, "location"), "/caf\xc3\xa9");
    // The lookup ignores letter case and returns the first of two fields with the same name. The
    // blanks around "a" on the wire are not part of the value.
    EXPECT_EQ(find_header(result.response().headers, "x-two"), "a");
    EXPECT_EQ(result.response().body, "move");
    // A single recorded request shows that Location was only reported and not visited.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(CurlClient, ReadsTheWholeBodyAndSkipsInterimAnswers) {
    // 3 << 20 is 3,145,728 bytes, sent below as 48 chunks of 65,536, so the body has to be put
    // together from many separate reads.
    std::string big(3 << 20, 'x');
    RawServer server([&](int fd, const std::string&) {
        // An interim answer has a complete head of its own. Its status and headers must be thrown
        // away when the final head arrives, or X-Interim would show up in the result.
        RawServer::write_all(fd, "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
        std::string head = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        RawServer::write_all(fd, head);
        for (size_t at = 0; at < big.size(); at += 65536) {
            char size[16];
            // Chunk sizes are written in hexadecimal, so a full chunk of 65,536 bytes is announced
            // as "10000". The empty chunk after the loop marks the end of the body.
            std::snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(65536, big.size() - at));
            RawServer::write_all(fd, size + big.substr(at, 65536) + "\r\n");
        }
        RawServer::write_all(fd, "0\r\n\r\n");
    });
    auto result = client()->send({"GET", server.url(), {}, std::nullopt, true});
    ASSERT_TRUE(result.ok()) << result.failure().message();
    EXPECT_EQ(result.response().status, 201);
    EXPECT_FALSE(find_header(result.response().headers, "X-Interim"));
    EXPECT_EQ(result.response().body.size(), big.size());
    EXPECT_EQ(result.response().body, big);
}

TEST(CurlClient, HeadOnlyAnswersEndAfterTheHead) {
    RawServer server([](int fd, const std::string&) {
        RawServer::write_all(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 1000\r\n\r\npartial");
    });
    // The second limit of 20 seconds lies far above the 5 seconds allowed below, so running into
    // it cannot pass for a prompt end.
    Limits limits{5000ms, 20000ms};
    auto start = std::chrono::steady_clock::now();
    // The last field is false: the body is not wanted. The server promises 1000 bytes and sends 7,
    // so a client that insisted on the body could not succeed, and the 7 bytes must not appear in
    // the result either.
    Request request{"GET", server.url("/api/load_session"), {}, std::nullopt, false};
    auto result = client(limits)->send(request);
    ASSERT_TRUE(result.ok()) << result.failure().message();
    EXPECT_EQ(result.response().status, 401);
    EXPECT_TRUE(result.response().body.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "it must not wait for the missing body";
}

TEST(CurlClient, TimeLimitsEndLikeTransportFailures) {
    struct Row {
        const char* name;
        bool tls;
        std::string answer;  // written before the server holds the connection
        FailureKind kind;
        std::string detail;
    };
    // The kind shows how far the exchange got: Send until a response head has arrived, Body
    // afterwards. In the TLS row the TCP connection is accepted but the handshake is never
    // answered, which counts as a connection that was not established.
    const Row rows[] = {
        {"no_answer_at_all", false, "", FailureKind::Send, "no data received for 1 second"},
        {"head_then_stall", false, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", FailureKind::Body,
         "no data received for 1 second"},
        {"tls_handshake_never_answered", true, "", FailureKind::Send,
         "connection not established within 1 second"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawServer server([&](int fd, const std::string&) {
            RawServer::write_all(fd, row.answer);
            // hold: the connection stays open and silent
            auto end = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < end) {
                char byte;
                // Without waiting, recv gives 0 once the peer has closed and -1 while nothing is
                // pending, so only 0 ends the loop. A byte that does arrive is read and dropped.
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return;  // the client gave up
                std::this_thread::sleep_for(20ms);
            }
        });
        std::string url = row.tls ? "https://127.0.0.1:" + std::to_string(server.port()) + "/" : server.url();
        auto start = std::chrono::steady_clock::now();
        auto result = client(Limits{1000ms, 1000ms})->send({"GET", url, {}, std::nullopt, true});
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().kind, row.kind);
        EXPECT_EQ(result.failure().detail, row.detail);
        // Leaves ample room over the one-second limits yet stays below the 10 seconds the server
        // holds on, so the client must have ended the transfer by itself.
        EXPECT_LT(took, 6s);
        if (row.kind == FailureKind::Send) {
            // The full message is the brief text with the URL, followed by a colon and the detail.
            EXPECT_EQ(result.failure().message(), "error sending request for url (" + url + "): " + row.detail);
        }
    }
}

// Holds the connection open and silent until the client goes away (or 10 s).
void hold_until_closed(int fd) {
    // The deadline lets the handler finish even if the client never closes its side, so a broken
    // client makes a test fail rather than hang.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) return;
        std::this_thread::sleep_for(20ms);
    }
}

TEST(CurlClient, ABodyIsReadUpToTheRequestsLimitAndNoFurther) {
    constexpr std::size_t kLimit = 1u << 20;
    const std::string piece(65536, 'x');
    struct Row {
        const char* name;
        std::string head;
        std::size_t body_bytes;  // written after the head (then the connection is held)
        bool fails;
    };
    // A chunked body announces no total, so the client has to count what it receives. An announced
    // 1 GiB can be refused from the head alone, and here no body byte ever follows. The last row
    // shows that the limit is inclusive: 1,048,576 bytes are accepted.
    const Row rows[] = {
        {"chunked, past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 3 * kLimit, true},
        {"announced past the limit, refused before its body", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", 0,
         true},
        {"exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n", kLimit, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool chunked = row.head.find("chunked") != std::string::npos;
        RawServer server([&](int fd, const std::string&) {
            RawServer::write_all(fd, row.head);
            for (std::size_t at = 0; at < row.body_bytes; at += piece.size()) {
                // "10000" is 65,536 in hexadecimal and must stay equal to the size of piece. The
                // body sizes are multiples of it: 16 pieces for the limit and 48 for three times
                // the limit.
                if (chunked) RawServer::write_all(fd, "10000\r\n" + piece + "\r\n");
                else RawServer::write_all(fd, piece);
            }
            hold_until_closed(fd);
        });
        Request request{"GET", server.url(), {}, std::nullopt, true};
        // The limit belongs to the request rather than the client, so two requests through one
        // client can allow different sizes.
        request.max_body = kLimit;
        const auto start = std::chrono::steady_clock::now();
        auto result = client(Limits{5000ms, 5000ms})->send(request);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "ended by the limit, not by the stall";
        if (!row.fails) {
            ASSERT_TRUE(result.ok()) << result.failure().message();
            EXPECT_EQ(result.response().body.size(), kLimit);
            // A buffer that grew by doubling could end well above the announced size. The 64 extra
            // bytes allow for rounding by the string's allocation.
            EXPECT_LE(result.response().body.capacity(), kLimit + 64) << "room for the announced length only";
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().kind, FailureKind::TooLarge);
        EXPECT_EQ(result.failure().detail, "answer too large (over 1 MB)");
        EXPECT_EQ(result.failure().brief(), "answer too large (over 1 MB)");
    }
    // Sizes are counted in binary units though written as MB and KB: 50 << 20 bytes are 50 MB, and
    // 512 << 10 bytes, below one MB, are given as 512 KB.
    EXPECT_EQ(describe_too_large(50u << 20), "answer too large (over 50 MB)");
    EXPECT_EQ(describe_too_large(512u << 10), "answer too large (over 512 KB)");
}

TEST(CurlClient, AnAnswerWhoseBodyIsSkippedEndsAfterItsHead) {
    RawServer server([](int fd, const std::string&) {
        RawServer::write_all(fd, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 1073741824\r\n\r\nxxxx");
        hold_until_closed(fd);
    });
    Request request{"GET", server.url(), {}, std::nullopt, true};
    // The announced 1 GiB is far over this limit, so the skip rule has to be applied before the
    // size check; in the other order the redirect would end as TooLarge.
    request.max_body = 1024;
    // The rule receives the response with its status and headers filled in and decides from those
    // alone. Returning true ends the transfer as a success with an empty body.
    request.skip_body = [](const Response& head) { return head.status == 302 && find_header(head.headers, "Location"); };
    const auto start = std::chrono::steady_clock::now();
    auto result = client(Limits{5000ms, 5000ms})->send(request);
    ASSERT_TRUE(result.ok()) << result.failure().message();
    EXPECT_EQ(result.response().status, 302);
    EXPECT_EQ(find_header(result.response().headers, "Location"), "/next");
    EXPECT_TRUE(result.response().body.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(CurlClient, ATransferSlowerThanTheMinimumRateForAWholeWindowFails) {
    struct Row {
        const char* name;
        std::size_t piece;  // bytes written every 100 ms, 20 times
        bool fails;
    };
    // 10 bytes per second, then 500: the window is half a second, the floor 64 bytes per second.
    const Row rows[] = {{"trickling", 1, true}, {"slow and steady", 50, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RawServer server([&](int fd, const std::string&) {
            RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.piece * 20) +
                                         "\r\nConnection: close\r\n\r\n");
            for (int i = 0; i < 20; ++i) {
                RawServer::write_all(fd, std::string(row.piece, 'x'));
                std::this_thread::sleep_for(100ms);
            }
        });
        auto result = client(Limits{5000ms, 5000ms, 64, 500ms})->send({"GET", server.url(), {}, std::nullopt, true});
        if (!row.fails) {
            ASSERT_TRUE(result.ok()) << result.failure().message();
            // The slow transfer must arrive complete, 50 * 20 = 1000 bytes, so pauses between
            // pieces are accepted while the average stays above the floor.
            EXPECT_EQ(result.response().body.size(), row.piece * 20);
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().kind, FailureKind::Body);
        EXPECT_EQ(result.failure().detail, "transfer slower than 64 bytes per second over 500 milliseconds");
    }
}

TEST(CurlClient, ConnectionRefusedNamesTheCause) {
    int port;
    {
        // Starts a server only to obtain a free port. It is destroyed at the end of the block, so
        // by the time of the request nothing is expected to listen there.
        RawServer closed([](int, const std::string&) {});
        port = closed.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/capabilities";
    auto result = client()->send({"GET", url, {}, std::nullopt, true});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().kind, FailureKind::Send);
    EXPECT_EQ(result.failure().brief(), "error sending request for url (" + url + ")");
    // Leaves out the first letter to match both "Connect" and "connect", since the wording comes
    // from libcurl and may vary between its versions.
    EXPECT_NE(result.failure().detail.find("onnect"), std::string::npos) << result.failure().detail;
}

TEST(CurlClient, RequestsThatCannotBeBuiltSendNothing) {
    RawServer server([](int fd, const std::string&) { RawServer::write_all(fd, kOk); });
    struct Row {
        const char* name;
        Request request;
        std::string detail_start;
    };
    // Each row breaks one rule that can be checked before connecting: a relative, empty or
    // incomplete URL, a scheme other than http and https, a header value with a line feed or NUL,
    // or a name that is not a token. The length 3 keeps the NUL inside the value.
    const Row rows[] = {
        {"bare_path", {"GET", "/login", {}, std::nullopt, true}, "invalid URL (/login)"},
        {"empty_url", {"GET", "", {}, std::nullopt, true}, "invalid URL ()"},
        {"other_scheme", {"GET", "ftp://127.0.0.1/x", {}, std::nullopt, true}, "invalid URL (ftp://127.0.0.1/x)"},
        {"no_host", {"GET", "https://", {}, std::nullopt, true}, "invalid URL (https://)"},
        {"bad_ipv6", {"GET", "http://[::1", {}, std::nullopt, true}, "invalid URL (http://[::1)"},
        {"line_feed_in_token", {"GET", server.url(), {{"Auth-Token", "a\nInjected: 1"}}, std::nullopt, true},
         "invalid value for header Auth-Token"},
        {"nul_in_header", {"GET", server.url(), {{"X", std::string("a\0b", 3)}}, std::nullopt, true},
         "invalid value for header X"},
        {"bad_header_name", {"GET", server.url(), {{"Bad Name", "v"}}, std::nullopt, true}, "invalid header name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = client()->send(row.request);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.failure().kind, FailureKind::InvalidRequest);
        EXPECT_EQ(result.failure().brief(), "builder error");
        // Only the beginning is compared, so further explanation may follow the expected text.
        EXPECT_EQ(result.failure().detail.substr(0, row.detail_start.size()), row.detail_start);
        EXPECT_EQ(result.failure().detail.find("Injected"), std::string::npos) << "header values are not quoted";
    }
    // The header rows use this server's real address, so a connection would have been possible.
    // Zero after all rows shows that they were refused before a socket was opened, not after
    // sending part of a request.
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
