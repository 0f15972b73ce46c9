/*
 * Keeps waiting changes, and the keys a reconcile found, in two SQLite tables instead of memory.
 * The queue's primary key (node, revision, seq) is also its order, so take reads and deletes at
 * the front of a node's rows. After open, reads and writes share one transaction that begin starts
 * when needed and commit ends. With no journal nothing can be rolled back: a call that returns
 * false may leave its work half done.
 */
#include "spill.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vexosync {
namespace {

// No journal and no sync: the file is thrown away at the next start. A
// small cache: the rows wait in the file (and the kernel's page cache).
constexpr const char *kSchema =
    "PRAGMA journal_mode=OFF;"
    "PRAGMA synchronous=OFF;"
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA cache_size=-2048;"
    "PRAGMA temp_store=FILE;"
    "CREATE TABLE queue(node TEXT NOT NULL, revision INTEGER NOT NULL, seq INTEGER NOT NULL, expires INTEGER,"
    " recorded INTEGER, why TEXT, remove INTEGER, catchup INTEGER, entry TEXT NOT NULL,"
    " PRIMARY KEY(node, revision, seq)) WITHOUT ROWID;"
    "CREATE TABLE present(node TEXT NOT NULL, entry TEXT NOT NULL, PRIMARY KEY(node, entry)) WITHOUT ROWID;";

// push binds these by position and fetch reads them by position, so a change of the order has to
// be made in both: seq is ?2 in the one and column 0 in the other.
constexpr const char *kColumns = "seq, revision, expires, recorded, why, remove, catchup, entry";

// The reason texts are a few fixed ones: a row's why is read back as the
// same text for as long as the process runs.
const char *kept_text(const unsigned char *text)
{
    // A set's elements stay where they are as it grows, and none is erased, so the pointers given
    // out hold; SQLite's own text is gone at the next step.
    static std::set<std::string, std::less<>> texts;
    if (text == nullptr)
        return nullptr;
    return texts.emplace(reinterpret_cast<const char *>(text)).first->c_str();
}

// Binds the node to ?1 and values to ?2, ?3, ...
template <typename... Values> bool bind_node(sqlite3_stmt *st, const std::string &node, const Values &...values)
{
    [[maybe_unused]] int index = 1;
    // The node's text is not copied (SQLITE_STATIC): it must live until the statement has been
    // stepped. Binding stops at the first value that fails.
    return sqlite3_bind_text(st, 1, node.data(), static_cast<int>(node.size()), SQLITE_STATIC) == SQLITE_OK &&
           (vexo::bind_at(st, ++index, values) && ...);
}

} // namespace

Spill::~Spill()
{
    // Done before db_ goes, as SQLite does not fully close a connection with statements left;
    // finalizing a null slot does nothing.
    for (sqlite3_stmt *st : statements_)
        sqlite3_finalize(st);
}

std::string Spill::open(const std::string &file)
{
    // A symbolic link is refused here, and type and owner are checked on the open descriptor, so
    // they are those of the file that is then emptied.
    const vexo::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return file + ": " + std::strerror(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return file + ": refused, not a regular file of root's";
    // Emptied: what a former run left (maybe torn, without a journal) is not read.
    if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0)
        return file + ": " + std::strerror(errno);
    if (std::string why = open_database(file, SQLITE_OPEN_READWRITE, db_); !why.empty())
        return why;
    if (!vexo::run_sql(db_.get(), kSchema))
        return file + ": " + sqlite3_errmsg(db_.get());
    return {};
}

sqlite3_stmt *Spill::statement(Query q)
{
    // In the order of Query, which indexes it. The row comparison in the DELETE goes by revision
    // first, then seq: (0, 9) is below (5, 2).
    static const std::string kSql[kQueries] = {
        std::string("INSERT INTO queue(node, ") + kColumns + ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        std::string("SELECT ") + kColumns + " FROM queue WHERE node = ?1 ORDER BY revision, seq LIMIT ?2",
        std::string("SELECT ") + kColumns + " FROM queue WHERE node = ?1 AND revision = ?2 AND seq > ?3 ORDER BY seq",
        "DELETE FROM queue WHERE node = ?1 AND (revision, seq) <= (?2, ?3)",
        "SELECT min(revision) FROM queue WHERE node = ?1 AND revision > 0",
        "INSERT OR IGNORE INTO present(node, entry) VALUES(?1, ?2)",
        "SELECT 1 FROM present WHERE node = ?1 AND entry = ?2",
    };
    if (!begin())
        return nullptr;
    sqlite3_stmt *&st = statements_[q];
    if (st == nullptr && sqlite3_prepare_v2(db_.get(), kSql[q].c_str(), -1, &st, nullptr) != SQLITE_OK)
        return nullptr;
    // A statement that has been stepped takes no new values before its reset, and a reset alone
    // keeps the old ones, whose text may be gone.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return st;
}

bool Spill::begin()
{
    if (!open_ && vexo::run_sql(db_.get(), "BEGIN"))
        open_ = true;
    return open_;
}

bool Spill::commit()
{
    if (!open_)
        return true;
    open_ = false;
    return vexo::run_sql(db_.get(), "COMMIT");
}

bool Spill::push(const std::string &node, const Pending &p)
{
    sqlite3_stmt *st = statement(kPush);
    return st != nullptr &&
           bind_node(st, node, p.seq, p.revision, p.expires, p.recorded, p.why, int{p.remove}, int{p.catchup},
                     static_cast<const char *>(p.entry)) &&
           sqlite3_step(st) == SQLITE_DONE;
}

// Appends the rows of the query st to out.
bool Spill::fetch(sqlite3_stmt *st, std::deque<Pending> &out, int64_t *moved)
{
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Pending &p = out.emplace_back();
        p.seq = sqlite3_column_int64(st, 0);
        p.revision = sqlite3_column_int64(st, 1);
        p.expires = sqlite3_column_int64(st, 2);
        p.recorded = sqlite3_column_int64(st, 3);
        p.why = kept_text(sqlite3_column_text(st, 4));
        p.remove = sqlite3_column_int(st, 5) != 0;
        p.catchup = sqlite3_column_int(st, 6) != 0;
        std::snprintf(p.entry, sizeof p.entry, "%s", reinterpret_cast<const char *>(sqlite3_column_text(st, 7)));
        ++*moved;
    }
    return rc == SQLITE_DONE;
}

bool Spill::take(const std::string &node, size_t most, std::deque<Pending> &out, int64_t *moved)
{
    *moved = 0;
    sqlite3_stmt *st = statement(kTake);
    if (st == nullptr || !bind_node(st, node, static_cast<int64_t>(most)) || !fetch(st, out, moved))
        return false;
    // Nothing came, so the last element of out, if there is one, is not a row of this call.
    if (*moved == 0)
        return true;
    // A revision is applied whole: its rows come together.
    if (out.back().revision != 0) {
        const Pending last = out.back();
        // With most at 2 and rows (7, 1), (7, 2), (7, 3), the first read ends at (7, 2) and this
        // one adds (7, 3).
        if ((st = statement(kTakeRevision)) == nullptr || !bind_node(st, node, last.revision, last.seq))
            return false;
        int64_t more = 0;
        const bool ok = fetch(st, out, &more);
        *moved += more;
        if (!ok)
            return false;
    }
    // The rows moved were the front of the queue, so deleting up to the last one removes just
    // those, and only after the reads succeeded.
    st = statement(kDelete);
    return st != nullptr && bind_node(st, node, out.back().revision, out.back().seq) && sqlite3_step(st) == SQLITE_DONE;
}

int64_t Spill::first_revision(const std::string &node)
{
    sqlite3_stmt *st = statement(kFirst);
    // min() gives one row even when nothing matches: a NULL, read as 0.
    const int64_t first = st != nullptr && bind_node(st, node) && sqlite3_step(st) == SQLITE_ROW
                              ? sqlite3_column_int64(st, 0)
                              : 0;
    sqlite3_reset(st);
    return first;
}

bool Spill::drop_before(int64_t seq, int64_t revision)
{
    // Both tests are needed: with seq 40 and revision 90, a change (seq 30, revision 85) goes,
    // while a snapshot's own row (seq 45, revision 85) stays.
    return begin() && vexo::run_with(db_.get(), "DELETE FROM queue WHERE seq < ?1 AND revision <= ?2", seq, revision);
}

bool Spill::drop_from(int64_t seq)
{
    return begin() && vexo::run_with(db_.get(), "DELETE FROM queue WHERE seq >= ?1", seq);
}

bool Spill::drop_above(int64_t revision)
{
    return begin() && vexo::run_with(db_.get(), "DELETE FROM queue WHERE revision > ?1", revision);
}

bool Spill::counts(std::map<std::string, int64_t> &out)
{
    out.clear();
    // A node without rows gets no element, so Daemon::recount sets its spilled counts to 0 first.
    return begin() && vexo::for_each_row(db_.get(), "SELECT node, count(*) FROM queue GROUP BY node", [&](sqlite3_stmt *st) {
        out[vexo::column_string(st, 0)] = sqlite3_column_int64(st, 1);
        return true;
    });
}

bool Spill::add_present(const std::string &node, const std::string &entry)
{
    sqlite3_stmt *st = statement(kAddPresent);
    return st != nullptr && bind_node(st, node, entry.c_str()) && sqlite3_step(st) == SQLITE_DONE;
}

bool Spill::has_present(const std::string &node, const std::string &entry, bool *found)
{
    sqlite3_stmt *st = statement(kHasPresent);
    if (st == nullptr || !bind_node(st, node, entry.c_str()))
        return false;
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    *found = rc == SQLITE_ROW;
    // No row is an answer too: false means that the query failed, not that the entry is absent.
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool Spill::clear_present() { return begin() && vexo::run_with(db_.get(), "DELETE FROM present"); }

} // namespace vexosync
