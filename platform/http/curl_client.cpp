#include "platform/http/curl_client.hpp"

#include <curl/curl.h>

#include "platform/url/url.hpp"

#include <cstdlib>
#include <mutex>

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* curl = nullptr;
    bool https = false;
    const Request* request = nullptr;
    Response response;
    bool head_done = false;    // the final (non-1xx) head has been read whole
    bool stopped_after_head = false;
    bool stalled = false;
    Clock::time_point last_activity;
    curl_off_t last_down = -1, last_up = -1;
    std::chrono::milliseconds stall{0};
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new head (an interim 1xx answer came before): start over.
        t->response.headers.clear();
        t->head_done = false;
        auto space = line.find(' ');
        t->response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return length;
    }
    if (line.empty()) {
        if (t->response.status >= 200 || t->response.status < 100) {
            t->head_done = true;
            if (!t->request->read_body) {
                t->stopped_after_head = true;
                return 0;  // ends the transfer here, before any body byte
            }
        }
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
        // An obsolete folded continuation line belongs to the previous header.
        t->response.headers.back().value += ' ';
        auto rest = line.find_first_not_of(" \t");
        t->response.headers.back().value += line.substr(rest == std::string_view::npos ? line.size() : rest);
        return length;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->response.body.append(data, size * count);
    return size * count;
}

// Ends the transfer when no byte has moved in either direction for the stall limit.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* t = static_cast<Transfer*>(user);
    auto now = Clock::now();
    // Until the connection (and its TLS handshake) stands, the connect limit governs.
    curl_off_t connected = 0;
    curl_easy_getinfo(t->curl, t->https ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0) {
        t->last_activity = now;
        return 0;
    }
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_activity = now;
        return 0;
    }
    if (now - t->last_activity >= t->stall) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

}  // namespace

struct CurlClient::State {
    CURL* curl = nullptr;
    Limits limits;
    char error[CURL_ERROR_SIZE] = {};
    ~State() {
        if (curl) curl_easy_cleanup(curl);
    }
};

CurlClient::CurlClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
CurlClient::~CurlClient() = default;

Result<std::unique_ptr<CurlClient>> CurlClient::create(Limits limits) {
    global_init_once();
    auto state = std::make_unique<State>();
    state->curl = curl_easy_init();
    if (!state->curl) return fail("the HTTP client could not be set up");
    state->limits = limits;
    return std::unique_ptr<CurlClient>(new CurlClient(std::move(state)));
}

SendResult CurlClient::send(const Request& request) {
    auto invalid = [&](std::string detail) { return Failure{FailureKind::InvalidRequest, request.url, std::move(detail)}; };
    // URLs are read as browsers read them; curl gets the parsed URL's text.
    auto parsed = platform::url::parse(request.url);
    if (!parsed) return invalid("invalid URL (" + request.url + ")");
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        return invalid("invalid URL (" + request.url + "): the scheme is not http or https");
    const bool https = parsed->scheme() == "https";
    const std::string url = parsed->href();
    if (!header_name_valid(request.method)) return invalid("invalid HTTP method");

    struct curl_slist* list = nullptr;
    struct ListGuard {
        curl_slist*& l;
        ~ListGuard() { curl_slist_free_all(l); }
    } guard{list};
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    };
    for (const auto& header : request.headers) {
        if (!header_name_valid(header.name)) return invalid("invalid header name");
        if (!header_value_usable(header.value)) return invalid("invalid value for header " + header.name);
        // "Name;" is curl's way of sending a header with an empty value.
        if (!add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
            return invalid("out of memory");
    }
    // Take out what curl would add on its own: the request goes out as built.
    for (const char* name : {"Accept", "Expect", "Content-Type"})
        if (!find_header(request.headers, name) && !add(std::string(name) + ":")) return invalid("out of memory");

    CURL* curl = state_->curl;
    curl_easy_reset(curl);
    Transfer t;
    t.curl = curl;
    t.https = https;
    t.request = &request;
    t.response.url = url;
    t.stall = state_->limits.stall;
    t.last_activity = Clock::now();
    state_->error[0] = '\0';

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state_->error);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state_->limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);

    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || request.body) {
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body || request.method == "POST") {
            // curl reads the body during the transfer: point it at the request's own bytes.
            static const char kEmpty[] = "";
            const char* bytes = request.body ? request.body->data() : kEmpty;
            size_t size = request.body ? request.body->size() : 0;
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes);
        }
    }

    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_after_head)) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status > 0) t.response.status = static_cast<int>(status);
        return std::move(t.response);
    }

    std::string detail;
    if (t.stalled) {
        detail = "no data received for " + describe_duration(state_->limits.stall);
    } else if (code == CURLE_OPERATION_TIMEDOUT && !t.head_done) {
        detail = "connection not established within " + describe_duration(state_->limits.connect);
    } else {
        detail = state_->error[0] ? state_->error : curl_easy_strerror(code);
    }
    return Failure{t.head_done ? FailureKind::Body : FailureKind::Send, url, std::move(detail)};
}

}  // namespace platform::http
