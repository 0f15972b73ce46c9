// Reading and writing the origin of entries (db/entry_origin.h).
#include "db/entry_origin.h"

#include <cstdio>

#include "core/error.h"
#include "core/guards.h"
#include "core/login_uid.h"
#include "db/statement.h"

namespace vexo {

namespace {

// Entry is the primary key, so REPLACE swaps the whole row and no column of a former origin stays
// behind. The numbers ?1 to ?9 must match the bind calls in OriginWriter::write.
constexpr const char *kWrite =
    "INSERT OR REPLACE INTO AutoBlockOrigin(Entry,Kind,Service,Failures,Uid,Node,Prefix,Counted,Privileged) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";
// column_origin reads these columns by position, 0 to 7, so a new order here needs the same change
// there.
constexpr const char *kRead =
    "SELECT Kind,Service,Failures,Uid,Node,Prefix,Counted,Privileged FROM AutoBlockOrigin WHERE Entry = ?1";

// Whether the database lacks the origin table: a failed prepare is then no
// failure of the caller.
bool no_origin_table(sqlite3 *db)
{
    // A failed look at the schema counts as table present (value_or(1)), so the caller reports its
    // failed prepare instead of taking the database for one without origins.
    return query_int64(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'AutoBlockOrigin'")
               .value_or(1) == 0;
}

bool bind_text_at(sqlite3_stmt *stmt, int index, std::string_view text)
{
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must stay alive and
    // unchanged until the statement has been stepped. The length is passed because a string_view
    // need not end in a NUL.
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

bool bind_optional_text(sqlite3_stmt *stmt, int index, const std::optional<std::string> &text)
{
    return text ? bind_text_at(stmt, index, *text) : sqlite3_bind_null(stmt, index) == SQLITE_OK;
}

std::optional<int64_t> column_optional_int(sqlite3_stmt *stmt, int col)
{
    // sqlite3_column_int64 gives 0 for NULL, so the type is checked first to keep a value that was
    // not recorded apart from a recorded 0.
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(stmt, col);
}

std::optional<std::string> column_optional_text(sqlite3_stmt *stmt, int col)
{
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL)
        return std::nullopt;
    return column_string(stmt, col);
}

// The origin of the current row of kRead. A kind this library does not know
// (a later one's) reads as unset.
EntryOrigin column_origin(sqlite3_stmt *stmt)
{
    EntryOrigin o;
    const int64_t kind = sqlite3_column_int64(stmt, 0);
    o.kind = kind >= 1 && kind <= 4 ? static_cast<OriginKind>(kind) : OriginKind::Unset;
    o.service = column_optional_text(stmt, 1);
    o.failures = column_optional_int(stmt, 2);
    o.uid = column_optional_int(stmt, 3);
    o.node = column_optional_text(stmt, 4);
    o.prefix = column_optional_int(stmt, 5);
    o.counted = column_optional_int(stmt, 6);
    o.privileged = sqlite3_column_int64(stmt, 7) != 0;
    return o;
}

} // namespace

std::string origin_entry(const net::Network &network)
{
    // SQLite's hex() gives upper-case digits, hence %02X. A first address of bytes 20 01 0D B8 and
    // twelve zero bytes with prefix 32 gives net:20010DB8, 24 more zeros, then /32.
    std::string entry = "net:";
    char hex[3];
    for (uint8_t b : network.first) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        entry += hex;
    }
    return entry + "/" + std::to_string(network.prefix);
}

bool write_origin(sqlite3 *db, std::string_view entry, const EntryOrigin &origin)
{
    return OriginWriter(db).write(entry, origin);
}

bool OriginWriter::write(std::string_view entry, const EntryOrigin &o)
{
    if (absent_)
        return true;
    // Prepared at the first write and kept for the later ones; a missing table is remembered in
    // absent_, so the schema is not searched again for each entry.
    if (stmt_.get() == nullptr && sqlite3_prepare_v2(db_, kWrite, -1, stmt_.out(), nullptr) != SQLITE_OK) {
        if ((absent_ = no_origin_table(db_)))
            return true;
        VEXO_LOG("%s:%d origin: %s.\n", sqlite3_errmsg(db_));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return false;
    }
    sqlite3_stmt *stmt = stmt_.get();
    const bool done = bind_text_at(stmt, 1, entry) && bind_at(stmt, 2, static_cast<int>(o.kind)) &&
                      bind_optional_text(stmt, 3, o.service) && bind_at(stmt, 4, o.failures) &&
                      bind_at(stmt, 5, o.uid) && bind_optional_text(stmt, 6, o.node) && bind_at(stmt, 7, o.prefix) &&
                      bind_at(stmt, 8, o.counted) && bind_at(stmt, 9, o.privileged ? 1 : 0) &&
                      sqlite3_step(stmt) == SQLITE_DONE;
    if (!done) {
        VEXO_LOG("%s:%d origin: %s.\n", sqlite3_errmsg(db_));
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
    }
    // Reset after a failure too: SQLite refuses new bindings on a statement that was stepped and
    // not reset. Old bindings outlast the reset, but a write steps only after setting all nine
    // again.
    sqlite3_reset(stmt);
    return done;
}

bool read_origins(sqlite3 *db, std::span<const std::string> entries, std::vector<EntryOrigin> &origins)
{
    // Results gather here and move to the caller only at the end, which keeps origins untouched
    // when a later entry fails. An entry without a row keeps the default origin in its slot.
    std::vector<EntryOrigin> found(entries.size());
    Statement stmt;
    if (sqlite3_prepare_v2(db, kRead, -1, stmt.out(), nullptr) != SQLITE_OK) {
        if (!no_origin_table(db))
            return false;
        origins = std::move(found);
        return true;
    }
    for (size_t i = 0; i < entries.size(); i++) {
        if (sqlite3_reset(stmt.get()) != SQLITE_OK || !bind_text_at(stmt.get(), 1, entries[i]))
            return false;
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW)
            found[i] = column_origin(stmt.get());
        else if (rc != SQLITE_DONE)
            return false;
    }
    origins = std::move(found);
    return true;
}

bool read_origin(sqlite3 *db, std::string_view entry, EntryOrigin &origin)
{
    const std::string one(entry);
    std::vector<EntryOrigin> found;
    if (!read_origins(db, std::span(&one, 1), found))
        return false;
    origin = std::move(found.front());
    return true;
}

EntryOrigin manual_origin()
{
    EntryOrigin o;
    o.kind = OriginKind::Manual;
    o.uid = login_uid();
    return o;
}

} // namespace vexo
