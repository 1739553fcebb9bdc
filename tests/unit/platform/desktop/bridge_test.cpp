// The command bridge of a real window under load and with hostile messages: answers that
// arrive long after their call (from worker threads, while other calls come and go), large
// and deep arguments, and text that is not text.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop/app.hpp"
#include "platform/desktop/facility.hpp"
#include "real_app.hpp"
#include "tests/support/temp_home.hpp"

using nlohmann::json;
using platform::desktop::App;
using platform::desktop::Reply;
using namespace testdesktop;
using namespace std::chrono_literals;

namespace {

class BridgeTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        testsupport::TempHomeTest::SetUp();
        assets.add("/index.html", kTestPage);
        assets.add("/main.js",
                   "window.pageReady = true; window.results = [];"
                   "window.callMany = (name, n) => { for (let i = 0; i < n; ++i)"
                   "  window.__TEST_DESKTOP__.core.invoke(name, { i }).then((v) => window.results.push(v),"
                   "    (e) => window.results.push('rejected: ' + e)); };");
    }
    TestAssets assets;
};

// Holds every reply of the command "hold" until release() answers them all from threads
// of their own, as commands blocked on the network answer when their requests end.
class HeldReplies {
public:
    bool take(platform::desktop::CommandCall& call) {
        if (call.name != "hold") return false;
        std::lock_guard lock(mutex_);
        held_.push_back({call.args.value("i", -1), call.reply});
        return true;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void release() {
        std::vector<std::pair<int, Reply>> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(held_);
        }
        std::vector<std::thread> threads;
        for (auto& [i, reply] : all)
            threads.emplace_back([i = i, reply = reply] { reply.resolve(json{{"i", i}, {"pad", std::string(200, 'x')}}); });
        for (auto& t : threads) t.join();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, Reply>> held_;
};

json wait_for_results(std::size_t n) {
    for (int i = 0; i < 250 && call_js("return window.results.length;") != json(n); ++i) std::this_thread::sleep_for(20ms);
    return call_js("return window.results;");
}

std::string invoke_js(const std::string& name, const std::string& args) {
    return "try { return { ok: true, value: await window.__TEST_DESKTOP__.core.invoke(" + json(name).dump() + ", " +
           args + ") }; } catch (e) { return { ok: false, error: e, type: typeof e }; }";
}

}  // namespace

// WebKit keeps one script context for the values it sends between the processes and drops
// it after ten idle seconds. Answers held longer than that, given while a newer context is
// in use, must still reach the page intact (they once corrupted the heap and aborted).
TEST_F(BridgeTest, AnswersHeldPastWebKitsIdleContextDropArriveIntact) {
    App app(test_options(assets));
    HeldReplies held;
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        if (held.take(call)) return true;
        if (call.name != "quick") return false;
        call.reply.resolve(json{{"quick", call.args.value("i", -1)}});
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        call_js("window.callMany('hold', 70); return 1;");
        for (int i = 0; i < 250 && held.size() < 70; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(held.size(), 70u);
        // Idle past WebKit's ten seconds, then new traffic makes it build a new context.
        std::this_thread::sleep_for(11500ms);
        call_js("window.callMany('quick', 3); return 1;");
        ASSERT_EQ(wait_for_results(3).size(), 3u);
        held.release();
        json results = wait_for_results(73);
        ASSERT_EQ(results.size(), 73u);
        std::vector<int> got;
        for (const auto& r : results)
            if (r.is_object() && r.contains("i") && r["pad"] == std::string(200, 'x')) got.push_back(r["i"]);
        std::sort(got.begin(), got.end());
        std::vector<int> expected(70);
        for (int i = 0; i < 70; ++i) expected[i] = i;
        EXPECT_EQ(got, expected);
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 0);
}

TEST_F(BridgeTest, ArgumentsThatAreNotTextOrNestTooDeepAreRefusedWithTheirReason) {
    App app(test_options(assets));
    std::atomic<int> reached{0};
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        ++reached;
        call.reply.resolve(call.args.dump().size());
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        struct Case {
            const char* what;
            std::string args;
            json expected;
        };
        const std::string deep600 = "(() => { let v = 1; for (let i = 0; i < 600; ++i) v = [v]; return { v }; })()";
        const std::string deep200k = "(() => { let v = 1; for (let i = 0; i < 200000; ++i) v = [v]; return { v }; })()";
        const std::vector<Case> cases = {
            {"a lone high surrogate", "{ s: 'a\\ud800b' }",
             {{"ok", false}, {"error", "Invalid argument: not valid text (it holds a lone UTF-16 surrogate)"}, {"type", "string"}}},
            {"a lone low surrogate in a key", "{ ['\\udc00']: 1 }",
             {{"ok", false}, {"error", "Invalid argument: not valid text (it holds a lone UTF-16 surrogate)"}, {"type", "string"}}},
            {"600 levels", deep600,
             {{"ok", false}, {"error", "Malformed bridge message: JSON nested deeper than 512 levels"}, {"type", "string"}}},
            {"a surrogate pair is text", "{ s: '\\ud83d\\ude00' }", {{"ok", true}, {"value", 12}}},
        };
        for (const auto& c : cases) EXPECT_EQ(call_js(invoke_js("count", c.args)), c.expected) << c.what;
        // 200,000 levels: refused, by the page's serialiser or by the bridge; nothing crashes.
        json deep = call_js(invoke_js("count", deep200k));
        EXPECT_EQ(deep["ok"], false) << deep.dump();
        EXPECT_TRUE(deep["error"].is_string()) << deep.dump();
        EXPECT_EQ(reached.load(), 1);  // only the surrogate pair reached the command
        // The window still answers.
        EXPECT_EQ(call_js(invoke_js("count", "{ a: 1 }")), json({{"ok", true}, {"value", 7}}));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

TEST_F(BridgeTest, LargeArgumentsAndAnswersArriveWhole) {
    App app(test_options(assets));
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        std::string s = call.args.value("s", "");
        std::size_t n = call.args.value("n", 0);
        std::thread([reply = call.reply, size = s.size(), n] {
            json files = json::array();
            for (std::size_t i = 0; i < n; ++i) files.push_back({{"path", "/docs/file-" + std::to_string(i)}, {"size", i}});
            reply.resolve(json{{"got", size}, {"files", std::move(files)}});
        }).detach();
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        // Beyond the size that is parsed on the main thread, both ways (kept moderate so
        // the sanitizer build stays quick).
        json r = call_js("const s = 'é'.repeat(1024 * 1024);"
                         "const v = await window.__TEST_DESKTOP__.core.invoke('big', { s, n: 20000 });"
                         "return [v.got, v.files.length, v.files[19999].path, v.files[0].size];");
        EXPECT_EQ(r, json::array({2 * 1024 * 1024, 20000, "/docs/file-19999", 0}));
        // A large answer waits at a one-time address: an unknown one serves nothing.
        EXPECT_EQ(call_js("return await fetch('/__answer/0123456789abcdef').then(() => 'served', () => 'refused');"),
                  json("refused"));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

namespace {

// Posts a raw message to the native handler from the page and answers how it settled.
std::string post_raw_js(const std::string& message_expr) {
    return "try { const v = await window.webkit.messageHandlers.desktopBridge.postMessage(" + message_expr +
           "); return 'resolved: ' + String(v); } catch (e) { return e.message; }";
}

const json kRefused = json{{"error", "The desktop bridge is not available to this page"}, {"ok", false}}.dump();

}  // namespace

// Only the page's own script interface, in the top document of the app's scheme, reaches a
// command: not a message without the page's token, not a frame inside the page, not a
// document the window was navigated to.
TEST_F(BridgeTest, CallsFromAnyOtherOriginThanThePageReachNoCommand) {
    assets.add("/frame.html",
               "<!doctype html><script src=\"frame.js\"></script>");
    assets.add("/frame.js",
               "window.parent.postMessage({ global: typeof window.__TEST_DESKTOP__, origin: String(window.origin) }, '*');"
               "window.webkit.messageHandlers.desktopBridge.postMessage(JSON.stringify({ kind: 'invoke', name: 'count', args: {} }))"
               "  .then((v) => window.parent.postMessage({ answer: 'resolved' }, '*'),"
               "        (e) => window.parent.postMessage({ answer: e.message }, '*'));");
    auto options = test_options(assets);
    options.content_security_policy = "default-src 'none'; script-src 'self'; connect-src 'self'; frame-src 'self'";
    App app(options);
    std::atomic<int> reached{0};
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        ++reached;
        call.reply.resolve(true);
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        // Forged messages from the page itself: no token, a guessed one, not a JSON text.
        for (const std::string& forged :
             {std::string("JSON.stringify({ kind: 'invoke', name: 'count', args: {} })"),
              std::string("JSON.stringify({ kind: 'invoke', name: 'count', args: {}, token: 'guess' })"),
              std::string("JSON.stringify({ kind: 'facility', name: 'dialog.open', token: '' })")})
            EXPECT_EQ(call_js(post_raw_js(forged)), json(kRefused)) << forged;
        EXPECT_EQ(call_js(post_raw_js("{ kind: 'invoke', name: 'count' }")),
                  json(json{{"error", "Malformed bridge message"}, {"ok", false}}.dump()));
        // A frame of the page's own scheme: it gets no interface, and its messages carry no
        // token. (The policy lets the frame load only the app's own scripts.)
        json framed = call_js(
            "const got = [];"
            "window.addEventListener('message', (e) => got.push(e.data));"
            "const f = document.createElement('iframe');"
            "f.src = 'frame.html'; document.body.appendChild(f);"
            "for (let i = 0; i < 200 && got.length < 2; ++i) await new Promise((r) => setTimeout(r, 25));"
            "return got.map((m) => m.answer || m.global).sort();");
        EXPECT_EQ(framed, json::array({"undefined", kRefused}));
        // Navigations to other schemes are refused; the page stays.
        for (const char* target : {"data:text/html,<p>elsewhere</p>", "file:///etc/passwd", "other://app/index.html"}) {
            call_js(std::string("location.href = ") + json(target).dump() + "; return 1;");
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(call_js("return location.href;"), json("desktoptest://app/index.html")) << target;
        }
        EXPECT_EQ(reached.load(), 0);
        // A blank document may be shown, but it is not the app's page: refused there too.
        call_js("location.href = 'about:blank'; return 1;");
        json blank;
        for (int i = 0; i < 100; ++i) {
            blank = call_js("return location.href;");
            if (blank == json("about:blank")) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(blank, json("about:blank"));
        EXPECT_EQ(call_js("return typeof window.__TEST_DESKTOP__;"), json("undefined"));
        EXPECT_EQ(call_js(post_raw_js("JSON.stringify({ kind: 'invoke', name: 'count', args: {} })")), json(kRefused));
        EXPECT_EQ(reached.load(), 0);
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

namespace {
// The web processes this test process started (WebKit names them WebKitWebProcess).
std::vector<pid_t> own_web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && comm.rfind("WebKitWebProces", 0) == 0) found.push_back(std::stoi(name));
    }
    return found;
}
}  // namespace

TEST_F(BridgeTest, AfterTheWebProcessCrashesThePageIsReloadedAndCommandsAnswerAgain) {
    App app(test_options(assets));
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        call.reply.resolve(json{{"echo", call.args}});
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        EXPECT_EQ(call_js(invoke_js("echo", "{ n: 1 }")), json({{"ok", true}, {"value", {{"echo", {{"n", 1}}}}}}));
        call_js("window.marker = 'before the crash'; return 1;");
        auto victims = own_web_processes();
        ASSERT_FALSE(victims.empty());
        for (pid_t pid : victims) ::kill(pid, SIGKILL);
        // The window loads its page again in a new web process.
        json marker;
        for (int i = 0; i < 250; ++i) {
            std::this_thread::sleep_for(40ms);
            marker = call_js("return window.pageReady === true ? String(window.marker) : null;");
            if (marker == json("undefined")) break;
        }
        ASSERT_EQ(marker, json("undefined")) << "the page was not reloaded";
        EXPECT_EQ(call_js("return location.href;"), json("desktoptest://app/index.html"));
        EXPECT_EQ(call_js(invoke_js("echo", "{ n: 2 }")), json({{"ok", true}, {"value", {{"echo", {{"n", 2}}}}}}));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// Calls issued together in one turn of the page travel and are answered in batches; each
// call still gets exactly its own answer: values, the command's own error texts, the
// not-found text for an unknown name, answers that come from other threads long after, in
// any order, and a large answer among small ones.
TEST_F(BridgeTest, ABurstOfCallsInOneTurnIsAnsweredCallByCall) {
    App app(test_options(assets));
    HeldReplies held;
    std::atomic<int> reached{0};
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        ++reached;
        if (held.take(call)) return true;
        const int i = call.args.value("i", -1);
        if (call.name == "echo") {
            call.reply.resolve(json{{"echo", i}});
        } else if (call.name == "fail") {
            call.reply.reject("failed " + std::to_string(i));
        } else if (call.name == "big") {
            std::thread([reply = call.reply, i] { reply.resolve(json{{"i", i}, {"pad", std::string(400 * 1024, 'b')}}); })
                .detach();
        } else if (call.name == "drop") {
            // Answered by nobody: the dropped reply answers for itself.
        } else {
            return false;
        }
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        // 3,000 calls in one synchronous run of script; 1 in 6 held until later.
        call_js("window.burst = [];"
                "const names = ['echo', 'fail', 'hold', 'no_such_command', 'echo', 'drop'];"
                "for (let i = 0; i < 3000; ++i) {"
                "  const name = i === 1234 ? 'big' : names[i % names.length];"
                "  window.burst[i] = 'pending';"
                "  window.__TEST_DESKTOP__.core.invoke(name, { i }).then("
                "    (v) => { window.burst[i] = window.burst[i] === 'pending' ? v : 'twice'; },"
                "    (e) => { window.burst[i] = window.burst[i] === 'pending' ? 'rejected: ' + e : 'twice'; });"
                "}"
                "return 1;");
        for (int i = 0; i < 500 && held.size() < 500; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(held.size(), 500u);
        // The calls that are not held have their answers while the held ones wait.
        json before;
        for (int i = 0; i < 500; ++i) {
            before = call_js("return window.burst.filter((v) => v === 'pending').length;");
            if (before == json(500)) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(before, json(500));
        held.release();
        json burst;
        for (int i = 0; i < 500; ++i) {
            burst = call_js("return window.burst.filter((v) => v === 'pending').length === 0 ? window.burst : null;");
            if (burst.is_array()) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(burst.is_array());
        ASSERT_EQ(burst.size(), 3000u);
        for (int i = 0; i < 3000; ++i) {
            json expected;
            if (i == 1234)
                expected = json{{"i", 1234}, {"pad", std::string(400 * 1024, 'b')}};
            else
                switch (i % 6) {
                    case 0:
                    case 4: expected = json{{"echo", i}}; break;
                    case 1: expected = "rejected: failed " + std::to_string(i); break;
                    case 2: expected = json{{"i", i}, {"pad", std::string(200, 'x')}}; break;
                    case 3: expected = "rejected: Command no_such_command not found"; break;
                    case 5: expected = "rejected: No answer"; break;
                }
            ASSERT_EQ(burst[i], expected) << "call " << i;
        }
        EXPECT_EQ(reached.load(), 3000);
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// Large answers of batched calls come over the batch replies themselves (WebKit moves a
// fetched answer to the page in thousands of small pieces): several multi-megabyte
// answers of one turn, with letters of two, three and four bytes wherever a piece may be
// cut, and large and small errors among them, each reach their own call whole, and the
// page fetches nothing.
TEST_F(BridgeTest, LargeBatchedAnswersArriveWholeOverTheRepliesWithTheirOwnErrors) {
    App app(test_options(assets));
    auto text_of = [](int i) {
        std::string unit = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀: 1 + 2 + 3 + 4 bytes
        std::string t;
        while (t.size() < static_cast<std::size_t>(1500000 + 333 * i)) t += unit + std::to_string(i);
        return t;
    };
    // Long runs of ASCII (which go in longer pieces) with a letter of two and one of four
    // bytes between them, where a long piece would have been cut.
    auto ascii_runs_of = [](int i) {
        return std::string(600000 + i, 'x') + "\xc3\xa9" + std::string(300000, 'y') + "\xf0\x9f\x98\x80" +
               std::string(900000, 'z');
    };
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        const int i = call.args.value("i", -1);
        std::thread([reply = call.reply, name = call.name, i, text_of, ascii_runs_of] {
            if (name == "big") {
                json files = json::array();
                for (int k = 0; k < 3; ++k) files.push_back({{"k", k}, {"text", text_of(i)}});
                files.push_back({{"k", 3}, {"text", ascii_runs_of(i)}});
                reply.resolve(json{{"i", i}, {"files", std::move(files)}});
            } else if (name == "bigfail") {
                reply.reject("failed " + std::to_string(i) + " " + text_of(i));
            } else if (name == "small") {
                reply.resolve(json{{"i", i}});
            } else {
                reply.reject("failed " + std::to_string(i));
            }
        }).detach();
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        json r = call_js(
            "const fetched = []; const realFetch = window.fetch;"
            "window.fetch = (u, o) => { fetched.push(String(u)); return realFetch(u, o); };"
            "const d = window.__TEST_DESKTOP__.core;"
            "const names = ['big', 'small', 'bigfail', 'fail', 'big', 'small'];"
            "const calls = names.map((n, i) => d.invoke(n, { i }).then((v) => ['ok', v], (e) => ['error', e]));"
            "const got = await Promise.all(calls);"
            "window.fetch = realFetch;"
            "return { fetched, got };");
        ASSERT_TRUE(r.is_object()) << r.dump().substr(0, 300);
        EXPECT_EQ(r["fetched"], json::array());
        const json& got = r["got"];
        ASSERT_EQ(got.size(), 6u);
        for (int i : {0, 4}) {
            ASSERT_EQ(got[i][0], "ok") << i;
            EXPECT_EQ(got[i][1]["i"], i);
            ASSERT_EQ(got[i][1]["files"].size(), 4u);
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(got[i][1]["files"][k]["k"], k);
                EXPECT_TRUE(got[i][1]["files"][k]["text"] == text_of(i)) << "call " << i << " file " << k;
            }
            EXPECT_TRUE(got[i][1]["files"][3]["text"] == ascii_runs_of(i)) << "call " << i << " ASCII runs";
        }
        EXPECT_EQ(got[1], json::array({"ok", {{"i", 1}}}));
        EXPECT_EQ(got[5], json::array({"ok", {{"i", 5}}}));
        EXPECT_EQ(got[2][0], "error");
        EXPECT_TRUE(got[2][1] == "failed 2 " + text_of(2));
        EXPECT_EQ(got[3], json::array({"error", "failed 3"}));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// A page that reloads while its calls wait gets no answer meant for the page before it,
// and the new page's own calls are answered.
TEST_F(BridgeTest, AnswersOfAPageThatWentAwayNeverReachTheNextPage) {
    App app(test_options(assets));
    HeldReplies held;
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        if (held.take(call)) return true;
        call.reply.resolve(json{{"echo", call.args.value("i", -1)}});
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        call_js("window.callMany('hold', 20); return 1;");
        for (int i = 0; i < 250 && held.size() < 20; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(held.size(), 20u);
        call_js("location.reload(); return 1;");
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(wait_for_page());
        // The new page's calls carry the same numbers as the old page's did.
        call_js("window.late = [];"
                "for (let i = 0; i < 20; ++i) window.__TEST_DESKTOP__.core.invoke('hold', { i: 100 + i })"
                ".then((v) => window.late.push(v), (e) => window.late.push('rejected: ' + e)); return 1;");
        for (int i = 0; i < 250 && held.size() < 40; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(held.size(), 40u);
        held.release();
        json late;
        for (int i = 0; i < 250; ++i) {
            late = call_js("return window.late.length >= 20 ? window.late : null;");
            if (late.is_array()) break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(late.is_array());
        std::this_thread::sleep_for(300ms);
        late = call_js("return window.late;");
        ASSERT_EQ(late.size(), 20u) << late.dump();
        std::vector<int> got;
        for (const auto& v : late) got.push_back(v.is_object() ? v.value("i", -1) : -1);
        std::sort(got.begin(), got.end());
        std::vector<int> expected(20);
        for (int i = 0; i < 20; ++i) expected[i] = 100 + i;
        EXPECT_EQ(got, expected);
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// Calls whose text is large travel to the native side in parts. Each arrives whole, even
// when a part ends where a character of two UTF-16 units would be cut; its answer, large or
// small, value or error, goes to its own call while small calls of the same turn are answered
// too; and a post to the call address that the page's interface did not make reaches nothing.
TEST_F(BridgeTest, LargeCallsArriveWholeAndEachGetsItsOwnAnswerOrError) {
    App app(test_options(assets));
    std::atomic<int> reached{0};
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        ++reached;
        if (call.name == "echo") {
            // Answered from another thread, as a command on a worker answers.
            std::thread([reply = call.reply, args = std::move(call.args)] { reply.resolve(args); }).detach();
        } else if (call.name == "size") {
            call.reply.resolve(call.args.value("s", "").size());
        } else if (call.name == "fail") {
            call.reply.reject("refused " + std::to_string(call.args.value("s", "").size()) + " bytes");
        } else {
            return false;
        }
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        struct Case {
            const char* what;
            std::string make;  // script that sets `s`
        };
        // The message text starts with a few dozen units of envelope, so a second case one
        // unit longer moves every part boundary by one: one of the two cuts through pairs.
        const std::vector<Case> cases = {
            {"10 MB of one letter", "const s = 'a'.repeat(10 * 1024 * 1024);"},
            {"3 MB of two-unit characters", "const s = '\\ud83d\\ude00'.repeat(1536 * 1024);"},
            {"3 MB of two-unit characters, shifted by one", "const s = 'x' + '\\ud83d\\ude00'.repeat(1536 * 1024);"},
            {"text with escapes and non-ASCII letters",
             "const s = 'Zo\\u00eb \"quoted\" \\\\ back\\nslash\\ttab \\u0001 \\u2028 \\u00e9t\\u00e9 '.repeat(60000);"},
        };
        for (const auto& c : cases) {
            json r = call_js(c.make +
                             "const v = await window.__TEST_DESKTOP__.core.invoke('echo', { s, n: 7 });"
                             "return [v.s === s, v.n, v.s.length === s.length];");
            EXPECT_EQ(r, json::array({true, 7, true})) << c.what;
        }
        // Large and small calls of one turn: each answer or error to its own call.
        json mixed = call_js(
            "const d = window.__TEST_DESKTOP__.core; const big = 'b'.repeat(3 * 1024 * 1024 + 5);"
            "const settle = (p) => p.then((v) => ['ok', v], (e) => ['error', e]);"
            "const calls = [settle(d.invoke('size', { s: big })), settle(d.invoke('size', { s: 'abc' })),"
            "  settle(d.invoke('fail', { s: big })), settle(d.invoke('no_such_command', { s: big })),"
            "  settle(d.invoke('size', { s: 'a\\ud800' + big })), settle(d.invoke('fail', { s: 'xy' })),"
            "  settle(d.invoke('size', { s: big + big }))];"
            "return await Promise.all(calls);");
        const int big = 3 * 1024 * 1024 + 5;
        EXPECT_EQ(mixed, json::array({json::array({"ok", big}), json::array({"ok", 3}),
                                      json::array({"error", "refused " + std::to_string(big) + " bytes"}),
                                      json::array({"error", "Command no_such_command not found"}),
                                      json::array({"error", "Invalid argument: not valid text (it holds a lone UTF-16 surrogate)"}),
                                      json::array({"error", "refused 2 bytes"}), json::array({"ok", 2 * big})}));
        const int before = reached.load();
        // Posts that did not come from the page's interface: without the token, with a
        // guessed one, not by POST, without an upload id, or a batch (which the call
        // address does not take).
        struct Forged {
            const char* what;
            std::string url, init;
            std::string expected;
        };
        const std::string refused = json{{"error", "The desktop bridge is not available to this page"}, {"ok", false}}.dump();
        const std::string malformed = json{{"error", "Malformed bridge message"}, {"ok", false}}.dump();
        const std::string call = "{ kind: 'invoke', name: 'size', args: { s: 'abc' } }";
        const std::vector<Forged> forged = {
            {"no token", "/__call?upload=f1&part=0&count=1", "{ method: 'POST', body: JSON.stringify(" + call + ") }", refused},
            {"a guessed token", "/__call?upload=f2&part=0&count=1",
             "{ method: 'POST', body: JSON.stringify(Object.assign({ token: 'guess' }, " + call + ")) }", refused},
            {"a GET", "/__call?upload=f3&part=0&count=1", "{ method: 'GET' }", malformed},
            {"no upload id", "/__call?part=0&count=1", "{ method: 'POST', body: JSON.stringify(" + call + ") }", malformed},
            {"not JSON", "/__call?upload=f4&part=0&count=1", "{ method: 'POST', body: 'token' }",
             "{\"error\":\"Malformed bridge message: "},
            {"a part beyond the count", "/__call?upload=f5&part=1&count=1", "{ method: 'POST', body: 'x' }", malformed},
            {"no count", "/__call?upload=f6&part=0", "{ method: 'POST', body: 'x' }", malformed},
            {"no parts at all", "/__call?upload=f7&part=0&count=0", "{ method: 'POST', body: 'x' }", malformed},
        };
        for (const auto& f : forged) {
            json got = call_js("const r = await fetch('" + f.url + "', " + f.init + "); return await r.text();");
            ASSERT_TRUE(got.is_string()) << f.what << ": " << got.dump();
            // The full refusal, or for a text that is not JSON the refusal with its parse error.
            if (f.expected.back() == '}')
                EXPECT_EQ(got, json(f.expected)) << f.what;
            else
                EXPECT_EQ(got.get<std::string>().rfind(f.expected, 0), 0u) << f.what << ": " << got.dump();
        }
        // A part of two is taken (and answered with nothing, the call not being whole); the
        // same part again, or a part that gives another count, is refused.
        json twice = call_js("const post = (q) => fetch('/__call?upload=f8&' + q, { method: 'POST', body: 'x' }).then((r) => r.text());"
                             "return [await post('part=0&count=2'), await post('part=0&count=2'), await post('part=1&count=3')];");
        EXPECT_EQ(twice, json::array({"", malformed, malformed}));
        EXPECT_EQ(reached.load(), before);
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// Answers given as one shared JSON text (the text of a large file that several calls
// answer with): each call gets the whole value, large ones in pieces cut anywhere in the
// text beside value answers and errors of the same turn, and a posted call's answer too.
TEST_F(BridgeTest, AnswersGivenAsSharedTextArriveWholeBesideValuesAndErrors) {
    App app(test_options(assets));
    std::string unit = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\\"";  // a é € 😀 and an escaped quote
    std::string big = "{\"rows\":[";
    for (int i = 0; big.size() < 2500000; ++i) big += (i ? ",\"" : "\"") + unit + std::to_string(i) + "\"";
    big += "]}";
    auto shared = std::make_shared<const std::string>(big);
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        const int i = call.args.value("i", -1);
        std::thread([reply = call.reply, name = call.name, i, shared] {
            if (name == "bigtext") reply.resolve_text(shared);
            else if (name == "smalltext") reply.resolve_text(std::make_shared<const std::string>("[" + std::to_string(i) + ",\"s\"]"));
            else if (name == "value") reply.resolve(json{{"i", i}});
            else reply.reject("failed " + std::to_string(i));
        }).detach();
        return true;
    });
    const json expected = json::parse(big);
    auto ran = run_with(app, [&](App& a) {
        json r = call_js(
            "const d = window.__TEST_DESKTOP__.core;"
            "const names = ['bigtext', 'value', 'smalltext', 'fail', 'bigtext', 'smalltext'];"
            "const calls = names.map((n, i) => d.invoke(n, { i }).then((v) => ['ok', v], (e) => ['error', e]));"
            "const posted = d.invoke('bigtext', { pad: 'p'.repeat(200 * 1024) }).then((v) => ['ok', v], (e) => ['error', e]);"
            "return [...(await Promise.all(calls)), await posted];");
        ASSERT_TRUE(r.is_array() && r.size() == 7) << r.dump().substr(0, 300);
        for (int i : {0, 4, 6}) {
            ASSERT_EQ(r[i][0], "ok") << i;
            EXPECT_TRUE(r[i][1] == expected) << "call " << i;
        }
        EXPECT_EQ(r[1], json::array({"ok", {{"i", 1}}}));
        EXPECT_EQ(r[2], json::array({"ok", json::array({2, "s"})}));
        EXPECT_EQ(r[3], json::array({"error", "failed 3"}));
        EXPECT_EQ(r[5], json::array({"ok", json::array({5, "s"})}));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// A large object answer whose members change one at a time (a state whose agent status
// changes while its tracked files stay): a page holding the earlier value gets a new value
// in which each member whose text is unchanged is the very member it holds, not sent or
// parsed again, and each changed member is new; members of a value the bridge never
// tagged are sent whole.
TEST_F(BridgeTest, TheUnchangedMembersOfALargeObjectAnswerAreTheOnesThePageHolds) {
    App app(test_options(assets));
    auto files_of = [](const std::string& word) {
        std::string t = "{";
        for (int i = 0; i < 40000; ++i) t += (i ? ",\"/r/" : "\"/r/") + word + "\xc3\xa9" + std::to_string(i) + "\":{\"size\":" + std::to_string(i) + "}";
        return t + "}";
    };
    std::mutex mutex;
    std::string files = files_of("first"), agent = "\"idle\"";
    auto state = [&] {
        std::lock_guard lock(mutex);
        return std::make_shared<const std::string>("{\"agent\":{\"status\":" + agent + "},\"files\":" + files +
                                                   ",\"groups\":{},\"n\":1}");
    };
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        std::thread([reply = call.reply, text = state()] { reply.resolve_text(text); }).detach();
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        json r = call_js("const d = window.__TEST_DESKTOP__.core;"
                         "window.s1 = await d.invoke('state', {});"
                         "return [Object.keys(window.s1.files).length, window.s1.agent.status];");
        EXPECT_EQ(r, json::array({40000, "idle"}));
        {
            std::lock_guard lock(mutex);
            agent = "\"syncing\"";
        }
        r = call_js("const d = window.__TEST_DESKTOP__.core;"
                    "const s1 = window.s1;"
                    "const s2 = await d.invoke('state', {}, { unlessSame: s1 });"
                    "const s3 = await d.invoke('state', {}, { unlessSame: s2 });"
                    "const own = { files: JSON.parse(JSON.stringify(s1.files)), agent: s2.agent };"
                    "const s4 = await d.invoke('state', {}, { unlessSame: own });"
                    "window.s2 = s2;"
                    "return [s2 === s1, s2.files === s1.files, s2.groups === s1.groups, s2.agent === s1.agent,"
                    "        s2.agent.status, s2.n, Object.keys(s2).join(), s3 === s2, s4.files === own.files,"
                    "        s4.agent === s2.agent, s4.files['/r/first\u00e939999'].size];");
        EXPECT_EQ(r, json::array({false, true, true, false, "syncing", 1, "agent,files,groups,n", true, false, true,
                                  39999}));
        {
            std::lock_guard lock(mutex);
            files = files_of("second");
        }
        r = call_js("const d = window.__TEST_DESKTOP__.core;"
                    "const s5 = await d.invoke('state', {}, { unlessSame: window.s2 });"
                    "return [s5.files === window.s2.files, s5.agent === window.s2.agent,"
                    "        Object.keys(s5.files)[0], Object.keys(window.s2.files)[0]];");
        EXPECT_EQ(r, json::array({false, true, "/r/second\xc3\xa9" "0", "/r/first\xc3\xa9" "0"}));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// The tag of a shared text's answer is worked out once for all the answers that carry that
// text. A text that is gone and a new one made in the very place it was (same address, same
// size, other content) must not pass for it: the page holding the first gets the second.
TEST_F(BridgeTest, ANewTextWhereAnOldOneWasIsNotTakenForIt) {
    App app(test_options(assets));
    alignas(std::string) unsigned char slot[sizeof(std::string)];
    std::mutex mutex;
    std::condition_variable gone_cv;
    bool gone = false;
    std::shared_ptr<const std::string> current;
    auto place = [&](char word) {
        std::string t = "{\"files\":{";
        for (int i = 0; i < 30000; ++i) t += (i ? ",\"/r/" : "\"/r/") + std::string(4, word) + std::to_string(i) + "\":1";
        std::lock_guard lock(mutex);
        gone = false;
        current = std::shared_ptr<const std::string>(new (slot) std::string(t + "},\"n\":1}"), [&](const std::string* text) {
            text->~basic_string();
            std::lock_guard l(mutex);
            gone = true;
            gone_cv.notify_all();
        });
    };
    auto let_go_of_current = [&] {
        std::shared_ptr<const std::string> last;
        {
            std::lock_guard lock(mutex);
            last.swap(current);
        }
        last.reset();
        std::unique_lock lock(mutex);
        return gone_cv.wait_for(lock, 5s, [&] { return gone; });
    };
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard lock(mutex);
            text = current;
        }
        std::thread([reply = call.reply, text] { reply.resolve_text(text); }).detach();
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        place('a');
        json r = call_js("const d = window.__TEST_DESKTOP__.core;"
                         "window.held = await d.invoke('state', {});"
                         "const again = await d.invoke('state', {}, { unlessSame: window.held });"
                         "return [Object.keys(window.held.files)[0], again === window.held];");
        EXPECT_EQ(r, json::array({"/r/aaaa0", true}));
        for (char word : {'b', 'c'}) {
            ASSERT_TRUE(let_go_of_current()) << "the text was not let go of";
            place(word);
            r = call_js("const d = window.__TEST_DESKTOP__.core;"
                        "const next = await d.invoke('state', {}, { unlessSame: window.held });"
                        "const same = next === window.held, sameFiles = next.files === window.held.files;"
                        "window.held = next;"
                        "return [Object.keys(next.files)[0], same, sameFiles, next.n];");
            EXPECT_EQ(r, json::array({std::string("/r/") + std::string(4, word) + "0", false, false, 1})) << word;
        }
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}

// A page that asks again for a large answer it already holds ({unlessSame: value}) gets
// that very value back while the answer's text is unchanged, and the new value once it has
// changed; large value answers the same. Small answers are always sent anew, and a value
// the bridge never tagged (made in the page) asks for nothing.
TEST_F(BridgeTest, ALargeAnswerThePageHoldsIsNotSentAgainWhileItsTextIsTheSame) {
    App app(test_options(assets));
    auto text_of = [](const std::string& word, int n) {
        std::string t = "{\"rows\":[";
        for (int i = 0; i < n; ++i) t += (i ? ",\"" : "\"") + word + "\xc3\xa9" + std::to_string(i) + "\"";
        return std::make_shared<const std::string>(t + "]}");
    };
    std::mutex mutex;
    std::shared_ptr<const std::string> current = text_of("first", 60000);
    std::atomic<int> big_values{0};
    app.set_command_handler([&](platform::desktop::CommandCall call) {
        std::shared_ptr<const std::string> text;
        {
            std::lock_guard lock(mutex);
            text = current;
        }
        std::thread([reply = call.reply, name = call.name, text, &big_values] {
            if (name == "bigtext") reply.resolve_text(text);
            else if (name == "bigvalue") reply.resolve(json{{"rows", std::vector<int>(200000, ++big_values > 2 ? 2 : 1)}});
            else reply.resolve(json{{"small", true}});
        }).detach();
        return true;
    });
    auto ran = run_with(app, [&](App& a) {
        json r = call_js(
            "const d = window.__TEST_DESKTOP__.core;"
            "const a = await d.invoke('bigtext', {});"
            "const again = await Promise.all([d.invoke('bigtext', {}, { unlessSame: a }), d.invoke('bigtext', {}, { unlessSame: a })]);"
            "window.held = a;"
            "const s = await d.invoke('small', {});"
            "const s2 = await d.invoke('small', {}, { unlessSame: s });"
            "const own = { rows: a.rows.slice() };"
            "const fresh = await d.invoke('bigtext', {}, { unlessSame: own });"
            "const v = await d.invoke('bigvalue', {});"
            "const v2 = await d.invoke('bigvalue', {}, { unlessSame: v });"
            "const v3 = await d.invoke('bigvalue', {}, { unlessSame: v });"
            "return [a.rows.length, a.rows[59999], again[0] === a, again[1] === a, s === s2, s2.small,"
            "        fresh === a, fresh === own, fresh.rows.length, v2 === v, v3 === v, v3.rows[0]];");
        EXPECT_EQ(r, json::array({60000, "first\xc3\xa9" "59999", true, true, false, true,
                                  false, false, 60000, true, false, 2}));
        {
            std::lock_guard lock(mutex);
            current = text_of("second", 60000);
        }
        r = call_js("const d = window.__TEST_DESKTOP__.core;"
                    "const b = await d.invoke('bigtext', {}, { unlessSame: window.held });"
                    "const c = await d.invoke('bigtext', {}, { unlessSame: b });"
                    "return [b === window.held, b.rows[0], window.held.rows[0], c === b];");
        EXPECT_EQ(r, json::array({false, "second\xc3\xa9" "0", "first\xc3\xa9" "0", true}));
        a.exit(0);
    });
    ASSERT_TRUE(ran.ok()) << ran.error();
}
