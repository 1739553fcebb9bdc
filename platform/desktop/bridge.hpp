#pragma once
// The bridge: the page's messages to the native side and their answers. A message is one
// JSON text from the injected script, carrying the App's token; only the app's own page in
// the top frame of a window may use it, so a message from any other page, or without the
// token, reaches nothing. It routes commands to the command handler, facility calls to the
// facility registry and listen/unlisten to the event queue. Messages arrive on the main
// thread; answers may come from any thread.
//
// Two kinds of message:
//  - a single call ({kind, name, args | event, token}): answered on its own reply with one
//    JSON text {ok, value | error};
//  - a batch ({kind: "batch", session, calls: [{id, kind, ...}], token}): every call the
//    page issued in one turn of its event loop. The calls are taken in, in order, in slices
//    that leave the main loop free; their answers are gathered per main-loop turn and go
//    back together, as one JSON text [[id, {ok, value | error}], ...], on the reply of a
//    batch message of that page (each batch message's reply is one channel for answers; a
//    page that waits for answers with no message left on the way sends {kind: "collect"}
//    to give a new one). A page is told apart by its session, a random text of each
//    loaded document, so that no answer meant for a page reaches the next one.
// A successful answer larger than kLargeAnswer carries a tag of its text ({ok, tag, value});
// a call may name the tag of an answer whose value its page still holds ("held"), and when
// its own answer's text has that tag the answer is only {ok: true, same: true}. A large
// answer that is an object of at most kTaggedMembers members also carries the tags of its
// members' texts ("member_tags"); a call may name those of the members its page holds
// ("held_members": name to tag), and the members whose text still has that tag are left
// out of the value and named in "same_members": the page takes its own for them.
// A batched answer larger than kLargeAnswer goes in pieces of at most kAnswerPiece bytes
// (kAsciiAnswerPiece where they are all ASCII),
// each alone on a channel, which the page joins; a single call's large answer waits at a
// one-time address of the app's scheme instead, which the page fetches.
// A call whose text is large does not travel as a script message at all (WebKit would
// copy and convert it on the main thread): the page posts the single-call message to the
// scheme's call address in parts, several on their way at once, workers read the parts and
// parse the whole, and the call's answer is the response of the part that completed it.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/app.hpp"

namespace platform::desktop {

// What a call says of the large answer its page holds: the tag of its whole text, and the
// tags of its members' texts by name (either may be empty).
struct HeldAnswer {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> members;
};

struct Window;
class LargeAnswers;

class Bridge {
public:
    static constexpr const char* kHandlerName = "desktopBridge";
    static constexpr std::size_t kLargeAnswer = 256 * 1024;
    // The most bytes of a large batched answer that go on one channel. WebKit copies and
    // converts a reply's text on the main thread, many times slower per byte for a message
    // near a megabyte than for one of this size, so a large answer goes in pieces this
    // small, and one main-loop turn hands over at most one piece.
    static constexpr std::size_t kAnswerPiece = 128 * 1024;
    // A piece whose bytes are all ASCII may be this long: WebKit takes ASCII text over as
    // it is (about a third of a millisecond for such a piece), and what a large answer
    // costs the page then is mostly the count of its pieces, each a round trip through
    // both processes (a 23 MB state: 182 pieces of kAnswerPiece, 46 of these).
    static constexpr std::size_t kAsciiAnswerPiece = 512 * 1024;
    static constexpr std::size_t kTaggedMembers = 64;
    // Messages up to this size are parsed on the main thread, larger ones on a worker.
    static constexpr std::size_t kParseOnMainLimit = 64 * 1024;
    // How long one main-loop turn may spend taking in the calls of batches.
    static constexpr std::int64_t kIntakeSliceUs = 4000;
    // The most parts one large call may come in (a part is at most a megabyte of text).
    static constexpr std::size_t kMaxCallParts = 4096;

    explicit Bridge(App::Impl& app) : app_(app) {}
    // Lets go of the replies still held (main thread).
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers the message handler on the window's content manager.
    void attach(Window& w);

    // One part of a single-call message posted to the app's scheme (query: upload=<id>,
    // part=<i>, count=<n>): its body is read on a worker; the request of the part that
    // completes the set is finished by the call's answer, the others with an empty text.
    // Main thread.
    void take_posted(WebKitURISchemeRequest* request);

    // The answers of one page's batched calls, waiting for that page's channels. Shared
    // with the calls' replies, which push from any thread.
    class Outbox;

private:
    // One message: its window, its reply (one reference held until answered or handed
    // on) and its parsed text.
    struct Incoming {
        std::string label;
        WebKitScriptMessageReply* raw = nullptr;
        Result<nlohmann::json> message = fail("not parsed");
    };
    // One call of a batch waiting to be taken in.
    struct BatchCall {
        std::string label;
        std::shared_ptr<Outbox> outbox;
        nlohmann::json call;
    };

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw,
                                      gpointer data);
    // A Reply that answers on `raw` with one JSON text; it takes over the reference held.
    // `held`: the tags of the large answer, and of its members, whose value the page holds
    // for this call.
    Reply make_reply(WebKitScriptMessageReply* raw, HeldAnswer held = {});
    void refuse(Incoming& in, const std::string& error);
    // Takes in the calls of batches, in order, for at most one slice; goes on at the next turn.
    void pump();
    void schedule_pump();
    void take_message(Incoming& in);
    // Whether a parsed message carries this App's token.
    bool has_token(const nlohmann::json& msg) const;
    void take_batch(Incoming& in, nlohmann::json& msg);
    std::shared_ptr<Outbox> outbox_for(const std::string& label, const std::string& session);
    // Routes one call of an accepted message (token already checked).
    void route_call(Window& w, nlohmann::json& msg, const Reply& reply);

    App::Impl& app_;
    // Work posted to later turns checks this before it touches the bridge.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::deque<BatchCall> calls_;
    bool pump_scheduled_ = false;
    // The sessions of each window's pages: the newest, and older ones until their calls end.
    std::map<std::string, std::map<std::string, std::shared_ptr<Outbox>>> sessions_;
    std::map<std::string, std::string> newest_session_;
    // Posted calls whose last part has not come yet, by window label and upload id. A
    // worker adds to the text while `busy`; the main thread only hands it on.
    // The parts of one large call as they come: each part's text once read, which parts
    // have come, how many are read and how many are being read.
    struct Upload {
        std::chrono::steady_clock::time_point since;
        std::shared_ptr<std::vector<std::string>> parts;
        std::vector<bool> taken;
        std::size_t got = 0;
        std::size_t reading = 0;
    };
    std::map<std::string, Upload> uploads_;
};

}  // namespace platform::desktop
