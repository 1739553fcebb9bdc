/*
 * Answers the HTTP requests of the dev service, on either port, from raw request to finished
 * response. Service::handle sends control paths to one Router; with control enabled it records
 * other requests and lets a scripted answer replace the real one; paths below /api/ go to a second
 * Router inside a database transaction. Handlers get a Call, which parses the body on first use
 * and reads typed fields from it. Bad input is reported by throwing ApiError, which handle turns
 * into a JSON error answer. The string, time and encoding helpers at the top are shared with the
 * endpoint code.
 */
#include "devservice/src/service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

namespace devservice {

// ---------------------------------------------------------------------------------------
// Helpers

std::string random_token(size_t bytes) {
    // Takes random bytes and spells them six bits at a time in a 64-letter URL-safe alphabet,
    // without padding. 32 bytes are 256 bits: 42 full characters and one more for the last 4 bits,
    // so 43 in all.
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        throw std::runtime_error("no randomness available");
    }
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0, acc = 0;
    for (unsigned char c : raw) {
        // Old bits shift out of the top of acc harmlessly: at most 12 bits are pending here, and
        // the mask of 63 picks the six wanted.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 63];
        }
    }
    // Left-over bits are padded with zeros on the right. The single byte 0xFF gives 63 first, then
    // its last two bits become 110000, which is 48, so the text is "_w".
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    return out;
}

// The result is the prefix, an underscore and 16 hex digits from 8 random bytes. Uniqueness rests
// on randomness alone; nothing here checks for an existing id.
std::string new_id(const std::string& prefix) {
    std::vector<unsigned char> raw(8);
    if (RAND_bytes(raw.data(), 8) != 1) throw std::runtime_error("no randomness available");
    std::string out = prefix + "_";
    // Two digits and the terminating zero that snprintf writes.
    char hex[3];
    for (unsigned char c : raw) {
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    return out;
}

// Gives 64 lowercase hex digits. Call::maybe_user compares this value with sessions.token_hash, so
// a change of format here would stop stored sessions from matching.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock adds a
    // terminating zero, hence the extra byte. Four input bytes need 4 * 2 + 1 = 9, and the resize
    // below cuts that to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) throw ApiError(422, "Bad base64 text");
    // Four characters decode to three bytes. "TQ==" decodes to a count of 3, and its two padding
    // signs bring the length down to 1, the letter "M".
    std::string out(text.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw ApiError(422, "Bad base64 text");
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (!text.empty() && text.back() == '=') --len;
    // The size test keeps the index from wrapping around on empty text.
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string now_iso() {
    // One clock reading feeds both the seconds and the milliseconds; two readings could fall on
    // either side of a second and pair the wrong parts.
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // gmtime_r gives UTC, which the trailing Z promises, and fills a local struct, so concurrent
    // requests share no buffer.
    gmtime_r(&secs, &tm);
    char buf[96];
    // tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::int64_t now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string trim(const std::string& text) {
    const char* ws = " \t\r\n\f\v";
    auto b = text.find_first_not_of(ws);
    // Blank text must leave here, since substr with npos as its start would throw. For "  a b \n"
    // the bounds are 2 and 4, so three characters, "a b", are kept.
    if (b == std::string::npos) return "";
    auto e = text.find_last_not_of(ws);
    return text.substr(b, e - b + 1);
}

// ---------------------------------------------------------------------------------------
// Call

Call::Call(Service& s, const httplib::Request& rq, httplib::Response& rs,
           std::vector<std::string> p, std::string sc)
    : service(s), req(rq), res(rs), params(std::move(p)), scheme(std::move(sc)) {}

// Parses once and keeps the result in body_. The optional tells "not read yet" apart from a body
// that was read as null. When parsing throws, body_ stays unset and a later call parses again.
const json& Call::body() {
    if (!body_) {
        // The type is matched as a prefix because parameters such as a boundary or charset may
        // follow it. Whatever is not one of the two form types is parsed as JSON, even with no
        // Content-Type at all.
        const std::string type = req.get_header_value("Content-Type");
        if (trim(req.body).empty()) {
            body_ = json();
        } else if (type.rfind("application/x-www-form-urlencoded", 0) == 0 ||
                   type.rfind("multipart/form-data", 0) == 0) {
            body_ = json();  // form fields are read through req.params
        } else {
            try {
                body_ = json::parse(req.body);
            } catch (const json::parse_error& e) {
                throw ApiError(400, std::string("Request body is not valid JSON: ") + e.what());
            }
        }
    }
    return *body_;
}

// A key in the JSON object wins, and an explicit null there means absent, without falling back to
// the query string. An object that lacks the key does fall through to the parameters, then to a
// multipart part. A JSON array or bare value fails with 422 even if the query string has the key.
std::optional<std::string> Call::text(const std::string& key) {
    const json& b = body();
    if (b.is_object() && b.contains(key)) {
        const json& v = b[key];
        if (v.is_null()) return std::nullopt;
        if (!v.is_string()) throw ApiError(422, "Field '" + key + "' must be a string");
        return v.get<std::string>();
    }
    if (!b.is_null() && !b.is_object()) throw ApiError(422, "Request body must be a JSON object");
    if (req.has_param(key)) return req.get_param_value(key);
    if (req.is_multipart_form_data() && req.has_file(key)) return req.get_file_value(key).content;
    return std::nullopt;
}

std::string Call::required_text(const std::string& key) {
    auto v = text(key);
    if (!v || trim(*v).empty()) throw ApiError(422, "Missing required field '" + key + "'");
    // The value goes back as sent, with its outer blanks; trimming serves the test only.
    return *v;
}

// A JSON boolean is taken directly. JSON strings, form fields and query parameters go through
// text(), so "Yes" and " 1 " both count as true, while the JSON number 1 is refused.
std::optional<bool> Call::flag(const std::string& key) {
    const json& b = body();
    if (b.is_object() && b.contains(key) && !b[key].is_string()) {
        const json& v = b[key];
        if (v.is_null()) return std::nullopt;
        if (!v.is_boolean()) throw ApiError(422, "Field '" + key + "' must be a boolean");
        return v.get<bool>();
    }
    auto t = text(key);
    if (!t) return std::nullopt;
    std::string s = trim(*t);
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (s == "true" || s == "1" || s == "yes") return true;
    if (s == "false" || s == "0" || s == "no") return false;
    throw ApiError(422, "Field '" + key + "' must be true or false");
}

// Like flag(), takes a JSON integer directly and reads strings through text(). A JSON 3.0 is
// refused because it is stored as a floating-point number.
std::optional<std::int64_t> Call::integer(const std::string& key) {
    const json& b = body();
    if (b.is_object() && b.contains(key) && !b[key].is_string()) {
        const json& v = b[key];
        if (v.is_null()) return std::nullopt;
        if (!v.is_number_integer()) throw ApiError(422, "Field '" + key + "' must be an integer");
        return v.get<std::int64_t>();
    }
    auto t = text(key);
    if (!t) return std::nullopt;
    try {
        size_t used = 0;
        std::string s = trim(*t);
        long long n = std::stoll(s, &used);
        // stoll stops at the first character it cannot use, so "12ab" would pass as 12; here used
        // is 2 and the size 4. This throw, and stoll's own for empty or overflowing text, end in
        // the same 422 below.
        if (used != s.size()) throw std::invalid_argument("trailing");
        return n;
    } catch (const std::exception&) {
        throw ApiError(422, "Field '" + key + "' must be an integer");
    }
}

// Leaves the body unparsed, so malformed JSON cannot make this call fail.
std::optional<std::string> Call::query(const std::string& key) const {
    if (!req.has_param(key)) return std::nullopt;
    return req.get_param_value(key);
}

// A missing header and a token without a session both give nothing; user() turns either into a
// 401. Selecting u.* keeps the session's columns out of the row.
std::optional<Row> Call::maybe_user() {
    std::string token = req.get_header_value("Auth-Token");
    if (token.empty()) return std::nullopt;
    return service.db.query_one(
        "SELECT u.* FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?",
        {sha256_hex(token)});
}

Row Call::user() {
    auto u = maybe_user();
    if (!u) throw ApiError(401, "Not authenticated");
    return *u;
}

void Call::reply(const json& value, int status) {
    res.status = status;
    // The replace handler puts a substitute character for invalid UTF-8. The default would throw,
    // and handle would then blame the request with a 422.
    res.set_content(value.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Call::reply_html(const std::string& html, int status) {
    res.status = status;
    res.set_content(html, "text/html; charset=utf-8");
}

// ---------------------------------------------------------------------------------------
// Router

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
    // The pattern is compiled here, so a malformed one throws at registration. Adding a route can
    // move the vector's elements and invalidate pointers that find() returned, so registration
    // must be over before requests are served.
    routes_.push_back(Route{method, std::regex(pattern), std::move(handler)});
}

// Routes are tried in the order they were added and the first full match with the right method
// wins, so a specific pattern belongs before a general one. *path_known is only ever set to true;
// the caller must start it at false.
const Handler* Router::find(const std::string& method, const std::string& path,
                            std::vector<std::string>& params, bool* path_known) const {
    for (const auto& route : routes_) {
        std::smatch m;
        if (!std::regex_match(path, m, route.pattern)) continue;
        if (route.method != method) {
            if (path_known) *path_known = true;
            continue;
        }
        params.clear();
        // Group 0 is the whole path and is skipped. An optional group that did not take part gives
        // an empty string, so later captures keep their positions.
        for (size_t i = 1; i < m.size(); ++i) params.push_back(m[i].str());
        return &route.handler;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Service

Service::Service(Options o) : options(std::move(o)) {}

void Service::say(const std::string& line) {
    // The lock keeps lines from different request threads whole, and endl flushes each one for
    // programs reading the output.
    std::lock_guard<std::mutex> lock(out_mutex_);
    std::cout << line << std::endl;
}

namespace {

// The accepted socket that carries this request: the one whose local and peer ports
// match. Used to drop a connection on purpose.
int find_connection_socket(const httplib::Request& req) {
    // Descriptors 0 to 2 are the standard streams. Closed numbers and non-sockets fail
    // getsockname, and listening sockets fail getpeername, so those are passed over.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        auto port_of = [](const sockaddr_storage& a) -> int {
            if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
            if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            return -1;
        };
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) return fd;
    }
    return -1;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Returns the query as sent, without decoding: "/a?x=1" gives "x=1", and a target with no question
// mark gives empty text.
std::string raw_query(const httplib::Request& req) {
    auto q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace

// A long body written piece by piece, never held whole: a service that streams without
// end, or trickles.
void Service::stream_scripted(const ScriptedAnswer& a, httplib::Response& res) {
    const auto total = static_cast<std::size_t>(a.stream_bytes);
    const auto chunk = static_cast<std::size_t>(a.chunk_bytes);
    const int delay = a.chunk_delay_ms;
    // httplib calls the provider after this function has returned, so the lambdas copy what they
    // need and share this buffer. With a total of 10 and a chunk of 4, the writes are 4, 4 and 2
    // bytes.
    auto piece = std::make_shared<std::string>(std::min(chunk, total), 'x');
    Control* control_ptr = &control;
    // A changed generation ends streams that began before the change. The test comes after the
    // pause, so a change during the wait is noticed before more is written.
    const std::uint64_t generation = control.generation();
    auto write_from = [=](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) return false;
        // Between chunks, but not before the first one: the head goes out at once.
        if (delay > 0 && offset > 0) control_ptr->pause(delay);
        if (control_ptr->generation() != generation || control_ptr->stopping()) return false;
        const std::size_t n = std::min(chunk, total - offset);
        return sink.write(piece->data(), n);
    };
    const std::string type = a.content_type.empty() ? "application/octet-stream" : a.content_type;
    // With a known length the client is told the total beforehand. Otherwise the body is sent
    // chunked, and sink.done() must write the closing chunk for the client to see a complete body.
    if (a.stream_length) {
        res.set_content_provider(total, type, [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return write_from(offset, sink);
        });
    } else {
        res.set_chunked_content_provider(type, [=](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total) {
                sink.done();
                return true;
            }
            return write_from(offset, sink);
        });
    }
}

// The steps apply in order: waits first, then a drop, then status and headers, then one kind of
// body. A hang is just a further wait, after which the answer carries on.
void Service::answer_scripted(const ScriptedAnswer& a, const httplib::Request& req,
                              httplib::Response& res) {
    if (a.delay_ms > 0) control.pause(a.delay_ms);
    if (a.hang) control.pause(a.hang_ms);
    if (a.drop) {
        int fd = find_connection_socket(req);
        if (fd >= 0) {
            linger lg{1, 0};  // reset rather than a tidy close
            // Zero linger takes effect when the socket is closed, so it is set first. shutdown
            // stops traffic now but leaves the descriptor open, since httplib still owns it.
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            ::shutdown(fd, SHUT_RDWR);
        }
        // This status reaches the client only when no matching socket was found.
        res.status = 500;
        return;
    }
    res.status = a.status;
    std::string token;
    if (a.echo_token) {
        token = req.get_header_value("Auth-Token");
        // The request's own token is preferred, from header or parameter; the last one known to
        // control is the fallback.
        if (token.empty() && req.has_param("auth_token")) token = req.get_param_value("auth_token");
        if (token.empty()) token = control.last_token();
    }
    auto fill = [&](const std::string& text) { return a.echo_token ? echo_token_text(text, token) : text; };
    for (const auto& [k, v] : a.headers) res.set_header(k.c_str(), fill(v));
    // A streamed answer ignores the scripted body text.
    if (a.stream_bytes > 0) {
        stream_scripted(a, res);
        return;
    }
    res.body = fill(a.body);
    // A Content-Type among the scripted headers takes precedence over content_type.
    if (!a.body.empty() && !res.has_header("Content-Type")) {
        res.set_header("Content-Type", a.content_type);
    }
    if (a.cut_body) {
        // The head promises the whole body; the connection ends halfway through it.
        auto body = std::make_shared<std::string>(std::move(res.body));
        // A moved-from string has unspecified contents, so it is emptied explicitly. For a 10-byte
        // body the head announces 10, 5 are written, and returning false aborts the connection.
        res.body.clear();
        const std::string type = res.has_header("Content-Type") ? res.get_header_value("Content-Type") : a.content_type;
        res.set_content_provider(body->size(), type, [body](size_t, size_t, httplib::DataSink& sink) {
            sink.write(body->data(), body->size() / 2);
            return false;
        });
    }
}

void Service::handle(const httplib::Request& req, httplib::Response& res, const std::string& scheme) {
    std::vector<std::string> params;
    try {
        if (starts_with(req.path, "/_control/") || req.path == "/_control") {
            bool known = false;
            // With control switched off, known stays false, so these paths answer 404 as if they
            // did not exist. Control requests return before the recording below and are not
            // recorded.
            const Handler* h = options.control ? controls.find(req.method, req.path, params, &known) : nullptr;
            if (!h) {
                res.status = known ? 405 : 404;
                res.set_content(json{{"detail", known ? "Method Not Allowed" : "Not Found"}}.dump(),
                                "application/json");
                return;
            }
            Call call(*this, req, res, params, scheme);
            (*h)(call);
            return;
        }

        if (options.control) {
            json headers = json::array();
            for (const auto& [k, v] : req.headers) {
                // httplib adds these entries itself; the client did not send them.
                if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
                // The base64 copy preserves bytes that are not valid UTF-8, which JSON text cannot
                // carry.
                headers.push_back({k, v, base64_encode(v)});
            }
            control.record({{"scheme", scheme},
                            {"method", req.method},
                            {"path", req.path},
                            {"query", raw_query(req)},
                            {"target", req.target},
                            {"headers", headers},
                            {"body", req.body},
                            {"body_base64", base64_encode(req.body)}});
            // Recording comes first, so scripted requests are on record too. A scripted answer
            // also stays outside the transaction, so its delays do not hold one open.
            if (auto scripted = control.take_script(req.method, req.path)) {
                answer_scripted(*scripted, req, res);
                return;
            }
        }

        if (req.path == "/") {
            res.set_content("Velmora dev service. The API is below /api.\n", "text/plain");
            return;
        }
        if (!starts_with(req.path, "/api/")) {
            throw ApiError(404, "Not Found");
        }
        // Drops "/api" but keeps the slash: "/api/users" is matched as "/users".
        const std::string path = req.path.substr(4);
        bool known = false;
        const Handler* h = api.find(req.method, path, params, &known);
        if (!h) throw ApiError(known ? 405 : 404, known ? "Method Not Allowed" : "Not Found");
        Call call(*this, req, res, params, scheme);
        // The handler has already filled res when the transaction ends; if ending it throws, the
        // catch clauses overwrite that answer.
        db.transaction([&] { (*h)(call); });
    } catch (const ApiError& e) {
        // The clauses run from specific to general. ApiError and json::exception both derive from
        // std::exception, so putting the last clause first would turn each into a 500.
        res.status = e.status;
        res.set_content(json{{"detail", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace),
                        "application/json");
    } catch (const json::exception& e) {
        res.status = 422;
        res.set_content(json{{"detail", std::string("Invalid request: ") + e.what()}}.dump(),
                        "application/json");
    } catch (const std::exception& e) {
        // The cause goes to the output only; the client gets a fixed text.
        say(std::string("[error] ") + req.method + " " + req.path + ": " + e.what());
        res.status = 500;
        res.set_content(json{{"detail", "Internal server error"}}.dump(), "application/json");
    }
}

}  // namespace devservice
