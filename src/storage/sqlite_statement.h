#pragma once

#include <optional>
#include <string_view>

struct sqlite3_stmt;

namespace zelk {

class SqliteDb;

// Owns one prepared statement. Use: prepare once; per use reset, bind, step. One user at a time.
class SqliteStatement {
public:
    // Prepares the first statement of `sql`; `persistent` hints that it lives as long as its owner.
    SqliteStatement(SqliteDb& db, std::string_view sql, bool persistent);
    // Takes over a prepared statement.
    explicit SqliteStatement(sqlite3_stmt* handle) noexcept : stmt_(handle) {}

    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    ~SqliteStatement();

    // True when a row is ready, false when the statement has finished.
    bool step();
    // Rewinds the statement. A failure of the previous step is not reported again: it was thrown by
    // that step, and repeating it would fail the next, unrelated use of the statement.
    void reset();
    // Rewinds without reporting anything, for the end of a use.
    void rewind() noexcept;
    // 1-based index; the text is copied by SQLite.
    void bind_text(int index, std::string_view text);

    // 0-based index. The view points into SQLite's buffer and lives until the next step, reset or finalize.
    std::string_view column_text(int column) const;
    std::optional<std::string_view> try_column_text(int column) const;

    sqlite3_stmt* handle() const noexcept { return stmt_; }
    bool empty() const noexcept { return stmt_ == nullptr; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int last_step_error_ = 0;  // result code of the last failed step, 0 once reported
};

// Rewinds a query when the scope of its use ends, rows read or not. A query left on a row keeps its read
// transaction open: in the write-ahead log no checkpoint passes that transaction's snapshot, and the log grows.
class StatementUse {
public:
    explicit StatementUse(SqliteStatement& statement) noexcept : statement_(statement) {}
    ~StatementUse() { statement_.rewind(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    SqliteStatement& statement_;
};

}  // namespace zelk
