/*
 * Sends one HTTP request per call through libcurl and gathers the answer into a Reply. The
 * shorthands only build the token header, content type and body; all of them end in send(), the
 * form and JSON variants by way of post_raw(). Each call makes and frees its own handle, so
 * nothing carries over between requests. Transport errors are returned in Reply::error, not
 * thrown.
 */
#include "tests/integration/devservice/https_client.hpp"

#include <cctype>

namespace devservice_tests {

namespace {

// libcurl may deliver a body in several pieces without a terminating zero, so each is appended by
// length. Returning any other count would abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Called once per header line. The status line and the closing blank line have no colon and are
// skipped; splitting at the first colon keeps later ones in the value.
size_t on_header(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<Reply*>(out)->headers.emplace_back(line.substr(0, colon), value);
    }
    return size * n;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Ignores case and returns the first match; an absent header and an empty one both give "".
std::string Reply::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (lower(k) == lower(name)) return v;
    }
    return "";
}

std::string Reply::detail() const {
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // so ends as "".
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object() && j.contains("detail") && j["detail"].is_string()) return j["detail"].get<std::string>();
    return "";
}

Reply send(const Request& r) {
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (!r.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, r.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty POST still needs its body options set, or libcurl would only rename a GET.
    if (!r.body.empty() || r.method == "POST") {
        // libcurl keeps this pointer without copying, so r.body must outlive the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    }
    reply.error = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &reply.seconds);
    // The list is not copied by libcurl either and can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

static std::vector<std::string> token_header(const std::string& token) {
    if (token.empty()) return {};
    return {"Auth-Token: " + token};
}

Reply get(const std::string& ca, const std::string& url, const std::string& token) {
    return send({"GET", url, "", token_header(token), ca});
}

Reply del(const std::string& ca, const std::string& url, const std::string& token) {
    return send({"DELETE", url, "", token_header(token), ca});
}

Reply post_raw(const std::string& ca, const std::string& url, const std::string& body,
               const std::string& content_type, const std::string& token) {
    auto headers = token_header(token);
    headers.push_back("Content-Type: " + content_type);
    return send({"POST", url, body, headers, ca});
}

Reply post_json(const std::string& ca, const std::string& url, const nlohmann::json& body, const std::string& token) {
    return post_raw(ca, url, body.dump(), "application/json", token);
}

// Works byte by byte, so "a b@" becomes "a%20b%40" and a multi-byte UTF-8 character becomes
// several escapes. The bytes are unsigned because the shift result indexes the digit table.
std::string enc(const std::string& text) {
    std::string out;
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Reply post_form(const std::string& ca, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& fields, const std::string& token) {
    std::string body;
    for (const auto& [k, v] : fields) {
        if (!body.empty()) body += '&';
        body += enc(k) + "=" + enc(v);
    }
    return post_raw(ca, url, body, "application/x-www-form-urlencoded", token);
}

}  // namespace devservice_tests
