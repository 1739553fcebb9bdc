#pragma once
// Reading the JSON-lines logs that the fake desktop services of tests/env/services/ write
// into $VELMORA_TEST_LOGS.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// Every record of a JSON-lines file, in order; none when the file is missing. The fakes
// append while tests read: a line caught half-written is skipped (it is read whole on the
// next poll).
std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& file);

// read_jsonl of a file in $VELMORA_TEST_LOGS; none when that variable is unset.
std::vector<nlohmann::json> read_service_log(const std::string& name);

}  // namespace testsupport
