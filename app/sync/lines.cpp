#include "app/sync/lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/utf8.hpp"

namespace velmora::sync {

namespace {

// The longest prefix of `text` within `limit` bytes that does not split a character.
std::size_t char_boundary(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

void read_lines(int fd, const std::function<void(std::string_view line)>& on_line) {
    std::string line;
    bool truncated = false;
    auto finish = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (truncated) {
            line.resize(char_boundary(line, kMaxLineBytes));
            line += kTruncatedMark;
        }
        if (platform::text::is_valid_utf8(line)) on_line(line);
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
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            break;  // a lasting error: the stream gives nothing more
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
            if (line.size() > kMaxLineBytes + (line.ends_with('\r') ? 1 : 0)) truncated = true;
            if (nl == std::string_view::npos) break;
            finish();
            chunk.remove_prefix(nl + 1);
        }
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
        start = at + secret.size();
    }
    out.append(line.substr(start));
    return out;
}

}  // namespace velmora::sync
