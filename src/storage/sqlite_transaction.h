#pragma once

#include "storage/sqlite_db.h"

struct sqlite3_mutex;

namespace zelk {

// One write transaction on a shared connection. The connection's own mutex is held from BEGIN to the end, so the
// statements that other threads run on the same connection neither join this transaction nor see it half done;
// statements of the owning thread go on as usual (the mutex is recursive). Rolled back unless committed.
class SqliteTransaction {
public:
    // BEGIN IMMEDIATE: the write lock is taken now (waiting the connection's busy time-out), not at the first write.
    explicit SqliteTransaction(SqliteDb& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void commit();
    // False once SQLite has rolled the transaction back by itself (for example after a full disk or an I/O error):
    // what was written in it is gone.
    bool active() const;

private:
    SqliteDb& db_;
    sqlite3_mutex* mutex_;
    bool done_ = false;
};

}  // namespace zelk
