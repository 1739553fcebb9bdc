#pragma once
// The built-in file filters: which folders a walk never enters and which files are sync
// candidates. Built once per process (FILTERS), read without a lock afterwards.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::config {

struct FileFiltersRaw {
    std::vector<std::string> ignored_dir_names;
    std::vector<std::string> ignored_file_patterns;  // endings of file names
    std::vector<std::string> allowed_extensions;     // with the leading "."
    std::vector<std::string> text_extensions;        // with the leading "."
};

struct FileFilters {
    std::vector<std::string> ignored_file_patterns;  // lower-cased, in list order
    std::unordered_set<std::string> ignored_dir_names;
    std::unordered_set<std::string> allowed_extensions;
    std::unordered_set<std::string> text_extensions;
};

// The built-in lists, fixed in the program (the user cannot change them).
FileFiltersRaw builtin_file_filters();
// Lower-cases every entry and builds the sets.
FileFilters load_file_filters();
// The process-wide filters, built on first use.
const FileFilters& FILTERS();

// True for a folder the walks do not enter: a name starting with "." or one of the
// ignored folder names (letter case ignored).
bool should_skip_dir(std::string_view name);
// True for a sync candidate: not starting with "." or "~$", not ending in an ignored
// pattern, and with an allowed extension (letter case ignored).
bool is_allowed_file_name(std::string_view name);

// {allowed_extensions, ignored_dir_names, ignored_file_patterns, text_extensions}: the
// three sets sorted, the patterns in list order.
nlohmann::json file_filters_json();

}  // namespace velmora::config
