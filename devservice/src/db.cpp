/*
 * Keeps the service's data in one SQLite file: it creates the tables, runs SQL with bound values
 * and hands rows back as JSON objects. open() has to come first, since the other calls use the
 * handle it stores. A query or exec takes the lock, prepares a Statement, binds, steps, and turns
 * an SQLite error into a std::runtime_error. The transaction template in the header drives begin,
 * commit and rollback; because the lock is recursive, the same thread can run statements inside a
 * transaction without blocking itself.
 */
#include "devservice/src/db.hpp"

#include <stdexcept>

namespace devservice {

namespace {

// The whole schema. Ids are texts because the client treats every id as a text.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  password_salt BLOB NOT NULL,
  password_hash BLOB NOT NULL,
  password_iterations INTEGER NOT NULL,
  include_own_documents_in_feedback INTEGER NOT NULL DEFAULT 0,
  default_publish INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS password_resets (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS device_flows (
  poll_token_hash TEXT PRIMARY KEY,
  approve_code TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL,
  user_id TEXT,
  auth_token TEXT,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL DEFAULT 'private',
  owner_id TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memberships (
  group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL DEFAULT 'member',
  joined_at TEXT NOT NULL,
  PRIMARY KEY (group_id, user_id)
);
CREATE TABLE IF NOT EXISTS invitations (
  token TEXT PRIMARY KEY,
  group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  email TEXT NOT NULL COLLATE NOCASE,
  invited_by TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  doc_type TEXT NOT NULL DEFAULT 'text',
  source_path TEXT,
  is_published INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS document_groups (
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  group_id TEXT NOT NULL REFERENCES groups(id) ON DELETE CASCADE,
  PRIMARY KEY (document_id, group_id)
);
CREATE TABLE IF NOT EXISTS feedback (
  id TEXT PRIMARY KEY,
  document_id TEXT NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  feedback TEXT NOT NULL,
  chunk_id TEXT NOT NULL DEFAULT '',
  chunk_content TEXT NOT NULL DEFAULT '',
  refs TEXT NOT NULL DEFAULT '[]',
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  group_id TEXT,
  document_id TEXT,
  chunk_id TEXT,
  intent TEXT NOT NULL,
  delivery_action TEXT NOT NULL DEFAULT 'digest',
  severity TEXT NOT NULL DEFAULT 'MEDIUM',
  certainty TEXT NOT NULL DEFAULT 'MEDIUM',
  relevance TEXT NOT NULL DEFAULT 'MEDIUM',
  novelty TEXT NOT NULL DEFAULT 'MEDIUM',
  title TEXT NOT NULL DEFAULT '',
  message TEXT NOT NULL DEFAULT '',
  rationale TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  acknowledged_at TEXT,
  dismissed_at TEXT,
  shared_at TEXT,
  share_note TEXT
);
CREATE TABLE IF NOT EXISTS activities (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  actor_name TEXT NOT NULL DEFAULT '',
  group_id TEXT,
  action TEXT NOT NULL,
  object_name TEXT NOT NULL DEFAULT '',
  object_id TEXT NOT NULL DEFAULT '',
  object_type TEXT NOT NULL DEFAULT '',
  tooltip TEXT NOT NULL DEFAULT '',
  timestamp TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS metrics_batches (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT,
  received_at TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS profile_images (
  user_id TEXT PRIMARY KEY,
  url TEXT NOT NULL
);
)sql";

// Tables that refer to others stand before the ones they refer to, so documents, groups and users
// come last. wipe() walks this list, so a table added to kSchema belongs here too, or its rows may
// outlive a wipe.
constexpr const char* kTables[] = {
    "sessions", "password_resets", "device_flows", "invitations", "memberships",
    "document_groups", "feedback", "events", "activities", "metrics_batches",
    "profile_images", "documents", "groups", "users"};

// SQLITE_ROW and SQLITE_DONE are normal answers of sqlite3_step, so they pass like SQLITE_OK. Call
// this straight after the SQLite call it judges, because sqlite3_errmsg describes the latest one
// on the connection.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

// Owns one prepared statement for the length of a scope, so it is finalized even when bind or a
// step throws. The connection is borrowed and must outlive it.
struct Statement {
    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* d, const std::string& sql) : db(d) {
        // The tail pointer is null, so anything after the first statement in sql is ignored;
        // scripts go through exec_script.
        check(db, sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr),
              "prepare");
    }
    ~Statement() { sqlite3_finalize(stmt); }
    void bind(const std::vector<DbValue>& params) {
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1, so params[0] fills ?1. One value too many is a
            // range error and throws; a parameter left without a value reads as NULL.
            int index = static_cast<int>(i) + 1;
            const DbValue& v = params[i];
            int rc = SQLITE_OK;
            switch (v.kind) {
                case DbValue::Kind::Null: rc = sqlite3_bind_null(stmt, index); break;
                case DbValue::Kind::Integer: rc = sqlite3_bind_int64(stmt, index, v.integer); break;
                case DbValue::Kind::Real: rc = sqlite3_bind_double(stmt, index, v.real); break;
                case DbValue::Kind::Text:
                    // The explicit length keeps text with a zero byte whole, and SQLITE_TRANSIENT
                    // makes SQLite take its own copy.
                    rc = sqlite3_bind_text(stmt, index, v.text.data(), static_cast<int>(v.text.size()),
                                           SQLITE_TRANSIENT);
                    break;
            }
            check(db, rc, "bind");
        }
    }
};

}  // namespace

Db::~Db() {
    // The handle is null when open() was not called. After a failed open it can still be set, and
    // is released here.
    if (db_) sqlite3_close(db_);
}

void Db::open(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        throw std::runtime_error("Cannot open database " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    // SQLite ignores foreign_keys inside a transaction and keeps it per connection, so it is set
    // here, before migrate() begins one. Without it the ON DELETE CASCADE clauses would do
    // nothing.
    exec_script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    migrate();
}

// IF NOT EXISTS lets this run at each start, but it leaves an existing table as it is: a column
// added to kSchema does not reach a file that already has that table.
void Db::migrate() { transaction([&] { exec_script(kSchema); }); }

void Db::begin() {
    // IMMEDIATE takes the write lock at once, so waiting for another connection (up to the 5000 ms
    // busy timeout) happens here and not halfway through the work. depth_ rises after success, and
    // a depth above 0 makes transaction() run a nested call within the outer one.
    exec_script("BEGIN IMMEDIATE");
    ++depth_;
}
void Db::commit() {
    --depth_;
    exec_script("COMMIT");
}
void Db::rollback() {
    --depth_;
    // This runs while another exception is being handled, so the result is ignored: throwing here
    // would hide the original error.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Columns are keyed by name, so two columns with the same name collapse into the last one;
// expressions need an alias, as in COUNT(*) AS n. No match gives an empty vector.
std::vector<Row> Db::query(const std::string& sql, const std::vector<DbValue>& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Statement st(db_, sql);
    st.bind(params);
    std::vector<Row> rows;
    for (;;) {
        int rc = sqlite3_step(st.stmt);
        if (rc == SQLITE_DONE) break;
        check(db_, rc, "step");
        Row row = Row::object();
        int n = sqlite3_column_count(st.stmt);
        for (int c = 0; c < n; ++c) {
            const char* name = sqlite3_column_name(st.stmt, c);
            switch (sqlite3_column_type(st.stmt, c)) {
                case SQLITE_NULL: row[name] = nullptr; break;
                case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st.stmt, c); break;
                case SQLITE_FLOAT: row[name] = sqlite3_column_double(st.stmt, c); break;
                default: {
                    // The text is fetched before its length, because sqlite3_column_bytes then
                    // measures the converted value. Blobs take this branch too and keep their zero
                    // bytes.
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, c));
                    row[name] = std::string(text ? text : "",
                                            static_cast<size_t>(sqlite3_column_bytes(st.stmt, c)));
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<Row> Db::query_one(const std::string& sql, const std::vector<DbValue>& params) {
    // The whole result is read before the first row is kept, so a query that can match many rows
    // should carry LIMIT 1.
    auto rows = query(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

int Db::exec(const std::string& sql, const std::vector<DbValue>& params) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Statement st(db_, sql);
    st.bind(params);
    int rc = sqlite3_step(st.stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st.stmt);
    check(db_, rc, "exec");
    // Rows removed by a cascade are not counted: deleting one user who has three sessions returns
    // 1.
    return sqlite3_changes(db_);
}

void Db::exec_script(const std::string& sql) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    char* err = nullptr;
    // Statements run in turn up to the first failure, and the earlier ones keep their effect
    // unless a transaction surrounds them, as in migrate() and wipe().
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string message = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error("sqlite: " + message);
    }
}

void Db::wipe() {
    transaction([&] {
        for (const char* table : kTables) exec_script(std::string("DELETE FROM ") + table);
    });
}

}  // namespace devservice
