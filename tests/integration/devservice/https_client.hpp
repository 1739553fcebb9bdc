#pragma once
// A small real HTTPS client for the service's tests (libcurl, redirects not followed).
#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice_tests {

struct Reply {
    CURLcode error = CURLE_OK;  // transport outcome
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    double seconds = 0;

    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string header(const std::string& name) const;
    std::string detail() const;  // the "detail" text of an error answer, or ""
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::string ca_file;               // empty: the system's default trust
    long timeout_ms = 20000;
};

Reply send(const Request& request);

// Shorthands against an API base.
Reply get(const std::string& ca, const std::string& url, const std::string& token = "");
Reply post_json(const std::string& ca, const std::string& url, const nlohmann::json& body,
                const std::string& token = "");
Reply post_raw(const std::string& ca, const std::string& url, const std::string& body,
               const std::string& content_type, const std::string& token = "");
Reply post_form(const std::string& ca, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& fields, const std::string& token = "");
Reply del(const std::string& ca, const std::string& url, const std::string& token = "");

// Percent-encodes a query or form value.
std::string enc(const std::string& text);

}  // namespace devservice_tests
