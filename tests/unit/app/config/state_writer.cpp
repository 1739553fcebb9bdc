// An outside writer of state.json, as the sync agent is one: adds one tracked file and one
// task per round through update_state, in a process of its own.
//   state_writer ROUNDS    (the settings directory comes from HOME)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/config/state.hpp"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 0;
    for (int i = 0; i < rounds; ++i) {
        auto st = velmora::config::update_state([i](nlohmann::json& state) -> platform::Result<bool> {
            if (!state.is_object()) state = nlohmann::json::object();
            state["files"]["/outside/" + std::to_string(i)] = {{"size", i}};
            state["tasks"]["outside-" + std::to_string(i)] = {{"status", "queued"}};
            return true;
        });
        if (!st) {
            std::fprintf(stderr, "state_writer: %s\n", st.error().c_str());
            return 1;
        }
    }
    return 0;
}
