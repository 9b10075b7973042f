#pragma once

#include "storage/sqlite_db.h"
#include "storage/sqlite_statement.h"
#include "storage/storage_codec.h"
#include "storage/unit_storage.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelk {

// Statement texts of a row unit; the table name must be a plain identifier (it comes from constants),
// the record id is always bound as a parameter.
struct RowUnitSql {
    std::string upsert;
    std::string remove;
    std::string read;
};
RowUnitSql make_row_unit_sql(std::string_view table);

// A unit kept as one row (id, data) of a table on a connection that outlives it.
template <class T>
class DbAtomicUnitStorage final : public AtomicUnitStorage<T> {
public:
    // Loads the row; unreadable content gives a warning and an empty unit. SQLite failures propagate.
    DbAtomicUnitStorage(std::string_view table, std::string record_id, SqliteDb& db,
                        ContentCodec<T> codec = json_codec<T>())
        : db_(&db), record_id_(std::move(record_id)), codec_(std::move(codec)) {
        auto sql = make_row_unit_sql(table);
        upsert_ = SqliteStatement(*db_, sql.upsert, true);
        delete_ = SqliteStatement(*db_, sql.remove, true);
        SqliteStatement read(*db_, sql.read, false);
        read.bind_text(1, record_id_);
        if (read.step()) {
            if (auto text = read.try_column_text(0)) {
                this->replace_snapshot(deserialize_content_loudly(codec_, *text, record_id_));
            } else {
                log_unreadable_content(record_id_, "column_text returned null");
            }
        } else {
            log_empty_row(record_id_);
        }
    }

    DbAtomicUnitStorage(const DbAtomicUnitStorage&) = delete;
    DbAtomicUnitStorage& operator=(const DbAtomicUnitStorage&) = delete;

    using AtomicUnitStorage<T>::store;

    void store(T&& value) override {
        std::string text = codec_.serialize(value);
        upsert_.reset();
        upsert_.bind_text(1, record_id_);
        upsert_.bind_text(2, text);
        upsert_.step();
        this->replace_snapshot(std::make_shared<const T>(std::move(value)));
    }

    void clear() override {
        delete_.reset();
        delete_.bind_text(1, record_id_);
        delete_.step();
        this->replace_snapshot(nullptr);
    }

    const std::string& record_id() const noexcept { return record_id_; }

private:
    SqliteDb* db_;
    std::string record_id_;
    ContentCodec<T> codec_;
    SqliteStatement upsert_{nullptr};
    SqliteStatement delete_{nullptr};
};

}  // namespace zelk
