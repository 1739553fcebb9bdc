#include "platform/desktop/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/app_impl.hpp"
#include "platform/json/json.hpp"
#include "platform/tasks/runtime.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

namespace {

constexpr const char* kMalformed = "Malformed bridge message";
constexpr const char* kNotForThisPage = "The desktop bridge is not available to this page";

std::string message_error(const std::string& parse_error) {
    // The page's JSON.stringify writes a lone UTF-16 surrogate as an escape, which is
    // not text and cannot become UTF-8.
    if (parse_error.find("surrogate") != std::string::npos)
        return "Invalid argument: not valid text (it holds a lone UTF-16 surrogate)";
    return std::string(kMalformed) + ": " + parse_error;
}

// The JSON text of one answer, built on the thread that answers, so the main thread only
// hands it on. An answer beyond kLargeAnswer bytes waits at a one-time address instead:
// WebKit would hold the main thread while it copies it into one message, whereas the
// scheme handler streams it to the page in small pieces.
// Ordered all the way to the text, so a record keeps its members' order; the envelope's
// own keys stay in byte order.
std::string envelope_text(bool ok, nlohmann::ordered_json value) {
    nlohmann::ordered_json envelope = ok ? nlohmann::ordered_json{{"ok", true}, {"value", std::move(value)}}
                                         : nlohmann::ordered_json{{"error", std::move(value)}, {"ok", false}};
    std::string text = platform::json::dump_compact(envelope);
    envelope = nullptr;  // a large answer is freed here, off the main thread
    return text;
}

// The envelope of one answer; a value given as its text goes in unchanged and uncopied.
AnswerText envelope_of(Reply::Answer answer) {
    if (answer.ok && answer.text) return {R"({"ok":true,"value":)", std::move(answer.text), "}"};
    return {envelope_text(answer.ok, std::move(answer.value)), nullptr, {}};
}

// A large answer the page may already hold. Each successful answer beyond kLargeAnswer
// bytes carries a tag of its text (its length and a 64-bit hash of its bytes); a call may
// give the tag of an answer whose value the page still holds (`held`), and when the new
// answer's text has that same tag only the short kSame goes back, so a poll of a large
// file that did not change costs the page neither the transfer nor a parse. The tag is
// worked out on the thread that answers, never on the main thread.
constexpr std::string_view kOkHead = R"({"ok":true,)";
constexpr const char* kSame = R"({"ok":true,"same":true})";
constexpr std::size_t kHeldMax = 64;

std::string text_tag(const AnswerText& text) {
    const std::hash<std::string_view> hash;
    std::uint64_t h = hash(text.head);
    auto mix = [&](std::string_view part) { h ^= hash(part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(text.body ? std::string_view(*text.body) : std::string_view());
    mix(text.tail);
    char out[48];
    std::snprintf(out, sizeof out, "%zx-%016llx", text.size(), static_cast<unsigned long long>(h));
    return out;
}

// One member at the top level of an object's text: its name's text as written (quotes and
// escapes included), the name, and the bytes of its value.
struct MemberSpan {
    std::string_view raw_name;
    std::string name;
    std::string_view value;
};

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
    return i;
}

// The end of the string that opens at `i` (one past its closing quote), or npos.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at `i` in a valid JSON text, or npos.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"') return string_end(t, i);
    if (t[i] != '{' && t[i] != '[') {
        while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
               t[i] != '\r' && t[i] != '\t')
            ++i;
        return i;
    }
    std::size_t depth = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            i = string_end(t, i);
            if (i == std::string_view::npos) return i;
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

// The members of an object's text (a valid JSON text, as every answer is), in order; nothing
// when it is not an object or has more than Bridge::kTaggedMembers of them.
std::optional<std::vector<MemberSpan>> top_level_members(std::string_view t) {
    std::vector<MemberSpan> out;
    std::size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    i = skip_space(t, i + 1);
    if (i < t.size() && t[i] == '}') return out;
    for (;;) {
        if (i >= t.size() || t[i] != '"' || out.size() == Bridge::kTaggedMembers) return std::nullopt;
        const std::size_t name_end = string_end(t, i);
        if (name_end == std::string_view::npos) return std::nullopt;
        MemberSpan m;
        m.raw_name = t.substr(i, name_end - i);
        auto name = nlohmann::json::parse(m.raw_name, nullptr, false);
        if (!name.is_string()) return std::nullopt;
        m.name = name.get<std::string>();
        i = skip_space(t, name_end);
        if (i >= t.size() || t[i] != ':') return std::nullopt;
        i = skip_space(t, i + 1);
        const std::size_t end = value_end(t, i);
        if (end == std::string_view::npos) return std::nullopt;
        m.value = t.substr(i, end - i);
        out.push_back(std::move(m));
        i = skip_space(t, end);
        if (i < t.size() && t[i] == ',') {
            i = skip_space(t, i + 1);
            continue;
        }
        if (i < t.size() && t[i] == '}') return out;
        return std::nullopt;
    }
}

std::string member_tag(std::string_view value) {
    char out[48];
    std::snprintf(out, sizeof out, "%zx-%016llx", value.size(),
                  static_cast<unsigned long long>(std::hash<std::string_view>()(value)));
    return out;
}

constexpr std::string_view kValueHead = R"({"ok":true,"value":)";

// The value's text of a successful answer.
std::string_view value_text(const AnswerText& text) {
    if (text.body) return *text.body;
    std::string_view head = text.head;
    if (head.rfind(kValueHead, 0) != 0 || head.size() < kValueHead.size() + 1 || !text.tail.empty()) return {};
    return head.substr(kValueHead.size(), head.size() - kValueHead.size() - 1);
}

// What a successful large answer's text is marked with: the tag of the whole text and,
// when its value is an object of at most kTaggedMembers members, those members with the
// tags of their values' texts. The members' views point into the answer's text.
struct TextMarks {
    std::string tag;
    std::optional<std::vector<MemberSpan>> members;
    std::vector<std::string> member_tags;
};

TextMarks marks_of(const AnswerText& text) {
    TextMarks marks;
    marks.tag = text_tag(text);
    marks.members = top_level_members(value_text(text));
    if (marks.members)
        for (const auto& m : *marks.members) marks.member_tags.push_back(member_tag(m.value));
    return marks;
}

// The marks of the shared texts answered last. A shared text (the state file's, answering
// every poll of the page while the file stays the same) is never changed, so its marks,
// three passes over what may be tens of megabytes, are worked out once for all the
// answers that carry it. An entry is found only while its text lives: the text's own
// control block tells a text that is gone from a new one at the same address.
class MarksMemo {
public:
    static constexpr std::size_t kKept = 4;

    std::shared_ptr<const TextMarks> marks(const AnswerText& text) {
        if (!text.body) return std::make_shared<const TextMarks>(marks_of(text));
        {
            std::lock_guard lock(mutex_);
            for (const auto& e : entries_)
                if (e.address == text.body.get() && !e.body.expired() && e.head == text.head && e.tail == text.tail)
                    return e.marks;
        }
        auto found = std::make_shared<const TextMarks>(marks_of(text));
        std::lock_guard lock(mutex_);
        entries_.push_front({text.body, text.body.get(), text.head, text.tail, found});
        if (entries_.size() > kKept) entries_.pop_back();
        return found;
    }

private:
    struct Entry {
        std::weak_ptr<const std::string> body;
        const std::string* address;
        std::string head, tail;
        std::shared_ptr<const TextMarks> marks;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;
};

MarksMemo& marks_memo() {
    static MarksMemo memo;
    return memo;
}

void mark_large(AnswerText& text, const HeldAnswer& held) {
    if (text.size() <= Bridge::kLargeAnswer || text.head.rfind(kOkHead, 0) != 0) return;
    const auto found = marks_memo().marks(text);
    const std::string& tag = found->tag;
    if (!held.tag.empty() && held.tag == tag) {
        text = {kSame, nullptr, {}};
        return;
    }
    std::string marks = "\"tag\":\"" + tag + "\",";
    if (const auto& members = found->members) {
        // The page holds the members whose text is unchanged: only the others go.
        nlohmann::json tags = nlohmann::json::object(), same = nlohmann::json::array();
        std::vector<bool> left_out(members->size(), false);
        for (std::size_t i = 0; i < members->size(); ++i) {
            const auto& m = (*members)[i];
            const std::string& t = found->member_tags[i];
            for (const auto& [name, held_tag] : held.members)
                if (name == m.name && held_tag == t) left_out[i] = true;
            if (left_out[i]) same.push_back(m.name);
            tags[m.name] = t;
        }
        marks += "\"member_tags\":" + platform::json::dump_compact(tags) + ",";
        if (!same.empty()) {
            marks += "\"same_members\":" + platform::json::dump_compact(same) + ",";
            // A member left out stays in its place as 0, so the value keeps its order.
            auto rest = std::make_shared<std::string>("{");
            for (std::size_t i = 0; i < members->size(); ++i) {
                if (rest->size() > 1) rest->push_back(',');
                rest->append((*members)[i].raw_name).push_back(':');
                if (left_out[i]) rest->push_back('0');
                else rest->append((*members)[i].value);
            }
            rest->push_back('}');
            text = {std::string(kOkHead) + marks + "\"value\":", std::move(rest), "}"};
            return;
        }
    }
    text.head = std::string(kOkHead) + marks + text.head.substr(kOkHead.size());
}

// What a call says of the answer its page holds: its tag and its members' tags.
HeldAnswer held_of(const nlohmann::json& msg) {
    HeldAnswer held;
    auto it = msg.find("held");
    if (it != msg.end() && it->is_string() && it->get_ref<const std::string&>().size() <= kHeldMax)
        held.tag = it->get<std::string>();
    auto members = msg.find("held_members");
    if (members != msg.end() && members->is_object() && members->size() <= Bridge::kTaggedMembers)
        for (const auto& [name, value] : members->items())
            if (value.is_string() && value.get_ref<const std::string&>().size() <= kHeldMax)
                held.members.emplace_back(name, value.get<std::string>());
    return held;
}

std::string answer_text(Reply::Answer answer, const HeldAnswer& held, LargeAnswers& store) {
    AnswerText text = envelope_of(std::move(answer));
    mark_large(text, held);
    if (text.size() <= Bridge::kLargeAnswer) return text.flat();
    auto kept = std::make_shared<const AnswerText>(std::move(text));
    return dump_json(nlohmann::json{{"ok", true}, {"fetch", AssetScheme::kAnswerPath + store.keep(std::move(kept))}});
}

// Whether the bytes [from, to) of the text are all ASCII.
bool ascii_between(const AnswerText& text, std::size_t from, std::size_t to) {
    const std::string_view parts[] = {text.head, text.body ? std::string_view(*text.body) : std::string_view(),
                                      text.tail};
    std::size_t offset = 0;
    for (const std::string_view part : parts) {
        const std::size_t lo = std::max(from, offset), hi = std::min(to, offset + part.size());
        for (std::size_t i = lo; i < hi; ++i)
            if (static_cast<unsigned char>(part[i - offset]) >= 0x80) return false;
        offset += part.size();
    }
    return true;
}

// Where a piece of a large answer that starts at `at` ends: kAsciiAnswerPiece bytes on when
// those are all ASCII, else at most kAnswerPiece bytes on, never inside a UTF-8 sequence,
// and at least one byte on (bad bytes included).
std::size_t piece_end(const AnswerText& text, std::size_t at) {
    const std::size_t size = text.size();
    const std::size_t ascii_end = std::min(size, at + Bridge::kAsciiAnswerPiece);
    if (ascii_end - at > Bridge::kAnswerPiece && ascii_between(text, at, ascii_end)) return ascii_end;
    std::size_t end = std::min(size, at + Bridge::kAnswerPiece);
    if (end == size) return end;
    // A sequence is at most four bytes: its lead byte lies within three before `end`.
    for (std::size_t back = 0; back < 4 && end - back > at; ++back) {
        const auto byte = static_cast<unsigned char>(text.at(end - back));
        if ((byte & 0xC0) != 0x80) return end - back > at ? end - back : end;
    }
    return end;
}

// Answers a raw reply with a text and lets go of it. Main thread.
void answer_raw(WebKitScriptMessageReply* raw, const std::string& text) {
    webkit_script_message_reply_return_error_message(raw, text.c_str());
    webkit_script_message_reply_unref(raw);
}

}  // namespace

// The answers of one page's batched calls. Calls' replies push their answer texts from
// any thread; once per main-loop turn the waiting answers go out together on the oldest
// channel the page has given (as many channels as the size cap needs). While none of the
// page's calls is outstanding, channels are given back at once with no answers, so the
// page never waits on a reply that nothing will fill.
class Bridge::Outbox : public std::enable_shared_from_this<Bridge::Outbox> {
public:
    explicit Outbox(std::shared_ptr<LargeAnswers> store) : store_(std::move(store)) {}

    // `n` more calls of this page are on their way to an answer.
    void expect(std::size_t n) {
        std::lock_guard lock(mutex_);
        outstanding_ += n;
    }

    // One more channel (a batch or collect message's reply, one reference held). Main thread.
    void add_channel(WebKitScriptMessageReply* raw) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                channels_.push_back(raw);
                schedule_locked();
                return;
            }
        }
        answer_raw(raw, "[]");
    }

    // The Reply of the call `id` (whose page holds the answer tagged `held`, if any): its
    // answer joins the waiting ones.
    Reply reply_for(std::uint64_t id, HeldAnswer held) {
        return Reply::to_answer_function([self = shared_from_this(), id, held = std::move(held)](Reply::Answer answer) {
            AnswerText text = envelope_of(std::move(answer));
            mark_large(text, held);
            self->push(id, std::move(text));
        });
    }

    bool idle() {
        std::lock_guard lock(mutex_);
        return outstanding_ == 0 && ready_.empty();
    }

    // The page is gone: nothing more goes out, and the channels are let go of (answered
    // with no answers when `answer`, else only released). Main thread.
    void close(bool answer) {
        std::deque<WebKitScriptMessageReply*> channels;
        std::deque<Ready> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(ready_);
            channels.swap(channels_);
        }
        for (auto& r : dropped) let_go(std::move(r.whole));
        for (auto* raw : channels) {
            if (answer)
                answer_raw(raw, "[]");
            else
                webkit_script_message_reply_unref(raw);
        }
    }

private:
    // One waiting text: a whole answer, or one piece of a large one (which goes alone):
    // the bytes [from, to) of the shared answer, as piece `index` of `count`.
    struct Ready {
        std::uint64_t id;
        std::string text;
        std::shared_ptr<const AnswerText> whole;
        std::size_t from = 0, to = 0, index = 0, count = 0;
        bool piece() const { return whole != nullptr; }
    };

    // A large answer goes in pieces of at most kAnswerPiece bytes, each on a channel of its
    // own and cut where no UTF-8 sequence is split, as "~<id>,<index>,<count>\n<piece>";
    // the page joins them in order and parses the whole. WebKit moves each piece to the
    // page in one message, where a fetched answer would go in thousands of small ones.
    // Only the places of the cuts are found here; each piece is copied out of the answer as
    // it goes, so a waiting answer holds its text once, and the text of a value that many
    // answers share (the same file for several calls) is held once for all of them.
    void push(std::uint64_t id, AnswerText text) {
        std::vector<Ready> pieces;
        if (text.size() <= kLargeAnswer) {
            pieces.push_back({id, text.flat(), nullptr});
        } else {
            auto whole = std::make_shared<const AnswerText>(std::move(text));
            for (std::size_t at = 0; at < whole->size();) {
                const std::size_t end = piece_end(*whole, at);
                pieces.push_back({id, {}, whole, at, end, pieces.size(), 0});
                at = end;
            }
            for (auto& p : pieces) p.count = pieces.size();
        }
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (outstanding_ > 0) --outstanding_;
        for (auto& p : pieces) ready_.push_back(std::move(p));
        schedule_locked();
    }

    // The text of one piece: its head, then its bytes.
    static std::string piece_text(const Ready& r) {
        std::string text = "~" + std::to_string(r.id) + ',' + std::to_string(r.index) + ',' + std::to_string(r.count) + '\n';
        text.reserve(text.size() + r.to - r.from);
        r.whole->append_to(text, r.from, r.to - r.from);
        return text;
    }

    // One drain per turn, once there is something to send and a channel to send it on.
    void schedule_locked() {
        if (drain_posted_ || channels_.empty() || (ready_.empty() && outstanding_ > 0)) return;
        drain_posted_ = true;
        post_idle([self = shared_from_this()] { self->drain(); });
    }

    // One turn's sends: the waiting answers, on as many channels as there are, but at most
    // one piece of a large answer (the next turn sends the next one), so that no turn holds
    // the main thread with more than kAnswerPiece bytes for WebKit to take over.
    void drain() {
        std::vector<std::pair<WebKitScriptMessageReply*, std::string>> sends;
        std::shared_ptr<const AnswerText> sent_from;  // the answer of the piece sent, if any
        {
            std::lock_guard lock(mutex_);
            drain_posted_ = false;
            bool piece_sent = false;
            while (!channels_.empty() && !ready_.empty()) {
                if (ready_.front().piece()) {
                    if (piece_sent) break;
                    piece_sent = true;
                    sends.emplace_back(channels_.front(), piece_text(ready_.front()));
                    sent_from = std::move(ready_.front().whole);
                    channels_.pop_front();
                    ready_.pop_front();
                    continue;
                }
                std::string text = "[";
                while (!ready_.empty() && !ready_.front().piece() && text.size() < kLargeAnswer) {
                    if (text.size() > 1) text += ',';
                    text += '[';
                    text += std::to_string(ready_.front().id);
                    text += ',';
                    text += ready_.front().text;
                    text += ']';
                    ready_.pop_front();
                }
                text += ']';
                sends.emplace_back(channels_.front(), std::move(text));
                channels_.pop_front();
            }
            if (ready_.empty() && outstanding_ == 0)
                for (; !channels_.empty(); channels_.pop_front()) sends.emplace_back(channels_.front(), "[]");
            if (piece_sent) schedule_locked();
        }
        for (auto& [raw, text] : sends) answer_raw(raw, text);
        // After its last piece, a large answer's text is freed on a worker.
        let_go(std::move(sent_from));
    }

    std::shared_ptr<LargeAnswers> store_;
    std::mutex mutex_;
    bool closed_ = false;
    bool drain_posted_ = false;
    std::size_t outstanding_ = 0;
    std::deque<Ready> ready_;
    std::deque<WebKitScriptMessageReply*> channels_;  // oldest first
};

Bridge::~Bridge() {
    *alive_ = false;
    for (auto& [label, sessions] : sessions_)
        for (auto& [id, box] : sessions) box->close(false);
}

void Bridge::attach(Window& w) {
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content.get(), kHandlerName, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(w.content.get(), signal.c_str(), G_CALLBACK(&Bridge::on_script_message), &w);
}

// The answer goes back as one JSON text through the reply's text channel, on the main
// thread; the injected script parses it in the page. No script value is built here:
// WebKit serialises reply values only in its own shared script context, which it drops
// after a few idle seconds and makes anew, so a value built in the context a message
// came in (kept until a slow command answers) would be serialised in a context that is
// no longer WebKit's, which corrupts its heap. Text needs no context.
Reply Bridge::make_reply(WebKitScriptMessageReply* raw, HeldAnswer held) {
    return Reply::to_answer_function([raw, held = std::move(held), store = app_.scheme.large_answers()](Reply::Answer answer) {
        auto text = std::make_shared<std::string>(answer_text(std::move(answer), held, *store));
        App::post_to_main([raw, text] { answer_raw(raw, *text); });
    });
}

void Bridge::refuse(Incoming& in, const std::string& error) {
    WebKitScriptMessageReply* raw = std::exchange(in.raw, nullptr);
    make_reply(raw).reject(error);
}

// Small texts are parsed at once; large ones on a worker, so that a big argument does not
// hold the main thread (nor the calls that arrive meanwhile, which are taken in at once).
gboolean Bridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw,
                                   gpointer data) {
    Window* w = static_cast<Window*>(data);
    Bridge* self = &w->impl->bridge;
    auto in = std::make_shared<Incoming>();
    in->label = w->options.label;
    in->raw = webkit_script_message_reply_ref(raw);
    // Only the app's own page in this window may use the bridge.
    if (!w->impl->is_app_uri(webkit_web_view_get_uri(w->view))) {
        self->refuse(*in, kNotForThisPage);
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        self->refuse(*in, kMalformed);
        return TRUE;
    }
    // The converted text is parsed where it lies (a large one by a worker, which frees it):
    // the main thread makes no copy of it.
    auto text = std::make_shared<glib::Owned<char>>(jsc_value_to_string(value));
    const std::string_view view = text->get() ? std::string_view(text->get()) : std::string_view();
    if (view.size() <= kParseOnMainLimit) {
        in->message = platform::json::parse(view);
        self->take_message(*in);
        return TRUE;
    }
    platform::tasks::spawn([alive = std::weak_ptr<bool>(self->alive_), self, in, text, view] {
        in->message = platform::json::parse(view);
        text->reset();
        App::post_to_main([alive, self, in] {
            if (auto a = alive.lock(); a && *a) self->take_message(*in);
        });
    });
    return TRUE;
}

void Bridge::schedule_pump() {
    if (pump_scheduled_) return;
    pump_scheduled_ = true;
    post_idle([alive = std::weak_ptr<bool>(alive_), this] {
        auto a = alive.lock();
        if (!a || !*a) return;
        pump_scheduled_ = false;
        pump();
    });
}

// Takes in the calls of batches, in order, for at most one slice; the rest at the next turn.
void Bridge::pump() {
    const gint64 until = g_get_monotonic_time() + kIntakeSliceUs;
    while (!calls_.empty()) {
        if (g_get_monotonic_time() > until) {
            schedule_pump();
            return;
        }
        BatchCall next = std::move(calls_.front());
        calls_.pop_front();
        Reply reply = next.outbox->reply_for(next.call["id"].get<std::uint64_t>(), held_of(next.call));
        if (Window* w = app_.windows.find(next.label))
            route_call(*w, next.call, reply);
        else
            reply.reject("No window " + next.label);
    }
}

void Bridge::take_message(Incoming& in) {
    if (!in.message) return refuse(in, message_error(in.message.error()));
    nlohmann::json& msg = *in.message;
    Window* w = app_.windows.find(in.label);
    if (!w) return refuse(in, "No window " + in.label);
    if (!has_token(msg)) return refuse(in, kNotForThisPage);
    const std::string kind = msg.value("kind", "");
    if (kind == "batch" || kind == "collect") return take_batch(in, msg);
    route_call(*w, msg, make_reply(std::exchange(in.raw, nullptr), held_of(msg)));
}

bool Bridge::has_token(const nlohmann::json& msg) const {
    if (!msg.is_object()) return false;
    auto token = msg.find("token");
    return token != msg.end() && *token == app_.token;
}

namespace {

// Appends the whole body of a posted part to `text`. Worker thread.
Status append_body(GInputStream* body, std::string& text) {
    constexpr gsize kChunk = 256 * 1024;
    for (;;) {
        const std::size_t at = text.size();
        text.resize(at + kChunk);
        glib::ErrorSlot error;
        const gssize n = g_input_stream_read(body, text.data() + at, kChunk, nullptr, error.out());
        text.resize(at + static_cast<std::size_t>(std::max<gssize>(n, 0)));
        if (n < 0) return fail("The call could not be read: " + error.message());
        if (n == 0) return {};
    }
}

// The value of `key` in the query of `uri`, or the empty text.
std::string query_value(std::string_view uri, std::string_view key) {
    const auto q = uri.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = uri.substr(q + 1);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty()) {
        std::string_view pair = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos)
            return std::string(pair.substr(pair.find('=') + 1));
    }
    return {};
}

}  // namespace

// A large call comes in parts of at most a megabyte of text each (so WebKit never hands
// the main thread more than that at once), several on their way together: the part's
// number and the count of parts are in the query (part=<i>&count=<n>). Each part's body is
// read on a worker; the part that completes the set has the parts joined and the whole
// text parsed on a worker too, and the call is routed on the main thread, as a script
// message's would be. Its answer, however large, is that part's response, which WebKit
// streams to the page; every other part is answered with an empty text once it is read.
void Bridge::take_posted(WebKitURISchemeRequest* request) {
    // One reference, let go of on the main thread once the request is finished. A part that
    // does not complete the set is finished with the empty text, and its reply, dropped
    // unanswered, then finds the request finished.
    g_object_ref(request);
    auto finish = [request, scheme = &app_.scheme, once = std::make_shared<std::atomic<bool>>(false)](
                      std::shared_ptr<const AnswerText> text) {
        if (once->exchange(true)) return;
        App::post_to_main([request, scheme, text] {
            if (app_exists()) scheme->respond_json(request, text);
            g_object_unref(request);
        });
    };
    Reply reply = Reply::to_answer_function([finish](Reply::Answer answer) {
        finish(std::make_shared<const AnswerText>(envelope_of(std::move(answer))));
    });
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Window* window = nullptr;
    for (auto& [label, w] : app_.windows.all())
        if (w && w->view && w->view == view && app_.windows.find(label) == w.get()) window = w.get();
    if (!window || !app_.is_app_uri(webkit_web_view_get_uri(view))) return reply.reject(kNotForThisPage);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const std::string id = query_value(uri ? uri : "", "upload");
    auto number = [&](const char* key) -> std::optional<std::size_t> {
        const std::string text = query_value(uri ? uri : "", key);
        if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return std::stoul(text);
    };
    const auto part = number("part"), count = number("count");
    if (!method || std::string_view(method) != "POST" || id.empty() || id.size() > 128 || !part || !count ||
        *count == 0 || *count > kMaxCallParts || *part >= *count)
        return reply.reject(kMalformed);
    auto body = std::make_shared<glib::Owned<GInputStream>>(webkit_uri_scheme_request_get_http_body(request));
    if (!*body) return reply.reject(kMalformed);

    // Uploads whose page went away before their last part are dropped after a minute.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = uploads_.begin(); it != uploads_.end();)
        it = it->second.reading == 0 && now - it->second.since > std::chrono::minutes(1) ? uploads_.erase(it) : std::next(it);
    const std::string key = window->options.label + '\n' + id;
    Upload& upload = uploads_[key];
    if (!upload.parts) upload = {now, std::make_shared<std::vector<std::string>>(*count), std::vector<bool>(*count), 0, 0};
    // Each part comes once, and every part of a call gives the same count.
    if (upload.parts->size() != *count || upload.taken[*part]) return reply.reject(kMalformed);
    upload.taken[*part] = true;
    ++upload.reading;

    platform::tasks::spawn([alive = std::weak_ptr<bool>(alive_), this, label = window->options.label, key,
                            part = *part, body, reply, finish] {
        auto text = std::make_shared<std::string>();
        Status read = append_body(body->get(), *text);
        body->reset();
        App::post_to_main([alive, this, label, key, part, read, text, reply, finish] {
            auto a = alive.lock();
            if (!a || !*a) return reply.reject("The desktop bridge has ended");
            auto found = uploads_.find(key);
            if (found == uploads_.end()) return reply.reject(kMalformed);
            Upload& upload = found->second;
            --upload.reading;
            if (!read) {
                uploads_.erase(found);
                return reply.reject(read.error());
            }
            (*upload.parts)[part].swap(*text);
            if (++upload.got < upload.parts->size()) return finish(std::make_shared<const AnswerText>());
            // The last part to come: the whole text is joined and parsed off the main thread.
            auto parts = std::move(upload.parts);
            uploads_.erase(found);
            platform::tasks::spawn([alive, this, label, parts, reply] {
                std::size_t size = 0;
                for (const auto& p : *parts) size += p.size();
                std::string whole;
                whole.reserve(size);
                for (auto& p : *parts) {
                    whole += p;
                    std::string().swap(p);
                }
                auto message = std::make_shared<Result<nlohmann::json>>(platform::json::parse(whole));
                std::string().swap(whole);  // the whole text is freed here, off the main thread
                App::post_to_main([alive, this, label, message, reply] {
                    auto a = alive.lock();
                    if (!a || !*a) return reply.reject("The desktop bridge has ended");
                    if (!*message) return reply.reject(message_error(message->error()));
                    nlohmann::json& msg = **message;
                    if (!has_token(msg)) return reply.reject(kNotForThisPage);
                    const std::string kind = msg.value("kind", "");
                    if (kind == "batch" || kind == "collect") return reply.reject(kMalformed);
                    Window* w = app_.windows.find(label);
                    if (!w) return reply.reject("No window " + label);
                    route_call(*w, msg, reply);
                });
            });
        });
    });
}

// A batch is accepted whole or refused whole (the page then sends its calls one by one):
// every call must carry its id.
void Bridge::take_batch(Incoming& in, nlohmann::json& msg) {
    auto session = msg.find("session");
    if (session == msg.end() || !session->is_string() || session->get_ref<const std::string&>().empty())
        return refuse(in, kMalformed);
    nlohmann::json calls = nlohmann::json::array();
    if (msg.value("kind", "") == "batch") {
        auto found = msg.find("calls");
        if (found == msg.end() || !found->is_array()) return refuse(in, kMalformed);
        for (const auto& c : *found)
            if (!c.is_object() || !c.contains("id") || !c["id"].is_number_unsigned()) return refuse(in, kMalformed);
        calls = std::move(*found);
    }
    auto outbox = outbox_for(in.label, session->get<std::string>());
    outbox->expect(calls.size());
    outbox->add_channel(std::exchange(in.raw, nullptr));
    const bool idle = calls_.empty();
    for (auto& c : calls) calls_.push_back({in.label, outbox, std::move(c)});
    if (idle) pump();
}

// The outbox of a page. A page that is not the window's newest any more is let go of once
// none of its calls is outstanding (its document is gone).
std::shared_ptr<Bridge::Outbox> Bridge::outbox_for(const std::string& label, const std::string& session) {
    auto& sessions = sessions_[label];
    auto& newest = newest_session_[label];
    if (newest != session && !sessions.count(session)) newest = session;
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (it->first != newest && it->first != session && it->second->idle()) {
            it->second->close(true);
            it = sessions.erase(it);
        } else {
            ++it;
        }
    }
    auto& box = sessions[session];
    if (!box) box = std::make_shared<Outbox>(app_.scheme.large_answers());
    return box;
}

void Bridge::route_call(Window& w, nlohmann::json& msg, const Reply& reply) {
    if (!msg.is_object()) {
        reply.reject(kMalformed);
        return;
    }
    const std::string kind = msg.value("kind", "");
    if (kind == "invoke") {
        CommandCall call{msg.value("name", ""), msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object(),
                         w.options.label, reply};
        std::string name = call.name;
        bool started = false;
        if (app_.command_handler) {
            try {
                started = app_.command_handler(std::move(call));
            } catch (const std::exception& e) {
                reply.reject(e.what());
                return;
            }
        }
        if (!started) reply.reject("Command " + name + " not found");
    } else if (kind == "facility") {
        nlohmann::json args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : nlohmann::json::object();
        app_.facilities.call(msg.value("name", ""), args, reply);
    } else if (kind == "listen" && msg.contains("event") && msg["event"].is_string()) {
        app_.events.bind_listener(w, msg["event"].get<std::string>());
        reply.resolve(nullptr);
    } else if (kind == "unlisten" && msg.contains("event") && msg["event"].is_string()) {
        app_.events.unbind_listener(w, msg["event"].get<std::string>());
        reply.resolve(nullptr);
    } else {
        reply.reject(kMalformed);
    }
}

}  // namespace platform::desktop
