#include "app/config/commands.hpp"

namespace velmora::config {

platform::Result<nlohmann::json> load_settings() { return platform::fail("load_settings is not available yet"); }
platform::Result<nlohmann::json> save_settings(const nlohmann::json&) { return platform::fail("save_settings is not available yet"); }
platform::Result<nlohmann::json> get_state() { return platform::fail("get_state is not available yet"); }
platform::Result<nlohmann::json> clear_tasks() { return platform::fail("clear_tasks is not available yet"); }
platform::Result<nlohmann::json> get_file_filters() { return platform::fail("get_file_filters is not available yet"); }

}  // namespace velmora::config
