/*
 * Answers the requests a page makes under the app's own scheme. on_request sorts them: an address
 * outside the app is refused, the call path goes to the bridge, an answer path takes a stored text
 * out of LargeAnswers, and the rest is looked up as an asset. What is found becomes an input
 * stream and leaves through respond_stream, which sets the common headers. The parts of a large
 * text are streamed without being joined, kept alive by shared pointers. LargeAnswers has a lock;
 * the asset cache has none and relies on one thread.
 */
#include "platform/desktop/scheme.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/desktop/app_impl.hpp"
#include "platform/tasks/runtime.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

// Turns the index into an offset within one part. With a head of 10 bytes and a body of 100, index
// 115 becomes 105 after the head and then byte 5 of the tail. An index at or past size() is not
// caught.
char AnswerText::at(std::size_t i) const {
    if (i < head.size()) return head[i];
    i -= head.size();
    const std::size_t body_size = body ? body->size() : 0;
    if (i < body_size) return (*body)[i];
    return tail[i - body_size];
}

// `from` shrinks while whole parts are skipped and is 0 after the first part that gives bytes.
// With parts of 4, 6 and 2 bytes, from 3 and n 5 take 1 byte of the head and 4 of the body. A
// range past the end yields what there is.
void AnswerText::append_to(std::string& out, std::size_t from, std::size_t n) const {
    auto take = [&](const std::string& part) {
        if (n == 0) return;
        if (from >= part.size()) {
            from -= part.size();
            return;
        }
        const std::size_t k = std::min(n, part.size() - from);
        out.append(part, from, k);
        n -= k;
        from = 0;
    };
    take(head);
    if (body) take(*body);
    take(tail);
}

std::string AnswerText::flat() const {
    std::string out;
    out.reserve(size());
    append_to(out, 0, size());
    return out;
}

// After a false answer this hold simply ends on return. The limit itself still counts as small:
// exactly 1048576 bytes are freed in place.
bool let_go(std::shared_ptr<const AnswerText> text) {
    // With no weak references, a count of one means nobody else can take a hold meanwhile.
    // The body may be shared with other answers (and then is not freed here either way).
    if (!text || text.use_count() != 1 || text->size() <= kLetGoAtOnce) return false;
    platform::tasks::spawn([text = std::move(text)]() mutable { text.reset(); });
    return true;
}

std::string LargeAnswers::keep(std::shared_ptr<const AnswerText> text) {
    std::string id = random_token();
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // Expired texts are swept only here, so one that nobody fetched stays until the next keep
    // after its minute, and take does not look at the age.
    for (auto it = by_id_.begin(); it != by_id_.end();)
        it = now - it->second.since > std::chrono::minutes(1) ? by_id_.erase(it) : std::next(it);
    by_id_[id] = {now, std::move(text)};
    return id;
}

std::shared_ptr<const AnswerText> LargeAnswers::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return nullptr;
    // Moving the text out and erasing the entry under one lock is what makes the id work once,
    // even for two fetches at the same time.
    auto text = std::move(it->second.text);
    by_id_.erase(it);
    return text;
}

namespace {
void finish_not_found(WebKitURISchemeRequest* request) {
    glib::Owned<GError> error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found")};
    webkit_uri_scheme_request_finish_error(request, error.get());
}
}  // namespace

void AssetScheme::register_on(WebKitWebContext* context) {
    const std::string& scheme = app_.options.scheme;
    // The context stores a plain pointer to this object with no destroy callback, so the object
    // must outlive the requests the context can still deliver.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &AssetScheme::on_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void AssetScheme::on_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<AssetScheme*>(data);
    const AppOptions& options = self->app_.options;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The second comparison lets in the bare scheme and host without a trailing slash.
    if (!self->app_.is_app_uri(uri) && std::string(uri ? uri : "") != options.scheme + "://" + options.host) {
        finish_not_found(request);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path && std::strcmp(path, kCallPath) == 0) {
        self->app_.bridge.take_posted(request);
        return;
    }
    if (self->serve_large_answer(request, path ? path : "")) return;
    // The resources are asked first, so a resource hides an asset that would resolve for the same
    // path.
    const EmbeddedAsset* asset = path ? options.resources.find(path) : nullptr;
    if (!asset) asset = options.assets.resolve(path ? path : "/");
    GBytes* bytes = asset ? self->asset_bytes(asset) : nullptr;
    if (!bytes) {
        finish_not_found(request);
        return;
    }
    gsize size = 0;
    const void* raw = g_bytes_get_data(bytes, &size);
    // The type is judged from the key and at most the first 16 bytes; an empty asset gives an
    // empty head.
    std::vector<std::uint8_t> head(static_cast<const std::uint8_t*>(raw),
                                   static_cast<const std::uint8_t*>(raw) + std::min<gsize>(size, 16));
    self->respond(request, bytes, content_type_for(asset->key, head));
}

bool AssetScheme::serve_large_answer(WebKitURISchemeRequest* request, const std::string& path) {
    // Tests for the prefix at position 0. True means the request has been finished, also when the
    // id is unknown; otherwise on_request would go on and look for an asset under that path.
    if (path.rfind(kAnswerPath, 0) != 0) return false;
    auto text = large_answers_->take(path.substr(std::strlen(kAnswerPath)));
    if (!text) {
        finish_not_found(request);
        return true;
    }
    respond_json(request, std::move(text));
    return true;
}

namespace {
// The hold a part's bytes keep on their answer; WebKit lets go of the bytes on the main
// thread once it has read them, and the last of them lets go of a large text on a worker.
void let_go_of_bytes(gpointer data) {
    auto held = glib::OneShot<std::shared_ptr<const AnswerText>>::take(data);
    let_go(std::move(*held));
}
}  // namespace

void AssetScheme::respond_json(WebKitURISchemeRequest* request, std::shared_ptr<const AnswerText> text) {
    // Each part's bytes keep the whole answer alive until WebKit has read them.
    using Held = std::shared_ptr<const AnswerText>;
    glib::Owned<GInputStream> stream{g_memory_input_stream_new()};
    auto add = [&](const std::string& part) {
        // Each non-empty part takes its own copy of the shared pointer, released by
        // let_go_of_bytes, so the text lives until the last part is freed. An empty part needs
        // neither bytes nor a hold.
        if (part.empty()) return;
        glib::Owned<GBytes> bytes{g_bytes_new_with_free_func(part.data(), part.size(), &let_go_of_bytes,
                                                             glib::OneShot<Held>::release(text))};
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), bytes.get());
    };
    add(text->head);
    if (text->body) add(*text->body);
    add(text->tail);
    respond_stream(request, stream.get(), static_cast<gint64>(text->size()), "application/json");
}

void AssetScheme::respond(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& type) {
    glib::Owned<GInputStream> stream{g_memory_input_stream_new_from_bytes(bytes)};
    respond_stream(request, stream.get(), static_cast<gint64>(g_bytes_get_size(bytes)), type);
}

// `size` must equal the bytes the stream will give, since it is announced as the response's
// length.
void AssetScheme::respond_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size,
                                 const std::string& type) {
    glib::Owned<WebKitURISchemeResponse> response{webkit_uri_scheme_response_new(stream, size)};
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    const std::string& csp = app_.options.content_security_policy;
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // With sniffing off, the page depends on the content type being right.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers bytes that the cache owns; the caller must not unref them.
GBytes* AssetScheme::asset_bytes(const EmbeddedAsset* asset) {
    auto it = cache_.find(asset);
    if (it != cache_.end()) return it->second.get();
    auto bytes = brotli_decompress(asset->data, asset->size, asset->original_size);
    if (!bytes) {
        std::fprintf(stderr, "[desktop] %s: %s\n", std::string(asset->key).c_str(), bytes.error().c_str());
        return nullptr;
    }
    // The entry is made only after decompression succeeded, so a failure leaves no empty entry
    // behind and the next request tries again. g_bytes_new copies, so the decompressed buffer may
    // go.
    auto& held = cache_[asset];
    held.reset(g_bytes_new(bytes->data(), bytes->size()));
    return held.get();
}

}  // namespace platform::desktop
