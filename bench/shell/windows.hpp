#pragma once
// The two windows the shell benchmark starts, each in a child process of its own: the
// program's shell (as app/main.cpp builds it) and the bare WebKitGTK baseline. Each
// reports its figures as "FIG name value" lines on standard output and returns its exit
// status.
#include <string>

namespace bench {

// How long after load a window's start is measured: 4 s, or VELMORA_BENCH_AFTER_LOAD_S
// seconds (to see what a view does later, when it begins to composite, say).
double cpu_seconds_after_load();

struct ChildOptions {
    // Also measure the bridge once the splash is gone (sequential and concurrent calls).
    bool bridge = false;
    // Also the page's start timing and the idle CPU share.
    bool idle = false;
    // The CPU share while a dialog is open: its first 3 s and from 11 s to 21 s. The program
    // opens Get Started (its home is signed in: a signed-out page closes it) and reports
    // whether it was still open at the end; the bare page measures the same windows as it is.
    bool dialog = false;
    // Bare window only: serve a bare page (a heading and one small script) in place of the
    // program's page, the reference for what the page itself costs at start.
    bool bare_page = false;
    // Bare window only: serve the onboarding stage's hero line alone, with its two
    // animations (the floor of what drawing that stage costs).
    bool hero_page = false;
    // Also the CPU of each thread group of the window's processes (see common_figures).
    bool threads = false;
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
    // A burst of 10,000 calls at once: the program's record_client_metric (through the
    // page's recordClientMetric and through the bare interface), the bare window's bare
    // reply-message handler; with the longest main-loop gap meanwhile.
    bool burst = false;
    // Program only: a 10 MB string argument in a fresh home, beside a 10 MB JSON.parse in the page.
    bool bigarg = false;
    // Program only: load_settings, save_settings and clear_tasks on the huge settings and
    // state files of its home, with the longest main-loop gap meanwhile.
    bool huge = false;
    // Program only: rounds of 2,000 mixed calls against a slow service (the API base comes
    // in VELMORA_BENCH_API_BASE), with the program's RSS after each round.
    bool memory = false;
    // Program only: without the menu, tray and start-up options of the start-up hook.
    bool no_setup = false;
};

int run_bare_window(const ChildOptions& options);
int run_program_window(const ChildOptions& options);

}  // namespace bench
