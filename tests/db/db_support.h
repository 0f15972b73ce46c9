// Helpers of the block-database tests: raw access to the database file
// beside the library's, and child processes that hold its lock.
#ifndef VEXOTEST_DB_SUPPORT_H
#define VEXOTEST_DB_SUPPORT_H

#include <functional>
#include <sqlite3.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vexotest {

// One row of AutoBlockIP as stored.
struct Row {
    std::string ip;
    long long recordTime;
    long long expireTime;
    int deny;
    std::string ipStd;
    bool operator==(const Row &) const = default;
};

// Every row, ordered by IP.
std::vector<Row> all_rows(sqlite3 *db);
// The row of ip, or a row with an empty ip when there is none.
Row row_of(sqlite3 *db, const std::string &ip);
// The first column of every row of a query, as text.
std::vector<std::string> column_texts(sqlite3 *db, const std::string &sql);

// A child process holding a transaction on the database at path from lock()
// until the object goes: an exclusive one (nobody else reads or writes) or a
// read transaction (others may write but not commit). Fork it before this
// process opens any connection to the file (a connection must not cross a fork).
class DbLockHolder {
public:
    enum class Mode { Exclusive, Shared };
    explicit DbLockHolder(std::string path, Mode mode = Mode::Exclusive);
    DbLockHolder(const DbLockHolder &) = delete;
    DbLockHolder &operator=(const DbLockHolder &) = delete;
    ~DbLockHolder();
    // Returns once the child holds the lock; false when it could not take it.
    bool lock();

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
};

} // namespace vexotest

#endif
