/*
 * Parses files holding one JSON value per line, with the directory optionally taken from the
 * environment.
 */
#include "tests/support/jsonl.hpp"

#include <cstdlib>
#include <fstream>

namespace testsupport {

std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // The third argument turns exceptions off: bad text gives a discarded value, tested for
        // below, instead of throwing.
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) out.push_back(std::move(record));
    }
    return out;
}

std::vector<nlohmann::json> read_service_log(const std::string& name) {
    const char* dir = std::getenv("VELMORA_TEST_LOGS");
    if (!dir) return {};
    return read_jsonl(std::filesystem::path(dir) / name);
}

}  // namespace testsupport
