#pragma once
// Standard reason phrases of HTTP status codes and the "404 Not Found" form used in
// messages.
#include <string>
#include <string_view>

namespace platform::http {

// The standard reason phrase of `status` (RFC 9110, plus 429, 431 and 511 of RFC 6585);
// empty when the code has none.
std::string_view reason_phrase(int status);

// "404 Not Found"; a code without a standard phrase reads "599 <unknown status code>".
std::string status_text(int status);

}  // namespace platform::http
