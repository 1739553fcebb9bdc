#pragma once
// Parsing and serialisation of URLs with the special schemes http, https, ws, wss and
// ftp, as browsers do it: the same hosts, percent-encoding, dot segments and output
// text. Other schemes (file, mailto, data, ...) are refused: the client never needs them.
//
//   auto url = platform::url::parse("HTTPS://Api.Example.org:443/a/../b?q#f");
//   url->href();  // "https://api.example.org/b?q#f"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

class Url {
public:
    // The whole URL as text, e.g. "https://user@host:8443/path?query#fragment".
    std::string href() const;

    // The browser's component texts: protocol() is "https:", search() is "?q" or "",
    // hash() is "#f" or "", host() includes a non-default port, port() is "" or digits.
    std::string protocol() const { return scheme_ + ':'; }
    const std::string& scheme() const { return scheme_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;
    const std::string& hostname() const { return host_; }
    std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
    std::optional<std::uint16_t> port_number() const { return port_; }
    // The port in use: the explicit one or the scheme's default.
    std::uint16_t effective_port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    // "scheme://host[:port]", what decides whether two URLs belong to one site.
    std::string origin() const;

    // Changes the scheme to another of the supported schemes; the text may end with ":"
    // and anything after a ":" is ignored. A port that becomes the new scheme's default
    // is dropped. Returns false, changing nothing, when the text is not such a scheme.
    bool set_protocol(std::string_view value);
    // Changes the host, and the port too when the text carries ":port". Text after "/",
    // "?" or "#" is ignored. Returns false when the host is refused (the URL then keeps
    // its host); an invalid port after a valid host leaves the port as it was.
    bool set_host(std::string_view value);
    // Like set_host, but a ":" makes the text invalid instead of introducing a port.
    bool set_hostname(std::string_view value);

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class Parser;
    friend std::optional<Url> parse(std::string_view input, const Url* base);
    Url() = default;  // only the parser makes URLs, so every Url holds a valid one

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;  // serialised: domain, dotted IPv4 or "[ipv6]"; never empty
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_;  // segments, percent-encoded
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Parses an absolute URL, or a reference relative to `base` when one is given.
// Returns nothing when the text is not a valid URL of a supported scheme.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The target of a link or a redirect's Location header found at `base`.
inline std::optional<Url> resolve(const Url& base, std::string_view reference) {
    return parse(reference, &base);
}

// Whether the two URLs have the same scheme, host and port (default ports included).
bool same_origin(const Url& a, const Url& b);

// Whether `scheme` (lower case) is one of http, https, ws, wss and ftp.
bool is_supported_scheme(std::string_view scheme);
// 80, 443, 80, 443, 21; nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace platform::url
