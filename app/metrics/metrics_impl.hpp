#pragma once
// Pieces shared by the metrics sources, not offered to other subsystems.
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::metrics::detail {

// Held around every append (with its rotation) and every clearing of the metrics files
// by this process, so that they never overlap.
std::mutex& append_lock();

// The category of a kind text as it stands (lower-cased, not trimmed): "issue" for issue,
// error and diagnostic, else "usage".
std::string kind_category(std::string_view kind);

}  // namespace velmora::metrics::detail
