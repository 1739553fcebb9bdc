// Asset lookup and content types of the app scheme.
#include <gtest/gtest.h>

#include "platform/desktop/assets.hpp"
#include "real_app.hpp"

using platform::desktop::content_type_for;

// Each case gives a request, the key that should answer it and the content type. A path without a
// key of its own is tried with ".html" added, as in /about, and as a folder with an index page, as
// in /docs. What is still unknown gets /index.html.
TEST(Assets, RequestPathsResolveWithFallbacks) {
    testdesktop::TestAssets assets;
    assets.add("/index.html", "<html>page</html>");
    assets.add("/main.js", "js");
    assets.add("/about.html", "about");
    assets.add("/docs/index.html", "docs");
    assets.add("/icon.png", std::string("\x89PNG\r\n\x1a\n....", 12));
    const auto table = assets.table();
    struct Case {
        const char* request;
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/main.js", "/main.js", "text/javascript"},
        {"/icon.png", "/icon.png", "image/png"},
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/nothing/at/all", "/index.html", "text/html"},
        {"//main.js", "/index.html", "text/html"},  // only one leading "/" is removed
    };
    for (const auto& c : cases) {
        auto served = table.serve(c.request);
        // The answer is dereferenced below, so an empty one has to end the test here.
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
    }
    auto page = table.serve("/");
    EXPECT_EQ(std::string(page->bytes.begin(), page->bytes.end()), "<html>page</html>");
}

// Without /index.html the last fallback has nothing to give, so an unknown path stays unanswered
// while an exact key still works.
TEST(Assets, ATableWithoutAPageAnswersNothingForUnknownPaths) {
    testdesktop::TestAssets assets;
    assets.add("/main.js", "js");
    EXPECT_FALSE(assets.table().serve("/x"));
    EXPECT_TRUE(assets.table().serve("/main.js"));
}

// The extension is compared without regard to case, as .CSS shows. A dot in a folder name does not
// count: /dir.v2/file has no extension and gets the general type.
TEST(Assets, ContentTypesFromSignatureThenExtension) {
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0};
    const std::vector<std::uint8_t> text = {'a', 'b'};
    struct Case {
        const char* path;
        // Points to one of the two vectors above, which have to outlive the table of cases.
        const std::vector<std::uint8_t>* bytes;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", &text, "text/html"},     {"/main.js", &text, "text/javascript"},
        {"/icon.png", &png, "image/png"},        {"/renamed.js", &png, "image/png"},  // signature wins
        {"/logo.svg", &png, "image/svg+xml"},    // but never for .svg
        {"/style.CSS", &text, "text/css"},       {"/data.json", &text, "application/json"},
        {"/blob", &text, "application/octet-stream"}, {"/dir.v2/file", &text, "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, *c.bytes), c.type) << c.path;
}

// Five bytes that are no Brotli stream have to come back as an error value with a fixed text.
TEST(Assets, CorruptDataIsAnError) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    auto out = platform::desktop::brotli_decompress(junk, sizeof junk, 10);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Corrupt embedded asset");
}
