// velmora-sync: the stand-in sync agent. Command lines:
//   velmora-sync --api BASE sync [--no-feedback] [--watch] --root R...
//   velmora-sync --api BASE repair [--process-missing|--no-process-missing] --root R...
// The sign-in token comes from VELMORA_AUTH_TOKEN only.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "sidecar/agent.hpp"

int main(int argc, char** argv) {
    // Ends with the program that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    auto options = velmora::agent::parse_args(args, error);
    if (!options) {
        std::fprintf(stderr, "velmora-sync: %s\n", error.c_str());
        return 2;
    }
    if (options->command == "repair") {
        int removed = velmora::agent::repair_pass(*options);
        velmora::agent::say("[agent] repair done: forgot " + std::to_string(removed) + " missing files");
        return 0;
    }
    const char* token = std::getenv("VELMORA_AUTH_TOKEN");
    if (!token || !*token) {
        std::fprintf(stderr, "velmora-sync: not signed in (no token in the environment)\n");
        return 3;
    }
    // How often a watching agent asks the service what changed there.
    int interval = 30;
    if (const char* poll = std::getenv("VELMORA_SYNC_WATCH_POLL_SEC")) interval = std::max(1, std::atoi(poll));
    if (options->watch) velmora::agent::watch_loop(*options, token, interval);
    auto result = velmora::agent::sync_pass(*options, token);
    if (result.unauthorised) return 3;
    return result.failed ? 1 : 0;
}
