#pragma once
// A scripted transport: answers requests in order from a list and records what it was
// asked to send.
#include <deque>
#include <string>
#include <vector>

#include "platform/http/client.hpp"

namespace servicetest {

namespace http = platform::http;

struct Scripted {
    int status = 200;
    http::Headers headers;
    std::string body;
    std::optional<http::Failure> failure;
};

inline Scripted redirect(int status, std::string location) {
    return Scripted{status, {{"Location", std::move(location)}}, "", std::nullopt};
}
inline Scripted answer(int status, std::string body = "") { return Scripted{status, {}, std::move(body), std::nullopt}; }

class FakeTransport : public http::Transport {
public:
    std::deque<Scripted> script;
    std::vector<http::Request> sent;
    // When set, every request beyond the script gets this answer.
    std::optional<Scripted> otherwise;

    http::SendResult send(const http::Request& request) override {
        sent.push_back(request);
        Scripted next;
        if (!script.empty()) {
            next = script.front();
            script.pop_front();
        } else if (otherwise) {
            next = *otherwise;
        } else {
            return http::Failure{http::FailureKind::Send, request.url, "script ran out"};
        }
        if (next.failure) {
            http::Failure failure = *next.failure;
            failure.url = request.url;
            return failure;
        }
        http::Response response;
        response.status = next.status;
        response.url = request.url;
        response.headers = next.headers;
        response.body = next.body;
        return response;
    }
};

}  // namespace servicetest
