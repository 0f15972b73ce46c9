// The administration's reads of the block database (calls/admin_view.h).
#include "calls/admin_view.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/guards.h"
#include "core/paths.h"
#include "db/block_history.h"
#include "db/entry_origin.h"
#include "db/entry_text.h"
#include "db/statement.h"

namespace vexo::admin {

namespace {

// As long as every handle of the library waits for another's lock.
constexpr int kBusyTimeoutMs = 3000;

// The result of one step as a state; Ok when it went well.
DbHealth state_of(int rc, sqlite3 *db)
{
    // Extended result codes carry the primary code in their low byte, so SQLITE_BUSY_SNAPSHOT
    // (517) masks to 5, SQLITE_BUSY, and reads as Locked.
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return {};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {DbState::Locked, ""};
    case SQLITE_NOTADB:
        return {DbState::NotADatabase, ""};
    case SQLITE_CORRUPT:
        return {DbState::Damaged, sqlite3_errmsg(db)};
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return {DbState::NoAccess, "permission denied"};
    case SQLITE_READONLY:
        return {DbState::ReadOnly, ""};
    case SQLITE_CANTOPEN:
        return {DbState::CannotOpen, db != nullptr ? sqlite3_errmsg(db) : ""};
    default: {
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : "";
        // SQLite reports a missing table as a plain SQLITE_ERROR, so only the message tells it
        // from other failures.
        if (message.starts_with("no such table"))
            return {DbState::TableMissing, "AutoBlockIP"};
        return {DbState::Failed, message};
    }
    }
}

// A read-only connection to the database, or none when it does not exist
// (or cannot be opened: the reads then find nothing).
bool open_read_only(Connection &db)
{
    // Callers cannot tell a missing file from a failed open; both come back as false and are
    // answered as an empty database.
    if (::access(VEXO_DB_PATH, F_OK) != 0)
        return false;
    return open_connection(VEXO_DB_PATH, SQLITE_OPEN_READONLY, kBusyTimeoutMs, db) == SQLITE_OK;
}

bool has_table(sqlite3 *db, const char *name)
{
    // A failed query counts as a missing table, so callers then take their path for a database
    // without it.
    return query_int64(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", name)
               .value_or(0) > 0;
}

// Adds the rows of a (Deny, Kind, count) query to into.
bool add_counts(sqlite3 *db, const char *sql, int64_t now, std::array<std::array<int64_t, 5>, 2> &into)
{
    Statement stmt;
    if (!prepare_with(db, sql, &stmt, now))
        return false;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        // Any Deny value other than 1 is counted in row 0, which keeps the index inside the array.
        const int deny = sqlite3_column_int(stmt.get(), 0) == 1 ? 1 : 0;
        const int64_t kind = sqlite3_column_int64(stmt.get(), 1);
        // Kinds outside 1-4 share slot 0. The sum is needed because several groups can land in one
        // slot: kinds 0 and 7 of the same list both add to it.
        into[static_cast<size_t>(deny)][kind >= 1 && kind <= 4 ? static_cast<size_t>(kind) : 0] +=
            sqlite3_column_int64(stmt.get(), 2);
    }
    // The loop also ends on an error such as a lock; rows added before it stay in into, so the
    // counts hold only when this returns true.
    return rc == SQLITE_DONE;
}

} // namespace

// Goes from the cheap file checks to the costly database ones and returns the first problem found.
// Each later step runs only while health is still usable; deep adds the integrity check.
DbHealth database_health(bool deep)
{
    struct stat st;
    if (::stat(VEXO_DB_PATH, &st) != 0)
        return errno == ENOENT ? DbHealth{DbState::Missing, ""} : DbHealth{DbState::NoAccess, std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
        return {DbState::NotRegular, ""};
    // SQLite takes an empty file for a valid database without tables, so it is told apart here,
    // before it would show up as a missing table.
    if (st.st_size == 0)
        return {DbState::Empty, ""};
    if (::access(VEXO_DB_PATH, R_OK | W_OK) != 0)
        return {DbState::NoAccess, std::strerror(errno)};

    Connection db;
    // Opened without SQLITE_OPEN_CREATE, so a file that vanished since the stat is not made anew
    // by a health check. SQLite reads the file lazily; the SELECT that follows makes it read the
    // header and schema, which is where a foreign file or a missing table shows.
    DbHealth health = state_of(open_connection(VEXO_DB_PATH, SQLITE_OPEN_READWRITE, kBusyTimeoutMs, db), db.get());
    if (health.usable())
        health = state_of(sqlite3_exec(db.get(), "SELECT 1 FROM AutoBlockIP LIMIT 1", nullptr, nullptr, nullptr),
                          db.get());
    // A writer that stopped half way keeps its lock: reads still work, every
    // change fails. Taking the write lock for a moment shows it.
    if (health.usable()) {
        // Waits up to kBusyTimeoutMs for another writer before it reports Locked.
        health = state_of(sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db.get());
        run_sql(db.get(), "ROLLBACK");
    }
    if (health.usable() && deep) {
        Statement stmt;
        // This reads through the whole database, hence only on request. The first row is either
        // "ok" or the first problem found, so one step is enough.
        int rc = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, stmt.out(), nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const std::string verdict = column_string(stmt.get(), 0);
            if (verdict != "ok")
                health = {DbState::Damaged, "quick_check: " + verdict};
        } else {
            health = state_of(rc, db.get());
        }
    }
    return health;
}

bool origins_of(std::span<const std::string> entries, std::vector<EntryOrigin> &origins)
{
    Connection db;
    if (!open_read_only(db)) {
        // One default origin for each entry, so the result still lines up with entries by index.
        origins.assign(entries.size(), EntryOrigin{});
        return true;
    }
    return read_origins(db.get(), entries, origins);
}

bool count_entries(int64_t now, EntryCounts &counts)
{
    // Cleared first, so a missing database gives zeros and success.
    counts = {};
    Connection db;
    if (!open_read_only(db))
        return true;
    const bool origins = has_table(db.get(), "AutoBlockOrigin");
    // The LEFT JOIN keeps addresses that have no origin row, and coalesce puts them under kind 0.
    // An ExpireTime of 0 never expires; with now = 1000 a row expiring at 1000 is left out and one
    // at 1001 is counted.
    const char *addresses =
        origins ? "SELECT Deny, coalesce(Kind, 0), count(*) FROM AutoBlockIP LEFT JOIN AutoBlockOrigin ON Entry = IP "
                  "WHERE ExpireTime = 0 OR ExpireTime > ?1 GROUP BY 1, 2"
                : "SELECT Deny, 0, count(*) FROM AutoBlockIP WHERE ExpireTime = 0 OR ExpireTime > ?1 GROUP BY 1";
    if (!add_counts(db.get(), addresses, now, counts.addresses))
        return false;
    // Without a networks table the address counts stand and the network counts stay zero.
    if (!has_table(db.get(), "AutoBlockNet"))
        return true;
    const char *networks =
        origins ? "SELECT n.Deny, coalesce(o.Kind, 0), count(*) FROM AutoBlockNet n LEFT JOIN AutoBlockOrigin o "
                  "ON o.Entry = " VEXO_NET_ENTRY("n") " "
                  "WHERE n.ExpireTime = 0 OR n.ExpireTime > ?1 GROUP BY 1, 2"
                : "SELECT Deny, 0, count(*) FROM AutoBlockNet WHERE ExpireTime = 0 OR ExpireTime > ?1 GROUP BY 1";
    return add_counts(db.get(), networks, now, counts.networks);
}

// Counts blocks from since on, inclusive. No database or no history table gives 0, while a failed
// query gives -1, so callers must check for a negative result.
int64_t blocks_since(int64_t since)
{
    Connection db;
    if (!open_read_only(db))
        return 0;
    if (!has_table(db.get(), "AutoBlockHistory"))
        return 0;
    return query_int64(db.get(), "SELECT count(*) FROM AutoBlockHistory WHERE BlockTime >= ?1", since).value_or(-1);
}

int recent_blocks(const std::string &entry)
{
    Connection db;
    if (!open_read_only(db))
        return 0;
    return history_count(db.get(), entry.c_str());
}

} // namespace vexo::admin
