#pragma once
// The pieces every endpoint shares: the parsed call with its typed accessors, the
// router, and the Service object that owns the database and the control state.
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devservice/src/control.hpp"
#include "devservice/src/db.hpp"

namespace devservice {

using json = nlohmann::json;

// A failure with an HTTP status; the answer body is {"detail": text}.
struct ApiError : std::runtime_error {
    int status;
    ApiError(int s, const std::string& detail) : std::runtime_error(detail), status(s) {}
};

struct Options {
    std::string data_dir;
    int https_port = 8443;
    int http_port = -1;  // -1: no plain-http port
    bool control = false;
    bool seed_demo = false;
    std::string demo_password = "velmora-demo";  // --demo-password
    int demo_events_sec = 45;                    // --demo-events-sec; 0: no live demo events
};

class Service;

// One request being answered.
class Call {
public:
    Call(Service& service, const httplib::Request& req, httplib::Response& res,
         std::vector<std::string> params, std::string scheme);

    Service& service;
    const httplib::Request& req;
    httplib::Response& res;
    std::vector<std::string> params;  // captures of the route's pattern
    std::string scheme;               // "https" or "http"

    // The JSON body; an empty body reads as null. Bad JSON fails with 400.
    const json& body();
    // A key of the JSON body object, else of the form body or query string.
    std::optional<std::string> text(const std::string& key);
    std::string required_text(const std::string& key);  // missing or blank: 422
    std::optional<bool> flag(const std::string& key);
    std::optional<std::int64_t> integer(const std::string& key);
    // A query-string parameter only.
    std::optional<std::string> query(const std::string& key) const;

    // The signed-in user (its users row) from the Auth-Token header; 401 without one.
    Row user();
    std::optional<Row> maybe_user();

    void reply(const json& value, int status = 200);
    void reply_html(const std::string& html, int status = 200);

private:
    std::optional<json> body_;
};

using Handler = std::function<void(Call&)>;

class Router {
public:
    void add(const std::string& method, const std::string& pattern, Handler handler);
    // Finds the handler of a method and path; sets *path_known when some route has
    // that path with another method.
    const Handler* find(const std::string& method, const std::string& path,
                        std::vector<std::string>& params, bool* path_known) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

class Service {
public:
    explicit Service(Options options);

    Options options;
    Db db;
    Control control;
    Router api;      // the service's own endpoints, paths below /api
    Router controls; // the test-control endpoints, paths below /_control
    std::string ca_file;
    std::string public_base;  // https://127.0.0.1:PORT, known once bound
    std::size_t demo_events_made = 0;  // the live demo events added so far (under the db lock)

    // Answers one request on either port.
    void handle(const httplib::Request& req, httplib::Response& res, const std::string& scheme);

    // Writes one line to standard output at once (other programs read these lines).
    void say(const std::string& line);

private:
    void stream_scripted(const ScriptedAnswer& answer, httplib::Response& res);
    void answer_scripted(const ScriptedAnswer& answer, const httplib::Request& req,
                         httplib::Response& res);
    std::mutex out_mutex_;
};

// Helpers shared by the endpoint files.
std::string random_token(size_t bytes = 32);  // URL-safe text
std::string new_id(const std::string& prefix);
std::string sha256_hex(const std::string& text);
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);  // throws ApiError(422) on bad input
std::string now_iso();
std::int64_t now_unix();
std::string trim(const std::string& text);

// Endpoint registration, one function per area.
void register_accounts(Service& service);
void register_groups(Service& service);
void register_documents(Service& service);
void register_notifications(Service& service);
void register_metrics(Service& service);
void register_upload(Service& service);
void register_control(Service& service);

// Seeding (control interface and --seed-demo).
json seed_data(Service& service, const json& spec);
json seed_demo(Service& service);

// The demo account's next live notification event (see demo_events.cpp): its id, or
// nothing when there is no demo account, its seeded data is gone or it has many
// unhandled events already.
std::optional<std::string> add_next_demo_event(Service& service);
// Adds one live demo event every period until the service stops.
void run_demo_events(Service& service, int period_sec);

}  // namespace devservice
