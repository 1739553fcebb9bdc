#pragma once
// A small SQLite layer: one connection, one lock, and every request handler runs inside
// one transaction so that a failure half way through never leaves partial rows behind.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devservice {

// A bound parameter: NULL, integer, real or text.
struct DbValue {
    enum class Kind { Null, Integer, Real, Text };
    DbValue(std::nullptr_t = nullptr) {}
    DbValue(int v) : kind(Kind::Integer), integer(v) {}
    DbValue(std::int64_t v) : kind(Kind::Integer), integer(v) {}
    DbValue(double v) : kind(Kind::Real), real(v) {}
    DbValue(std::string v) : kind(Kind::Text), text(std::move(v)) {}
    DbValue(const char* v) : kind(Kind::Text), text(v) {}

    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};
// A result row: column name to value (null, number or text).
using Row = nlohmann::json;

class Db {
public:
    Db() = default;
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Opens (creating when missing) the database file and brings its schema up to date.
    void open(const std::string& path);

    // Runs fn inside BEGIN IMMEDIATE ... COMMIT while holding the connection lock; an
    // exception rolls the transaction back and is rethrown.
    template <class Fn>
    auto transaction(Fn&& fn) -> decltype(fn()) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (depth_ > 0) return fn();
        begin();
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                commit();
            } else {
                auto result = fn();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    // Runs one statement and returns its rows.
    std::vector<Row> query(const std::string& sql, const std::vector<DbValue>& params = {});
    // The first row, or nothing.
    std::optional<Row> query_one(const std::string& sql, const std::vector<DbValue>& params = {});
    // Runs one statement and returns the number of rows it changed.
    int exec(const std::string& sql, const std::vector<DbValue>& params = {});
    // Runs a script of several statements without parameters.
    void exec_script(const std::string& sql);

    // Deletes every row of every table (the schema stays).
    void wipe();

private:
    void begin();
    void commit();
    void rollback();
    void migrate();

    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    int depth_ = 0;
};

}  // namespace devservice
