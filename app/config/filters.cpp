/*
 * Decides by name alone which folders are passed over and which files are accepted, using lists
 * built into the program. FILTERS() lower-cases the lists once and shares the result, and both
 * checks lower-case the name they are given, so letter case makes no difference. file_filters_json
 * reports those same shared lists.
 */
#include "app/config/filters.hpp"

#include <algorithm>

#include "app/config/unicode.hpp"

namespace velmora::config {

namespace {

FileFiltersRaw constant_filters() {
    // The four lists are matched to members by position, so their order matters. Each text
    // extension is also an allowed one; .pdf and .docx, for example, are allowed without being
    // text.
    return {
        {".git", ".hg", ".svn", ".idea", ".vscode", "node_modules", "__pycache__", ".venv", "venv", "dist", "build",
         "target", ".velmora-trash"},
        {".ds_store", "~$", ".swp", ".swx", ".tmp"},
        {".txt", ".md", ".mdx", ".rtf", ".rtfd", ".html", ".htm", ".csv", ".json", ".yaml", ".yml",
         ".tex", ".py", ".js", ".jsx", ".ts", ".tsx", ".java", ".c", ".cpp", ".cs", ".go", ".rb",
         ".rs", ".xml", ".ini", ".cfg", ".toml", ".sql", ".ipynb", ".pdf", ".doc", ".docx", ".ppt",
         ".pptx", ".xls", ".xlsx", ".odt", ".ods", ".odp", ".pages", ".numbers", ".key"},
        {".txt", ".md", ".mdx", ".rtf", ".rtfd", ".html", ".htm", ".csv", ".json", ".ipynb", ".yaml",
         ".yml", ".tex", ".py", ".js", ".jsx", ".tsx", ".ts", ".java", ".c", ".cpp", ".cs", ".go",
         ".rb", ".rs", ".xml", ".ini", ".cfg", ".toml", ".sql"},
    };
}

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
    // A hash set has no dependable order, so sorting keeps the reported lists stable.
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

FileFiltersRaw builtin_file_filters() { return constant_filters(); }

FileFilters load_file_filters() {
    auto raw = builtin_file_filters();
    FileFilters f;
    for (const auto& p : raw.ignored_file_patterns) f.ignored_file_patterns.push_back(to_lower_unicode(p));
    for (const auto& d : raw.ignored_dir_names) f.ignored_dir_names.insert(to_lower_unicode(d));
    for (const auto& e : raw.allowed_extensions) f.allowed_extensions.insert(to_lower_unicode(e));
    for (const auto& e : raw.text_extensions) f.text_extensions.insert(to_lower_unicode(e));
    return f;
}

const FileFilters& FILTERS() {
    static const FileFilters filters = load_file_filters();
    return filters;
}

bool should_skip_dir(std::string_view name) {
    const std::string lower = to_lower_unicode(name);
    if (lower.starts_with('.')) return true;
    return FILTERS().ignored_dir_names.contains(lower);
}

bool is_allowed_file_name(std::string_view name) {
    const std::string lower = to_lower_unicode(name);
    // "~$" is tested at the front here, as in "~$report.docx"; the patterns below are compared
    // with the end, so ".swp" refuses "notes.txt.swp".
    if (lower.starts_with('.') || lower.starts_with("~$")) return false;
    const auto& f = FILTERS();
    for (const auto& pattern : f.ignored_file_patterns)
        if (lower.ends_with(pattern)) return false;
    // The last extension decides: "Report.PDF" is looked up as ".pdf", "a.tar.gz" as ".gz", which
    // is not listed. "README" and "notes." have none and are refused.
    auto dot = lower.rfind('.');
    if (dot == std::string::npos || dot + 1 == lower.size()) return false;
    return f.allowed_extensions.contains(lower.substr(dot));
}

nlohmann::json file_filters_json() {
    const auto& f = FILTERS();
    nlohmann::json j = nlohmann::json::object();
    j["allowed_extensions"] = sorted(f.allowed_extensions);
    j["ignored_dir_names"] = sorted(f.ignored_dir_names);
    j["ignored_file_patterns"] = f.ignored_file_patterns;
    j["text_extensions"] = sorted(f.text_extensions);
    return j;
}

}  // namespace velmora::config
