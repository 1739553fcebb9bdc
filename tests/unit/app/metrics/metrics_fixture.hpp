#pragma once
// A private home per test with settings that choose the two opt-ins (the token in the
// settings file, never in the secret store), and small helpers for the metrics files.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/metrics/metrics.hpp"
#include "tests/support/temp_home.hpp"

namespace metricstest {

namespace fs = std::filesystem;
using nlohmann::json;

inline void write_settings(bool analytics, bool diagnostics, std::optional<std::string> token = std::nullopt,
                           std::string base = "https://api.velmora.example/api") {
    auto cfg = velmora::config::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.analytics_opt_in = analytics;
    cfg.diagnostics_opt_in = diagnostics;
    cfg.auth_token = std::move(token);
    cfg.base_url = std::move(base);
    ASSERT_TRUE(velmora::config::write_cfg(cfg).ok());
}

// The lines of a file, without their "\n" (a missing file has none).
inline std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A metrics line as the recorder writes it, with chosen fields.
inline std::string line_text(const std::string& id, const std::string& event, const std::string& kind, double ts,
                             json payload = json::object()) {
    velmora::metrics::MetricLine line;
    line.client_event_id = id;
    line.event = event;
    line.kind = kind;
    line.ts = ts;
    line.payload = std::move(payload);
    line.app_version = "0.2.21";
    return velmora::metrics::metric_line_text(line);
}

// Writes `lines` (each followed by "\n") as a whole file.
inline void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testsupport::write_text(path, text);
}

class MetricsTest : public testsupport::TempHomeTest {
protected:
    fs::path dir() const { return velmora::config::cfg_dir(); }
    fs::path current() const { return velmora::metrics::metrics_path(); }
    fs::path prev() const { return velmora::metrics::prev_metrics_path(); }
};

}  // namespace metricstest
