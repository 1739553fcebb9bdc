// Rules of the account commands that need no service: the reset's options record, the
// token kept to its own base, JSON bodies, and the remote cleanup's paging limits against
// a transport that answers every page.
#include <gtest/gtest.h>

#include <map>

#include "app/config/api_base.hpp"
#include "app/service/requests.hpp"
#include "app/service/reset.hpp"
#include "platform/url/encode.hpp"

namespace {

using namespace velmora;
using nlohmann::json;

// Options may come as an object, read by key, or as an array, read by position.
TEST(ResetOptions, ObjectsAndArraysOfBooleans) {
    struct Row {
        const char* given;
        std::optional<std::array<bool, 3>> read;  // remote, documents, account
        const char* error = nullptr;
    };
    // Missing fields are false in both forms: "[true]" sets only the first flag. An unknown key is
    // ignored, but a fourth array element is an error. Nothing is converted to a boolean: null,
    // the string "true" and the number 1 are each refused, so a flag that leads to deletion has to
    // be given as a real true.
    const Row rows[] = {
        {"{}", std::array<bool, 3>{false, false, false}},
        {R"({"delete_account":true,"other":"ignored"})", std::array<bool, 3>{false, false, true}},
        {R"({"delete_remote_data":true,"delete_own_documents":true})", std::array<bool, 3>{true, true, false}},
        {"[]", std::array<bool, 3>{false, false, false}},
        {"[true]", std::array<bool, 3>{true, false, false}},
        {"[false,true,true]", std::array<bool, 3>{false, true, true}},
        {"[true,true,true,true]", std::nullopt, "invalid length 4, expected fewer elements in array"},
        {R"({"delete_account":null})", std::nullopt, "invalid type: null, expected a boolean"},
        {R"({"delete_remote_data":"true"})", std::nullopt, "invalid type: string \"true\", expected a boolean"},
        {"[1]", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"true", std::nullopt, "invalid type: boolean `true`, expected struct ResetUserDataOptions"},
        {R"("all")", std::nullopt, "invalid type: string \"all\", expected struct ResetUserDataOptions"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        auto read = service::read_reset_options(json::parse(row.given));
        // Error rows end here, because their expected flags are empty and must not be dereferenced
        // below.
        if (row.error) {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), row.error);
            continue;
        }
        ASSERT_TRUE(read.ok()) << read.error();
        // The extra parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_EQ((std::array<bool, 3>{read->delete_remote_data, read->delete_own_documents, read->delete_account}),
                  *row.read);
    }
}

TEST(TokenForBase, OnlyTheBaseTheTokenBelongsTo) {
    struct Row {
        const char* configured;
        const char* requested;
        bool sent;
    };
    const Row rows[] = {
        {"https://127.0.0.1:8443/api", "https://127.0.0.1:8443/api", true},
        {"https://127.0.0.1:8443/api", "127.0.0.1:8443/api//", true},
        {"https://127.0.0.1:8443/api", "http://127.0.0.1:8443/api", true},  // http is read as https
        {"https://127.0.0.1:8443/api", "https://127.0.0.1:8444/api", false},
        {"https://127.0.0.1:8443/api", "https://127.0.0.1:8443/other", false},
        {"https://127.0.0.1:8443/api", "https://evil.example/api", false},
        {"https://127.0.0.1:8443/api", "", false},
        {"", config::kDefaultApiBase.data(), true},  // a blank base is the default one
        {"", "https://127.0.0.1:8443/api", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.configured) + " -> " + row.requested);
        config::DesktopConfig cfg;
        cfg.base_url = row.configured;
        cfg.auth_token = "tok";
        auto token = service::token_for_base(cfg, row.requested);
        EXPECT_EQ(token.has_value(), row.sent);
        if (row.sent) {
            EXPECT_EQ(*token, "tok");
        }
        // Repeated for each row, so a matching base is also shown to yield nothing once the token
        // is gone.
        cfg.auth_token.reset();
        EXPECT_FALSE(service::token_for_base(cfg, row.requested)) << "no token, nothing to send";
    }
}

TEST(ParseJsonBody, TheParserOfTheProgramWithItsDepthLimit) {
    EXPECT_EQ(service::parse_json_body(R"({"a":[1]})", "u").value(), json::parse(R"({"a":[1]})"));
    // 513 levels is one more than the limit, and the text is otherwise valid JSON, so depth alone
    // causes the error.
    EXPECT_EQ(service::parse_json_body(std::string(513, '[') + std::string(513, ']'), "https://x/y").error(),
              "Invalid JSON from https://x/y: JSON nested deeper than 512 levels");
    // An empty body is an error, not null. Only the start of the message is compared, as the rest
    // is the JSON library's own wording.
    EXPECT_EQ(service::parse_json_body("", "u").error().rfind("Invalid JSON from u: [json.exception.parse_error", 0), 0u);
    // A deep error body is shown as text, not parsed.
    std::string deep = std::string(600, '[');
    EXPECT_EQ(service::parse_api_error(deep), deep);
}

// Answers every listing page with one new document (or the same one again), deletes
// whatever it is asked to, lists no groups.
class EndlessPages : public platform::http::Transport {
public:
    bool same_every_page = false;
    // Requests counted by the last segment of their path; the count also numbers the new
    // documents.
    std::map<std::string, int> calls;

    platform::http::SendResult send(const platform::http::Request& request) override {
        // The query is cut first so that a slash inside it cannot be taken for the last one in the
        // path: ".../api/load_groups?x=a/b" becomes "/load_groups".
        std::string path = request.url.substr(0, request.url.find('?'));
        path = path.substr(path.rfind('/'));
        // Counted before the reply is built, so the first page holds doc1.
        ++calls[path];
        platform::http::Response response;
        response.status = 200;
        response.url = request.url;
        if (path == "/load_user_files") {
            std::string id = same_every_page ? "doc" : "doc" + std::to_string(calls[path]);
            // The huge total_count keeps the listing from ending because the total is reached. The
            // nested braces build an array of one object; with one pair fewer, files would be an
            // object.
            response.body = json{{"files", {{{"document_id", id}}}}, {"total_count", 1000000000}}.dump();
        } else if (path == "/load_groups") {
            response.body = R"({"groups":[]})";
        } else {
            response.body = "{}";
        }
        return response;
    }
};

TEST(RemoteCleanup, ListingEndsAfterAThousandPagesOrAPageWithNothingNew) {
    config::DesktopConfig cfg;
    cfg.base_url = "https://svc.test/api";
    cfg.auth_token = "tok";
    cfg.user_id = "usr_1";
    struct Row {
        const char* name;
        bool same;
        int pages;
        std::uint64_t deleted;
        std::string note;
    };
    // In the first row pages 1 to 1000 bring doc1 to doc1000, and all 1000 are deleted before the
    // page limit ends the listing. In the second, page 1 brings doc and page 2 only repeats it, so
    // two pages are read and one document is deleted.
    const Row rows[] = {
        {"new_items_forever", false, 1000, 1000, "Stopped listing remote documents after 1000 pages."},
        {"same_page_forever", true, 2, 1, "Stopped listing remote documents at page 2: it held nothing new."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new transport and result for each row, since both add up over a run.
        EndlessPages transport;
        transport.same_every_page = row.same;
        service::ResetUserDataResult result;
        // The call succeeds even though the cleanup is incomplete: what went wrong is reported in
        // the result's warnings and errors, so a caller has to read those too.
        ASSERT_TRUE(service::cleanup_remote_data(&transport, cfg, true, true, result).ok());
        EXPECT_EQ(transport.calls["/load_user_files"], row.pages);
        EXPECT_EQ(result.documents_deleted, row.deleted);
        EXPECT_EQ(result.warnings, std::vector<std::string>{row.note});
        EXPECT_EQ(result.errors, std::vector<std::string>{"Account not deleted: your documents on the service could "
                                                          "not all be listed, and only the account can remove them."});
        // Indexing the map with a path that was never requested adds it with a count of 0, so this
        // also holds when there was no such call.
        EXPECT_EQ(transport.calls["/delete_user"], 0) << "documents may be left: the account stays";
        EXPECT_FALSE(result.account_deleted);
    }
}

TEST(RemoteCleanup, ATokenThatCannotBeAHeaderGoesWithoutIt) {
    struct Recorder : platform::http::Transport {
        std::vector<platform::http::Request> sent;
        platform::http::SendResult send(const platform::http::Request& request) override {
            sent.push_back(request);
            platform::http::Response response;
            response.status = 401;
            response.url = request.url;
            response.body = R"({"detail":"Not authenticated"})";
            return response;
        }
    } transport;
    config::DesktopConfig cfg;
    cfg.base_url = "https://svc.test/api";
    // The control byte sits inside the token, so trimming the outer spaces would not make it a
    // valid header value.
    cfg.auth_token = " to\x01ken ";
    cfg.user_id = "u";
    service::ResetUserDataResult result;
    ASSERT_TRUE(service::cleanup_remote_data(&transport, cfg, false, true, result).ok());
    // The group listing and the account deletion: the refused listing does not stop the deletion
    // from being tried.
    ASSERT_EQ(transport.sent.size(), 2u);
    for (const auto& request : transport.sent)
        EXPECT_FALSE(platform::http::find_header(request.headers, "Auth-Token")) << request.url;
    // A failed group listing is only a warning, while the failed account deletion is an error.
    // Both quote the detail field of the reply's JSON body.
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"Failed to list groups for cleanup (401 Unauthorized): Not authenticated"});
    EXPECT_EQ(result.errors, std::vector<std::string>{"Account deletion failed (401 Unauthorized): Not authenticated"});
}

}  // namespace
