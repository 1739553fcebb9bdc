// The pure parts of the desktop facilities: notification markup, dialog options and
// answers, and the icon file.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/notifications.hpp"
#include "platform/desktop/tray.hpp"
#include "tests/support/temp_home.hpp"

using namespace platform::desktop;
using nlohmann::json;

// Text that already looks escaped gets no special treatment: "&amp;" becomes "&amp;amp;" and so
// shows literally. An escaper that replaced "&" after "<" would turn "<" into "&amp;lt;" and fail
// the bold case. Multi-byte UTF-8 passes through unchanged.
TEST(NotificationMarkup, EscapesTheFiveMarkupCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain text", "plain text"},
        {"Tom & Jerry", "Tom &amp; Jerry"},
        {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
        {"say \"hi\" it's", "say &quot;hi&quot; it&apos;s"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
        {"ünïcode ✓", "ünïcode ✓"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_markup(c.in), c.out) << c.in;
}

// The second argument is the server's capability list. "body-markup" switches escaping on; "body"
// alone or an empty list leaves the text as it is, because a plain server would show "&lt;"
// literally.
TEST(NotificationMarkup, BodyIsEscapedOnlyForServersThatReadMarkup) {
    EXPECT_EQ(body_for_server("a <i>b</i>", {"body", "body-markup"}), "a &lt;i&gt;b&lt;/i&gt;");
    EXPECT_EQ(body_for_server("a <i>b</i>", {"body"}), "a <i>b</i>");
    EXPECT_EQ(body_for_server("a & b", {}), "a & b");
}

TEST(OpenDialogOptions, ReadsThePagesOptions) {
    // The leading dot of ".md" is dropped while parsing, so "pdf" and ".md" are stored in the same
    // form.
    auto o = parse_open_options(json::parse(R"({"directory":true,"multiple":true,"title":"Pick",
        "defaultPath":"/tmp","filters":[{"name":"Docs","extensions":["pdf",".md"]}]})"));
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_TRUE(o->directory);
    EXPECT_TRUE(o->multiple);
    EXPECT_EQ(o->title, "Pick");
    EXPECT_EQ(o->default_path, "/tmp");
    ASSERT_EQ(o->filters.size(), 1u);
    EXPECT_EQ(o->filters[0].name, "Docs");
    EXPECT_EQ(o->filters[0].extensions, (std::vector<std::string>{"pdf", "md"}));

    // A null argument, an empty object and keys set to null all mean the defaults, not an error.
    for (const char* defaults : {"null", "{}", R"({"directory":null,"title":null})"}) {
        auto d = parse_open_options(json::parse(defaults));
        ASSERT_TRUE(d.ok()) << defaults;
        EXPECT_FALSE(d->directory);
        EXPECT_FALSE(d->multiple);
        EXPECT_TRUE(d->title.empty());
    }
}

// Values are not coerced: the number 1 is no boolean and 5 is no title. The error text names the
// option at fault.
TEST(OpenDialogOptions, WrongTypesAreClearErrors) {
    struct Case {
        const char* options;
        const char* error;
    } cases[] = {
        {R"("folder")", "dialog options must be an object"},
        {R"({"directory":"yes"})", "dialog option directory must be a boolean"},
        {R"({"multiple":1})", "dialog option multiple must be a boolean"},
        {R"({"title":5})", "dialog option title must be a string"},
        {R"({"defaultPath":[]})", "dialog option defaultPath must be a string"},
        {R"({"filters":{}})", "dialog option filters must be an array"},
        {R"({"filters":["pdf"]})", "each dialog filter must be an object"},
        {R"({"filters":[{"name":"x"}]})", "each dialog filter needs an extensions array"},
        {R"({"filters":[{"name":"x","extensions":[1]}]})", "dialog filter extensions must be strings"},
    };
    for (const auto& c : cases) {
        auto o = parse_open_options(json::parse(c.options));
        ASSERT_FALSE(o.ok()) << c.options;
        EXPECT_EQ(o.error(), c.error) << c.options;
    }
}

// A bare string is shorthand for an object holding just a title, and null gives the defaults with
// kind Info.
TEST(MessageDialogOptions, TitleKindAndLabels) {
    auto t = parse_message_options("Heads up");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->title, "Heads up");
    auto o = parse_message_options(json::parse(R"({"title":"T","kind":"warning","okLabel":"Yes","cancelLabel":"No"})"));
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->kind, MessageKind::Warning);
    EXPECT_EQ(o->ok_label, "Yes");
    EXPECT_EQ(o->cancel_label, "No");
    EXPECT_EQ(parse_message_options(json::parse(R"({"kind":"error"})"))->kind, MessageKind::Error);
    EXPECT_EQ(parse_message_options(nullptr)->kind, MessageKind::Info);
    // An unknown kind is an error; it does not fall back to Info as a missing one does.
    EXPECT_EQ(parse_message_options(json::parse(R"({"kind":"loud"})")).error(),
              "dialog option kind must be info, warning or error");
    EXPECT_FALSE(parse_message_options(json::parse("[1]")).ok());
}

// The flags are "accepted" and "multiple". Without acceptance the paths are ignored, and the shape
// follows the multiple flag rather than the count, so one path still comes back as a list when
// several were allowed.
TEST(OpenDialogAnswer, NullOnePathOrAList) {
    EXPECT_EQ(open_dialog_answer(false, false, {"/a"}), json(nullptr));
    EXPECT_EQ(open_dialog_answer(true, false, {}), json(nullptr));
    EXPECT_EQ(open_dialog_answer(true, false, {"/a"}), json("/a"));
    EXPECT_EQ(open_dialog_answer(true, true, {"/a"}), json::array({"/a"}));
    EXPECT_EQ(open_dialog_answer(true, true, {"/a", "/b"}), json::array({"/a", "/b"}));
}

// Letters become a pair of both cases, while digits and dots stay as they are. A lone "*" is
// passed on as the match for any name, but a star inside an extension is bracketed to match a
// literal star.
TEST(OpenDialogFilters, ExtensionPatternsIgnoreLetterCase) {
    EXPECT_EQ(extension_pattern("pdf"), "*.[pP][dD][fF]");
    EXPECT_EQ(extension_pattern("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
    EXPECT_EQ(extension_pattern("*"), "*");
    EXPECT_EQ(extension_pattern("a*"), "*.[aA][*]");
}

class IconFile : public testsupport::TempHomeTest {};

TEST_F(IconFile, WrittenPrivatelyAndOnlyForPngData) {
    std::string runtime = (home_.path() / "runtime").string();
    std::filesystem::create_directories(runtime);
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The eight signature bytes and three arbitrary ones, 11 bytes in all. This is no decodable
    // image, yet it is accepted: the writer does not decode the data.
    const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
    std::string dir;
    auto path = write_icon_file(png, "velmora-test", "icon", &dir);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(dir, runtime + "/velmora-test");
    EXPECT_EQ(*path, dir + "/icon.png");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: 0700 for the directory and 0600
    // for the file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), png.size());
    // Written again in place (a second start reuses the directory).
    ASSERT_TRUE(write_icon_file(png, "velmora-test", "icon").ok());

    EXPECT_EQ(write_icon_file({'G', 'I', 'F', '8'}, "velmora-test", "icon").error(), "the icon is not a PNG image");
    // Both names become parts of a path, so one that holds a separator is refused.
    EXPECT_FALSE(write_icon_file(png, "../x", "icon").ok());
    EXPECT_FALSE(write_icon_file(png, "velmora-test", "a/b").ok());
    // A variable that was unset before is removed again, since an empty value is not the same as
    // none.
    if (saved)
        setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}
