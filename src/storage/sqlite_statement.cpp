/*
 * Owns a SQLite prepared statement and turns SQLite's result codes into exceptions. The
 * constructor compiles the SQL, bind_text fills its parameters, step moves to the next row or to
 * the end, and the column readers look at the row step stopped on. step and reset share
 * last_step_error_, so a failure that step has thrown is not thrown a second time by reset.
 */
#include "storage/sqlite_statement.h"

#include "storage/sqlite_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

namespace zelk {
namespace {

// The text belongs to the connection and later calls on it may overwrite it, so callers copy or
// format it at once.
const char* connection_error(sqlite3* db) {
    return db != nullptr ? sqlite3_errmsg(db) : "no connection";
}

}  // namespace

SqliteStatement::SqliteStatement(SqliteDb& db, std::string_view sql, bool persistent) {
    // SQLite takes the length as an int. A larger size would turn negative in the cast, and SQLite
    // reads a negative length as "up to the first NUL", which a string_view need not have.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error(fmt::format("failed to prepare statement, err code: {}, sql: '{}', sql err: '{}'",
                                             SQLITE_TOOBIG, sql, "statement too long"));
    }
    int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // Copied before the finalize below, which may change the connection's error text.
        std::string message = connection_error(db.handle());
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw std::runtime_error(
            fmt::format("failed to prepare statement, err code: {}, sql: '{}', sql err: '{}'", rc, sql, message));
    }
}

// The source is left with a null handle, so its destructor finalizes nothing; the pending error
// code moves along with the statement it belongs to.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), last_step_error_(std::exchange(other.last_step_error_, 0)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        // The old statement must go before its handle is overwritten, or it would leak; finalizing
        // null does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        last_step_error_ = std::exchange(other.last_step_error_, 0);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    if (stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
    }
}

bool SqliteStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Built before the reset, while the connection's error text still describes this step.
    std::string message = fmt::format("failed to step statement, res: {}, err: {}", rc,
                                      connection_error(sqlite3_db_handle(stmt_)));
    // A busy statement stays active and would keep the connection's implicit transaction open, holding back
    // the commits of every other statement on it; rewind it now.
    sqlite3_reset(stmt_);
    last_step_error_ = rc;
    throw std::runtime_error(message);
}

void SqliteStatement::reset() {
    int rc = sqlite3_reset(stmt_);
    // Cleared whatever the reset answers, so a remembered code excuses one reset at most.
    int echoed = std::exchange(last_step_error_, 0);
    // sqlite3_reset answers the code of a failed previous step; that failure was already thrown.
    if (rc != SQLITE_OK && rc != echoed) {
        throw std::runtime_error(fmt::format("failed to reset sqlite statement, res: {}", rc));
    }
}

void SqliteStatement::rewind() noexcept {
    if (stmt_ != nullptr) {
        // A failed step's code comes back here too; the step has thrown it already.
        sqlite3_reset(stmt_);
    }
}

void SqliteStatement::bind_text(int index, std::string_view text) {
    // An oversized text gets SQLITE_TOOBIG without calling SQLite and fails through the same throw
    // as a refused bind.
    int rc = text.size() > static_cast<std::size_t>(INT_MAX)
                 ? SQLITE_TOOBIG
                 : sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        throw std::runtime_error(fmt::format("failed to bind data to upsert statement, res: {}", rc));
    }
}

std::optional<std::string_view> SqliteStatement::try_column_text(int column) const {
    // SQL NULL gives a null pointer, while an empty string gives a valid pointer and length 0.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (text == nullptr) {
        return std::nullopt;
    }
    // Asked after sqlite3_column_text, which may convert the value: the byte count must be that of
    // the converted text.
    auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return std::string_view(reinterpret_cast<const char*>(text), length);
}

std::string_view SqliteStatement::column_text(int column) const {
    auto text = try_column_text(column);
    if (!text) {
        throw std::runtime_error("column_text returned null");
    }
    return *text;
}

}  // namespace zelk
