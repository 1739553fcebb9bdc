#pragma once
// Reading an agent's output stream line by line, and carrying the lines from the reading
// threads to the main loop in bounded batches.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sync {

// The longest line passed on; the rest of a longer line is dropped and the line marked.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr std::string_view kTruncatedMark = " [line truncated]";

// Reads `fd` through an 8 KiB buffer until the end of the stream and calls `on_line` with
// every line: a line ends at "\n", and the terminator with a "\r" before it is not part of
// it; text after the last terminator is a last line. A line over kMaxLineBytes is cut at
// a character boundary below the cap and ends in kTruncatedMark. Lines that are not
// valid UTF-8 are passed over. Reading stops at the end of the stream and at a read error
// other than an interruption or a momentary lack of data. Closes `fd` at the end.
// `after_read` (may be empty) runs once the lines of each read have been passed on, before
// the next read (which may wait for more output). `on_error` (may be empty) is told of
// each line passed over (kNotUtf8) and of the read error that ends the reading (its os
// error text), in their place among the lines.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
void read_lines(int fd, const std::function<void(std::string_view line)>& on_line,
                const std::function<void()>& after_read = {},
                const std::function<void(std::string_view error)>& on_error = {});

// The line with every occurrence of `secret` replaced by "[redacted]" (an empty secret
// changes nothing).
std::string redact(std::string_view line, std::string_view secret);

// The line that stands in a batch where a full queue dropped `count` lines:
// "[sync-log] 1234 lines dropped" ("[sync-log] 1 line dropped" for one).
std::string dropped_lines_text(std::size_t count);

// A first-in first-out queue of lines with a bound on its lines and bytes. When a new
// line takes it over a bound, its oldest lines are dropped and one count of them stands
// in their place, so a reader that outpaces the consumer costs bounded memory and the
// consumer still learns what it missed. An exit line (one containing "[sync-exit]", which
// the page needs to see a run end) is passed over by the drops while other lines can go.
// Not synchronised: its owner locks it.
class LineQueue {
public:
    struct Limits {
        std::size_t lines;
        std::size_t bytes;
    };
    static constexpr Limits kDefaultLimits{500, 512u << 10};

    explicit LineQueue(Limits limits = kDefaultLimits) : limits_(limits) {}

    void push(std::string line);
    // Every line in order, the drop count as dropped_lines_text at the place of the lines
    // it stands for; the queue is empty afterwards.
    std::vector<std::string> take();
    // The oldest `max_lines` entries only (the drop count counts as one), the rest stay.
    std::vector<std::string> take(std::size_t max_lines);
    bool empty() const { return entries_.empty(); }
    Limits limits() const { return limits_; }
    // Lines held (the drop count not counted) and their bytes.
    std::size_t lines() const { return entries_.size() - (marker_ ? 1 : 0); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::string text;
        std::size_t dropped = 0;  // more than 0: the drop count, in place of that many lines
    };
    bool over_limits() const { return lines() > limits_.lines || bytes_ > limits_.bytes; }
    void drop_oldest();

    Limits limits_;
    std::deque<Entry> entries_;
    std::optional<std::size_t> marker_;  // index of the drop count, when there is one
    std::size_t bytes_ = 0;
};

// Carries lines from any thread to a consumer on the main loop: all the lines queued
// since the last turn go over in one job, and the next job is posted only once the
// consumer has finished with the last batch, so a consumer slower than the readers sees
// larger batches (and, past the queue's bounds, a drop count) instead of a growing
// backlog of jobs.
//
// With a rest, the consumer gets a pause after each batch: the next batch goes no sooner
// than `rest` after the consumer finished with the last, so that a flood leaves the main
// loop and the consumer (a page) time for everything else, such as command answers. Lines
// that come meanwhile wait in the bounded queue; a line after a quiet spell longer than the
// rest goes at once.
struct BatchPacing {
    using Clock = std::chrono::steady_clock;
    Clock::duration rest{};  // zero: the next batch goes as soon as the last is done
    // Runs a job on the main loop once `delay` has passed; needed when there is a rest.
    std::function<void(Clock::duration delay, std::function<void()> job)> post_after;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // With a batch time, a batch holds as many lines as the consumer can take in about
    // that long, judged by how long it took with the last one (at least `min_batch`
    // lines; at most the queue's bound); the rest wait in the queue. Zero: every batch
    // takes all that waits.
    Clock::duration batch_time{};
    std::size_t min_batch = 50;
};

class LineBatcher : public std::enable_shared_from_this<LineBatcher> {
public:
    using Clock = BatchPacing::Clock;
    // Runs a job on the main loop.
    using Post = std::function<void(std::function<void()> job)>;
    // Takes a batch on the main loop; calls `done` (on the main loop, at once or later)
    // when the batch is dealt with.
    using Deliver = std::function<void(std::vector<std::string> lines, std::function<void()> done)>;
    using Pacing = BatchPacing;

    static std::shared_ptr<LineBatcher> create(Post post, Deliver deliver,
                                               LineQueue::Limits limits = LineQueue::kDefaultLimits,
                                               Pacing pacing = {});

    // From any thread; never waits for the consumer.
    void push(std::string line);

private:
    LineBatcher(Post post, Deliver deliver, LineQueue::Limits limits, Pacing pacing)
        : post_(std::move(post)), deliver_(std::move(deliver)), pacing_(std::move(pacing)), queue_(limits),
          batch_limit_(limits.lines + 1) {}
    // The time left of the rest after the last batch (zero when none is left); under mutex_.
    Clock::duration rest_left() const;
    void schedule(Clock::duration delay);
    void drain();
    void delivered();
    // Under mutex_: the next batch's size from how long the consumer took with the last.
    void size_next_batch(Clock::duration took);

    Post post_;
    Deliver deliver_;
    Pacing pacing_;
    std::mutex mutex_;
    LineQueue queue_;
    bool posted_ = false;      // a drain job is on its way to the main loop
    bool in_flight_ = false;   // the consumer has a batch it has not finished with
    Clock::time_point rest_until_{};  // no batch goes before this
    std::size_t batch_limit_;         // the most lines the next batch takes
    std::size_t in_flight_lines_ = 0;
    Clock::time_point sent_at_{};     // when the consumer got its batch
};

}  // namespace velmora::sync
