// The records of state.json read straight from its text: for every text, the same tracked
// records and group map as parsing the whole document with the JSON library and taking
// both members from it (within the program's nesting limit).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/files/candidates.hpp"
#include "platform/json/json.hpp"

namespace {

namespace vf = velmora::files;
namespace pj = platform::json;
using nlohmann::json;

// What the library makes of the text: the whole document, then its two members.
vf::SyncRecord library_reading(const std::string& text) {
    if (!pj::check_depth(text).ok()) return {};
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception&) {
        return {};
    }
    return {vf::tracked_file_meta_from_state(doc), vf::mapped_folders_from_state(doc)};
}

// Both maps in key order, each size and time spelled out exactly.
std::string describe(const vf::SyncRecord& record) {
    std::map<std::string, std::string> lines;
    for (const auto& [key, meta] : record.tracked) {
        char time[40] = "-";
        if (meta.mtime) std::snprintf(time, sizeof time, "%.17g", *meta.mtime);
        lines["file " + json(key).dump()] = (meta.size ? std::to_string(*meta.size) : "-") + " " + time;
    }
    for (const auto& [folder, group] : record.mapped) lines["folder " + json(folder).dump()] = group;
    std::string out;
    for (const auto& [k, v] : lines) out += k + " = " + v + "\n";
    return out;
}

struct Case {
    const char* what;
    std::string text;
    std::size_t tracked;  // records the library's reading has: no case is empty by accident
};

void expect_as_the_library(const Case& c) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.text.substr(0, 120));
    const auto want = library_reading(c.text);
    EXPECT_EQ(want.tracked.size(), c.tracked) << describe(want);
    EXPECT_EQ(describe(vf::sync_record_from_text(c.text)), describe(want));
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SyncRecordText, ReadsWhatTheLibraryReads) {
    const std::string one = R"({"files":{"/r/G [g]/a.md":{"size":1,"mtime":2.5}},"groups":{"g1":"/r/G"}})";
    const Case cases[] = {
        {"plain", one, 1},
        {"white space everywhere", " \n{ \"files\" :\t{ \"/a\" : { \"size\" : 1 , \"mtime\" : 2 } } ,\r\n\"groups\":{} }\n ", 1},
        {"empty files", R"({"files":{},"groups":{"g":"/r/x/"}})", 0},
        {"no members", "{}", 0},
        // Keys with escapes: each read to the same UTF-8 text, surrogate pairs joined.
        {"escaped keys",
         R"({"files":{"/r/\u00e9\ud83d\ude00\n\"\\\/x":{"size":1,"mtime":1},"/r/é😀":{"size":2,"mtime":2},)"
         R"("/r/\u0000nul":{"size":3},"\t":{}}})",
         4},
        {"escaped member names", R"({"\u0066iles":{"/a":{"\u0073ize":5,"mtim\u0065":1.5}},"gr\u006fups":{"\u0067":"/p"}})", 1},
        {"raw non-ASCII and long keys",
         "{\"files\":{\"/r/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\":{\"size\":1,\"mtime\":1},\"/" + std::string(5000, 'k') +
             "\":{\"size\":2,\"mtime\":2}}}",
         2},
        // Repeated keys: the last one holds, whole, at every level.
        {"a record twice", R"({"files":{"/a":{"size":1,"mtime":1},"/a":{"mtime":7}}})", 1},
        {"a record, then not one", R"({"files":{"/a":{"size":1,"mtime":1},"/a":5,"/b":{}}})", 1},
        {"not a record, then one", R"({"files":{"/a":[1],"/a":{"size":2,"mtime":3}}})", 1},
        {"size twice", R"({"files":{"/a":{"size":5,"size":"x","mtime":1},"/b":{"size":"x","size":6,"mtime":1},"/c":{"mtime":1,"mtime":null}}})", 3},
        {"files twice", R"({"files":{"/a":{"size":1},"/b":{}},"x":1,"files":{"/c":{"size":3}}})", 1},
        {"files twice, the last not an object", R"({"files":{"/a":{"size":1}},"files":[]})", 0},
        {"groups twice", R"({"groups":{"g1":"/one"},"files":{"/a":{}},"groups":{"g2":["/two","/three/"]}})", 1},
        // Sizes: only an unsigned integer; times: any number.
        {"sizes",
         R"({"files":{"neg":{"size":-1},"negzero":{"size":-0},"zero":{"size":0},"float":{"size":1.0},"exp":{"size":1e2},)"
         R"("max":{"size":18446744073709551615},"over":{"size":18446744073709551616},"long":{"size":123456789012345678901234567890},)"
         R"("digits18":{"size":999999999999999999},"digits19":{"size":9999999999999999999},"text":{"size":"5"},)"
         R"("null":{"size":null},"bool":{"size":true},"list":{"size":[5]},"object":{"size":{"n":5}}}})",
         15},
        {"times",
         R"({"files":{"int":{"mtime":1},"neg":{"mtime":-1},"negzero":{"mtime":-0.0},"frac":{"mtime":1700000000.123456},)"
         R"("big":{"mtime":1e300},"bigint":{"mtime":18446744073709551616},"huge":{"mtime":123456789012345678901234567890},)"
         R"("tiny":{"mtime":1e-400},"min":{"mtime":-9223372036854775808},"text":{"mtime":"1"},"null":{"mtime":null},)"
         R"("list":{"mtime":[1]},"exp":{"mtime":2.5E+3}}})",
         13},
        {"entries that are not records", R"({"files":{"n":5,"s":"x","z":null,"l":[],"t":true,"o":{"size":1}}})", 1},
        {"nested values inside a record",
         R"({"files":{"/a":{"meta":{"size":99,"mtime":{"x":[1,{"size":3}]}},"size":1,"list":[{"size":7},[[]],"\"}"],"mtime":3,"x":{}}}})",
         1},
        {"other members around them",
         R"({"agent":{"status":"running","files":{"/x":{}}},"files":{"/a":{"size":1,"mtime":1}},"tasks":[{"files":{}}],"z":"\u20ac"})", 1},
        // A "files" that is not an object, and a document that is not one.
        {"files a list", R"({"files":[{"/a":{"size":1}}],"groups":{"g":"/p"}})", 0},
        {"files a text", R"({"files":"/a","groups":{"g":"/p"}})", 0},
        {"files null", R"({"files":null})", 0},
        {"a list at the top", R"([{"files":{"/a":{"size":1}}}])", 0},
        {"a text at the top", R"("files")", 0},
        {"a number at the top", "5", 0},
        // Groups of every form: paths, lists, trailing slashes, one folder in two groups.
        {"groups", R"({"groups":{"b":"/r/X/","a":["/r/X","/r/Y",5],"c":5,"d":{"p":"/q"},"e":[]},"files":{}})", 0},
        // Texts the library refuses, or reads although the scan does not.
        {"a byte-order mark", "\xef\xbb\xbf" + one, 1},
        {"a byte-order mark after white space", " \xef\xbb\xbf" + one, 0},
        {"a lone surrogate in a key", R"({"files":{"/a\ud800":{"size":1}}})", 0},
        {"a lone low surrogate", R"({"files":{"/a\udc00x":{"size":1}}})", 0},
        {"a bad byte in a skipped member", "{\"files\":{\"/a\":{\"size\":1,\"sha\":\"\xff\"}}}", 0},
        {"an overlong form in a key", "{\"files\":{\"/\xc0\xaf\":{\"size\":1}}}", 0},
        {"a number out of range in a skipped member", R"({"files":{"/a":{"size":1,"uploaded":1e400}}})", 0},
        {"a number out of range as the time", R"({"files":{"/a":{"size":1,"mtime":-1e400}}})", 0},
        {"a trailing comma", R"({"files":{"/a":{"size":1,}}})", 0},
        {"a trailing comma in files", R"({"files":{"/a":{"size":1},}})", 0},
        {"text after the document", one + "x", 0},
        {"two documents", one + one, 0},
        {"a control character in a key", "{\"files\":{\"/a\tb\":{\"size\":1}}}", 0},
        {"a leading zero", R"({"files":{"/a":{"size":01}}})", 0},
        {"a bad literal", R"({"files":{"/a":{"size":1,"x":tru}}})", 0},
        {"a missing colon", R"({"files":{"/a" {"size":1}}})", 0},
        {"a NUL byte after it (the library stops there)", one + std::string(1, '\0'), 1},
        {"empty", "", 0},
        // The nesting limit of every read: 512 levels are read, 513 refused.
        {"nested to the limit", R"({"files":{"/a":{"size":1,"deep":)" + nested(509) + "}}}", 1},
        {"nested beyond the limit", R"({"files":{"/a":{"size":1,"deep":)" + nested(510) + "}}}", 0},
        {"nested beyond the limit in groups", R"({"files":{"/a":{}},"groups":)" + nested(512) + "}", 0},
    };
    for (const auto& c : cases) expect_as_the_library(c);
}

// A text cut anywhere (a state file caught while it was being written by hand or by a
// program that writes in place) is refused as the library refuses it.
TEST(SyncRecordText, EveryCutOfATextReadsAsTheLibraryReadsIt) {
    const std::string text =
        "{\"files\": {\"/r/G [g]/\\u00e9\\ud83d\\ude00.md\": {\"size\": 12, \"mtime\": 1700000000.5, \"sha\": \"ab\\\"c\"},"
        " \"/r/x\": [1, {\"size\": 2}], \"/r/y\": {\"size\": -3, \"mtime\": 1e2, \"nest\": {\"a\": [true, false, null]}}},"
        " \"groups\": {\"g\": [\"/r/G/\"]}, \"tasks\": {}}";
    ASSERT_EQ(library_reading(text).tracked.size(), 2u);
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::string cut = text.substr(0, n);
        SCOPED_TRACE(cut);
        EXPECT_EQ(describe(vf::sync_record_from_text(cut)), describe(library_reading(cut)));
    }
}

// A state of the form the sync agent writes, with many records: every record as the
// library reads it.
TEST(SyncRecordText, AStateAsTheAgentWritesIt) {
    json files = json::object();
    for (int i = 0; i < 2000; ++i)
        files["/home/u/Docs/Group [g" + std::to_string(i % 7) + "]/folder " + std::to_string(i / 100) + "/doc " +
              std::to_string(i) + (i % 3 ? ".pdf" : " \xc3\xa9\t\"q\".md")] = {
            {"size", i * 1000003ull},
            {"mtime", 1700000000.0 + i / 7.0},
            {"document_id", "doc-" + std::to_string(i)},
            {"group_id", "g" + std::to_string(i % 7)},
            {"uploaded_ts", 1700000000.123456},
            {"sha256", std::string(64, 'a')}};
    const json state = {{"files", files}, {"groups", {{"g1", "/home/u/Docs/Field"}, {"g2", {"/home/u/Docs/A", "/home/u/Docs/B/"}}}},
                        {"tasks", json::object()}, {"agent", {{"status", "idle"}}}};
    for (const std::string& text : {state.dump(), state.dump(2), pj::dump_pretty(state)}) {
        const auto ours = vf::sync_record_from_text(text);
        EXPECT_EQ(ours.tracked.size(), 2000u);
        EXPECT_EQ(ours.mapped.size(), 3u);
        EXPECT_EQ(describe(ours), describe(library_reading(text)));
    }
}

}  // namespace
