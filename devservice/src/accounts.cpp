// Accounts: sign-up, sign-in, sessions, capabilities, password reset, the device-flow
// sign-in with its approval page, the profile and the two user flags, account deletion.
#include "devservice/src/accounts.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string_view>

namespace devservice {

namespace {

// Registers the account routes on the service's API and supplies the user, session and password
// helpers behind them. Passwords are stored as salted PBKDF2 hashes, while session, reset and poll
// tokens are looked up by their SHA-256 hash. Sign-in checks the password, then opens a session.
// The device flow spreads this over three requests sharing one device_flows row: start inserts it
// as pending, the browser page marks it complete or denied, and polling collects the token and
// marks it consumed. Handlers report failures by throwing ApiError, except the approval page,
// which answers in HTML.
constexpr int kPasswordIterations = 100000;
// One hour, added to the time of the request: a token asked for at 1000 carries expires_at 4600.
constexpr int kResetSeconds = 3600;
constexpr int kDeviceFlowSeconds = 600;

// Derives a 32-byte key with HMAC-SHA-256. The result is raw bytes that may include zeros, so
// callers pass it through hex() before storing it. The same password, salt and iteration count
// must be given again to get the same key.
std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
    std::string out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("password hashing failed");
    }
    return out;
}

// Writes two lower-case digits per byte, high half first, so 0xAF becomes "af". The loop variable
// is unsigned because a negative char would index before the start of the digit table.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reverses hex() pair by pair: "0aff" gives the bytes 0x0A and 0xFF. A leftover single digit at
// the end is ignored, and std::stoi throws if a pair does not start with a number, so this is
// meant for text that hex() produced.
std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Makes text fit for both element content and quoted attributes. The single quote matters here
// because approval_page puts its attribute values in single quotes.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Uses gmtime_r, so the literal Z in the format is true whatever the local time zone: 0 gives
// 1970-01-01T00:00:00Z. Those 20 characters and the terminator fit well within the buffer.
std::string iso_from_unix(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Data URL of a round avatar with the user's initial.
std::string avatar_url(const Row& user) {
    std::string name = user["name"].get<std::string>();
    if (name.empty()) name = user["username"].get<std::string>();
    // The cast to unsigned char is required, as std::toupper and std::isalnum are undefined for
    // negative values, which bytes of non-ASCII names can be.
    char initial = name.empty() ? '?' : static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    // Only a letter, a digit or '?' goes into the SVG, so the initial needs no escaping there.
    if (!std::isalnum(static_cast<unsigned char>(initial))) initial = '?';
    std::string svg =
        "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'><circle cx='32' cy='32' r='32' "
        "fill='#5b6ee1'/><text x='32' y='42' font-size='30' text-anchor='middle' fill='#fff' "
        "font-family='sans-serif'>" + std::string(1, initial) + "</text></svg>";
    return "data:image/svg+xml;base64," + base64_encode(svg);
}

// Picks the fields a client may see. Callers pass rows read with SELECT *, which also hold the
// password salt and hash, so a new column shows up in replies only when it is added here. The two
// flags are stored as integers and leave as booleans.
json profile_of(const Row& u) {
    return {{"user_id", u["id"]},
            {"username", u["username"]},
            {"name", u["name"]},
            {"role", u["role"]},
            {"include_own_documents_in_feedback", u["include_own_documents_in_feedback"].get<int>() != 0},
            {"default_publish", u["default_publish"].get<int>() != 0}};
}

// Builds the page for every stage of the browser approval. With done set, only the message is
// shown; otherwise the form follows, carrying the code in a hidden field so that the POST handler
// can find the same flow again. Both message and code are escaped.
std::string approval_page(const std::string& code, const std::string& message, bool done) {
    std::string page =
        "<!doctype html><html><head><meta charset='utf-8'><title>Velmora sign-in</title>"
        "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto;color:#222}"
        "label{display:block;margin:.6em 0}input{width:100%;padding:.4em}"
        "button{margin-top:1em;padding:.5em 1.2em}</style></head><body>"
        "<h1>Sign in to Velmora Desktop</h1>";
    if (!message.empty()) page += "<p role='status'>" + html_escape(message) + "</p>";
    if (!done) {
        page += "<p>The desktop client asks to sign in. Enter your Velmora account to approve it.</p>"
                "<form method='post' action='/api/auth/google/device/approve'>"
                "<input type='hidden' name='code' value='" + html_escape(code) + "'>"
                "<label>User name <input name='username' autocomplete='username'></label>"
                "<label>Password <input name='password' type='password' autocomplete='current-password'></label>"
                "<button name='decision' value='approve'>Approve</button> "
                "<button name='decision' value='deny'>Decline</button></form>";
    }
    return page + "</body></html>";
}

}  // namespace

// Adds a user and returns the new id. The user name is trimmed for the checks and for storage, so
// " ann " and "ann" are the same account; the password is hashed exactly as given. Throws ApiError
// 422 for a blank name or empty password and 409 for a name already taken.
std::string create_user(Service& s, const std::string& username, const std::string& password,
                        const std::string& name, const std::string& role) {
    if (trim(username).empty()) throw ApiError(422, "A user name is required");
    if (password.empty()) throw ApiError(422, "A password is required");
    if (s.db.query_one("SELECT id FROM users WHERE username = ?", {trim(username)})) {
        throw ApiError(409, "An account with this user name already exists");
    }
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) {
        throw std::runtime_error("no randomness available");
    }
    std::string id = new_id("usr");
    // The iteration count is stored beside the hash, and check_password uses the stored one.
    // Changing kPasswordIterations therefore affects new hashes only, and existing passwords keep
    // working. The salt is hashed as 16 raw bytes but stored as 32 hex digits.
    s.db.exec(
        "INSERT INTO users (id, username, name, role, password_salt, password_hash, password_iterations,"
        " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, trim(username), name, role, hex(salt), hex(pbkdf2(password, salt, kPasswordIterations)),
         std::int64_t{kPasswordIterations}, now_iso()});
    return id;
}

// Opens a session for a user the caller has already authenticated; nothing is checked here. The
// table receives just the hash, so the returned token cannot be read back from it later and must
// reach the client through the caller.
std::string create_session(Service& s, const std::string& user_id) {
    std::string token = random_token();
    s.db.exec("INSERT INTO sessions (token_hash, user_id, created_at) VALUES (?, ?, ?)",
              {sha256_hex(token), user_id, now_iso()});
    s.control.set_last_token(token);
    return token;
}

// Returns the full user row when the password matches, and nullopt both for an unknown name and
// for a wrong password, so callers cannot tell the two apart. The name is trimmed just as
// create_user trims it.
std::optional<Row> check_password(Service& s, const std::string& username, const std::string& password) {
    auto u = s.db.query_one("SELECT * FROM users WHERE username = ?", {trim(username)});
    if (!u) {
        pbkdf2(password, "no such user salt", kPasswordIterations);  // same cost either way
        return std::nullopt;
    }
    std::string expected = unhex((*u)["password_hash"].get<std::string>());
    std::string actual = pbkdf2(password, unhex((*u)["password_salt"].get<std::string>()),
                                static_cast<int>((*u)["password_iterations"].get<std::int64_t>()));
    // The lengths must agree first, because CRYPTO_memcmp reads the same number of bytes from both
    // buffers. It takes the same time wherever the first difference lies, unlike an ordinary
    // comparison.
    if (expected.size() != actual.size() ||
        CRYPTO_memcmp(expected.data(), actual.data(), expected.size()) != 0) {
        return std::nullopt;
    }
    return u;
}

// Gives nullopt for an unknown id, and otherwise the whole row including the password columns, so
// replies go through profile_of.
std::optional<Row> find_user(Service& s, const std::string& user_id) {
    return s.db.query_one("SELECT * FROM users WHERE id = ?", {user_id});
}

// Attaches the handlers to s.api. They capture nothing and reach the database and control state
// through the Call they are given.
void register_accounts(Service& s) {
    s.api.add("POST", "/sign-up", [](Call& c) {
        std::string username = c.required_text("username");
        std::string password = c.required_text("password");
        std::string name = c.text("name").value_or("");
        std::string id = create_user(c.service, username, password, trim(name));
        c.reply({{"message", "Account created. You can sign in now."}, {"user_id", id}});
    });

    s.api.add("POST", "/login", [](Call& c) {
        std::string username = c.required_text("username");
        std::string password = c.text("password").value_or("");
        auto u = check_password(c.service, username, password);
        // One message covers both an unknown name and a wrong password.
        if (!u) throw ApiError(401, "Invalid username or password");
        std::string id = (*u)["id"].get<std::string>();
        c.reply({{"auth_token", create_session(c.service, id)}, {"user_id", id}, {"token_type", "session"}});
    });

    s.api.add("GET", "/load_session", [](Call& c) {
        std::string token = c.req.get_header_value("Auth-Token");
        // The Auth-Token header wins; the query parameter is read only when the header is absent
        // or empty.
        if (token.empty()) token = c.query("auth_token").value_or("");
        if (token.empty()) throw ApiError(401, "Not authenticated");
        // The table holds token hashes, so the presented token is hashed before the lookup. The
        // join also requires the user row to exist.
        auto u = c.service.db.query_one(
            "SELECT u.* FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.token_hash = ?",
            {sha256_hex(token)});
        if (!u) throw ApiError(401, "Session expired or invalid");
        c.reply({{"valid", true}, {"user_id", (*u)["id"]}, {"username", (*u)["username"]}});
    });

    s.api.add("GET", "/capabilities", [](Call& c) {
        c.reply({{"service", "velmora-devservice"},
                 {"api_version", 1},
                 {"features", {"documents", "feedback", "groups", "notifications", "activity", "metrics",
                               "device_flow"}}});
    });

    s.api.add("POST", "/forgot-password", [](Call& c) {
        std::string email = trim(c.required_text("email"));
        // The address is matched against the user name, as accounts have no separate email column
        // here.
        if (auto u = c.service.db.query_one("SELECT id, username FROM users WHERE username = ?", {email})) {
            std::string token = random_token(24);
            // Each request adds a row, so several tokens for one user can be open at once. A
            // successful reset deletes them all.
            c.service.db.exec("INSERT INTO password_resets (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
                              {sha256_hex(token), (*u)["id"].get<std::string>(), now_unix() + kResetSeconds});
            c.service.control.mail({{"kind", "password_reset"}, {"to", (*u)["username"]}, {"token", token}});
            c.service.say("[reset] password reset token for " + (*u)["username"].get<std::string>() + ": " + token);
        }
        // The same answer whether or not the address has an account.
        c.reply({{"message", "If an account exists for that address, a reset token has been sent."}});
    });

    s.api.add("POST", "/reset-password", [](Call& c) {
        std::string token = trim(c.required_text("token"));
        std::string password = c.text("new_password").value_or("");
        // Trimming is for the blank check alone: a password of spaces is refused, but one with
        // spaces at its ends is hashed with them.
        if (trim(password).empty()) throw ApiError(422, "Missing required field 'new_password'");
        auto r = c.service.db.query_one("SELECT * FROM password_resets WHERE token_hash = ?", {sha256_hex(token)});
        // The token still works in the very second it expires, since the test is a strict "less
        // than".
        if (!r || (*r)["expires_at"].get<std::int64_t>() < now_unix()) {
            throw ApiError(400, "Invalid or expired reset token");
        }
        std::string user_id = (*r)["user_id"].get<std::string>();
        std::string salt(16, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16);
        c.service.db.exec("UPDATE users SET password_salt = ?, password_hash = ?, password_iterations = ? WHERE id = ?",
                          {hex(salt), hex(pbkdf2(password, salt, kPasswordIterations)),
                           std::int64_t{kPasswordIterations}, user_id});
        // A reset token works once, and sessions opened with the old password end.
        c.service.db.exec("DELETE FROM password_resets WHERE user_id = ?", {user_id});
        c.service.db.exec("DELETE FROM sessions WHERE user_id = ?", {user_id});
        c.reply({{"message", "Your password has been reset. You can sign in now."}});
    });

    // Device flow: start gives the browser page and a poll token; the page approves.
    s.api.add("POST", "/auth/google/device/start", [](Call& c) {
        (void)c.body();  // must be JSON when present
        // Two separate values keep the roles apart: the code travels in the browser link and finds
        // the flow for approval, while the poll token stays with the client that started it and is
        // what fetches the session.
        std::string poll_token = random_token();
        std::string code = random_token(12);
        std::int64_t expires = now_unix() + kDeviceFlowSeconds;
        c.service.db.exec("INSERT INTO device_flows (poll_token_hash, approve_code, status, expires_at) VALUES (?, ?, 'pending', ?)",
                          {sha256_hex(poll_token), code, expires});
        std::string url = c.service.public_base + "/api/auth/google/device/approve?code=" + code;
        c.service.say("[device] approve the sign-in at " + url);
        c.reply({{"auth_url", url}, {"poll_token", poll_token}, {"expires_at", iso_from_unix(expires)}, {"interval", 2}});
    });

    s.api.add("GET", "/auth/google/device/approve", [](Call& c) {
        std::string code = c.query("code").value_or("");
        auto f = c.service.db.query_one("SELECT * FROM device_flows WHERE approve_code = ?", {code});
        if (!f) return c.reply_html(approval_page("", "This sign-in link is not valid.", true), 404);
        // A flow left unanswered keeps the status 'pending' after its time runs out, so the expiry
        // has to be tested as well.
        if ((*f)["status"] != "pending" || (*f)["expires_at"].get<std::int64_t>() < now_unix()) {
            return c.reply_html(approval_page("", "This sign-in attempt has already ended.", true), 410);
        }
        c.reply_html(approval_page(code, "", false));
    });

    s.api.add("POST", "/auth/google/device/approve", [](Call& c) {
        std::string code = c.text("code").value_or("");
        auto f = c.service.db.query_one("SELECT * FROM device_flows WHERE approve_code = ?", {code});
        if (!f) return c.reply_html(approval_page("", "This sign-in link is not valid.", true), 404);
        // Checked again on submit, because the form may have been open past the expiry or the flow
        // answered from another page meanwhile.
        if ((*f)["status"] != "pending" || (*f)["expires_at"].get<std::int64_t>() < now_unix()) {
            return c.reply_html(approval_page("", "This sign-in attempt has already ended.", true), 410);
        }
        // A missing decision counts as approval, which still needs the password below. Declining
        // ends the flow before any password check.
        if (c.text("decision").value_or("approve") == "deny") {
            c.service.db.exec("UPDATE device_flows SET status = 'denied' WHERE approve_code = ?", {code});
            return c.reply_html(approval_page("", "Sign-in declined. You can close this page.", true));
        }
        auto u = check_password(c.service, c.text("username").value_or(""), c.text("password").value_or(""));
        // The flow stays pending and the form returns with the same code, so the user can try
        // again until it expires.
        if (!u) return c.reply_html(approval_page(code, "Invalid username or password.", false), 401);
        std::string user_id = (*u)["id"].get<std::string>();
        // create_session runs while the arguments are built, so the session exists before the flow
        // turns complete. The raw token is kept in this row because the sessions table has just
        // its hash and the poll must hand over the token itself.
        c.service.db.exec("UPDATE device_flows SET status = 'complete', user_id = ?, auth_token = ? WHERE approve_code = ?",
                          {user_id, create_session(c.service, user_id), code});
        c.reply_html(approval_page("", "Signed in. You can close this page and return to Velmora Desktop.", true));
    });

    s.api.add("GET", "/auth/google/device/poll", [](Call& c) {
        std::string poll_token = trim(c.query("poll_token").value_or(""));
        if (poll_token.empty()) throw ApiError(422, "Missing required field 'poll_token'");
        auto f = c.service.db.query_one("SELECT * FROM device_flows WHERE poll_token_hash = ?", {sha256_hex(poll_token)});
        if (!f) throw ApiError(404, "Unknown sign-in attempt");
        const std::string status = (*f)["status"].get<std::string>();
        // Tested before the expiry, so an approval given in time can still be collected late:
        // approved after 599 seconds and polled after 601, it yields the token.
        if (status == "complete") {
            // The token is handed out once and then forgotten.
            c.service.db.exec("UPDATE device_flows SET status = 'consumed', auth_token = NULL WHERE poll_token_hash = ?",
                              {sha256_hex(poll_token)});
            // The row was read before the update, so f still holds the token that the table has
            // just dropped.
            return c.reply({{"status", "complete"}, {"auth_token", (*f)["auth_token"]}, {"user_id", (*f)["user_id"]}});
        }
        if (status == "denied") return c.reply({{"status", "denied"}, {"error", "The sign-in was declined."}});
        if (status == "consumed") return c.reply({{"status", "consumed"}, {"error", "This sign-in attempt was already used."}});
        // Reached by flows still pending. "expired" is worked out for the reply and not written to
        // the row.
        if ((*f)["expires_at"].get<std::int64_t>() < now_unix()) {
            return c.reply({{"status", "expired"}, {"error", "The sign-in attempt has expired."}});
        }
        c.reply({{"status", "pending"}});
    });

    s.api.add("GET", "/load_user_by_id", [](Call& c) {
        std::string id = trim(c.query("user_id").value_or(""));
        if (id.empty()) throw ApiError(422, "Missing required field 'user_id'");
        auto u = find_user(c.service, id);
        if (!u) throw ApiError(404, "User not found");
        c.reply(profile_of(*u));
    });

    s.api.add("GET", "/get_profile_image", [](Call& c) {
        Row u = c.user();
        // A stored image URL takes precedence over the generated avatar. The variant is echoed
        // back and does not affect which image is chosen.
        auto custom = c.service.db.query_one("SELECT url FROM profile_images WHERE user_id = ?", {u["id"].get<std::string>()});
        c.reply({{"url", custom ? (*custom)["url"] : json(avatar_url(u))},
                 {"variant", c.query("variant").value_or("avatar")}});
    });

    s.api.add("POST", "/update_user", [](Call& c) {
        Row u = c.user();
        const std::string id = u["id"].get<std::string>();
        bool changed = false;
        if (auto v = c.text("name")) {
            c.service.db.exec("UPDATE users SET name = ? WHERE id = ?", {trim(*v), id});
            changed = true;
        }
        if (auto v = c.text("role")) {
            c.service.db.exec("UPDATE users SET role = ? WHERE id = ?", {trim(*v), id});
            changed = true;
        }
        // Column names cannot be bound as SQL parameters, so the key is joined into the statement.
        // That is acceptable only because the keys come from this fixed list; request text must
        // not reach that spot.
        for (const char* key : {"include_own_documents_in_feedback", "default_publish"}) {
            // Tests whether the flag was sent, not its value: an explicit false is stored as 0 and
            // counts as a change.
            if (auto v = c.flag(key)) {
                c.service.db.exec(std::string("UPDATE users SET ") + key + " = ? WHERE id = ?",
                                  {std::int64_t{*v ? 1 : 0}, id});
                changed = true;
            }
        }
        if (!changed) throw ApiError(422, "No fields to update");
        // The user is read again because u still holds the values from before the updates.
        c.reply({{"message", "Profile updated."}, {"user", profile_of(*find_user(c.service, id))}});
    });

    s.api.add("GET", "/delete_user", [](Call& c) {
        Row u = c.user();
        const std::string id = u["id"].get<std::string>();
        // Groups the user owned alone go with the account; shared ones pass to another admin.
        for (auto& g : c.service.db.query("SELECT id FROM groups WHERE owner_id = ?", {id})) {
            const std::string gid = g["id"].get<std::string>();
            // Picks the successor: admins sort first, then whoever joined earliest. With a member
            // who joined in March and an admin who joined in May, the admin inherits; without any
            // admin, the March member does.
            auto heir = c.service.db.query_one(
                "SELECT user_id FROM memberships WHERE group_id = ? AND user_id <> ? ORDER BY role = 'admin' DESC, joined_at LIMIT 1",
                {gid, id});
            if (heir) {
                c.service.db.exec("UPDATE groups SET owner_id = ? WHERE id = ?", {(*heir)["user_id"].get<std::string>(), gid});
                // The heir may have been an ordinary member, so the role is raised to match the
                // ownership; for an admin this changes nothing.
                c.service.db.exec("UPDATE memberships SET role = 'admin' WHERE group_id = ? AND user_id = ?",
                                  {gid, (*heir)["user_id"].get<std::string>()});
            } else {
                c.service.db.exec("DELETE FROM groups WHERE id = ?", {gid});
            }
        }
        // Comes after the loop, when each group the user owned has a new owner or is gone.
        c.service.db.exec("DELETE FROM users WHERE id = ?", {id});
        c.reply({{"message", "Account deleted."}, {"user_id", id}});
    });
}

}  // namespace devservice
