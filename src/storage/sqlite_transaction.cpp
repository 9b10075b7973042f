/*
 * Brackets a write transaction with the connection's mutex: the constructor enters it before BEGIN
 * and the destructor leaves it after any rollback.
 */
#include "storage/sqlite_transaction.h"

#include <sqlite3.h>

#include <stdexcept>

namespace zelk {

SqliteTransaction::SqliteTransaction(SqliteDb& db) : db_(db), mutex_(sqlite3_db_mutex(db.handle())) {
    sqlite3_mutex_enter(mutex_);
    try {
        db_.exec("BEGIN IMMEDIATE");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the mutex is released here.
        sqlite3_mutex_leave(mutex_);
        throw;
    }
}

SqliteTransaction::~SqliteTransaction() {
    if (!done_ && active()) {
        try {
            db_.exec("ROLLBACK");
        } catch (const std::exception&) {
            // Nothing left to undo; the connection reports the failure to its next user.
        }
    }
    sqlite3_mutex_leave(mutex_);
}

void SqliteTransaction::commit() {
    if (!active()) {
        done_ = true;
        throw std::runtime_error("the transaction was rolled back before its commit");
    }
    // If COMMIT throws, done_ stays false and the destructor still rolls back.
    db_.exec("COMMIT");
    done_ = true;
}

bool SqliteTransaction::active() const {
    return sqlite3_get_autocommit(db_.handle()) == 0;
}

}  // namespace zelk
