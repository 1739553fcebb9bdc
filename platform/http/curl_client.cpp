#include "platform/http/curl_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "platform/url/url.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted roots, read once per bundle and shared by the connections of every client.
// Each command builds a fresh client and so a fresh TLS connection; reading the system's
// bundle (about 150 certificates) again for each one cost milliseconds of CPU per service
// call. The roots are read again when the bundle or the directory changes. They are what
// curl itself would load: the bundle and directory named by SSL_CERT_FILE and SSL_CERT_DIR,
// else the library's own defaults, with the chain flags curl sets on its stores.
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct TrustPlace {
    std::string file, dir;
    // What tells one version of the bundle and the directory from another.
    std::string version;
    bool operator==(const TrustPlace&) const = default;
};

std::string version_of(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

TrustPlace trust_place() {
    TrustPlace place;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) place.file = bundle;
    else if (info && info->cainfo) place.file = info->cainfo;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) place.dir = dir;
    else if (info && info->capath) place.dir = info->capath;
    place.version = version_of(place.file) + "|" + version_of(place.dir);
    return place;
}

// The shared roots for `place`, or null when they cannot be read (curl then reads them
// itself and reports the failure in its own words).
StorePtr shared_roots(const TrustPlace& place) {
    static std::mutex mutex;
    static TrustPlace cached_place;
    static StorePtr cached;
    std::lock_guard lock(mutex);
    if (!cached || !(cached_place == place)) {
        cached.reset();
        if (place.file.empty() && place.dir.empty()) return nullptr;
        StorePtr store(X509_STORE_new());
        if (!store) return nullptr;
        if (!place.file.empty() && !X509_STORE_load_file(store.get(), place.file.c_str())) return nullptr;
        if (!place.dir.empty() && !X509_STORE_load_path(store.get(), place.dir.c_str())) return nullptr;
        X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        cached = std::move(store);
        cached_place = place;
    }
    if (!X509_STORE_up_ref(cached.get())) return nullptr;
    return StorePtr(cached.get());
}

// curl's hook on each connection's TLS context: the shared roots replace its empty store.
CURLcode use_shared_roots(CURL*, void* ssl_ctx, void* roots) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(roots));
    return CURLE_OK;
}

struct Transfer {
    CURL* curl = nullptr;
    bool https = false;
    const Request* request = nullptr;
    Response response;
    bool head_done = false;    // the final (non-1xx) head has been read whole
    bool stopped_after_head = false;
    bool stalled = false;
    bool too_slow = false;
    bool too_large = false;
    Clock::time_point last_activity;
    curl_off_t last_down = -1, last_up = -1;
    std::chrono::milliseconds stall{0};
    // The rate rule: bytes moved since the current window began.
    std::uint64_t min_rate = 0;
    std::chrono::milliseconds rate_window{0};
    bool window_open = false;
    Clock::time_point window_start;
    curl_off_t window_bytes = 0;
    // The announced length of the body, when the head gave one.
    std::optional<std::uint64_t> content_length;
};

// The value of a Content-Length header as a number, when it is one.
std::optional<std::uint64_t> length_value(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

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
            if (!t->request->read_body || (t->request->skip_body && t->request->skip_body(t->response))) {
                t->stopped_after_head = true;
                return 0;  // ends the transfer here, before any body byte
            }
            if (auto announced = find_header(t->response.headers, "Content-Length"))
                t->content_length = length_value(*announced);
            if (t->content_length && *t->content_length > t->request->max_body) {
                t->too_large = true;
                return 0;  // an announced length over the limit is refused before its body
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
    const size_t n = size * count;
    std::string& body = t->response.body;
    if (n > t->request->max_body - body.size()) {
        t->too_large = true;
        return 0;  // ends the transfer: nothing past the limit is held
    }
    if (body.capacity() < body.size() + n) {
        // Room for the whole answer at once (its announced length, else the limit): the
        // body never holds more than the limit, and growing it never copies it. Pages of
        // the room that no byte reaches are never touched.
        // The room is capped, so a request without a real limit grows its body as usual.
        constexpr std::size_t kMostRoom = 64u << 20;
        const std::size_t room = std::min(
            kMostRoom, t->content_length ? static_cast<std::size_t>(*t->content_length) : t->request->max_body);
        body.reserve(std::max(room, body.size() + n));
    }
    body.append(data, n);
    return n;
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
    if (t->min_rate > 0) {
        const curl_off_t moved = down + up;
        if (!t->window_open) {
            t->window_open = true;
            t->window_start = now;
            t->window_bytes = moved;
        } else if (now - t->window_start >= t->rate_window) {
            const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->window_start).count();
            const auto in_window = static_cast<std::uint64_t>(moved - t->window_bytes);
            if (in_window * 1000 < t->min_rate * static_cast<std::uint64_t>(window_ms)) {
                t->too_slow = true;
                return 1;
            }
            t->window_start = now;
            t->window_bytes = moved;
        }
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
    t.min_rate = state_->limits.min_rate;
    t.rate_window = state_->limits.rate_window;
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
    // Held until the transfer is over: a changed bundle may replace the shared roots meanwhile.
    StorePtr roots = https ? shared_roots(trust_place()) : nullptr;
    if (roots) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_shared_roots);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, roots.get());
    } else {
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
        if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    }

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

    if (t.too_large) return Failure{FailureKind::TooLarge, url, describe_too_large(request.max_body)};
    std::string detail;
    if (t.stalled) {
        detail = "no data received for " + describe_duration(state_->limits.stall);
    } else if (t.too_slow) {
        detail = "transfer slower than " + std::to_string(state_->limits.min_rate) + " bytes per second over " +
                 describe_duration(state_->limits.rate_window);
    } else if (code == CURLE_OPERATION_TIMEDOUT && !t.head_done) {
        detail = "connection not established within " + describe_duration(state_->limits.connect);
    } else {
        detail = state_->error[0] ? state_->error : curl_easy_strerror(code);
    }
    if (t.head_done) return Failure{FailureKind::Body, url, std::move(detail), t.response.status};
    return Failure{FailureKind::Send, url, std::move(detail)};
}

}  // namespace platform::http
