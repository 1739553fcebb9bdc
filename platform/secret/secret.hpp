#pragma once
// A small client of the desktop's secret store (the freedesktop Secret Service, reached
// through libsecret over the session bus). Entries are found by two attributes, a
// service name and an account name.
//
// Every call is bounded in time: it runs on a private main context of the calling
// thread and gives up (cancelling the request) when the timeout passes, for example when
// a locked collection has opened an unlock prompt that nobody answers. Calls are refused
// on a thread that runs the default main context (the GTK main thread): they must never
// stall the user interface. Call them from worker threads.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::secret {

struct Entry {
    std::string service;
    std::string account;
};

struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};
    // The collection a store goes to: empty for the default collection, else an alias
    // ("default", "session") or a collection's object path.
    std::string collection;
};

enum class Found {
    secret,  // the store holds a secret for the entry
    none,    // the store answered and holds none
    failed,  // no answer: no store, locked, refused, timed out
};

struct Lookup {
    Found status = Found::failed;
    std::string secret;  // when status is Found::secret
    std::string error;   // when status is Found::failed
};

Lookup lookup(const Entry& entry, const Options& options = {});

// Creates or replaces the entry's secret; `label` is what keyring managers show.
Status store(const Entry& entry, std::string_view label, std::string_view secret, const Options& options = {});

// Deletes the entry's secret. An entry that does not exist is success.
Status remove(const Entry& entry, const Options& options = {});

// Whether there is a secret store at all: false only when the session bus cannot be
// reached, or when nothing on it owns the Secret Service's name and no service can be
// started for it. A store that is there but fails, is locked or does not answer in time
// counts as there: its calls report their own failures.
bool present(const Options& options = {});

// The unique bus name (":1.42") that owns the Secret Service's name on the session bus
// now, or the empty text when nothing owns it; nothing when the bus does not answer. The
// bus itself answers this, never the store, so it is quick even when the store hangs.
// A store that goes and comes back, or is replaced, has a new unique name: bus daemons
// never hand one out twice.
std::optional<std::string> store_owner(const Options& options = {});

// The account names of every entry of `service` that the store holds (locked or not),
// in the store's order.
Result<std::vector<std::string>> accounts(std::string_view service, const Options& options = {});

}  // namespace platform::secret
