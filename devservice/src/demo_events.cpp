// The demo account's live notification events: while the program runs with --seed-demo,
// the colleagues keep working, so every period the demo user gets the next event of a
// fixed round (new feedback on the seeded documents as push events, digests, and drop
// events that clients do not show). The round repeats; nothing is added while the demo
// user already has many unhandled events.
#include <chrono>

#include "devservice/src/records.hpp"

namespace devservice {

namespace {

// add_next_demo_event looks this user name up on each call, so a database without the account
// simply gets no live events.
constexpr const char* kDemoUser = "demo@velmora.local";
// Counts events that are neither acknowledged nor dismissed. At 59 one more is added; at 60 the
// round pauses until the user handles some.
constexpr std::int64_t kMaxUnhandled = 60;

// Holds plain pointers, which is fine for string literals because they live as long as the
// program. A pointer into a temporary string would dangle.
struct LiveFeedback {
    const char* author;         // user name of the colleague who writes it
    const char* text;           // Markdown
    const char* chunk_content;  // a passage of the document, verbatim
};

// Entries are filled by position and nearly all fields are const char*, so swapping two of them
// still compiles. Group and document must match stored names exactly, since they are looked up by
// text.
struct LiveEvent {
    const char* intent;
    const char* delivery;
    const char* severity;
    const char* relevance;
    const char* novelty;
    const char* group;     // group name
    const char* document;  // document title
    const char* chunk;     // a chunk id; "-cN" means the document's own passage N
    const char* title;
    const char* message;
    std::vector<std::string> rationale;
    std::optional<LiveFeedback> feedback;
};

// Built once, on the first call, and handed out by reference afterwards. The order of the entries
// is the order in which events appear, and three of the eight also carry a feedback item.
const std::vector<LiveEvent>& live_events() {
    static const std::vector<LiveEvent> round = {
        {"relevant_update", "push", "MEDIUM", "HIGH", "HIGH", "Research Notes", "Writing guide.md", "wg-4",
         "Sam Rivera commented on Writing guide.md",
         "Sam suggests moving the open questions into the review checklist.",
         {"New feedback on your document", "Sam Rivera is in Research Notes"},
         LiveFeedback{"sam@velmora.local",
                      "**Sam Rivera:** open questions at the end get skipped; could they go into the review "
                      "checklist instead?",
                      "Put open questions **last**, in a list of their own."}},
        {"quiet_validation", "digest", "LOW", "MEDIUM", "LOW", "Research Notes", "Field study plan.md", "",
         "Lee Chen's notes agree with your field study plan",
         "The second interview round found the same planning delays your plan sets out to observe.",
         {"Interview summary.md supports the plan's starting point", "Lee Chen is in Research Notes"},
         std::nullopt},
        {"potential_conflict", "push", "HIGH", "HIGH", "MEDIUM", "Product Team", "Roadmap Q3.md", "-c2",
         "Sam Rivera questions the order of the Q3 roadmap",
         "The dashboard depends on shared comments, which the checklist ships last.",
         {"Release checklist.md ships the items in another order", "Both documents are in Product Team"},
         LiveFeedback{"sam@velmora.local",
                      "**Sam Rivera:** if the dashboard needs shared comments, shipping them second leaves the "
                      "dashboard waiting. Who owns the review service?",
                      "The review dashboard depends on shared comments, and shared comments depend on the review "
                      "service."}},
        {"relevant_update", "drop", "LOW", "LOW", "LOW", "Research Notes", "Interview summary.md", "",
         "Sam Rivera saved Interview summary.md again",
         "The upload matches the stored version; there is nothing new to review.",
         {"Same content as the stored version"}, std::nullopt},
        {"hidden_overlap", "push", "HIGH", "HIGH", "HIGH", "Research Notes", "Interview summary.md", "-c2",
         "Interview summary.md quotes your field study plan",
         "\"The weekly sync takes longer than the work it plans\" stands in both documents.",
         {"Shared passage with Field study plan.md", "Same group: Research Notes"}, std::nullopt},
        {"relevant_update", "digest", "MEDIUM", "MEDIUM", "MEDIUM", "Product Team", "Release checklist.md", "rc-1",
         "Release checklist.md: 1 open comment this week",
         "The comment on freezing the roadmap dates is still open.",
         {"Weekly digest of Product Team"}, std::nullopt},
        {"quiet_validation", "drop", "LOW", "LOW", "LOW", "Product Team", "Roadmap Q3.md", "",
         "Roadmap Q3.md: no new feedback",
         "Nothing changed since the last review.",
         {"Duplicate of an earlier update"}, std::nullopt},
        {"relevant_update", "push", "MEDIUM", "HIGH", "MEDIUM", "Research Notes", "Field study plan.md", "-c4",
         "Lee Chen commented on Field study plan.md",
         "Lee asks whether each debrief should follow the interview template.",
         {"New feedback on your document", "Lee Chen is in Research Notes"},
         LiveFeedback{"lee@velmora.local",
                      "**Lee Chen:** a shared template for the debriefs would make the four visits comparable.",
                      "Each visit ends with a short debrief."}},
    };
    return round;
}

// The statement must take one parameter and return a column called id. An empty result becomes
// nullopt, which callers treat as a reason to skip and not as an error.
std::optional<std::string> id_by(Service& s, const char* sql, const std::string& key) {
    auto row = s.db.query_one(sql, {key});
    if (!row) return std::nullopt;
    return (*row)["id"].get<std::string>();
}

}  // namespace

std::optional<std::string> add_next_demo_event(Service& s) {
    // Lookups, feedback, activity and event share one transaction, so a failure in a later step
    // also takes back the feedback row written before it.
    return s.db.transaction([&]() -> std::optional<std::string> {
        auto user = id_by(s, "SELECT id FROM users WHERE username = ?", kDemoUser);
        if (!user) return std::nullopt;
        auto open = s.db.query_one(
            "SELECT COUNT(*) AS n FROM events WHERE user_id = ? AND acknowledged_at IS NULL AND dismissed_at IS NULL",
            {*user});
        if (open && (*open)["n"].get<std::int64_t>() >= kMaxUnhandled) return std::nullopt;

        const auto& round = live_events();
        // The old counter value picks the entry: with eight entries, 9 gives index 1, the second
        // one. It advances before the group and document are looked up, so an entry whose names
        // are missing is passed over next time instead of blocking the round. A missing user or a
        // full backlog returns earlier and leaves the counter alone.
        const LiveEvent& t = round[s.demo_events_made++ % round.size()];
        // Neither group names nor document titles are unique in the schema, so the row with the
        // earliest created_at is taken.
        auto group = id_by(s, "SELECT id FROM groups WHERE name = ? ORDER BY created_at LIMIT 1", t.group);
        auto doc = id_by(s, "SELECT id FROM documents WHERE title = ? ORDER BY created_at LIMIT 1", t.document);
        if (!group || !doc) return std::nullopt;

        EventSpec e;
        e.user_id = *user;
        e.group_id = *group;
        e.document_id = *doc;
        const std::string chunk = t.chunk;
        // The test asks whether the chunk starts with "-c". For a document with id doc1, "-c2"
        // becomes "doc1-c2", the same form analyse_document gives its second paragraph; "wg-4" and
        // an empty chunk stay as they are.
        e.chunk_id = chunk.rfind("-c", 0) == 0 ? *doc + chunk : chunk;
        e.event_type = t.intent;
        e.delivery_action = t.delivery;
        e.severity = t.severity;
        e.relevance = t.relevance;
        e.novelty = t.novelty;
        e.title = t.title;
        e.message = t.message;
        e.rationale = t.rationale;
        // The feedback id is built from document and chunk, for example "doc1-live-doc1-c2", so
        // when the round repeats the insert meets the existing key and is ignored. The first text
        // and timestamp stay. Two entries for the same passage would collide in the same way, and
        // the second text would be lost.
        if (t.feedback) {
            // The feedback item the event points at, once per document and passage.
            s.db.exec("INSERT OR IGNORE INTO feedback (id, document_id, feedback, chunk_id, chunk_content, refs, timestamp)"
                      " VALUES (?, ?, ?, ?, ?, '[]', ?)",
                      {*doc + "-live-" + e.chunk_id, *doc, std::string(t.feedback->text), e.chunk_id,
                       std::string(t.feedback->chunk_content), now_iso()});
            // The activity is not tied to that insert: it is added again on each round. An unknown
            // author costs only this activity, and the event below is still made.
            if (auto author = id_by(s, "SELECT id FROM users WHERE username = ?", t.feedback->author))
                add_activity(s, *author, *group, "commented", t.document, *doc, "document", t.message);
        }
        return add_event(s, e);
    });
}

// The wait comes before the work, so the first event appears after one full period, and a stop
// request ends the loop without making another. The product is an int, so period_sec must not
// exceed 2147483.
void run_demo_events(Service& s, int period_sec) {
    while (!s.control.wait_for_stop(period_sec * 1000)) {
        // The try block sits inside the loop so that one failed event does not end the series. Its
        // database changes are already rolled back by then, but the counter has moved on, so the
        // next period tries the following entry.
        try {
            if (auto id = add_next_demo_event(s)) s.say("[demo] new notification event " + *id);
        } catch (const std::exception& e) {
            s.say(std::string("[error] demo event: ") + e.what());
        }
    }
}

}  // namespace devservice
