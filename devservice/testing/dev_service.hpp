#pragma once
// Test fixture for the local service (velmora-devservice).
//
// A DevService starts the program in a temporary data directory, on free loopback ports,
// with its test-control interface on, waits until it is ready and stops it when it goes
// out of scope. Tests point the client at api_base() and trust ca_file() (for example
// through SSL_CERT_FILE or CURLOPT_CAINFO).
//
//     devservice::testing::DevService svc;
//     auto alice = svc.add_user("alice@example.com", "pw-alice");
//     svc.script("/api/login", Answer::redirect(307, "/api/login"));   // next answer of a path
//     ... run the client against svc.api_base() ...
//     auto sent = svc.requests("/api/login");                          // what the client sent
//     EXPECT_EQ(sent.at(0).json()["username"], "alice@example.com");
//
// Every method throws std::runtime_error when the program cannot be started or a control
// call fails. The fixture uses libcurl (not httplib) for its own calls.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A scripted answer: the next request(s) to a path get this instead of the real endpoint.
struct Answer {
    int status = 200;
    HeaderList headers;                          // sent as given, e.g. {"Location", "/api/x"}
    std::string body;                            // sent as given
    std::string content_type = "application/json";  // used when body is not empty
    std::string method;                          // only requests with this method; empty: any
    int delay_ms = 0;                            // wait this long before answering
    bool hang = false;                           // hold the request (until hang_ms, reset() or stop)
    int hang_ms = 120000;
    bool drop = false;                           // close the connection without any answer
    bool cut_body = false;                       // the head promises the body; half of it comes
    int times = 1;                               // requests it answers; 0: all until cleared
    bool echo_token = false;                     // fill the {{token…}} placeholders (README)
    long long stream_bytes = 0;                  // > 0: a streamed body of this many bytes instead
    long long chunk_bytes = 65536;               // written this much at a time
    int chunk_delay_ms = 0;                      // with this pause between pieces
    bool stream_length = false;                  // announce Content-Length (else chunked)

    // Shorthands; the setters return *this so they chain:
    //     Answer::json(500, {{"detail", "boom"}}).repeat(0).only("POST")
    static Answer json(int status, const nlohmann::json& body);
    static Answer text(int status, std::string body, std::string content_type = "text/plain");
    static Answer redirect(int status, std::string location);   // 3xx with Location, empty body
    static Answer dropped();                                    // connection closed, no answer
    static Answer hanging(int max_ms = 120000);                 // no answer for max_ms
    // 200 with `bytes` of body streamed `chunk` bytes at a time, `delay_ms` apart (a
    // service that sends without end, or trickles).
    static Answer streaming(long long bytes, long long chunk = 65536, int delay_ms = 0);
    Answer& announcing_length();                                // stream_length = true
    Answer& repeat(int n);                                      // times = n (0: forever)
    Answer& only(std::string method_name);
    Answer& with_header(std::string name, std::string value);
    Answer& after(int ms);                                      // delay_ms = ms
    Answer& echoing_token();                                    // echo_token = true
};

// One request the service received (requests to the control interface are not kept).
struct RecordedRequest {
    long long seq = 0;        // order of arrival, from 1
    std::string scheme;       // "https" or "http"
    std::string method;
    std::string path;         // without the query, e.g. "/api/login"
    std::string query;        // raw query text after "?", not decoded ("" when none)
    std::string target;       // path and query as sent
    HeaderList headers;       // in arrival order, names as httplib reports them
    std::string body;         // raw bytes

    // The first header of that name (case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (throws nlohmann::json::parse_error when it is not JSON).
    nlohmann::json json() const;
    // The query string, decoded into name/value pairs in order.
    HeaderList query_params() const;
    // The first decoded query value of that name, or nothing.
    std::optional<std::string> query_param(std::string_view name) const;
    // A form body (application/x-www-form-urlencoded), decoded into name/value pairs.
    HeaderList form() const;
};

struct SeededUser {
    std::string username;
    std::string password;
    std::string user_id;
    std::string auth_token;  // a valid session token for this user
};

struct Options {
    bool http_port = true;       // also open the plain-http port
    bool control = true;         // --control; without it the control methods fail
    bool seed_demo = false;      // start with the demo account and data (--seed-demo)
    int demo_events_sec = 0;     // with seed_demo: a live demo event every N s (0: none, so tests see fixed data)
    std::string data_dir;        // empty: a fresh temporary directory, removed at the end
    std::vector<std::string> extra_args;
    std::chrono::milliseconds start_timeout{30000};
};

class DevService {
public:
    DevService();
    explicit DevService(Options options);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Addresses. api_base() is what the client takes as its API base.
    const std::string& base_url() const;       // "https://127.0.0.1:PORT"
    std::string api_base() const;              // base_url() + "/api"
    const std::string& http_base_url() const;  // "http://127.0.0.1:PORT", "" without that port
    std::string http_api_base() const;         // http_base_url() + "/api"
    int https_port() const;
    int http_port() const;                     // -1 without that port
    const std::string& ca_file() const;        // PEM file of the service's CA
    const std::string& data_dir() const;

    // Scripted answers. path is the full request path, e.g. "/api/login" or "/elsewhere"
    // (any path, also one the service does not know). Answers for one path are used in
    // the order they were added.
    void script(const std::string& path, const Answer& answer);
    void clear_scripts();

    // Requests received since start or the last reset()/clear_requests(), oldest first.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& path) const;
    void clear_requests();
    // Waits until the service has received at least `count` requests to `path` (recorded
    // when they arrive, before any scripted delay or hang), up to `timeout`. Answers
    // whether they arrived: lets a test know a request is hanging without sleeping.
    bool wait_for_requests(const std::string& path, std::size_t count = 1,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Empties the database, the scripts, the request log and the outbox.
    void reset();

    // Adds data; see devservice/README.md for the format. Returns the ids it made:
    //     {"users": {username: {"user_id", "auth_token"}}, "groups": {name: group_id},
    //      "documents": {title: document_id}, "events": [event_id...], "invitations": [token...]}
    nlohmann::json seed(const nlohmann::json& spec);
    // Creates one user with a session.
    SeededUser add_user(const std::string& username, const std::string& password = "pass-word-1",
                        const std::string& name = "");

    // Messages the service would have mailed: {"kind", "to", "token", ...} objects
    // (kinds "password_reset", "group_invitation").
    nlohmann::json outbox() const;
    // Metric batches received: [{"user_id", "received_at", "body"}].
    nlohmann::json metrics_batches() const;

    // Any control call: method, path below the base (e.g. "/_control/requests"), JSON
    // body (null: none). Returns the parsed answer; a non-2xx answer throws.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;

    // Stops the program and starts it again on the same data directory and ports.
    void restart();
    // Stops the program (SIGTERM, then SIGKILL after 10 s). Idempotent.
    void stop();
    bool running() const;
    // Exit status of the last stopped program (waitpid status), -1 before any stop.
    int last_exit_status() const;

    // The program's standard-output lines so far.
    std::vector<std::string> output() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace devservice::testing
