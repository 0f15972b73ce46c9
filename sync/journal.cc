#include "journal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/guards.h"

namespace vexosync {
namespace {

constexpr const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS state(name TEXT PRIMARY KEY, value);";

// Creates ${VEXO_ROOT}/var/lib/vexo as the pending store of the attempt
// files does: var and lib (0755) must be root's and writable by nobody else,
// vexo root's 0700; each is created when missing, never followed as a link.
std::string make_state_dir(const std::string &dir)
{
    std::string lib = dir.substr(0, dir.rfind('/'));
    std::string var = lib.substr(0, lib.rfind('/'));
    const std::string parts[] = {var, lib, dir};
    for (const std::string &part : parts) {
        bool last = &part == &parts[2];
        if (::mkdir(part.c_str(), last ? 0700 : 0755) == 0) {
            if (::chown(part.c_str(), 0, 0) != 0)
                return "cannot give " + part + " to root: " + std::strerror(errno);
        } else if (errno != EEXIST)
            return "cannot create " + part + ": " + std::strerror(errno);
        struct stat st{};
        if (::lstat(part.c_str(), &st) != 0)
            return part + ": " + std::strerror(errno);
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (last ? (st.st_mode & 07777) != 0700 : (st.st_mode & 022) != 0))
            return part + (last ? ": refused, not a directory of root's with mode 0700"
                                : ": refused, not a directory of root's that only root may write");
    }
    return {};
}

} // namespace

std::string Journal::open(const std::string &dir, const std::string &file, bool readOnly)
{
    if (readOnly)
        return open_database(file, SQLITE_OPEN_READONLY, db_);
    if (std::string why = make_state_dir(dir); !why.empty())
        return why;
    const vexo::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return file + ": " + std::strerror(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd.get(), 0600) != 0)
        return file + ": not a regular file";
    if (std::string why = open_database(file, SQLITE_OPEN_READWRITE, db_); !why.empty())
        return why;
    if (!vexo::run_sql(db_.get(), kSchema))
        return file + ": " + sqlite3_errmsg(db_.get());
    vexo::run_sql(db_.get(), "PRAGMA synchronous=NORMAL");
    return {};
}

bool Journal::begin() { return vexo::run_sql(db_.get(), "BEGIN IMMEDIATE"); }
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
