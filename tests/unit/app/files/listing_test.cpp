// list_dir and read_file over the small tree: tables of answers and error texts.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/files/base64.hpp"
#include "app/files/files.hpp"
#include "files_fixture.hpp"

namespace {

namespace vf = velmora::files;
using nlohmann::json;
using filestest::FileTree;
namespace fs = std::filesystem;

// "name:is_dir:size:rel" of every item, sorted.
std::vector<std::string> summary(const json& listing) {
    // Flattens a listing into lines that a table can state and a failed comparison can print.
    // Sorting removes the order of the answer from the comparison, so these tests say nothing
    // about that order.
    std::vector<std::string> out;
    for (const auto& it : listing["items"])
        out.push_back(it["name"].get<std::string>() + ":" + (it["is_dir"].get<bool>() ? "d" : "-") + ":" +
                      std::to_string(it["size"].get<std::uint64_t>()) + ":" + it["rel"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

using ListDir = FileTree;

TEST_F(ListDir, RootListingShowsEveryEntryByItsOwnKind) {
    // No path and an empty path both mean the root itself.
    for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto out = vf::list_dir(path, std::nullopt);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ((*out)["root"], r());
        EXPECT_EQ((*out)["path"], r());
        // Links are reported as themselves: inner points to a folder but is neither a folder here
        // nor followed for a size, and the dangling link appears like the others. Folders, links
        // and the FIFO have size 0. The order is that of the bytes of the whole line, which puts
        // Reports2 before Reports because '2' sorts before ':'.
        const std::vector<std::string> want = {
            "Blank [x] \xc3\xbc.md:-:4:Blank [x] \xc3\xbc.md",
            "Reports2:d:0:Reports2",
            "Reports:d:0:Reports",
            "a.txt:-:5:a.txt",
            "dangling:-:0:dangling",
            "inner:-:0:inner",
            "out:-:0:out",
            "pipe:-:0:pipe",
        };
        EXPECT_EQ(summary(*out), want);
    }
}

// Covers how the path and the root are chosen and checked. Refusals come back as errors, while a
// path inside the root that is no folder, whether a file, a FIFO or nothing at all, is a success
// with an empty list.
TEST_F(ListDir, TableOfPathsAndRoots) {
    testsupport::write_text(home_.path() / "Other/x.md", "x");
    // Writes the configuration anew with a second root. A root can be chosen only if it is
    // registered here.
    configure(r(), {(home_.path() / "Other").string()});
    struct Case {
        const char* name;
        std::optional<std::string> path, root_path;
        const char* error;                  // or nullptr
        std::vector<std::string> items;     // summaries
        std::string path_suffix;            // the answer's path ends with this
    };
    const std::string other = (home_.path() / "Other").string();
    // Each rel starts with the path as it was asked for, so inner/2024 stays under inner although
    // it is a link to Reports. The two dot-dot rows show the exception: Reports/../Reports2 exists
    // as written and is kept, nope/../Reports2 does not and is folded to Reports2. The NUL needs
    // its explicit length, or the path would end after "a".
    const Case cases[] = {
        {"nested rel is relative to the root", "Reports/2024", std::nullopt, nullptr,
         {"summary.pdf:-:6:Reports/2024/summary.pdf"}, "Docs/Reports/2024"},
        {"through an inner link", "inner/2024", std::nullopt, nullptr,
         {"summary.pdf:-:6:inner/2024/summary.pdf"}, "Docs/inner/2024"},
        {"dot-dot form that exists keeps its spelling", "Reports/../Reports2", std::nullopt, nullptr,
         {"keep.txt:-:1:Reports/../Reports2/keep.txt"}, "Docs/Reports/../Reports2"},
        {"dot-dot form that does not exist is folded", "nope/../Reports2", std::nullopt, nullptr,
         {"keep.txt:-:1:Reports2/keep.txt"}, "Docs/Reports2"},
        {"climbing out", "../Docs2", std::nullopt, "Path outside root", {}, ""},
        {"sibling by absolute path", (fs::path(r()).parent_path() / "Docs2").string(), std::nullopt,
         "Path outside root", {}, ""},
        {"a link that leaves the root", "out", std::nullopt, "Path outside root", {}, ""},
        {"a dangling link", "dangling", std::nullopt, "Path outside root", {}, ""},
        {"a file lists nothing", "a.txt", std::nullopt, nullptr, {}, "Docs/a.txt"},
        {"a FIFO lists nothing", "pipe", std::nullopt, nullptr, {}, "Docs/pipe"},
        {"a missing folder lists nothing", "missing", std::nullopt, nullptr, {}, "Docs/missing"},
        {"second root with blanks and a trailing slash", std::nullopt, "  " + other + "/ ", nullptr,
         {"x.md:-:1:x.md"}, "Other"},
        {"blank rootPath is the active root", "Reports2", "   ", nullptr, {"keep.txt:-:1:Reports2/keep.txt"},
         "Docs/Reports2"},
        {"a folder inside a root is not a root", std::nullopt, at("Reports"), "Root not registered", {}, ""},
        {"NUL in the path", std::string("a\0b", 3), std::nullopt, "Path outside root", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = vf::list_dir(c.path, c.root_path);
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.error);
            // A refusal carries no listing, so the rows with an error leave the items and the
            // suffix empty.
            continue;
        }
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(summary(*out), c.items);
        EXPECT_TRUE((*out)["path"].get<std::string>().ends_with(c.path_suffix)) << (*out)["path"];
    }
    EXPECT_FALSE(fs::exists(root() / "missing")) << "listing creates nothing";
}

TEST_F(ListDir, MissingRootIsCreatedAndInvalidNamesAreReplaced) {
    // Neither New nor Root exists yet, so two levels have to be made.
    const fs::path fresh = home_.path() / "New/Root";
    configure(fresh.string());
    auto out = vf::list_dir(std::nullopt, std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE((*out)["items"].empty());
    EXPECT_TRUE(fs::is_directory(fresh));

    testsupport::write_text(fresh / "bad\xff.txt", "b");
    out = vf::list_dir(std::nullopt, std::nullopt);
    ASSERT_TRUE(out.ok()) << out.error();
    // The byte 0xff cannot stand in JSON text, so U+FFFD takes its place in both name and rel.
    EXPECT_EQ(summary(*out), std::vector<std::string>{"bad\xef\xbf\xbd.txt:-:1:bad\xef\xbf\xbd.txt"});
}

// A second thread keeps creating and deleting files while the folder is listed 300 times. No fatal
// assertion may stand before the join: it would return from the test and destroy a running
// std::thread, which ends the whole program. Failures are therefore counted in the loop and
// checked after it.
TEST_F(ListDir, EntriesThatVanishDuringTheListingAreLeftOut) {
    // Files appear and disappear while the folder is listed again and again; a listing
    // never fails for an entry gone between the folder read and the look at it.
    const fs::path dir = root() / "Churn";
    fs::create_directory(dir);
    for (int i = 0; i < 200; ++i) testsupport::write_text(dir / ("keep" + std::to_string(i)), "k");
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop.load(); i = (i + 1) % 50) {
            const fs::path p = dir / ("flicker" + std::to_string(i));
            { std::ofstream(p) << "f"; }
            fs::remove(p);
        }
    });
    int failures = 0;
    // Starts at the largest value so that the first good listing sets it. If no listing succeeded
    // it would stay there and pass the last check, which is why the failures are checked as well.
    std::size_t least = SIZE_MAX;
    for (int round = 0; round < 300; ++round) {
        auto out = vf::list_dir(std::string("Churn"), std::nullopt);
        if (!out.ok()) {
            ++failures;
            continue;
        }
        least = std::min(least, (*out)["items"].size());
    }
    // Set before the join, which would otherwise wait forever for a loop that does not end.
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
    // Flickering files may or may not be in a listing, so 200 is a lower bound and not an exact
    // number.
    EXPECT_GE(least, 200u) << "the lasting entries are always there";
}

TEST_F(ListDir, TheAnswerTextIsTheCompactJsonOfTheListingWhateverTheNamesHold) {
    // Names that JSON must escape, or that are not UTF-8, in a folder whose own name needs
    // escaping too (it leads every rel).
    const fs::path dir = root() / "Odd \"q\" \\ folder";
    fs::create_directory(dir);
    struct Case {
        std::string on_disk;  // the name's bytes
        std::string name;     // as the answer gives it
        bool is_dir;
        std::uint64_t size;
    };
    // Two bytes that are not UTF-8 become two replacement characters, one for each. The DEL and
    // the control characters come back unchanged once the JSON is parsed. The sizes differ between
    // the rows that hold data, so a size given to the wrong name shows.
    const Case cases[] = {
        {"quote \" and backslash \\.md", "quote \" and backslash \\.md", false, 3},
        {"tab\there, newline\nthere", "tab\there, newline\nthere", false, 1},
        {std::string("control \x01\x1f\x7f", 11), std::string("control \x01\x1f\x7f", 11), false, 0},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt", false, 2},
        {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end", false, 4},
        {"folder \"x\"", "folder \"x\"", true, 0},
        {"<img src=x onerror=1>.md", "<img src=x onerror=1>.md", false, 5},
    };
    for (const auto& c : cases) {
        if (c.is_dir) fs::create_directory(dir / c.on_disk);
        else testsupport::write_text(dir / c.on_disk, std::string(c.size, 'z'));
    }
    auto text = vf::list_dir_text(std::string("Odd \"q\" \\ folder"), std::nullopt);
    ASSERT_TRUE(text.ok()) << text.error();
    // Parsing already proves part of it: the parser throws on raw control characters inside a
    // string and on ill-formed UTF-8.
    const json parsed = json::parse(*text);
    // Exactly the text the JSON library writes for that value: compact, keys in byte order,
    // the same escapes, non-ASCII as UTF-8.
    EXPECT_EQ(*text, parsed.dump(-1, ' ', false, json::error_handler_t::strict));
    EXPECT_EQ(parsed["root"], r());
    EXPECT_EQ(parsed["path"], (dir).string());
    // With the number equal and each expected name found below, there is no room for an extra
    // item.
    ASSERT_EQ(parsed["items"].size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looked up by name, since the order of the items is not fixed.
        auto it = std::find_if(parsed["items"].begin(), parsed["items"].end(),
                               [&](const json& item) { return item["name"] == c.name; });
        ASSERT_NE(it, parsed["items"].end());
        EXPECT_EQ((*it)["is_dir"], c.is_dir);
        EXPECT_EQ((*it)["size"], c.size);
        EXPECT_EQ((*it)["rel"], "Odd \"q\" \\ folder/" + c.name);
    }
    // An empty folder and a file: no items, the same shape.
    fs::create_directory(root() / "Empty");
    for (const char* path : {"Empty", "a.txt"}) {
        auto empty = vf::list_dir_text(std::string(path), std::nullopt);
        ASSERT_TRUE(empty.ok()) << empty.error();
        // The whole text is compared, so a listing without items has to keep all three members,
        // with an empty array and not null.
        EXPECT_EQ(*empty, R"({"items":[],"path":)" + json(at(path)).dump() + R"(,"root":)" + json(r()).dump() + "}");
    }
}

TEST_F(ListDir, UnreadableFolderFailsWithTheSystemText) {
    // The mode bits do not stop the superuser, so the listing would succeed and the test would
    // fail for no reason.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::create_directory(root() / "locked");
    fs::permissions(root() / "locked", fs::perms::none);
    auto out = vf::list_dir(std::string("locked"), std::nullopt);
    // Given back before the assertions, because a failed one returns at once and would leave a
    // folder that the clean-up of the home cannot enter.
    fs::permissions(root() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "Permission denied (os error 13)");
}

using ReadFile = FileTree;

// Shows what decides the kind. A known extension does so in either case of letters, and even for
// an empty file: empty.png is an image, empty.xyz is text. For the others the content counts.
TEST_F(ReadFile, KindsAndTexts) {
    using testsupport::write_text;
    write_text(root() / "Report.PDF", "%PDF");
    write_text(root() / ".bashrc", "export A=1");
    write_text(root() / "notes.markdown", "# t\xc3\xa9");
    write_text(root() / "latin.txt", "caf\xe9");
    write_text(root() / "blob.bin", std::string("\x00\xff\x01", 3));
    write_text(root() / "empty.xyz", "");
    write_text(root() / "empty.png", "");
    write_text(root() / "page.HTML", "<p>");
    // The bad byte sits at offset 8192, behind 8192 plain letters, and the file is still text with
    // that byte replaced. In blob.bin the odd bytes come first, and it is binary.
    write_text(root() / "late.dat", std::string(8192, 'a') + "\xff");
    write_text(root() / "bad\xff.txt", "x");
    struct Case {
        const char* rel;
        const char* kind;
        const char* mime;
        std::string content;  // text, or the decoded data
        std::string name;
    };
    // The last row expects an empty name: read_file gives none for a name that is not UTF-8,
    // whereas the listing replaces the bad byte. Through the inner link the name is that of the
    // file itself.
    const Case cases[] = {
        {"a.txt", "text", "text/plain", "alpha", "a.txt"},
        {"Report.PDF", "pdf", "application/pdf", "%PDF", "Report.PDF"},
        {".bashrc", "text", "text/plain", "export A=1", ".bashrc"},
        {"notes.markdown", "text", "text/plain", "# t\xc3\xa9", "notes.markdown"},
        {"latin.txt", "text", "text/plain", "caf\xef\xbf\xbd", "latin.txt"},
        {"blob.bin", "binary", "application/octet-stream", std::string("\x00\xff\x01", 3), "blob.bin"},
        {"empty.xyz", "text", "text/plain", "", "empty.xyz"},
        {"empty.png", "image", "image/png", "", "empty.png"},
        {"page.HTML", "text", "text/html", "<p>", "page.HTML"},
        {"late.dat", "text", "text/plain", std::string(8192, 'a') + "\xef\xbf\xbd", "late.dat"},
        {"inner/2024/summary.pdf", "pdf", "application/pdf", "%PDF-1", "summary.pdf"},
        {"Blank [x] \xc3\xbc.md", "text", "text/plain", "# hi", "Blank [x] \xc3\xbc.md"},
        {"bad\xff.txt", "text", "text/plain", "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto out = vf::read_file(c.rel, std::nullopt);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ((*out)["kind"], c.kind);
        EXPECT_EQ((*out)["mime"], c.mime);
        EXPECT_EQ((*out)["name"], c.name);
        // The two answers share no content field: text comes with truncated, other kinds with
        // data_base64 alone. A page can tell them apart by what is there.
        if (std::string(c.kind) == "text") {
            EXPECT_EQ((*out)["text"], c.content);
            EXPECT_EQ((*out)["truncated"], false);
            EXPECT_FALSE(out->contains("data_base64"));
        } else {
            EXPECT_EQ(vf::base64_decode((*out)["data_base64"].get<std::string>()).value(), c.content);
            EXPECT_FALSE(out->contains("truncated"));
            EXPECT_FALSE(out->contains("text"));
        }
    }
}

TEST_F(ReadFile, ByteLimitAndErrors) {
    testsupport::write_text(root() / "five.txt", "12345");
    // Four bytes, the last two forming one character, so a limit of 3 cuts through it.
    testsupport::write_text(root() / "cut.txt", "ab\xc3\xa9");
    struct Case {
        const char* rel;
        std::optional<std::uint64_t> max;
        std::string text;
        bool truncated;
    };
    // The limit counts bytes and is inclusive: 5 of 5 is complete, 4 is truncated, and 0 gives an
    // empty text that is still marked. For cut.txt the lone first byte of the character becomes
    // U+FFFD, which makes the text longer in bytes than the limit.
    const Case limits[] = {
        {"five.txt", 5, "12345", false}, {"five.txt", 4, "1234", true},
        {"five.txt", 0, "", true},       {"cut.txt", 3, "ab\xef\xbf\xbd", true},
    };
    for (const auto& c : limits) {
        auto out = vf::read_file(c.rel, c.max);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ((*out)["text"], c.text) << c.rel << " " << *c.max;
        EXPECT_EQ((*out)["truncated"], c.truncated) << c.rel << " " << *c.max;
    }
    struct Error {
        std::string rel;
        const char* error;
    };
    // Inside the root, whatever is not a regular file gives the same answer as a missing one. The
    // dangling link is among them here, while list_dir calls it outside the root. For a path that
    // leads out, the answer is the same whether it goes by a link, by dot-dot or by an absolute
    // path.
    const Error errors[] = {
        {"", "File not found"},         {"Reports", "File not found"},      {"dangling", "File not found"},
        {"pipe", "File not found"},     {"missing.txt", "File not found"}, {"out/o.txt", "Path outside root"},
        {"../Docs2/secret.txt", "Path outside root"},
        {(home_.path() / "Docs2/secret.txt").string(), "Path outside root"},
    };
    for (const auto& e : errors) {
        auto out = vf::read_file(e.rel, std::nullopt);
        ASSERT_FALSE(out.ok()) << e.rel;
        EXPECT_EQ(out.error(), e.error) << e.rel;
    }
}

TEST_F(ReadFile, PreviewsAboveTheCapAreRefused) {
    // A sparse file: its length is past the cap without using the disk.
    for (const char* name : {"huge.png", "huge.bin"}) {
        const fs::path p = root() / name;
        // The first byte is not text, so huge.bin is judged binary by its content and falls under
        // the cap. Growing the file by one byte past the cap tests the boundary from above.
        testsupport::write_text(p, std::string(1, '\xff'));
        fs::resize_file(p, vf::kMaxPreviewBytes + 1);
        auto out = vf::read_file(name, std::nullopt);
        ASSERT_FALSE(out.ok()) << name;
        EXPECT_EQ(out.error(), "File too large to preview (over 50 MB)");
    }
    // Text is bounded by its byte limit instead, whatever the file's length.
    const fs::path big = root() / "huge.txt";
    testsupport::write_text(big, "abc");
    fs::resize_file(big, vf::kMaxPreviewBytes + 1);
    // Only the first three bytes are asked for, so the length does not matter and the rest shows
    // only as truncated.
    auto text = vf::read_file("huge.txt", 3);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ((*text)["text"], "abc");
    EXPECT_EQ((*text)["truncated"], true);
}

TEST(Base64, RoundTripAndStrictDecoding) {
    // The lengths 0 to 4 cover each padding: none, two signs, one sign, none, and two again after
    // a full block.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                              std::string("\x00\xff\x10\x80", 4)}) {
        auto back = vf::base64_decode(vf::base64_encode(bytes));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(vf::base64_encode("foob"), "Zm9vYg==");
    struct Case {
        const char* text;
        const char* error;
    };
    // Symbols are reported by byte value and offset, so 10 is the line break and 45 the hyphen of
    // the URL alphabet. The last-symbol rows hold bits that no byte uses: 'h' is 33, or 100001,
    // and with two padding signs its low four bits must be zero. "Zg==" passes that rule, as 'g'
    // is 32. Likewise '9' is 61 and leaves its low two bits at 01. Padding may stand only at the
    // very end.
    const Case cases[] = {
        {"Zm9vYg", "Invalid input length"},
        {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
        {"Zm9v Yg=", "Invalid symbol 32, offset 4."},
        {"Zm9-", "Invalid symbol 45, offset 3."},
        {"Zm=v", "Invalid padding"},
        {"Zg==Zg==", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"====", "Invalid padding"},
    };
    for (const auto& c : cases) {
        auto out = vf::base64_decode(c.text);
        ASSERT_FALSE(out.ok()) << c.text;
        EXPECT_EQ(out.error(), c.error) << c.text;
    }
}

}  // namespace
