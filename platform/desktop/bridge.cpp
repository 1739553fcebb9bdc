#include "platform/desktop/bridge.hpp"

#include <exception>
#include <memory>

#include "platform/desktop/app_impl.hpp"
#include "platform/json/json.hpp"
#include "platform/tasks/runtime.hpp"

namespace platform::desktop {

namespace glib = platform::glib;

namespace {
std::string message_error(const std::string& parse_error) {
    // The page's JSON.stringify writes a lone UTF-16 surrogate as an escape, which is
    // not text and cannot become UTF-8.
    if (parse_error.find("surrogate") != std::string::npos)
        return "Invalid argument: not valid text (it holds a lone UTF-16 surrogate)";
    return "Malformed bridge message: " + parse_error;
}
}  // namespace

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
// no longer WebKit's, which corrupts its heap. Text needs no context, and the JSON text
// is built on the thread that answers, so the main thread only hands it on.
//
// A large answer would still hold the main thread while WebKit copies it into one
// message, so beyond kLargeAnswer bytes the reply carries only a one-time address
// under the app's scheme; the page fetches the text from there, and WebKit streams it
// from the scheme handler in small pieces.
Reply Bridge::make_reply(WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    return Reply::to_function([reply, store = app_.scheme.large_answers()](bool ok, nlohmann::ordered_json value) {
        // Ordered all the way to the text, so a record keeps its members' order; the
        // envelope's own keys stay in byte order.
        nlohmann::ordered_json envelope = ok ? nlohmann::ordered_json{{"ok", true}, {"value", std::move(value)}}
                                             : nlohmann::ordered_json{{"error", std::move(value)}, {"ok", false}};
        auto text = std::make_shared<std::string>(platform::json::dump_compact(envelope));
        envelope = nullptr;  // a large answer is freed here, off the main thread
        if (text->size() > kLargeAnswer)
            text = std::make_shared<std::string>(dump_json(
                nlohmann::json{{"ok", true}, {"fetch", AssetScheme::kAnswerPath + store->keep(std::move(text))}}));
        App::post_to_main([reply, text] {
            webkit_script_message_reply_return_error_message(reply, text->c_str());
            webkit_script_message_reply_unref(reply);
        });
    });
}

// Reads one bridge message. Large texts are parsed on a worker, so that a big argument
// does not hold the main thread; `route` then runs on the main thread either way.
gboolean Bridge::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* raw,
                                   gpointer data) {
    Window* w = static_cast<Window*>(data);
    Bridge* self = &w->impl->bridge;
    Reply reply = self->make_reply(raw);
    // Only the app's own page in this window may use the bridge.
    if (!w->impl->is_app_uri(webkit_web_view_get_uri(w->view))) {
        reply.reject("The desktop bridge is not available to this page");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        reply.reject("Malformed bridge message");
        return TRUE;
    }
    glib::Owned<char> raw_text{jsc_value_to_string(value)};
    auto text = std::make_shared<std::string>(raw_text ? raw_text.get() : "");
    raw_text.reset();
    std::string label = w->options.label;
    if (text->size() <= kParseOnMainLimit) {
        self->route(label, platform::json::parse(*text), reply);
        return TRUE;
    }
    platform::tasks::spawn([self, label, text, reply] {
        auto parsed = std::make_shared<Result<nlohmann::json>>(platform::json::parse(*text));
        text->clear();
        App::post_to_main([self, label, parsed, reply] {
            if (app_exists()) self->route(label, std::move(*parsed), reply);
        });
    });
    return TRUE;
}

void Bridge::route(const std::string& label, Result<nlohmann::json> parsed, const Reply& reply) {
    Window* w = app_.windows.find(label);
    if (!w) {
        reply.reject("No window " + label);
        return;
    }
    if (!parsed) {
        reply.reject(message_error(parsed.error()));
        return;
    }
    nlohmann::json& msg = *parsed;
    if (!msg.is_object() || !msg.contains("token") || msg["token"] != app_.token) {
        reply.reject("The desktop bridge is not available to this page");
        return;
    }
    std::string kind = msg.value("kind", "");
    if (kind == "invoke") {
        CommandCall call{msg.value("name", ""), msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object(),
                         label, reply};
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
        app_.events.bind_listener(*w, msg["event"].get<std::string>());
        reply.resolve(nullptr);
    } else if (kind == "unlisten" && msg.contains("event") && msg["event"].is_string()) {
        app_.events.unbind_listener(*w, msg["event"].get<std::string>());
        reply.resolve(nullptr);
    } else {
        reply.reject("Malformed bridge message");
    }
}

}  // namespace platform::desktop
