// The writer side of the lists snapshot (db/snapshot.h).
//
// The rows are read in one read transaction on the writer's own handle. The
// database's state is read before and after (each time through a descriptor
// of its own, while the writer's handle holds no lock and no other library
// connection is open: db/file_guard.h);
// when the two differ a writer committed in between and nothing is written,
// so a snapshot always holds the rows of the state it names.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/error.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "db/file_guard.h"
#include "db/snapshot.h"
#include "db/statement.h"

namespace vexo {

namespace {

// The integer in the first column of a one-row statement; -1 on failure.
int64_t single_value(sqlite3 *db, const char *sql)
{
    Statement stmt;
    if (!prepare_with(db, sql, &stmt) || sqlite3_step(stmt.get()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int64(stmt.get(), 0);
}

// The spans of the network coverage in Start order, as the check reads
// them; none without the table. False when they cannot be read or one is no
// pair of 16-byte blobs.
bool read_spans(sqlite3 *db, std::vector<SnapshotSpan> &spans)
{
    const int64_t tables =
        single_value(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'AutoBlockNetSpan';");
    if (tables != 1)
        return tables == 0;
    const char *sql = "SELECT Start, End, AllowExpire, DenyExpire FROM AutoBlockNetSpan ORDER BY Start;";
    return for_each_row(db, sql, [&](sqlite3_stmt *stmt) {
        if (sqlite3_column_type(stmt, 0) != SQLITE_BLOB || sqlite3_column_type(stmt, 1) != SQLITE_BLOB ||
            sqlite3_column_bytes(stmt, 0) != 16 || sqlite3_column_bytes(stmt, 1) != 16)
            return false;
        SnapshotSpan span{};
        std::memcpy(span.start, sqlite3_column_blob(stmt, 0), 16);
        std::memcpy(span.end, sqlite3_column_blob(stmt, 1), 16);
        if (sqlite3_column_type(stmt, 2) != SQLITE_NULL) {
            span.has |= kSpanAllow;
            span.allowExpire = static_cast<int32_t>(sqlite3_column_int64(stmt, 2));
        }
        if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
            span.has |= kSpanDeny;
            span.denyExpire = static_cast<int32_t>(sqlite3_column_int64(stmt, 3));
        }
        spans.push_back(span);
        return true;
    });
}

// The rows a status lookup can find: IP text of at most 45 bytes without a
// NUL (a present form is never longer and never holds one). Read as the
// lookup reads them: Deny with sqlite3_column_int, ExpireTime cut to 32 bits.
bool read_rows(sqlite3 *db, std::vector<SnapshotAddress> &rows)
{
    const char *sql = "SELECT IP, Deny, ExpireTime FROM AutoBlockIP WHERE typeof(IP) = 'text';";
    return for_each_row(db, sql, [&](sqlite3_stmt *stmt) {
        const auto *ip = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        const int bytes = sqlite3_column_bytes(stmt, 0);
        if (ip == nullptr || bytes < 0 || static_cast<size_t>(bytes) >= sizeof(SnapshotAddress::ip) ||
            std::memchr(ip, '\0', static_cast<size_t>(bytes)) != nullptr)
            return true;
        SnapshotAddress row{};
        std::memcpy(row.ip, ip, static_cast<size_t>(bytes));
        row.deny = sqlite3_column_int(stmt, 1);
        row.expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 2));
        rows.push_back(row);
        return true;
    });
}

// Reads the rows of the database as it is in state `at`. False when they
// cannot be read, when network rows exist, or when the state moved on.
bool read_lists(sqlite3 *db, const DbState &at, std::vector<SnapshotAddress> &rows, std::vector<SnapshotSpan> &spans)
{
    // A savepoint outside any transaction is a read transaction here; its
    // release leaves the handle without a lock again.
    if (!run_sql(db, "SAVEPOINT snapshot"))
        return false;
    bool ok = read_rows(db, rows) && read_spans(db, spans);
    run_sql(db, "RELEASE snapshot");
    DbState after;
    return ok && read_db_state(after, false, 1) && after == at;
}

// The file image: header, one section, the bucket table, the entries.
std::vector<char> image_of(const DbState &at, std::vector<SnapshotAddress> &rows,
                           const std::vector<SnapshotSpan> &spans)
{
    uint32_t buckets = 1;
    while (buckets < rows.size() / 2 && buckets < (1u << 30))
        buckets <<= 1;
    auto bucket_of = [buckets](const SnapshotAddress &r) { return fnv1a(r.ip) & (buckets - 1); };
    std::sort(rows.begin(), rows.end(),
              [&](const SnapshotAddress &a, const SnapshotAddress &b) { return bucket_of(a) < bucket_of(b); });

    const uint64_t tableBytes = (uint64_t{buckets} + 1) * sizeof(uint32_t);
    const uint64_t sectionOffset = sizeof(SnapshotHeader) + 2 * sizeof(SnapshotSection);
    const uint64_t addressBytes = tableBytes + rows.size() * sizeof(SnapshotAddress);
    const uint64_t fences = (spans.size() + kSpanFence - 1) / kSpanFence;
    const uint64_t networkOffset = sectionOffset + addressBytes;
    const uint64_t networkBytes = spans.size() * sizeof(SnapshotSpan) + fences * 16;
    const uint64_t total = networkOffset + networkBytes;
    std::vector<char> image(total);

    SnapshotHeader header{};
    std::memcpy(header.magic, kSnapshotMagic, sizeof header.magic);
    header.version = kSnapshotVersion;
    header.sectionCount = 2;
    header.db = at;
    header.fileSize = total;
    SnapshotSection section{kSectionAddresses, buckets, rows.size(), sectionOffset,
                            tableBytes + rows.size() * sizeof(SnapshotAddress)};
    std::memcpy(image.data(), &header, sizeof header);
    std::memcpy(image.data() + sizeof header, &section, sizeof section);
    const SnapshotSection networks{kSectionNetworks, static_cast<uint32_t>(fences), spans.size(), networkOffset,
                                   networkBytes};
    std::memcpy(image.data() + sizeof header + sizeof section, &networks, sizeof networks);
    if (!spans.empty())
        std::memcpy(image.data() + networkOffset, spans.data(), spans.size() * sizeof(SnapshotSpan));
    for (uint64_t f = 0; f < fences; f++)
        std::memcpy(image.data() + networkOffset + spans.size() * sizeof(SnapshotSpan) + f * 16,
                    spans[f * kSpanFence].start, 16);

    std::vector<uint32_t> first(buckets + 1, 0);
    for (const SnapshotAddress &r : rows)
        first[bucket_of(r) + 1]++;
    for (uint32_t b = 0; b < buckets; b++)
        first[b + 1] += first[b];
    std::memcpy(image.data() + sectionOffset, first.data(), tableBytes);
    if (!rows.empty())
        std::memcpy(image.data() + sectionOffset + tableBytes, rows.data(), rows.size() * sizeof(SnapshotAddress));
    return image;
}

// Writes the image under a name of this process and call, then renames it
// over the snapshot. Root's, 0600, synced before the rename.
void publish(const std::vector<char> &image)
{
    static std::atomic<unsigned> serial{0};
    char temp[512];
    std::snprintf(temp, sizeof temp, "%s.%ld.%u.tmp", VEXO_SNAPSHOT_PATH, static_cast<long>(::getpid()),
                  serial.fetch_add(1));
    UniqueFd fd(::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return;
    bool ok = ::fchown(fd.get(), 0, 0) == 0 && ::fchmod(fd.get(), 0600) == 0 &&
              write_all(fd.get(), image.data(), image.size()) && ::fdatasync(fd.get()) == 0;
    fd.reset();
    if (!ok || ::rename(temp, VEXO_SNAPSHOT_PATH) != 0)
        ::unlink(temp);
}

// Whether the snapshot on disk names this state already and is a file the
// checks accept (root's, 0600, one link, whole).
bool is_current(const DbState &at)
{
    UniqueFd fd;
    struct stat st;
    SnapshotHeader header{};
    return open_snapshot(fd, st) && read_at(fd.get(), &header, sizeof header, 0) &&
           header_names(header, at, static_cast<uint64_t>(st.st_size));
}

} // namespace

void refresh_snapshot(sqlite3 *db) noexcept
{
    try {
        if (db == nullptr || ::geteuid() != 0)
            return; // the file must be root's; only root writes the database anyway
        DbState at;
        if (!read_db_state(at, false, 1) || is_current(at))
            return;
        std::vector<SnapshotAddress> rows;
        std::vector<SnapshotSpan> spans;
        if (!read_lists(db, at, rows, spans))
            return;
        publish(image_of(at, rows, spans));
    } catch (...) {
        // Out of memory: no snapshot this time; the checks ask SQLite.
    }
}

} // namespace vexo
