// The shell's pure decisions: the self-update rule, the close policy, the close choice and
// the check of links handed to the opener.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "app/shell/close_policy.hpp"
#include "app/shell/context.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/shell_commands.hpp"
#include "platform/desktop/assets.hpp"

using nlohmann::json;
using namespace velmora::shell;

// Three conditions have to hold: the entry is an object, its pubkey is a string, and active is not
// the boolean false. Anything else under active, such as "no", 0 or null, doesn't switch the
// updater off, and neither does leaving it out.
TEST(UpdaterRule, RegistersOnlyWithAStringKeyAndNotExplicitlyInactive) {
    struct Case {
        const char* entry;  // JSON text, or nullptr for no entry
        bool registered;
    };
    // The first case and the one with the text null differ: the first has no entry at all, the
    // other an entry whose value is JSON null. Both must lead to no registration, as must a key
    // that is null or a number.
    const Case cases[] = {
        {nullptr, false},
        {R"("updater")", false},
        {R"([1, 2])", false},
        {"null", false},
        {R"({"active": false})", false},
        {R"({"pubkey": "KEY"})", true},
        {R"({"pubkey": "KEY", "active": true})", true},
        {R"({"pubkey": "KEY", "active": "no"})", true},
        {R"({"pubkey": "KEY", "active": 0})", true},
        {R"({"pubkey": "KEY", "active": null})", true},
        {R"({"pubkey": "KEY", "active": false})", false},
        {R"({"pubkey": null, "active": true})", false},
        {R"({"pubkey": 7, "active": true})", false},
        {R"({"active": true})", false},
    };
    for (const auto& c : cases) {
        // Without an entry the json stays null and isn't used, since the call below passes a null
        // pointer in that case. should_register_updater() therefore has to check its pointer
        // before it looks at the value.
        json entry = c.entry ? json::parse(c.entry) : json();
        EXPECT_EQ(should_register_updater(c.entry ? &entry : nullptr), c.registered) << (c.entry ? c.entry : "none");
    }
}

// Ties the rule above to the program's real configuration. The entry has no key and is inactive,
// and either of these is enough to keep the updater out; adding a key alone would not change the
// outcome.
TEST(UpdaterRule, TheShippedContextRegistersNoUpdater) {
    auto ctx = create_app_context();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    // Checked first because operator[] on a json that isn't const adds a missing key as null.
    // Without it, an absent entry would look like one that is present and empty.
    ASSERT_TRUE(ctx->facilities.contains("updater"));
    EXPECT_EQ(ctx->facilities["updater"], json::parse(R"({"active": false})"));
    EXPECT_FALSE(should_register_updater(&ctx->facilities["updater"]));
}

// Pins what create_app_context() hands to the desktop layer. The name, version, title and window
// size are literal values, so a new version number has to be entered here too.
TEST(AppContext, DescribesTheMainWindowAndTheEmbeddedPage) {
    auto ctx = create_app_context();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    const auto& spec = ctx->options;
    EXPECT_EQ(spec.name, "Velmora Desktop");
    EXPECT_EQ(spec.version, "0.2.21");
    // Must stop the test when it fails, because the lines below index the first window without
    // asking again.
    ASSERT_EQ(spec.windows.size(), 1u);
    EXPECT_EQ(spec.windows[0].label, "main");
    EXPECT_EQ(spec.windows[0].title, "Velmora Desktop");
    EXPECT_EQ(spec.windows[0].width, 1100);
    EXPECT_EQ(spec.windows[0].height, 700);
    EXPECT_TRUE(spec.windows[0].visible);
    EXPECT_FALSE(spec.automation);
    // The three assets and nothing else; the icon is the 512 by 512 PNG.
    EXPECT_EQ(spec.assets.size(), 3u);
    for (const char* key : {"/index.html", "/main.js", "/icon.png"}) EXPECT_NE(spec.assets.find(key), nullptr) << key;
    // Asking for the root has to give the index page under its own key, so the request path and
    // the key of the served asset differ here.
    auto page = spec.assets.serve("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->key, "/index.html");
    EXPECT_EQ(page->content_type, "text/html");
    // The page has to mention the script. If it didn't, main.js would be embedded but not loaded,
    // and the checks on the asset list would still pass.
    EXPECT_NE(std::string(page->bytes.begin(), page->bytes.end()).find("main.js"), std::string::npos);
    ASSERT_GE(spec.icon_png.size(), 24u);
    // PNG stores its numbers with the highest byte first. The bytes 0, 0, 2, 0 give 2 << 8, which
    // is 512. The header follows an 8-byte signature, a 4-byte length and a 4-byte chunk name, so
    // the width starts at offset 16 and the height at 20.
    auto be32 = [&](std::size_t at) {
        return (spec.icon_png[at] << 24) | (spec.icon_png[at + 1] << 16) | (spec.icon_png[at + 2] << 8) |
               spec.icon_png[at + 3];
    };
    EXPECT_EQ(be32(16), 512);  // IHDR width
    EXPECT_EQ(be32(20), 512);  // IHDR height
    EXPECT_EQ(spec.icon_png[25], 6);  // colour type RGBA
}

// The page's fonts come with the program: the stylesheet the page imports and every face it
// names are served from the program itself, and nothing else sits beside them.
TEST(AppContext, ServesTheFontStylesheetAndEveryFaceItNames) {
    auto ctx = create_app_context();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    // Resources are kept apart from the page's assets. Their files are stored compressed, along
    // with the original size that the decompressor is given.
    const auto& fonts = ctx->options.resources;
    const auto* sheet = fonts.find("/fonts/fonts.css");
    ASSERT_NE(sheet, nullptr);
    // The names of the faces can be read just from the unpacked text, so the stylesheet has to be
    // decompressed before the search below.
    auto css_bytes = platform::desktop::brotli_decompress(sheet->data, sheet->size, sheet->original_size);
    ASSERT_TRUE(css_bytes.ok()) << css_bytes.error();
    const std::string css(css_bytes->begin(), css_bytes->end());
    EXPECT_EQ(platform::desktop::content_type_for(sheet->key, *css_bytes), "text/css");
    // A set, so a face that the stylesheet names more than once counts as one file.
    std::set<std::string> named;
    // Takes the text between "url(" and the next closing bracket; the 4 is the length of "url(".
    // With a match at 10 and the bracket at 21, seven characters from 14 on are taken, so
    // url(a.woff2) becomes /fonts/a.woff2. The names must stand without quotes, as quotes would be
    // kept and match no file.
    for (std::size_t at = css.find("url("); at != std::string::npos; at = css.find("url(", at + 4))
        named.insert("/fonts/" + css.substr(at + 4, css.find(')', at) - at - 4));
    // Eight weights in two character ranges each make 16 files. A weight added to the stylesheet
    // changes this number.
    EXPECT_EQ(named.size(), 16u) << "Work Sans in five weights and Sora in three, latin and latin-ext each";
    std::set<std::string> served;
    for (const auto& file : fonts) served.insert(std::string(file.key));
    // The stylesheet is served too but isn't a face and doesn't name itself, so it has to go
    // before the two sets are compared.
    served.erase("/fonts/fonts.css");
    // Equality works in both directions: a face that is named but not embedded fails, and so does
    // a file embedded but not named.
    EXPECT_EQ(served, named);
    for (const auto& key : named) {
        const auto* face = fonts.find(key);
        ASSERT_NE(face, nullptr) << key;
        auto bytes = platform::desktop::brotli_decompress(face->data, face->size, face->original_size);
        ASSERT_TRUE(bytes.ok()) << key;
        // Needed before the next line, which reads the first four bytes through iterators and
        // would run past the end of a shorter file.
        ASSERT_GE(bytes->size(), 4u);
        // Every WOFF2 file begins with these four characters. Checking them after unpacking shows
        // that the content is a font of that format and not just a file with its ending.
        EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "wOF2") << key;
        EXPECT_EQ(platform::desktop::content_type_for(face->key, *bytes), "font/woff2") << key;
    }
    // Not one of the page's assets: those stay the three.
    EXPECT_EQ(ctx->options.assets.find("/fonts/fonts.css"), nullptr);
}

// The policy lets the page load nothing from another host but images: no origin is named,
// fonts and stylesheets come from the program alone.
TEST(AppContext, ThePolicyNamesNoOutsideOrigin) {
    // Splits the policy into directive name and value, so each one can be checked without
    // depending on their order in the text.
    std::map<std::string, std::string> directives;
    std::istringstream in(kContentSecurityPolicy);
    for (std::string part; std::getline(in, part, ';');) {
        // After a semicolon comes a blank, which would otherwise become part of the directive's
        // name. If the part holds nothing but blanks, the search gives npos and erase() empties
        // it.
        part.erase(0, part.find_first_not_of(' '));
        auto space = part.find(' ');
        // For "font-src 'self'" the blank is at 8, so the key is font-src and the value 'self'. A
        // directive without a value has no blank and is stored with an empty text.
        directives[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
    }
    // operator[] gives an empty text for a directive that isn't there, so one dropped from the
    // policy fails its check here just like one with a wrong value.
    EXPECT_EQ(directives["default-src"], "'none'");
    EXPECT_EQ(directives["font-src"], "'self'");
    EXPECT_EQ(directives["style-src"], "'self' 'unsafe-inline'");
    EXPECT_EQ(directives["script-src"], "'self'");
    EXPECT_EQ(directives["connect-src"], "'self'");
    // Looks at the whole text, so it also catches an address in a directive not checked above. A
    // bare scheme, which has no slashes, would pass.
    EXPECT_EQ(std::string(kContentSecurityPolicy).find("://"), std::string::npos);
}

// A clear setting wins whatever prompted says: quit closes and hide_to_tray hides, with case
// ignored. For ask or an empty setting, prompted decides: the first close asks and a later one
// hides. An unknown word such as minimize is treated like ask.
TEST(ClosePolicy, DecisionTable) {
    struct Case {
        const char* behavior;
        bool prompted;
        CloseAction action;
    };
    const Case cases[] = {
        {"quit", false, CloseAction::Close},        {"quit", true, CloseAction::Close},
        {"  QUIT ", false, CloseAction::Close},     {"hide_to_tray", false, CloseAction::Hide},
        {"hide_to_tray", true, CloseAction::Hide},  {"Hide_To_Tray", false, CloseAction::Hide},
        {"ask", false, CloseAction::Ask},           {"ask", true, CloseAction::Hide},
        {"minimize", false, CloseAction::Ask},      {"", false, CloseAction::Ask},
        {"", true, CloseAction::Hide},              {"hide", false, CloseAction::Ask},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_close(c.behavior, c.prompted), c.action) << '"' << c.behavior << "\" " << c.prompted;
}

// The answer is trimmed and its case ignored, then it has to be exactly quit. Whatever else comes
// in, an empty text included, hides the window and so doesn't end the program. Here hide leads to
// hiding, while as a setting in the table above it leads to asking.
TEST(CloseChoice, OnlyQuitInAnyCaseQuits) {
    struct Case {
        const char* action;
        const char* choice;
    };
    const Case cases[] = {
        {"quit", "quit"},          {" QUIT ", "quit"},        {"\tQuit\n", "quit"},   {"hide_to_tray", "hide_to_tray"},
        {"hide", "hide_to_tray"},  {"", "hide_to_tray"},      {"close", "hide_to_tray"}, {"quit!", "hide_to_tray"},
        {"q uit", "hide_to_tray"}, {"quitquit", "hide_to_tray"},
    };
    for (const auto& c : cases) EXPECT_EQ(close_choice(c.action), c.choice) << '"' << c.action << '"';
}

// An accepted link must come back byte for byte, and a refused one with the reason that applies
// first. The cases therefore pin the order of the checks as well as their results.
TEST(ExternalUrl, OnlyWebAndMailLinksThatParse) {
    // Exactly one of output and error is set; the loop chooses its branch by output.
    struct Case {
        const char* input;
        const char* output;  // nullptr when refused
        const char* error;
    };
    // Reasons shared by several cases. The messages that quote a field's name are written out in
    // the table, because the name differs from case to case.
    const char* kOnly = "Only http, https and mailto links can be opened";
    const char* kMalformedMail = "Refusing to open a malformed mailto link";
    const char* kLineBreak = "Refusing to open a mailto link with an encoded line break";
    const char* kControl = "Refusing to open a URL with control characters";
    const Case cases[] = {
        // accepted links go to the opener exactly as given, not in the parser's canonical form
        {"https://velmora.example/workspace/abc", "https://velmora.example/workspace/abc", nullptr},
        {"HTTP://Velmora.Example:80/a b", "HTTP://Velmora.Example:80/a b", nullptr},
        {"HTTPS://EXAMPLE.ORG/Path", "HTTPS://EXAMPLE.ORG/Path", nullptr},
        {"https://bücher.example/ä?q=ü", "https://bücher.example/ä?q=ü", nullptr},
        {"https://velmora.example", "https://velmora.example", nullptr},
        {"mailto:support@velmora.example?subject=Hi", "mailto:support@velmora.example?subject=Hi", nullptr},
        {"MAILTO:a@b.example", "MAILTO:a@b.example", nullptr},
        {"mailto:a@b.c?subject=Hi&body=Text%20here&cc=c@d.e&to=f@g.h",
         "mailto:a@b.c?subject=Hi&body=Text%20here&cc=c@d.e&to=f@g.h", nullptr},
        {"mailto:a@b.c?SUBJECT=x&Body=y&", "mailto:a@b.c?SUBJECT=x&Body=y&", nullptr},
        {"mailto:a@b.c?subject=a%26attach%3D%2Fetc%2Fpasswd", "mailto:a@b.c?subject=a%26attach%3D%2Fetc%2Fpasswd",
         nullptr},
        {"mailto:?to=a@b.c", "mailto:?to=a@b.c", nullptr},
        // a literal blank is text of the link, passed on unchanged
        {"mailto:someone@example.org?subject=Hello%20there&body=a b",
         "mailto:someone@example.org?subject=Hello%20there&body=a b", nullptr},
        {"mailto:a b@x", "mailto:a b@x", nullptr},
        {"mailto:a@b.c?subject=Two words here&body= lead and trail ",
         "mailto:a@b.c?subject=Two words here&body= lead and trail ", nullptr},
        // refused outright
        {"", nullptr, "Cannot open an empty URL"},
        {"-x", nullptr, "Refusing to open a URL that starts with \"-\""},
        {"--help", nullptr, "Refusing to open a URL that starts with \"-\""},
        {"-https://velmora.example/", nullptr, "Refusing to open a URL that starts with \"-\""},
        // mailto fields that attach files, add recipients or headers
        {"mailto:a@b.c?attach=/etc/passwd", nullptr,
         "Refusing to open a mailto link with the field \"attach\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?subject=Hi&attachment=/etc/passwd", nullptr,
         "Refusing to open a mailto link with the field \"attachment\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?bcc=x@y.z", nullptr,
         "Refusing to open a mailto link with the field \"bcc\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?ATTACH=/etc/passwd", nullptr,
         "Refusing to open a mailto link with the field \"ATTACH\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?%61ttach=/etc/passwd", nullptr,
         "Refusing to open a mailto link with the field \"attach\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?in-reply-to=x", nullptr,
         "Refusing to open a mailto link with the field \"in-reply-to\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?attach", nullptr,
         "Refusing to open a mailto link with the field \"attach\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?subject=x#&attach=/etc/passwd", nullptr,
         "Refusing to open a mailto link with the field \"attach\": only subject, body, cc and to are allowed"},
        // encoded line breaks would start new header fields
        {"mailto:a@b.c?subject=Hi%0D%0ABcc:%20x@y.z", nullptr, kLineBreak},
        {"mailto:a@b.c?body=line%0aline", nullptr, kLineBreak},
        {"mailto:a%0d@b.c", nullptr, kLineBreak},
        {"mailto:a@b.c?subject=Hi&bcc=x@y.z attach", nullptr,
         "Refusing to open a mailto link with the field \"bcc\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?subject=Hi& attach=/etc/passwd", nullptr,
         "Refusing to open a mailto link with the field \" attach\": only subject, body, cc and to are allowed"},
        {"mailto:a@b.c?body=a\tb", nullptr, kMalformedMail},
        {"mailto:a@b.c?subject=Hi\r\nBcc: x@y.z", nullptr, kMalformedMail},
        // web links with control characters, or whose text does not begin with the scheme
        {"https://velmora.example/a\tb", nullptr, kControl},
        {"https://velmora.example/\n", nullptr, kControl},
        {"https://velmora.example/\x7f", nullptr, kControl},
        {" https://velmora.example/", nullptr, kOnly},
        {"\x01https://velmora.example/", nullptr, kOnly},
        {"mailto:", nullptr, kOnly},
        {"file:///etc/passwd", nullptr, kOnly},
        {"/etc/passwd", nullptr, kOnly},
        {"javascript:alert(1)", nullptr, kOnly},
        {"velmora://app/index.html", nullptr, kOnly},
        {"ftp://files.example/x", nullptr, kOnly},
        {"https://", nullptr, kOnly},
        {"https://exa mple.org/", nullptr, kOnly},
        {"httpsx://velmora.example/", nullptr, kOnly},
        {"www.example.org", nullptr, kOnly},
    };
    for (const auto& c : cases) {
        auto out = checked_external_url(c.input);
        if (c.output) {
            ASSERT_TRUE(out.ok()) << c.input << ": " << out.error();
            // Compared with the expected text and not with a parsed form, so a change that
            // returned the parser's version, say with a lowercase host or without port 80, would
            // fail here.
            EXPECT_EQ(*out, c.output) << c.input;
        } else {
            // The accepted text is streamed just when the assertion fails, which is when out holds
            // one. The message then shows what a link that should be refused would have passed on.
            ASSERT_FALSE(out.ok()) << c.input << " gave " << *out;
            EXPECT_EQ(out.error(), c.error) << c.input;
        }
    }
}
