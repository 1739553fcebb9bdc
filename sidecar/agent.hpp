#pragma once
// The stand-in sync agent: walks the roots with the program's own candidate walk (what the
// sync estimate counts), uploads the new and changed files of group folders to the
// service, records what it did in state.json and queues the documents and groups that the
// service no longer has.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::agent {

struct Options {
    std::string api_base;
    std::string command;  // "sync" or "repair"
    bool watch = false;
    bool feedback = true;
    std::optional<bool> process_missing;
    std::vector<std::string> roots;
};

// Parses the command line (without the program name); an error text for a bad one.
std::optional<Options> parse_args(const std::vector<std::string>& args, std::string& error);

struct PassResult {
    int uploaded = 0;
    int unchanged = 0;
    int failed = 0;
    int ungrouped = 0;  // eligible files in no group folder, left where they are
    int queued_document_deletes = 0;
    int queued_group_deletes = 0;
    bool unauthorised = false;
};

// Prints one progress line on standard output (never one holding the exit marker).
void say(const std::string& line);

// One sync pass with the token given.
PassResult sync_pass(const Options& options, const std::string& token);

// Forgets tracked files that no longer exist under the roots; answers how many.
int repair_pass(const Options& options);

// Runs passes until killed: after changes below the roots (inotify), and every
// `interval_sec` seconds to notice what changed on the service.
[[noreturn]] void watch_loop(const Options& options, const std::string& token, int interval_sec);

}  // namespace velmora::agent
