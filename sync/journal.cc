/*
 * Keeps named numbers and texts as rows of one SQLite table. open comes first, because the other
 * methods all work on the connection it sets up. A caller that wants several writes to land
 * together puts them between begin and commit; the writes themselves report no failure.
 */
#include "journal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/guards.h"
#include "core/state_dir.h"

namespace vexosync {
namespace {

// An older version kept the applied changes and the remote parts here
// ("applied", "remote"); the block database holds them now, so they go.
constexpr const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS state(name TEXT PRIMARY KEY, value);"
    "DROP TABLE IF EXISTS applied;"
    "DROP TABLE IF EXISTS remote;";

} // namespace

std::string Journal::open(const std::string &dir, const std::string &file, bool readOnly)
{
    if (readOnly)
        return open_database(file, SQLITE_OPEN_READONLY, db_);
    if (std::string why = vexo::make_state_dir(dir); !why.empty())
        return why;
    // Created here rather than by SQLite, so the file has no group or other access from its first
    // moment; O_NOFOLLOW refuses a symbolic link in its place.
    const vexo::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return file + ": " + std::strerror(errno);
    struct stat st{};
    // The checks and fchmod act on the open descriptor; fchmod also narrows a file left with a
    // wider mode.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd.get(), 0600) != 0)
        return file + ": not a regular file";
    if (std::string why = open_database(file, SQLITE_OPEN_READWRITE, db_); !why.empty())
        return why;
    if (!vexo::run_sql(db_.get(), kSchema))
        return file + ": " + sqlite3_errmsg(db_.get());
    vexo::run_sql(db_.get(), "PRAGMA synchronous=NORMAL");
    return {};
}

// IMMEDIATE takes the write lock now instead of at the first write.
bool Journal::begin() { return vexo::run_sql(db_.get(), "BEGIN IMMEDIATE"); }
// A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so it is
// rolled back; the comma expression yields false whatever ROLLBACK returns.
bool Journal::commit() { return vexo::run_sql(db_.get(), "COMMIT") || (vexo::run_sql(db_.get(), "ROLLBACK"), false); }

int64_t Journal::get(const char *name, int64_t fallback)
{
    return vexo::query_int64(db_.get(), "SELECT value FROM state WHERE name = ?", name).value_or(fallback);
}

std::string Journal::get_text(const char *name)
{
    vexo::Statement st;
    if (vexo::prepare_with(db_.get(), "SELECT value FROM state WHERE name = ?", &st, name) &&
        sqlite3_step(st.get()) == SQLITE_ROW)
        return vexo::column_string(st.get(), 0);
    return {};
}

void Journal::set(const char *name, int64_t value)
{
    run_once("REPLACE INTO state(name, value) VALUES(?, ?)", name, value);
}

void Journal::set_text(const char *name, const std::string &value)
{
    run_once("REPLACE INTO state(name, value) VALUES(?, ?)", name, value.c_str());
}

} // namespace vexosync
