/*
 * Turns a descriptor's bytes into checked lines and moves lines between threads in bounded
 * batches. read_lines blocks its calling thread and hands each line to a callback, which may pass
 * it on to LineBatcher::push. From there control runs in a cycle: push schedules a drain, drain
 * takes a batch from the LineQueue and delivers it, and the consumer's done call enters delivered,
 * which schedules the next drain if lines wait. The flags posted_ and in_flight_, kept under
 * mutex_, allow one drain job or one unfinished batch at a time, which preserves line order.
 * Callbacks run outside that lock.
 */
#include "app/sync/lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/fs/fs.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::sync {


void read_lines(int fd, const std::function<void(std::string_view line)>& on_line,
                const std::function<void()>& after_read, const std::function<void(std::string_view error)>& on_error) {
    std::string line;
    bool truncated = false;
    auto finish = [&] {
        // The "\r" goes before the cut, so that a line of exactly kMaxLineBytes followed by "\r\n"
        // is passed on whole and unmarked. A blank line still reaches on_line, as an empty string.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (truncated) {
            line.resize(platform::text::utf8_prefix_within(line, kMaxLineBytes));
            line += kTruncatedMark;
        }
        if (platform::text::is_valid_utf8(line)) {
            on_line(line);
        } else if (on_error) {
            on_error(kNotUtf8);
        }
        line.clear();
        truncated = false;
    };
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // On a non-blocking descriptor, waiting here without a time limit keeps the loop
                // from spinning until data or a hang-up comes.
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            // A lasting error: the stream gives nothing more.
            if (on_error) on_error(platform::fs::os_error_text(errno));
            break;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            std::size_t nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            // Keep one byte past the cap (and a "\r") so that the cut and the mark are
            // decided when the line ends.
            const std::size_t room = kMaxLineBytes + 2 > line.size() ? kMaxLineBytes + 2 - line.size() : 0;
            if (piece.size() > room) {
                line.append(piece.substr(0, room));
                truncated = true;
            } else {
                line.append(piece);
            }
            // One byte over the cap is tolerated only while it is a "\r" that may belong to the
            // terminator. If more text follows instead of "\n", the size reaches the cap plus 2
            // and the line counts as truncated.
            if (line.size() > kMaxLineBytes + (line.ends_with('\r') ? 1 : 0)) truncated = true;
            if (nl == std::string_view::npos) break;
            finish();
            chunk.remove_prefix(nl + 1);
        }
        if (after_read) after_read();
    }
    if (!line.empty() || truncated) finish();
    ::close(fd);
}

std::string redact(std::string_view line, std::string_view secret) {
    if (secret.empty()) return std::string(line);
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = line.find(secret, start);
        if (at == std::string_view::npos) break;
        out.append(line.substr(start, at - start));
        out += "[redacted]";
        // The search resumes after the match, so matches do not overlap and the replacement text
        // is not searched: "aa" in "aaa" gives "[redacted]a".
        start = at + secret.size();
    }
    out.append(line.substr(start));
    return out;
}

std::string dropped_lines_text(std::size_t count) {
    return "[sync-log] " + std::to_string(count) + (count == 1 ? " line dropped" : " lines dropped");
}

namespace {

// How far past the drop count a drop looks for a line other than an exit line.
constexpr std::size_t kKeptScan = 64;

bool is_exit_line(std::string_view text) { return text.find("[sync-exit]") != std::string_view::npos; }

}  // namespace

void LineQueue::push(std::string line) {
    bytes_ += line.size();
    entries_.push_back({std::move(line), 0});
    // The newest line always stays.
    while (over_limits() && lines() > 1) drop_oldest();
}

void LineQueue::drop_oldest() {
    const std::size_t first = marker_ ? *marker_ + 1 : 0;
    const std::size_t last = entries_.size() - 1;  // the newest line is not dropped
    // Without a drop count this cannot hold, because push calls only with two or more lines. With
    // one, the same condition means at least one line stands before it, so the front entry is a
    // line and the index can move down by one.
    if (first >= last) {
        // Only lines kept before the drop count are older than the newest: the oldest goes.
        bytes_ -= entries_.front().text.size();
        entries_.pop_front();
        --*marker_;
        ++entries_[*marker_].dropped;
        return;
    }
    // If the scan meets nothing but exit lines, the oldest line after the drop count goes, so the
    // bounds hold even in a run of exit lines.
    std::size_t victim = first;
    for (std::size_t i = first; i < last && i < first + kKeptScan; ++i) {
        if (!is_exit_line(entries_[i].text)) {
            victim = i;
            break;
        }
    }
    bytes_ -= entries_[victim].text.size();
    if (!marker_) {
        // The first victim's slot becomes the drop count; later victims are erased and added to
        // it. With a bound of 3 lines, pushing a, b, c, d leaves [1 dropped, b, c, d], and e then
        // gives [2 dropped, c, d, e].
        entries_[victim] = Entry{std::string(), 1};
        marker_ = victim;
        return;
    }
    ++entries_[*marker_].dropped;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(victim));
}

std::vector<std::string> LineQueue::take() {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(e.dropped ? dropped_lines_text(e.dropped) : std::move(e.text));
    entries_.clear();
    // A deque keeps some of its blocks when cleared; a fresh one gives them back.
    std::deque<Entry>().swap(entries_);
    marker_.reset();
    bytes_ = 0;
    return out;
}

std::vector<std::string> LineQueue::take(std::size_t max_lines) {
    if (max_lines >= entries_.size()) return take();
    std::vector<std::string> out;
    out.reserve(max_lines);
    for (std::size_t i = 0; i < max_lines; ++i) {
        Entry& e = entries_.front();
        bytes_ -= e.text.size();
        out.push_back(e.dropped ? dropped_lines_text(e.dropped) : std::move(e.text));
        entries_.pop_front();
    }
    // A drop count that went out with this batch is forgotten, so a later drop starts a new one.
    // One that stayed moves forward with the entries: index 5 becomes 2 after taking 3.
    if (marker_) {
        if (*marker_ < max_lines)
            marker_.reset();
        else
            *marker_ -= max_lines;
    }
    return out;
}

std::shared_ptr<LineBatcher> LineBatcher::create(Post post, Deliver deliver, LineQueue::Limits limits, Pacing pacing) {
    return std::shared_ptr<LineBatcher>(new LineBatcher(std::move(post), std::move(deliver), limits, std::move(pacing)));
}

LineBatcher::Clock::duration LineBatcher::rest_left() const {
    if (pacing_.rest <= Clock::duration::zero() || !pacing_.post_after) return Clock::duration::zero();
    const auto now = pacing_.now();
    return rest_until_ > now ? rest_until_ - now : Clock::duration::zero();
}

void LineBatcher::push(std::string line) {
    bool post = false;
    Clock::duration delay{};
    {
        std::lock_guard lock(mutex_);
        queue_.push(std::move(line));
        // While a job is on its way or a batch is unfinished, the line only waits in the queue:
        // that drain or the following delivered picks it up.
        if (!posted_ && !in_flight_) {
            post = posted_ = true;
            delay = rest_left();
        }
    }
    // Scheduling happens after the lock is released, since a post_ that ran its job at once would
    // enter drain and block on mutex_.
    if (post) schedule(delay);
}

void LineBatcher::schedule(Clock::duration delay) {
    auto job = [self = shared_from_this()] { self->drain(); };
    if (delay > Clock::duration::zero())
        pacing_.post_after(delay, std::move(job));
    else
        post_(std::move(job));
}

void LineBatcher::drain() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(mutex_);
        posted_ = false;
        if (queue_.empty()) return;
        lines = queue_.take(batch_limit_);
        in_flight_ = true;
        in_flight_lines_ = lines.size();
        if (pacing_.batch_time > Clock::duration::zero()) sent_at_ = pacing_.now();
    }
    // Delivery is also outside the lock, because the consumer may call done at once and delivered
    // locks mutex_. Without that call in_flight_ stays set and no further batch goes.
    deliver_(std::move(lines), [self = shared_from_this()] { self->delivered(); });
}

void LineBatcher::size_next_batch(Clock::duration took) {
    const std::size_t most = queue_.limits().lines + 1;  // the lines and a drop count
    // Capping the lower bound at the upper one keeps the range valid for std::clamp when the
    // queue's bound is smaller than min_batch.
    const std::size_t least = std::min(std::max<std::size_t>(pacing_.min_batch, 1), most);
    // With a batch time of 10 ms, 400 lines that took 40 ms give a next limit of 100. A full batch
    // of 100 done within 5 ms raises it to 200; between 5 and 10 ms it stays. A quick batch that
    // was not full changes nothing.
    if (took > pacing_.batch_time) {
        // As many lines as went in the batch time at the pace of the last batch.
        const double fits = static_cast<double>(in_flight_lines_) * static_cast<double>(pacing_.batch_time.count()) /
                            static_cast<double>(took.count());
        batch_limit_ = std::clamp(static_cast<std::size_t>(fits), least, most);
    } else if (took * 2 <= pacing_.batch_time && in_flight_lines_ >= batch_limit_) {
        // A full batch that went quickly: the next may be larger.
        batch_limit_ = std::min(most, batch_limit_ * 2);
    }
}

void LineBatcher::delivered() {
    bool post = false;
    Clock::duration delay{};
    {
        std::lock_guard lock(mutex_);
        in_flight_ = false;
        if (pacing_.batch_time > Clock::duration::zero()) size_next_batch(pacing_.now() - sent_at_);
        // The rest counts from the end of the consumer's work, not from the sending, and is set
        // before rest_left reads it below.
        if (pacing_.rest > Clock::duration::zero()) rest_until_ = pacing_.now() + pacing_.rest;
        if (!queue_.empty() && !posted_) {
            post = posted_ = true;
            delay = rest_left();
        }
    }
    if (post) schedule(delay);
}

}  // namespace velmora::sync
