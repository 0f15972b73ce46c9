/*
 * Reads rows through whatever connection the caller passes, and runs a child process that locks a
 * database on command. The readers return an empty result when their query cannot be prepared. The
 * lock child is driven over two pipes: one byte down asks for the lock, one byte up reports the
 * outcome, and closing the downward pipe ends the child.
 */
#include "db_support.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vexotest {

namespace {

// NULL and an empty text both come out as an empty string. The copy is needed because SQLite's
// pointer lasts only until the next step or the finalize.
std::string text_at(sqlite3_stmt *stmt, int col)
{
    const unsigned char *t = sqlite3_column_text(stmt, col);
    return t != nullptr ? reinterpret_cast<const char *>(t) : "";
}

void wait_child(pid_t pid)
{
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::vector<Row> all_rows(sqlite3 *db)
{
    std::vector<Row> out;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT IP, RecordTime, ExpireTime, Deny, IPStd FROM AutoBlockIP ORDER BY IP", -1,
                           &stmt, nullptr) != SQLITE_OK)
        return out;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        out.push_back({text_at(stmt, 0), sqlite3_column_int64(stmt, 1), sqlite3_column_int64(stmt, 2),
                       sqlite3_column_int(stmt, 3), text_at(stmt, 4)});
    sqlite3_finalize(stmt);
    return out;
}

Row row_of(sqlite3 *db, const std::string &ip)
{
    for (const Row &r : all_rows(db))
        if (r.ip == ip)
            return r;
    // Value-initialised, so the times and the flag are 0.
    return Row{};
}

std::vector<std::string> column_texts(sqlite3 *db, const std::string &sql)
{
    std::vector<std::string> out;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        return out;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        out.push_back(text_at(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

DbLockHolder::DbLockHolder(std::string path, Mode mode)
{
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) < 0)
        return;
    if (::pipe2(up, O_CLOEXEC) < 0) {
        ::close(down[0]);
        ::close(down[1]);
        return;
    }
    pid_ = ::fork();
    // The child must close its copy of the writing end, or it would never see end of file and the
    // destructor would wait for ever.
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        char c;
        // First byte: take the lock. End of file: release and go.
        if (::read(down[0], &c, 1) != 1)
            ::_exit(0);
        sqlite3 *db = nullptr;
        // A read transaction keeps its shared lock from its first read to its end.
        const char *take = mode == Mode::Exclusive ? "BEGIN EXCLUSIVE"
                                                   : "BEGIN; SELECT count(*) FROM sqlite_master;";
        char ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                          sqlite3_exec(db, take, nullptr, nullptr, nullptr) == SQLITE_OK
                      ? 1
                      : 0;
        (void)!::write(up[1], &ok, 1);
        while (::read(down[0], &c, 1) > 0) {
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
}

bool DbLockHolder::lock()
{
    char c = 1;
    if (pid_ <= 0 || ::write(to_child_, &c, 1) != 1)
        return false;
    // Blocks until the child answers; a child that died gives end of file and thus false.
    return ::read(from_child_, &c, 1) == 1 && c == 1;
}

DbLockHolder::~DbLockHolder()
{
    // Closing comes before the wait, since it is what makes the child leave.
    if (to_child_ >= 0)
        ::close(to_child_);
    if (from_child_ >= 0)
        ::close(from_child_);
    if (pid_ > 0)
        wait_child(pid_);
}

} // namespace vexotest
