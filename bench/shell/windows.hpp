#pragma once
// The two windows the shell benchmark starts, each in a child process of its own: the
// program's shell (as app/main.cpp builds it) and the bare WebKitGTK baseline. Each
// reports its figures as "FIG name value" lines on standard output and returns its exit
// status.
#include <string>

namespace bench {

struct ChildOptions {
    // Also measure the bridge once the splash is gone (sequential and concurrent calls).
    bool bridge = false;
    // Program only: the main-loop stall during bursts of 200 concurrent commands.
    bool bursts = false;
    // Program only: main-thread time of a get_state answer of the state on disk and of a
    // 10 MB string argument.
    bool large = false;
    // Program only: local commands while 200 service calls hang (the API base comes in
    // VELMORA_BENCH_API_BASE; the child prints "WAIT hung" once the calls are sent and
    // "WAIT release" once it has measured, and waits each time for a line on standard
    // input: the parent sees the calls held at the service, then lets them end).
    bool hung = false;
    // Program only: without the menu, tray and start-up options of the start-up hook.
    bool no_setup = false;
};

int run_bare_window(const ChildOptions& options);
int run_program_window(const ChildOptions& options);

}  // namespace bench
