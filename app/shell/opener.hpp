#pragma once
// Handing URLs and paths to the desktop's opener (xdg-open), started without a shell with
// the target as its one argument, not waited for, reaped in the background.
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace velmora::shell {

// Whether a web link may go to the opener; answers the text unchanged when it may. Accepted:
// an http or https URL that parses, begins with its scheme and holds no control character;
// a mailto: link without control characters (blanks are fine), without an encoded CR or LF, whose
// query fields are only subject, body, cc and to (in any letter case, percent-encoded or
// not), so that no link attaches a local file, adds a hidden recipient or a header. Anything
// else, and any text starting with "-" (which the opener would read as an option), fails
// with a clear error.
platform::Result<std::string> checked_external_url(std::string_view text);

// Starts the opener on `target`; fails with the operating system's error text of the
// failed start. The opener program is "xdg-open" found on the search path.
platform::Status open_external_target(const std::string& target);

}  // namespace velmora::shell
