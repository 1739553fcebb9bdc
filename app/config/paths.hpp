#pragma once
// Per-user locations. Nothing here creates a directory: the first write into the settings
// directory creates it, and a root is created when a path is first confined to it.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::config {

// $HOME when set and not empty, else the password database's home directory, else ".".
std::filesystem::path home_dir();
// ~/.velmora-desktop: config.json, state.json and the metrics files live here.
std::filesystem::path cfg_dir();
// ~/.velmora-desktop/config.json
std::filesystem::path cfg_path();
// ~/.velmora-desktop/state.json
std::filesystem::path state_path();
// The directory of the running executable; "." when it cannot be found.
std::filesystem::path exe_dir();
// ~/Velmora as text (./Velmora without a home directory).
std::string default_root();
// A list holding default_root() alone.
std::vector<std::string> default_root_paths();

}  // namespace velmora::config
