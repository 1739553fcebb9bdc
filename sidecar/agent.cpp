/*
 * Keeps local folders in step with a document service: sync_pass() walks the roots, uploads files
 * that differ from their record in the state file, and queues documents and groups the service no
 * longer has. repair_pass() only drops records of files that are gone, and watch_loop() repeats
 * sync_pass() after a change or when the interval is over. A pass decides on a snapshot read at
 * its start, but each write goes through record(), which changes the state as it is at that
 * moment. Progress reaches the calling program through the agent fields in the state and the lines
 * say() prints.
 */
#include "sidecar/agent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/config/filters.hpp"
#include "app/config/groups.hpp"
#include "app/config/state.hpp"
#include "app/files/candidates.hpp"
#include "platform/http/curl_client.hpp"
#include "platform/json/json.hpp"
#include "platform/text/utf8.hpp"

namespace velmora::agent {

using nlohmann::json;
namespace http = platform::http;
namespace files = velmora::files;

namespace {

// Applies to the text after UTF-8 repair, which is what gets sent; read_text() also uses it to
// stop reading early.
constexpr std::size_t kMaxUploadBytes = 5 * 1024 * 1024;
constexpr std::size_t kMaxActivities = 50;

// A lone "/" stays, so the root directory doesn't turn into an empty path.
std::string strip_slashes(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Matches whole path components: "/a/b" is within "/a", but "/ab" is not, since the byte after the
// base must be a slash.
bool within(const std::string& base, const std::string& path) {
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            (base.back() == '/' || path[base.size()] == '/'));
}

// One file as the walk saw it. `size` and `mtime` are from that moment, before the content is
// read, and sync_pass() stores these same values after the upload. A write that comes later
// therefore shows up as a difference in the next pass.
struct LocalFile {
    std::string path;      // bytes, to read the file
    std::string key;       // path text, the key of its record in state.json
    std::string group_id;  // empty: in no group folder
    std::uint64_t size;
    std::optional<double> mtime;
};

// Every file the program's estimate counts, through the same walk, each with the group it
// belongs to: the innermost folder that the group map names or, directly in a root, whose
// name carries a group id ("{name} [{id}]"). A file under two roots given alike is taken
// once. `dirs` (when given) receives every folder walked.
std::vector<LocalFile> local_files(const Options& options, const json& state, std::vector<std::string>* dirs) {
    std::set<std::string> seen;
    std::vector<LocalFile> out;
    files::walk_sync_candidates(
        options.roots, files::mapped_folders_from_state(state),
        [&](const files::CandidateFile& file) {
            // The first sighting of a key decides its group; a second one through an overlapping
            // root is dropped.
            if (!seen.insert(file.key).second) return;
            struct stat st;
            // A file whose status can't be read, for instance because it has just been deleted, is
            // left out of the pass.
            if (!file.status(st)) return;
            out.push_back({file.path(), file.key, std::string(file.folder->group_id),
                           static_cast<std::uint64_t>(st.st_size), files::modification_seconds(st)});
        },
        [&](const files::CandidateFolder& folder) {
            if (dirs) dirs->emplace_back(folder.path);
        });
    return out;
}

// A file without a record counts as changed, which is how new files come to be uploaded.
bool unchanged(const files::TrackedMap& tracked, const LocalFile& file) {
    auto it = tracked.find(file.key);
    return it != tracked.end() && files::unchanged_since_recorded(it->second, file.size, file.mtime);
}

std::optional<std::string> read_text(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link, so a link
    // put in place after the walk isn't read through.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Stops only once the limit is passed, so that the caller can tell a larger file from one
        // of exactly 5 MiB, and a huge file never fills the memory.
        if (bytes.size() > kMaxUploadBytes) break;
    }
    ::close(fd);
    if (n < 0) return std::nullopt;
    // The text goes into a JSON body, which has to be UTF-8. The repair can change the length, so
    // the caller tests the size of the result and not that of the file.
    return platform::text::repair_utf8(bytes);
}

class Service {
public:
    // When no client can be made, `client_` stays null and each send() reports that as its error,
    // so construction itself needs no check.
    Service(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {
        auto client = http::CurlClient::create();
        if (client) client_ = std::move(client.value());
    }

    // The answer, or nothing with `error` set (the transport's brief text, never the token).
    std::optional<http::Response> send(const std::string& method, const std::string& path,
                                       const std::optional<json>& body, std::string& error) {
        if (!client_) {
            error = "no HTTP client";
            return std::nullopt;
        }
        http::Request request;
        request.method = method;
        request.url = base_ + path;
        request.headers.push_back({"Auth-Token", token_});
        // Requests without a body, the GETs, carry no content type.
        if (body) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = platform::json::dump_compact(*body);
        }
        auto sent = client_->send(request);
        if (!sent.ok()) {
            error = sent.failure().brief();
            return std::nullopt;
        }
        // Callers have to look at the status themselves: a refusal such as 401 or 404 is read from
        // the response, while an empty result means that no answer came.
        return sent.response();
    }

private:
    std::string base_;
    std::string token_;
    std::unique_ptr<http::CurlClient> client_;
};

// form_encode() gives "x=" followed by the encoded text; the two characters of the dummy name are
// cut off, so "a&b" comes out as "a%26b".
std::string url_encode(const std::string& text) { return http::form_encode({{"x", text}}).substr(2); }

// Sets named members of the state's objects under the state lock, on the file as it is now.
void record(const std::function<void(json& state)>& change) {
    // The callback gets the current state and not the caller's snapshot, so changes other
    // processes made since then are kept. Callers do their network requests beforehand, which
    // keeps the lock short.
    auto st = config::update_state([&](json& state) -> platform::Result<bool> {
        if (!state.is_object()) return false;
        change(state);
        return true;
    });
    // A failed write isn't reported to the caller; the pass goes on and this line is the only sign
    // of it.
    if (!st) say("[agent] state not written: " + st.error());
}

void set_agent(const json& fields) {
    record([&](json& state) { config::merge_agent_status(state, fields); });
}

json* object_member(json& state, const char* key) { return config::state_object_member(state, key); }

// Newest first: with 50 entries present, the new one goes to the front and the oldest falls off
// the end.
void push_activity(json& state, json entry) {
    auto it = state.find("activities");
    if (it == state.end() || !it->is_array()) it = state.emplace("activities", json::array()).first;
    it->insert(it->begin(), std::move(entry));
    if (it->size() > kMaxActivities) it->erase(it->begin() + kMaxActivities, it->end());
}

// Lets sync_pass() find an entry still waiting from an earlier pass, which would otherwise be
// queued again by each pass.
bool already_queued(const json& state, const char* key, const char* field, const std::string& value) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_array()) return false;
    for (const auto& e : *it)
        if (e.is_object() && e.value(field, std::string()) == value) return true;
    return false;
}

void queue(json& state, const char* key, json element) {
    auto it = state.find(key);
    if (it == state.end() || !it->is_array()) it = state.emplace(key, json::array()).first;
    it->push_back(std::move(element));
}

}  // namespace

// Paths and service texts end up in these lines, so the marker is replaced wherever it occurs; the
// replacement doesn't contain it, which ends the loop. The flush is needed because stdout is fully
// buffered when it goes to a pipe, and the reader would see the lines late.
void say(const std::string& line) {
    std::string out = line;
    // The program reads a line holding the exit marker as the end of the run.
    for (std::size_t at; (at = out.find("[sync-exit]")) != std::string::npos;) out.replace(at, 11, "(sync-exit)");
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// `error` must be empty on entry, because the final check takes any text in it as a failure. Of
// several missing arguments only the first is reported, in the order command, --api, --root.
std::optional<Options> parse_args(const std::vector<std::string>& args, std::string& error) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves `i` onto the value, so the loop doesn't read it again as an option. The next
        // argument is taken whatever it looks like: "--api --watch" makes "--watch" the address.
        auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) return nullptr;
            return &args[++i];
        };
        if (a == "--api" || a == "--root") {
            const std::string* v = value();
            if (!v) {
                error = a + " needs a value";
                return std::nullopt;
            }
            if (a == "--api") o.api_base = *v; else o.roots.push_back(*v);
        } else if (a == "--watch") {
            o.watch = true;
        } else if (a == "--no-feedback") {
            o.feedback = false;
        } else if (a == "--process-missing" || a == "--no-process-missing") {
            o.process_missing = a == "--process-missing";
        } else if ((a == "sync" || a == "repair") && o.command.empty()) {
            o.command = a;
        } else {
            error = "unknown argument " + a;
            return std::nullopt;
        }
    }
    if (o.command.empty()) error = "no command (sync or repair)";
    else if (o.api_base.empty()) error = "no --api";
    else if (o.roots.empty()) error = "no --root";
    if (!error.empty()) return std::nullopt;
    // Request paths start with "/", so the base must not end in one.
    o.api_base = strip_slashes(o.api_base);
    return o;
}

// Runs in three steps: sort the files found into unchanged, ungrouped and to upload; upload one by
// one, recording each success at once; then ask the service which recorded documents and mapped
// groups are gone. A 401 to an upload ends the pass early with `unauthorised` set, and the caller
// decides what follows.
PassResult sync_pass(const Options& options, const std::string& token) {
    PassResult result;
    const std::string mode = options.watch ? "watch" : "once";
    const json snapshot = config::read_state();
    const std::vector<LocalFile> found = local_files(options, snapshot, nullptr);
    // The raw records, needed for document and group ids; `recorded` below holds the same entries
    // in the form unchanged() compares.
    const json tracked = snapshot.is_object() && snapshot.contains("files") && snapshot["files"].is_object()
                             ? snapshot["files"] : json::object();
    const files::TrackedMap recorded = files::tracked_file_meta_from_state(snapshot);
    // Points into `found`, which is const and outlives the loop, so the pointers stay valid.
    std::vector<const LocalFile*> todo;
    for (const auto& f : found) {
        if (unchanged(recorded, f)) {
            ++result.unchanged;
        } else if (f.group_id.empty()) {
            // Nothing to upload it into until its folder is mapped to a group.
            ++result.ungrouped;
            say("[agent] in no group folder, not uploaded: " + f.key);
        } else {
            todo.push_back(&f);
        }
    }
    say("[agent] pass: " + std::to_string(found.size()) + " files, " + std::to_string(todo.size()) + " to upload");
    set_agent({{"status", "syncing"}, {"mode", mode},
               {"progress", {{"done", 0}, {"total", todo.size()}}}, {"active_tasks", todo.size()}});

    Service service(options.api_base, token);
    std::size_t done = 0;
    std::set<std::string> uploaded_paths;
    for (const LocalFile* f : todo) {
        auto content = read_text(f->path);
        // One bad file counts as failed and the rest go on. Having no new record, it is tried
        // again in the next pass.
        if (!content || content->size() > kMaxUploadBytes) {
            ++result.failed;
            say("[agent] skipped (unreadable or over 5 MiB): " + f->key);
            continue;
        }
        json body{{"group_id", f->group_id}, {"path", f->key}, {"content", *content}};
        // The known id goes along only while the file is still in the group it was uploaded to.
        // After a move to another group's folder the body names the new group and no document.
        if (auto it = tracked.find(f->key); it != tracked.end() && it->is_object() && it->contains("document_id") &&
                                              (*it)["document_id"].is_string() &&
                                              it->value("group_id", std::string()) == f->group_id)
            body["document_id"] = (*it)["document_id"];
        std::string error;
        auto answer = service.send("POST", "/sync/upload", body, error);
        // Without a connection the other files would fail as well, so the loop ends. A pass with
        // 10 files that stops at the third reports 2 uploaded and 1 failed, and the other 7 wait
        // for the next pass.
        if (!answer) {
            ++result.failed;
            say("[agent] offline: " + error);
            set_agent({{"status", "offline"}, {"mode", mode}});
            break;
        }
        // Each further request would carry the same token, so the pass ends at once, without the
        // checks for deletions.
        if (answer->status == 401) {
            result.unauthorised = true;
            say("[agent] the service refused the sign-in (401)");
            set_agent({{"status", "error"}, {"mode", mode}, {"last_error", "not authorised"}});
            return result;
        }
        auto parsed = platform::json::parse(answer->body);
        // On this non-const object operator[] adds a null for a missing "document_id", so the
        // is_string() test also covers an answer without one.
        if (answer->status != 200 || !parsed || !parsed->is_object() || !(*parsed)["document_id"].is_string()) {
            ++result.failed;
            say("[agent] upload refused (" + std::to_string(answer->status) + "): " + f->key);
            continue;
        }
        const json& doc = *parsed;
        const std::string doc_id = doc["document_id"].get<std::string>();
        const bool created = doc.value("created", false);
        ++result.uploaded;
        ++done;
        uploaded_paths.insert(f->key);
        const double now = config::unix_time_seconds();
        // Written after each upload and not at the end, so that a pass cut short keeps what it has
        // done and doesn't upload those files again.
        record([&](json& state) {
            if (json* files_obj = object_member(state, "files"))
                (*files_obj)[f->key] = {{"size", f->size}, {"mtime", f->mtime.value_or(0.0)}, {"document_id", doc_id},
                                        {"group_id", f->group_id}, {"uploaded_ts", now}};
            if (json* tasks = object_member(state, "tasks"))
                (*tasks)[doc_id] = {{"status", doc.value("status", std::string("completed"))}, {"path", f->key},
                                    {"feedback_count", doc.value("feedback_count", 0)}, {"updated_ts", now}};
            push_activity(state, {{"type", created ? "uploaded" : "updated"}, {"path", f->key},
                                  {"document_id", doc_id}, {"group_id", f->group_id}, {"ts", now}});
            config::merge_agent_status(state, {{"progress", {{"done", done}, {"total", todo.size()}}},
                                               {"active_tasks", todo.size() - done}});
        });
        say("[agent] " + std::string(created ? "uploaded " : "updated ") + f->key + " document=" + doc_id);
    }

    // Skipped when uploads failed and none got through, as then the service is probably out of
    // reach. A pass with nothing to upload has no failures and does check.
    if (result.failed == 0 || result.uploaded > 0) {
        // Documents the service no longer has: their local files wait for the user's word.
        std::vector<std::pair<std::string, std::string>> gone;
        for (const auto& [path, entry] : tracked.items()) {
            // Files uploaded a moment ago have just been confirmed by the service and need no
            // request.
            if (uploaded_paths.count(path) || !entry.is_object() || !entry.contains("document_id") ||
                !entry["document_id"].is_string())
                continue;
            bool in_root = false;
            for (const auto& root : options.roots) in_root = in_root || within(strip_slashes(root), path);
            // Records outside the roots of this run are left alone, as the state may also hold
            // files of other folders.
            if (!in_root) continue;
            const std::string id = entry["document_id"].get<std::string>();
            std::string error;
            auto answer = service.send("GET", "/load_document_by_id?document_id=" + url_encode(id), std::nullopt, error);
            // Only a clear 404 counts as gone. A lost connection or a server error says nothing
            // about the document and must not lead to a queued delete.
            if (answer && answer->status == 404) gone.emplace_back(path, id);
        }
        // Mapped groups the service no longer has.
        std::vector<std::pair<std::string, std::string>> gone_groups;
        std::string error;
        auto groups_answer = service.send("GET", "/load_groups?page_size=500", std::nullopt, error);
        if (groups_answer && groups_answer->status == 200 && snapshot.is_object() && snapshot.contains("groups") &&
            snapshot["groups"].is_object()) {
            auto parsed = platform::json::parse(groups_answer->body);
            std::set<std::string> have;
            if (parsed && parsed->is_object() && (*parsed)["groups"].is_array())
                for (const auto& g : (*parsed)["groups"])
                    if (g.is_object() && g["group_id"].is_string()) have.insert(g["group_id"].get<std::string>());
            // The answer's form is tested again here because an unusable one leaves `have` empty,
            // and then every mapped group would look gone.
            if (parsed && parsed->is_object() && (*parsed)["groups"].is_array())
                for (const auto& [id, value] : snapshot["groups"].items()) {
                    auto paths = config::group_paths_from_value(value);
                    if (!have.count(id)) gone_groups.emplace_back(id, paths.empty() ? std::string() : paths.front());
                }
        }
        // The queues are checked in the state as it is now, not in the snapshot. Nothing is
        // deleted here: an entry only waits for a decision.
        record([&](json& state) {
            for (const auto& [path, id] : gone) {
                if (already_queued(state, "pending_remote_deletes", "path", path)) continue;
                queue(state, "pending_remote_deletes", {{"path", path}, {"document_id", id}, {"reason", "deleted_remotely"}});
                ++result.queued_document_deletes;
                say("[agent] deleted on the service, queued: " + path);
            }
            for (const auto& [id, path] : gone_groups) {
                if (already_queued(state, "pending_group_deletes", "group_id", id)) continue;
                // The group's first folder gives the name to show, "/home/me/Notes" becoming
                // "Notes"; a group without a folder gets an empty name.
                auto name = std::filesystem::path(path).filename().string();
                queue(state, "pending_group_deletes", {{"group_id", id}, {"name", name}, {"path", path}});
                ++result.queued_group_deletes;
                say("[agent] group gone on the service, queued: " + id);
            }
        });
    }
    const double now = config::unix_time_seconds();
    json fields{{"mode", mode}, {"progress", {{"done", done}, {"total", todo.size()}}}, {"active_tasks", 0}};
    // After a failure neither field is written, so an "offline" set above stays visible and
    // `last_sync_ts` keeps the time of the last pass without failures.
    if (result.failed == 0) {
        fields["status"] = options.watch ? "watching" : "idle";
        fields["last_sync_ts"] = now;
    }
    set_agent(fields);
    say("[agent] pass done: uploaded=" + std::to_string(result.uploaded) + " unchanged=" +
        std::to_string(result.unchanged) + " failed=" + std::to_string(result.failed) +
        " ungrouped=" + std::to_string(result.ungrouped) + " queued_deletes=" + std::to_string(result.queued_document_deletes));
    return result;
}

// Changes the local state only and sends nothing to the service. Returns the number of records
// dropped.
int repair_pass(const Options& options) {
    int removed = 0;
    record([&](json& state) {
        json* files = object_member(state, "files");
        if (!files) return;
        for (auto it = files->begin(); it != files->end();) {
            bool in_root = false;
            for (const auto& root : options.roots) in_root = in_root || within(strip_slashes(root), it.key());
            struct stat st;
            // lstat() looks at the entry itself, so a symbolic link whose target is missing still
            // counts as present.
            if (in_root && ::lstat(it.key().c_str(), &st) != 0) {
                // erase() returns the next element, which is why only the other branch moves `it`
                // forward.
                it = files->erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    });
    return removed;
}

// Never returns; a refused sign-in ends the whole process. Each round makes a new inotify
// descriptor and new watches, so folders created or removed since the last round are taken into
// account.
void watch_loop(const Options& options, const std::string& token, int interval_sec) {
    for (;;) {
        // The folders are watched before the pass starts, so that a change made while it
        // runs leads to another pass.
        int fd = ::inotify_init1(IN_CLOEXEC);
        // The roots themselves, for group folders made in them, and every folder a pass walks.
        std::vector<std::string> dirs = options.roots;
        (void)local_files(options, config::read_state(), &dirs);
        // A watch covers one folder and not those below it, hence one for each folder walked.
        // Reading a file raises none of these events, so the pass doesn't trigger itself with its
        // uploads.
        for (const auto& d : dirs)
            ::inotify_add_watch(fd, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE);
        auto result = sync_pass(options, token);
        // The token stays the same for the life of the loop, so another pass would be refused as
        // well.
        if (result.unauthorised) std::exit(3);
        // Counted from the end of the pass, so a long pass doesn't eat into the pause. The steady
        // clock isn't affected when the system time is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(interval_sec);
        bool changed = false;
        while (!changed) {
            // Worked out anew each time, since poll() can return early, for example on a signal.
            // The milliseconds have to fit an int, which holds for intervals up to 2147483
            // seconds.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
                char buffer[8192];
                // One event is enough to start a new pass, and which file it names doesn't matter,
                // because the pass compares all files anyway. Events not read are dropped with the
                // descriptor.
                if (::read(fd, buffer, sizeof buffer) > 0) changed = true;
            }
        }
        ::close(fd);
        // Let a burst of changes settle before the next pass.
        if (changed) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

}  // namespace velmora::agent
