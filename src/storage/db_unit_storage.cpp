#include "storage/db_unit_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace zelk {
namespace {

bool is_identifier(std::string_view name) {
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    return !name.empty() && word(name.front()) &&
           std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

}  // namespace

RowUnitSql make_row_unit_sql(std::string_view table) {
    if (!is_identifier(table)) {
        throw std::invalid_argument(fmt::format("invalid table name '{}'", table));
    }
    return {
        fmt::format("INSERT INTO {}(id, data) VALUES(?1, ?2) ON CONFLICT(id) DO UPDATE SET data=excluded.data", table),
        fmt::format("DELETE FROM {} WHERE id=?1", table),
        fmt::format("SELECT data FROM {} WHERE id=?1", table),
    };
}

}  // namespace zelk
