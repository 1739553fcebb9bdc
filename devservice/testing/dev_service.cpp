/*
 * Runs the service program as a child process and drives it over its HTTPS control interface.
 * Starting it connects its standard output to a pipe; a reader thread collects the lines and takes
 * the ports and CA path from the READY line, which the starting thread waits for. Scripting,
 * seeding and reading back requests then go through one JSON call helper that verifies the server
 * against that CA. Stopping ends the process first and joins the reader afterwards, because the
 * thread runs until the pipe closes. A mutex guards the state shared with the reader.
 */
#include "devservice/testing/dev_service.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// environment.
extern char** environ;

namespace devservice::testing {

namespace {

namespace fs = std::filesystem;

// The cast matters: std::tolower is undefined for negative values, which bytes above 127 can be
// where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Follows form encoding, where + stands for a space: a%2Fb+c becomes "a/b c". A percent sign
// without two hex digits after it stays as it is, so "100%" and "%4" pass through and stoi only
// sees valid hex.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an encoded & or = remains part of its value. For example a=1&&b&c=x=y
// gives (a, 1), (b, "") and (c, x=y): empty parts are skipped, a bare name gets an empty value,
// and only the first = separates.
HeaderList decode_pairs(std::string_view text) {
    HeaderList out;
    size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            if (eq == std::string_view::npos) out.emplace_back(percent_decode(part), "");
            else out.emplace_back(percent_decode(part.substr(0, eq)), percent_decode(part.substr(eq + 1)));
        }
        // At the last part end equals the text size, so start moves past it and the loop stops.
        start = end + 1;
    }
    return out;
}

// Write callback for libcurl, which may deliver a body in several pieces. Returning less than the
// number of bytes offered would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and emits four 6-bit digits. The remainder is padded: one byte
// "M" (77) gives digits 19 and 16, so "TQ==", and two bytes "Ma" give "TWE=".
std::string base64_encode(const std::string& in) {
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kBase64[(v >> s) & 63];
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < in.size() ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects 6 bits per digit and emits a byte whenever 8 are there. For "TQ==" the digits 19 and 16
// make 1232 in 12 bits; shifted right by 4 that is 77, "M", and the 4 spare bits are dropped. Old
// high bits may overflow out of acc, since only the low ones are read.
std::string base64_decode(const std::string& in) {
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        const char* p = std::strchr(kBase64, c);
        // Padding and characters outside the alphabet are skipped. The zero byte needs its own
        // test because strchr finds the terminator of kBase64 for it.
        if (c == '=' || c == '\0' || !p) continue;
        acc = (acc << 6) | static_cast<unsigned>(p - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Answer

Answer Answer::json(int status, const nlohmann::json& body) {
    // content_type keeps its default, application/json, which suits the dumped body.
    Answer a;
    a.status = status;
    a.body = body.dump();
    return a;
}

Answer Answer::text(int status, std::string body, std::string content_type) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

Answer Answer::redirect(int status, std::string location) {
    Answer a;
    a.status = status;
    a.headers.emplace_back("Location", std::move(location));
    return a;
}

Answer Answer::dropped() {
    Answer a;
    a.drop = true;
    return a;
}

Answer Answer::hanging(int max_ms) {
    Answer a;
    a.hang = true;
    a.hang_ms = max_ms;
    return a;
}

Answer Answer::streaming(long long bytes, long long chunk, int delay_ms) {
    Answer a;
    a.stream_bytes = bytes;
    a.chunk_bytes = chunk;
    a.chunk_delay_ms = delay_ms;
    return a;
}

Answer& Answer::announcing_length() {
    stream_length = true;
    return *this;
}

// The setters change the object and return a reference to it. On a temporary, as in
// Answer::json(...).repeat(0), the result has to be used or copied within the same expression.
Answer& Answer::repeat(int n) {
    times = n;
    return *this;
}
Answer& Answer::only(std::string m) {
    method = std::move(m);
    return *this;
}
Answer& Answer::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
Answer& Answer::after(int ms) {
    delay_ms = ms;
    return *this;
}

Answer& Answer::echoing_token() {
    echo_token = true;
    return *this;
}

// ---------------------------------------------------------------------------------------
// RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers) {
        if (lower(k) == wanted) return v;
    }
    return std::nullopt;
}

nlohmann::json RecordedRequest::json() const { return nlohmann::json::parse(body); }

HeaderList RecordedRequest::query_params() const { return decode_pairs(query); }

std::optional<std::string> RecordedRequest::query_param(std::string_view name) const {
    // Decodes the query anew on each call. Unlike header names, parameter names must match in
    // case.
    for (auto& [k, v] : query_params()) {
        if (k == name) return v;
    }
    return std::nullopt;
}

HeaderList RecordedRequest::form() const { return decode_pairs(body); }

// ---------------------------------------------------------------------------------------
// DevService

struct DevService::Impl {
    Options options;
    // Set only when the constructor made the directory itself; a directory given by the caller is
    // never removed.
    bool own_dir = false;
    std::string data_dir;
    std::string base, http_base, ca;
    int https_port = 0;
    int http_port = -1;
    pid_t pid = -1;
    int out_fd = -1;
    std::thread reader;
    // Guards lines, ready and ended, and the ports and ca while the reader fills them in. It is
    // mutable so that the const output() can lock it.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Not cleared by start, so after a restart it holds the output of the earlier runs as well.
    std::vector<std::string> lines;
    bool ready = false;
    bool ended = false;
    // The raw status from waitpid, to be read with WIFEXITED, WEXITSTATUS and the like: an exit
    // code of 1 shows up as 256 on Linux.
    int exit_status = -1;

    void start(int want_https, int want_http);
    void halt();
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) const;
};

// Returns once the program has reported READY and throws otherwise, with the process and pipe
// cleaned up. The previous run must have been halted, since pid, out_fd and reader are
// overwritten.
void DevService::Impl::start(int want_https, int want_http) {
    // A function-local static is initialised once, even with several fixtures or threads, and
    // comes before the first curl handle is made.
    static CurlInit curl_init;
    std::vector<std::string> args = {VELMORA_DEVSERVICE_EXE, "--data-dir", data_dir, "--port",
                                     std::to_string(want_https)};
    if (options.control) args.push_back("--control");
    if (options.http_port) {
        args.push_back("--http-port");
        args.push_back(std::to_string(want_http));
    }
    if (options.seed_demo) {
        args.push_back("--seed-demo");
        args.push_back("--demo-events-sec");
        args.push_back(std::to_string(options.demo_events_sec));
    }
    for (const auto& a : options.extra_args) args.push_back(a);

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on standard
    // output does not carry the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("devservice: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH and returns its error code directly. The write end is
    // closed in this process right after it; otherwise the reader would never see the end of
    // output.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid = -1;
        throw std::runtime_error(std::string("devservice: cannot start ") + argv[0]);
    }
    out_fd = fds[0];
    {
        // Reset before the reader thread exists, or a restart would find the flags of the previous
        // run and return too early.
        std::lock_guard<std::mutex> lock(mutex);
        ready = false;
        ended = false;
    }
    reader = std::thread([this] {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(out_fd, buf, sizeof buf);
            // Zero means that the write side is closed, which is the normal way for this thread to
            // end; an error ends it too.
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // One read may bring several lines or part of one; an unfinished line waits in pending
            // for the rest.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                std::lock_guard<std::mutex> lock(mutex);
                // The first line of the form "READY https_port=4711 http_port=4712
                // ca=/tmp/d/ca.pem" supplies the addresses. Fields may come in any order and
                // unknown ones are ignored. ready is set after the values, under the same lock, so
                // the waiting thread sees them complete.
                if (!ready && line.rfind("READY ", 0) == 0) {
                    std::istringstream fields(line.substr(6));
                    std::string field;
                    while (fields >> field) {
                        auto eq = field.find('=');
                        if (eq == std::string::npos) continue;
                        std::string k = field.substr(0, eq), v = field.substr(eq + 1);
                        if (k == "https_port") https_port = std::stoi(v);
                        else if (k == "http_port") http_port = std::stoi(v);
                        else if (k == "ca") ca = v;
                    }
                    ready = true;
                }
                lines.push_back(std::move(line));
                changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    });

    std::unique_lock<std::mutex> lock(mutex);
    // Also wakes on ended, so a program that exits early fails at once and not after the whole
    // timeout.
    bool ok = changed.wait_for(lock, options.start_timeout, [&] { return ready || ended; });
    if (!ok || !ready) {
        // halt joins the reader, which needs this mutex to finish; keeping it locked would
        // deadlock.
        lock.unlock();
        halt();
        throw std::runtime_error("devservice: the program did not report READY");
    }
    base = "https://127.0.0.1:" + std::to_string(https_port);
    http_base = http_port > 0 ? "http://127.0.0.1:" + std::to_string(http_port) : "";
}

// Ends the process, then joins the reader, then closes the pipe. The order matters: the join
// relies on the end of output, and closing first could let the descriptor number be reused while
// the thread still reads from it. A second call finds nothing left to do.
void DevService::Impl::halt() {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 1000; ++i) {  // up to 10 s
            // Polls without blocking, 1000 times with 10 ms pauses, so that the time for an
            // orderly exit is bounded.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        exit_status = status;
        pid = -1;
    }
    if (reader.joinable()) reader.join();
    if (out_fd >= 0) {
        ::close(out_fd);
        out_fd = -1;
    }
}

// Sends one request and returns the parsed answer, or null for an empty one. A null body means
// that no body is sent. Transport errors and any status outside 200 to 299 throw; redirects are
// not followed, so they count as failures too.
nlohmann::json DevService::Impl::call(const std::string& method, const std::string& path,
                                      const nlohmann::json& body) const {
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("devservice: curl_easy_init failed");
    const std::string url = base + path;
    std::string payload = body.is_null() ? std::string() : body.dump();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // The server certificate is issued by the service's own CA, which the system store does not
    // know.
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!payload.empty()) {
        // curl does not copy this buffer, so payload has to live until the transfer is done. The
        // explicit size avoids relying on a terminator.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        throw std::runtime_error("devservice control " + method + " " + path + ": " + curl_easy_strerror(rc));
    }
    if (status < 200 || status > 299) {
        throw std::runtime_error("devservice control " + method + " " + path + ": HTTP " +
                                 std::to_string(status) + " " + answer);
    }
    return answer.empty() ? nlohmann::json() : nlohmann::json::parse(answer);
}

DevService::DevService() : DevService(Options{}) {}

DevService::DevService(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    if (impl_->options.data_dir.empty()) {
        std::string pattern = (fs::temp_directory_path() / "velmora-devservice-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern afterwards holds the real directory
        // name.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("devservice: mkdtemp failed");
        impl_->data_dir = pattern;
        impl_->own_dir = true;
    } else {
        impl_->data_dir = impl_->options.data_dir;
    }
    try {
        // Port 0 leaves the choice of a free port to the system; the actual numbers come back in
        // the READY line.
        impl_->start(0, 0);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the temporary directory has to
        // be removed here.
        if (impl_->own_dir) {
            std::error_code ec;
            fs::remove_all(impl_->data_dir, ec);
        }
        throw;
    }
}

DevService::~DevService() {
    // The program must be gone before its directory is deleted, or it could still write there. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    impl_->halt();
    if (impl_->own_dir) {
        std::error_code ec;
        fs::remove_all(impl_->data_dir, ec);
    }
}

const std::string& DevService::base_url() const { return impl_->base; }
std::string DevService::api_base() const { return impl_->base + "/api"; }
const std::string& DevService::http_base_url() const { return impl_->http_base; }
std::string DevService::http_api_base() const {
    return impl_->http_base.empty() ? std::string() : impl_->http_base + "/api";
}
int DevService::https_port() const { return impl_->https_port; }
int DevService::http_port() const { return impl_->http_port; }
const std::string& DevService::ca_file() const { return impl_->ca; }
const std::string& DevService::data_dir() const { return impl_->data_dir; }

void DevService::script(const std::string& path, const Answer& a) {
    nlohmann::json headers = nlohmann::json::array();
    // Values travel in base64 as well, so any bytes can be scripted.
    for (const auto& [k, v] : a.headers) headers.push_back({k, "", base64_encode(v)});
    impl_->call("POST", "/_control/script",
                {{"path", path},
                 {"method", a.method},
                 {"status", a.status},
                 {"headers", headers},
                 {"body_base64", base64_encode(a.body)},
                 {"content_type", a.content_type},
                 {"delay_ms", a.delay_ms},
                 {"hang", a.hang},
                 {"hang_ms", a.hang_ms},
                 {"drop", a.drop},
                 {"cut_body", a.cut_body},
                 {"times", a.times},
                 {"echo_token", a.echo_token},
                 {"stream_bytes", a.stream_bytes},
                 {"chunk_bytes", a.chunk_bytes},
                 {"chunk_delay_ms", a.chunk_delay_ms},
                 {"stream_length", a.stream_length}});
}

void DevService::clear_scripts() { impl_->call("DELETE", "/_control/script", nullptr); }

std::vector<RecordedRequest> DevService::requests() const { return requests(""); }

std::vector<RecordedRequest> DevService::requests(const std::string& path) const {
    std::string query;
    if (!path.empty()) {
        CURL* curl = curl_easy_init();
        // Escaping keeps characters such as & and ? in the path from being read as part of this
        // call's own query.
        char* escaped = curl_easy_escape(curl, path.c_str(), static_cast<int>(path.size()));
        query = std::string("?path=") + escaped;
        curl_free(escaped);
        curl_easy_cleanup(curl);
    }
    auto answer = impl_->call("GET", "/_control/requests" + query, nullptr);
    std::vector<RecordedRequest> out;
    for (const auto& r : answer.at("requests")) {
        RecordedRequest rec;
        rec.seq = r.at("seq").get<long long>();
        rec.scheme = r.at("scheme").get<std::string>();
        rec.method = r.at("method").get<std::string>();
        rec.path = r.at("path").get<std::string>();
        rec.query = r.at("query").get<std::string>();
        rec.target = r.at("target").get<std::string>();
        rec.body = base64_decode(r.at("body_base64").get<std::string>());
        for (const auto& h : r.at("headers")) {
            rec.headers.emplace_back(h.at(0).get<std::string>(), base64_decode(h.at(2).get<std::string>()));
        }
        out.push_back(std::move(rec));
    }
    return out;
}

bool DevService::wait_for_requests(const std::string& path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so even a zero timeout makes one attempt. Each
    // round is a control call that fetches the matching requests, followed by a 5 ms pause.
    while (requests(path).size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void DevService::clear_requests() { impl_->call("DELETE", "/_control/requests", nullptr); }

// Sends an empty JSON object, unlike the DELETE calls, which pass null and so have no body.
void DevService::reset() { impl_->call("POST", "/_control/reset", nlohmann::json::object()); }

nlohmann::json DevService::seed(const nlohmann::json& spec) { return impl_->call("POST", "/_control/seed", spec); }

SeededUser DevService::add_user(const std::string& username, const std::string& password, const std::string& name) {
    // The answer lists users by name, so the id and the session token are looked up under the
    // username just sent.
    auto result = seed({{"users", {{{"username", username}, {"password", password}, {"name", name}}}}});
    const auto& u = result.at("users").at(username);
    return SeededUser{username, password, u.at("user_id").get<std::string>(), u.at("auth_token").get<std::string>()};
}

nlohmann::json DevService::outbox() const { return impl_->call("GET", "/_control/outbox", nullptr).at("messages"); }

nlohmann::json DevService::metrics_batches() const {
    return impl_->call("GET", "/_control/metrics", nullptr).at("batches");
}

nlohmann::json DevService::control(const std::string& method, const std::string& path, const nlohmann::json& body) const {
    return impl_->call(method, path, body);
}

void DevService::restart() {
    // The ports are asked for again explicitly, so URLs handed out before the restart stay valid.
    // A missing http port is -1 and becomes 0, which start ignores when the option is off.
    const int https = impl_->https_port, http = impl_->http_port;
    impl_->halt();
    impl_->start(https, http > 0 ? http : 0);
}

void DevService::stop() { impl_->halt(); }

bool DevService::running() const { return impl_->pid > 0; }

int DevService::last_exit_status() const { return impl_->exit_status; }

std::vector<std::string> DevService::output() const {
    // The reader may be appending at this moment, so a copy is made under the lock.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->lines;
}

}  // namespace devservice::testing
