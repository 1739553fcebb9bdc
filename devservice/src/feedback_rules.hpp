#pragma once
// The small, deterministic feedback generator behind the upload endpoint: long sentences,
// words repeated within a passage, and quoted passages (with the group's documents that
// contain the same words as references).
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice {

struct OtherDocument {
    std::string id, title, content, owner_id, author;
};

struct FeedbackItem {
    std::string feedback;       // Markdown text
    std::string chunk_id;
    std::string chunk_content;  // a passage quoted exactly from the text
    nlohmann::json references = nlohmann::json::array();
};

struct Analysis {
    std::vector<std::string> chunk_ids;
    std::vector<FeedbackItem> items;
    std::set<std::string> overlapping_owners;  // owners of referenced documents
};

Analysis analyse_document(const std::string& document_id, const std::string& content,
                          const std::vector<OtherDocument>& others);

}  // namespace devservice
