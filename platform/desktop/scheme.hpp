#pragma once
// The app's URI scheme: serves the embedded assets (decompressed once, then kept) under
// "<scheme>://<host>/" with the content security policy, and the one-time addresses under
// which large bridge answers wait until the page fetches them. Main thread, except the
// large-answer store, which any thread may fill.
#include <webkit2/webkit2.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop/app.hpp"
#include "platform/glib/owned.hpp"


namespace platform::desktop {

// The JSON text of one answer in up to three parts: a value given as its own text (shared
// with every other answer of that text) lies between a head and a tail and is never
// copied whole; any other answer is all head.
struct AnswerText {
    std::string head;
    JsonText body;
    std::string tail;

    std::size_t size() const { return head.size() + (body ? body->size() : 0) + tail.size(); }
    // The byte at `i` (below size()).
    char at(std::size_t i) const;
    // Appends the `n` bytes from `from` to `out`.
    void append_to(std::string& out, std::size_t from, std::size_t n) const;
    // The whole text as one.
    std::string flat() const;
};

// Lets go of an answer's text. When this is the last hold on a large one (its text over
// kLetGoAtOnce bytes), the text is freed on a worker: handing tens of megabytes back to the
// system takes the thread that does it tens of milliseconds, which the main thread must not
// spend. Any thread; answers whether the text went to a worker.
constexpr std::size_t kLetGoAtOnce = 1024 * 1024;
bool let_go(std::shared_ptr<const AnswerText> text);

// Texts of large answers by one-time id. Safe from any thread.
class LargeAnswers {
public:
    // Keeps the text under a fresh unguessable id and answers the id; answers not fetched
    // within a minute (their page went away) are dropped.
    std::string keep(std::shared_ptr<const AnswerText> text);
    // The text of that id, once; nullptr when there is none.
    std::shared_ptr<const AnswerText> take(const std::string& id);

private:
    struct Entry {
        std::chrono::steady_clock::time_point since;
        std::shared_ptr<const AnswerText> text;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> by_id_;
};

class AssetScheme {
public:
    // Path prefix of the one-time answer addresses.
    static constexpr const char* kAnswerPath = "/__answer/";
    // Address the page posts large calls to; the bridge takes them in and answers them.
    static constexpr const char* kCallPath = "/__call";

    explicit AssetScheme(App::Impl& app) : app_(app) {}
    AssetScheme(const AssetScheme&) = delete;
    AssetScheme& operator=(const AssetScheme&) = delete;

    // Registers the scheme on the context as secure and CORS-enabled.
    void register_on(WebKitWebContext* context);
    const std::shared_ptr<LargeAnswers>& large_answers() const { return large_answers_; }
    // Finishes a request with a JSON text, which WebKit streams to the page from where its
    // parts lie (no copy). Main thread.
    void respond_json(WebKitURISchemeRequest* request, std::shared_ptr<const AnswerText> text);

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer data);
    // Serves a large answer once, as JSON; false when the path is not an answer's.
    bool serve_large_answer(WebKitURISchemeRequest* request, const std::string& path);
    void respond(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& type);
    void respond_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const std::string& type);
    GBytes* asset_bytes(const EmbeddedAsset* asset);

    App::Impl& app_;
    std::map<const EmbeddedAsset*, platform::glib::Owned<GBytes>> cache_;
    std::shared_ptr<LargeAnswers> large_answers_ = std::make_shared<LargeAnswers>();
};

}  // namespace platform::desktop
