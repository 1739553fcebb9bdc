// Answer texts of the bridge: their parts read as one text, and where the last hold of a
// large one is let go of.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/desktop/scheme.hpp"

namespace {

using platform::desktop::AnswerText;
using platform::desktop::kLetGoAtOnce;
using platform::desktop::let_go;

// A body text that reports the thread it is freed on.
class WatchedBody {
public:
    platform::desktop::JsonText make(std::size_t size) {
        return platform::desktop::JsonText(new std::string(size, 'x'), [this](const std::string* text) {
            delete text;
            std::lock_guard lock(mutex_);
            freed_on_ = std::this_thread::get_id();
            freed_.notify_all();
        });
    }
    // The thread the body was freed on, once it is (waiting up to five seconds).
    std::optional<std::thread::id> freed_on() {
        std::unique_lock lock(mutex_);
        freed_.wait_for(lock, std::chrono::seconds(5), [&] { return freed_on_.has_value(); });
        return freed_on_;
    }
    bool freed() {
        std::lock_guard lock(mutex_);
        return freed_on_.has_value();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::optional<std::thread::id> freed_on_;
};

TEST(AnswerText, ItsPartsReadAsOneText) {
    AnswerText text{"{\"v\":", std::make_shared<const std::string>("[1,2,3]"), "}"};
    EXPECT_EQ(text.size(), 13u);
    EXPECT_EQ(text.flat(), "{\"v\":[1,2,3]}");
    std::string out;
    text.append_to(out, 3, 6);  // across the head and the body
    EXPECT_EQ(out, "\":[1,2");
    out.clear();
    text.append_to(out, 10, 3);  // across the body and the tail
    EXPECT_EQ(out, "3]}");
    EXPECT_EQ(text.at(0), '{');
    EXPECT_EQ(text.at(5), '[');
    EXPECT_EQ(text.at(12), '}');
}

TEST(AnswerText, TheLastHoldOfALargeTextIsLetGoOfOnAWorker) {
    WatchedBody body;
    auto text = std::make_shared<const AnswerText>(AnswerText{"{", body.make(kLetGoAtOnce + 1), "}"});
    EXPECT_TRUE(let_go(std::move(text)));
    const auto freed_on = body.freed_on();
    ASSERT_TRUE(freed_on.has_value()) << "the text was never freed";
    EXPECT_NE(*freed_on, std::this_thread::get_id());
}

TEST(AnswerText, SmallTextsAndTextsStillHeldElsewhereAreLetGoOfInPlace) {
    struct Case {
        const char* what;
        std::size_t size;
        bool held_elsewhere;
    };
    const Case cases[] = {
        {"a small text, its last hold", 1000, false},
        {"a text of exactly the bound", kLetGoAtOnce - 2, false},
        {"a large text another answer still holds", kLetGoAtOnce * 2, true},
        {"a small text another answer still holds", 10, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchedBody body;
        auto text = std::make_shared<const AnswerText>(AnswerText{"{", body.make(c.size), "}"});
        auto other = c.held_elsewhere ? text : nullptr;
        EXPECT_FALSE(let_go(std::move(text)));
        if (c.held_elsewhere) {
            EXPECT_FALSE(body.freed()) << "freed while another hold remains";
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(other->size(), c.size + 2);
            other.reset();
        }
        const auto freed_on = body.freed_on();
        ASSERT_TRUE(freed_on.has_value());
        EXPECT_EQ(*freed_on, std::this_thread::get_id());
    }
}

TEST(AnswerText, NothingToLetGoOfIsNoWork) { EXPECT_FALSE(let_go(nullptr)); }

}  // namespace
