#pragma once
// State of the test-control interface: scripted answers per path, the log of requests
// received, and the outbox of messages the service would have mailed.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice {

struct ScriptedAnswer {
    std::string method;  // empty: any method
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    int delay_ms = 0;
    bool hang = false;       // hold the request until reset, stop or hang_ms
    int hang_ms = 120000;
    bool drop = false;       // close the connection without answering
    bool cut_body = false;   // announce the whole body, send its first half, then close
    // A streamed body in place of `body`: this many bytes (all "x"), written chunk_bytes at
    // a time with chunk_delay_ms between chunks; with stream_length the length is announced
    // in Content-Length, else the body goes chunked. The stream ends early when the client
    // goes away, or at reset or stop.
    long long stream_bytes = 0;
    long long chunk_bytes = 65536;
    int chunk_delay_ms = 0;
    bool stream_length = false;
    int times = 1;           // answers left; 0: every request until cleared
    // Echo the session token: in the body and header values, the placeholders of
    // echo_token_text() are replaced by the token the request carried (Auth-Token, else
    // the auth_token query parameter), else by the session token the service issued last.
    bool echo_token = false;
};

// `text` with the placeholders filled from `token`:
//   {{token}}             the token as it is
//   {{token_pct}}         every byte percent-encoded, upper-case hex ("%41%2B")
//   {{token_pct_lower}}   the same in lower case, the percent sign encoded once more ("%2541")
//   {{token_json}}        every character as a JSON \u escape ("\u0041"), for inside a JSON string
//   {{token_json_nested}} the same escaped once more, for a JSON text inside a JSON string
//   {{token_html}}        every character as an HTML character reference ("&#x41;")
std::string echo_token_text(const std::string& text, const std::string& token);

class Control {
public:
    void add_script(const std::string& path, ScriptedAnswer answer);
    void clear_scripts();
    // The scripted answer for this request, when one is queued (consumes one use).
    std::optional<ScriptedAnswer> take_script(const std::string& method, const std::string& path);

    void record(nlohmann::json request);
    nlohmann::json requests(const std::string& path_filter) const;
    void clear_requests();

    void mail(nlohmann::json message);

    // The session token the service handed out last (sign-in, device flow, seeding),
    // for answers that echo it.
    void set_last_token(std::string token);
    std::string last_token() const;
    nlohmann::json outbox() const;

    // How the notification-event actions (acknowledge, dismiss, share) answer once they
    // have acted: "json" (the usual object), "empty" (200 without a body), "no_content"
    // (204) or "text" (200 with a body that is not JSON). reset() brings back "json".
    void set_action_reply(std::string form);
    std::string action_reply() const;

    // Waits up to ms, returning early when reset() or stop() is called.
    void pause(int ms);
    // Counts the resets; an answer under way ends when it changes.
    std::uint64_t generation() const;
    bool stopping() const;
    void reset();  // scripts, requests, outbox and the action reply form; wakes paused requests
    void stop();
    // Waits up to ms, returning early (true) only when stop() is called.
    bool wait_for_stop(int ms);

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, std::deque<ScriptedAnswer>> scripts_;
    std::vector<nlohmann::json> requests_;
    std::vector<nlohmann::json> outbox_;
    std::uint64_t next_seq_ = 1;
    std::string action_reply_ = "json";
    std::string last_token_;
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
};

}  // namespace devservice
