/*
 * Reviews a text with fixed rules and returns feedback items tied to numbered paragraphs.
 * analyse_document splits the content into paragraphs, and these into sentences, words and
 * quotations, then looks for long sentences, repeated words and quoted passages, the last also in
 * the other documents it is given. The helpers keep no changing state, so the same input gives the
 * same result. The result has at least one item and one chunk id, even for empty content.
 */
#include "devservice/src/feedback_rules.hpp"

#include <algorithm>
#include <cctype>
#include <map>

namespace devservice {

namespace {

// The limit itself is still accepted: 30 words pass and 31 are reported. For repeats the limit
// already counts, so the third appearance triggers an item.
constexpr size_t kLongSentenceWords = 30;
constexpr int kRepeatCount = 3;
constexpr size_t kMaxItems = 12;

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    // Text of nothing but white space has no first character to start from, and substr would throw
    // on npos.
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Paragraphs: runs of text separated by blank lines.
std::vector<std::string> paragraphs(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    size_t pos = 0;
    // The test is <= so that empty text, or text ending in a newline, gets one last pass with an
    // empty line. "a\n\nb" gives the lines "a", "" and "b", and so two paragraphs. A line holding
    // just "\r" counts as blank too.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (trimmed(line).empty()) {
            if (!trimmed(current).empty()) out.push_back(trimmed(current));
            current.clear();
        } else {
            current += current.empty() ? line : "\n" + line;
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    // The last paragraph usually has no blank line after it, so it is added here.
    if (!trimmed(current).empty()) out.push_back(trimmed(current));
    return out;
}

// Sentences end at ".", "!" or "?" followed by white space or the end.
std::vector<std::string> sentences(const std::string& paragraph) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < paragraph.size(); ++i) {
        char c = paragraph[i];
        // The white space test keeps "3.5" in one piece, but "e.g. this" is split after "e.g.".
        // The cast is needed because isspace is undefined for negative char values.
        bool end = (c == '.' || c == '!' || c == '?') &&
                   (i + 1 == paragraph.size() || std::isspace(static_cast<unsigned char>(paragraph[i + 1])));
        // The end of the paragraph closes a sentence even without a mark, so a heading counts as
        // one.
        if (end || i + 1 == paragraph.size()) {
            std::string s = trimmed(paragraph.substr(start, i + 1 - start));
            if (!s.empty()) out.push_back(s);
            start = i + 1;
        }
    }
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        // Bytes with the high bit set count as letters, which keeps accented UTF-8 words in one
        // piece. "don't" is one word, while "re-use" gives "re" and "use".
        if (std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80) || c == '\'') {
            w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

bool is_common(const std::string& w) {
    static const std::set<std::string> common = {"about", "after", "again", "their", "there", "these", "those",
                                                 "which", "where", "while", "would", "could", "should", "other",
                                                 "being", "because", "through", "within", "without"};
    // The length is in bytes, so words under five bytes are skipped as too ordinary to report; the
    // list therefore needs just the longer ones.
    return w.size() < 5 || common.count(w) > 0;
}

// Quoted passages of three or more words, in straight or curly double quotes.
std::vector<std::string> quotes(const std::string& paragraph) {
    std::vector<std::string> out;
    const std::pair<std::string, std::string> marks[] = {{"\"", "\""}, {"\xE2\x80\x9C", "\xE2\x80\x9D"}};
    for (const auto& [open, close] : marks) {
        size_t pos = 0;
        while ((pos = paragraph.find(open, pos)) != std::string::npos) {
            size_t end = paragraph.find(close, pos + open.size());
            if (end == std::string::npos) break;
            std::string q = trimmed(paragraph.substr(pos + open.size(), end - pos - open.size()));
            if (words(q).size() >= 3 && q.size() <= 400) out.push_back(q);
            // Continues after the closing mark. Straight quotes open and close with the same
            // character, so otherwise the closing one would be taken for the start of the next
            // quotation.
            pos = end + close.size();
        }
    }
    return out;
}

}  // namespace

Analysis analyse_document(const std::string& document_id, const std::string& content,
                          const std::vector<OtherDocument>& others) {
    Analysis a;
    const auto paras = paragraphs(content);
    for (size_t p = 0; p < paras.size(); ++p) {
        // Numbers start at 1, so the first paragraph of doc1 is "doc1-c1". They follow position:
        // inserting a paragraph shifts the ids of those after it.
        const std::string chunk_id = document_id + "-c" + std::to_string(p + 1);
        a.chunk_ids.push_back(chunk_id);
        const auto sents = sentences(paras[p]);

        for (const auto& s : sents) {
            const size_t n = words(s).size();
            if (n > kLongSentenceWords) {
                a.items.push_back({"**Long sentence** (" + std::to_string(n) +
                                       " words). Consider splitting it so that each sentence carries one idea.",
                                   chunk_id, s, nlohmann::json::array()});
            }
        }

        std::map<std::string, int> counts;
        // Keeps words in order of first appearance, as the map alone would list them
        // alphabetically.
        std::vector<std::string> order;
        for (const auto& w : words(paras[p])) {
            if (is_common(w)) continue;
            if (counts[w]++ == 0) order.push_back(w);
        }
        for (const auto& w : order) {
            if (counts[w] < kRepeatCount) continue;
            // Shows the first sentence that contains the word as a whole word; the initial value
            // is a fallback.
            std::string passage = sents.empty() ? paras[p] : sents.front();
            for (const auto& s : sents) {
                auto ws = words(s);
                if (std::find(ws.begin(), ws.end(), w) != ws.end()) {
                    passage = s;
                    break;
                }
            }
            a.items.push_back({"**Repeated word**: \"" + w + "\" appears " + std::to_string(counts[w]) +
                                   " times in this passage. A synonym or a restructured sentence may read better.",
                               chunk_id, passage, nlohmann::json::array()});
        }

        for (const auto& q : quotes(paras[p])) {
            FeedbackItem item{"**Quoted passage**: make sure the source of \"" + q + "\" is cited.", chunk_id, q,
                              nlohmann::json::array()};
            for (const auto& other : others) {
                // The match is exact, including case and line breaks. Nothing here compares ids,
                // so the caller must leave the document itself out of others, or its quotations
                // would be found in their own source.
                if (other.content.find(q) == std::string::npos) continue;
                item.references.push_back({{"title", other.title},
                                           {"author", other.author},
                                           {"content", q},
                                           {"type", "document"},
                                           {"document_id", other.id}});
                a.overlapping_owners.insert(other.owner_id);
            }
            if (!item.references.empty()) {
                item.feedback = "**Quoted passage** also found in " + std::to_string(item.references.size()) +
                                " document(s) of this group; check that the two texts agree.";
            }
            a.items.push_back(std::move(item));
        }
    }
    // Items are in paragraph order, so the cut drops those from the end of the text. chunk_ids and
    // overlapping_owners are not cut and may cover more than the items left.
    if (a.items.size() > kMaxItems) a.items.resize(kMaxItems);
    if (a.items.empty()) {
        std::string passage = paras.empty() ? "" : (sentences(paras.front()).empty() ? paras.front() : sentences(paras.front()).front());
        a.items.push_back({"**Reads well**: no long sentences, repeated words or unattributed quotations found.",
                           a.chunk_ids.empty() ? document_id + "-c1" : a.chunk_ids.front(), passage,
                           nlohmann::json::array()});
        // Empty content has no paragraphs, so a first chunk is made up to give the item's chunk id
        // an entry in the list.
        if (a.chunk_ids.empty()) a.chunk_ids.push_back(document_id + "-c1");
    }
    return a;
}

}  // namespace devservice
