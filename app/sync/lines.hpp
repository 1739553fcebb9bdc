#pragma once
// Reading an agent's output stream line by line.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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
void read_lines(int fd, const std::function<void(std::string_view line)>& on_line);

// The line with every occurrence of `secret` replaced by "[redacted]" (an empty secret
// changes nothing).
std::string redact(std::string_view line, std::string_view secret);

}  // namespace velmora::sync
