// The writer side of the lists snapshot (db/snapshot.h).
//
// The rows are read in one read transaction on the writer's own handle. The
// database's state is read before and after (each time through a descriptor
// of its own, while the writer's handle holds no lock and no other library
// connection is open: db/file_guard.h); when the two differ a writer
// committed in between and nothing is written, so a snapshot always holds
// the rows of the state it names. That writer brings it up to date in turn:
// writers take the snapshot's flock one after the other.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "db/file_guard.h"
#include "db/net_store.h"
#include "db/snapshot.h"
#include "db/statement.h"
#include "calls/cidr.h"

namespace vexo {

namespace {

// A table is built for this many times its rows (at least kMinSlots) and
// built anew once its used slots pass kMaxLoad of it: the list may double in
// between.
constexpr uint64_t kMinSlots = 64;
constexpr double kSlotsPerRow = 2.5;
constexpr double kMaxLoad = 0.8;
// More changed rows than this share of the table are cheaper to rebuild.
constexpr uint64_t kMaxChangedShare = 8;

// One row as a check finds it: its address in IPv6 space, present when a
// row holds it.
struct Change {
    uint8_t address[16];
    bool live;
    int32_t deny;
    int32_t expireTime;
};

// The 16 bytes of a row's IP when it is the present form of an address
// (Part of the trust: a check only ever looks up present forms, so a row
// under any other text can never answer one and is left out).
bool present_address(const unsigned char *text, int bytes, uint8_t out[16])
{
    if (text == nullptr || bytes <= 0 || bytes > 45 || std::memchr(text, '\0', static_cast<size_t>(bytes)))
        return false;
    const std::string_view ip(reinterpret_cast<const char *>(text), static_cast<size_t>(bytes));
    net::Bytes a{};
    if (!net::parse_address(ip, &a))
        return false;
    char printed[INET6_ADDRSTRLEN] = {};
    const bool v4 = ip.find(':') == std::string_view::npos;
    // A mapped address written in IPv6 form is presented as its IPv4 part.
    if (!v4 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(a.data())))
        return false;
    if (inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? a.data() + 12 : a.data(), printed, sizeof printed) == nullptr ||
        ip != printed)
        return false;
    std::memcpy(out, a.data(), 16);
    return true;
}

SnapshotSlot slot_of(const Change &c)
{
    SnapshotSlot s{};
    std::memcpy(s.address, c.address, 16);
    s.state = c.live ? kSlotLive : kSlotRemoved;
    s.deny = c.deny;
    s.expireTime = c.expireTime;
    s.check = slot_check(s);
    return s;
}

// What the writer read of the database, at one state.
struct Reading {
    std::vector<Change> rows;
    std::vector<SnapshotSpan> spans;
    bool spansRead = false;
    int64_t logId = -1;      // -1: no log
    int64_t netVersion = -1; // -1: no network state
};

// The log's last Id and the coverage's version; -1 each without them. False
// when the coverage is stale (a hand edit no library write has recomputed
// yet): its spans must not be copied.
bool read_marks(sqlite3 *db, Reading &r)
{
    if (query_int64(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'AutoBlockSnapshotLog'").value_or(0) == 1)
        r.logId =
            query_int64(db, "SELECT seq FROM sqlite_sequence WHERE name = 'AutoBlockSnapshotLog'").value_or(0);
    Statement state;
    if (!prepare_with(db, "SELECT Stale, Version FROM AutoBlockNetState WHERE Id = 1", &state) ||
        sqlite3_step(state.get()) != SQLITE_ROW)
        return true;
    if (sqlite3_column_int(state.get(), 0) != 0)
        return false;
    r.netVersion = sqlite3_column_int64(state.get(), 1);
    return true;
}

// The spans of the network coverage in Start order, as the check reads
// them; none without the table. False when they cannot be read or one is no
// pair of 16-byte blobs.
bool read_spans(sqlite3 *db, Reading &r)
{
    r.spansRead = true;
    const auto tables =
        query_int64(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'AutoBlockNetSpan'");
    if (!tables || *tables != 1)
        return tables.has_value();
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
        r.spans.push_back(span);
        return true;
    });
}

// Columns 0-2 (IP, Deny, ExpireTime) of a row, read as the status lookup
// reads them; column 3, when asked, says whether the row exists.
bool take_row(sqlite3_stmt *stmt, bool withPresence, Reading &r)
{
    Change c{};
    if (!present_address(sqlite3_column_text(stmt, 0), sqlite3_column_bytes(stmt, 0), c.address))
        return true;
    c.live = !withPresence || sqlite3_column_int(stmt, 3) != 0;
    c.deny = sqlite3_column_int(stmt, 1);
    c.expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 2));
    r.rows.push_back(c);
    return true;
}

// The rows the log names after `since`, as they are now (absent ones too).
// False when the log does not hold every change since then.
bool read_changed_rows(sqlite3 *db, int64_t since, Reading &r)
{
    const auto logged = query_int64(db, "SELECT COUNT(*) FROM AutoBlockSnapshotLog WHERE Id > ?1", since);
    if (!logged || *logged != r.logId - since)
        return false;
    Statement stmt;
    if (!prepare_with(db,
                      "SELECT l.IP, r.Deny, r.ExpireTime, r.IP IS NOT NULL FROM (SELECT DISTINCT IP FROM "
                      "AutoBlockSnapshotLog WHERE Id > ?1) AS l LEFT JOIN AutoBlockIP AS r ON r.IP = l.IP "
                      "WHERE typeof(l.IP) = 'text'",
                      &stmt, since))
        return false;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        take_row(stmt.get(), true, r);
    return rc == SQLITE_DONE;
}

// How a reading went: read; not to be used (the state moved on meanwhile,
// so its writer renews the snapshot, or the coverage is stale, so checks ask
// SQLite until the next library write); or the log does not reach back.
enum class Read { Done, Moved, Incomplete };

// Runs read(r) in one read transaction after the marks, and tells whether
// the database is still at state `at` afterwards.
template <typename ReadRest> Read read_at_state(sqlite3 *db, const DbState &at, Reading &r, ReadRest read)
{
    // A savepoint outside any transaction is a read transaction here; its
    // release leaves the handle without a lock again.
    if (!run_sql(db, "SAVEPOINT snapshot"))
        return Read::Moved;
    const Read result = read_marks(db, r) ? read(r) : Read::Moved;
    run_sql(db, "RELEASE snapshot");
    DbState after;
    if (!read_db_state(after, false, 1) || !(after == at))
        return Read::Moved;
    return result;
}

// The rows changed after log row `since` and the spans when the coverage's
// version is no longer `version`, at state `at`.
Read read_changes(sqlite3 *db, const DbState &at, int64_t since, int64_t version, Reading &r)
{
    return read_at_state(db, at, r, [&](Reading &rr) {
        return rr.logId < since || rr.netVersion < 0 || !read_changed_rows(db, since, rr) ||
                       (rr.netVersion != version && !read_spans(db, rr))
                   ? Read::Incomplete
                   : Read::Done;
    });
}

// The spans region and the fences for a capacity, written at the offsets of
// the table before them.
bool write_spans(int fd, const SnapshotHeader &h, const std::vector<SnapshotSpan> &spans)
{
    std::vector<std::array<uint8_t, 16>> fences((spans.size() + kSpanFence - 1) / kSpanFence);
    for (size_t f = 0; f < fences.size(); f++)
        std::memcpy(fences[f].data(), spans[f * kSpanFence].start, 16);
    return write_at(fd, spans.data(), spans.size() * sizeof(SnapshotSpan),
                    static_cast<off_t>(spans_offset(h.slotCount))) &&
           write_at(fd, fences.data(), fences.size() * 16,
                    static_cast<off_t>(fences_offset(h.slotCount, h.spanCapacity)));
}

// A name of this process and call for a new snapshot.
std::string temporary_name()
{
    static std::atomic<unsigned> serial{0};
    char name[512];
    std::snprintf(name, sizeof name, "%s.%ld.%u.tmp", VEXO_SNAPSHOT_PATH, static_cast<long>(::getpid()),
                  serial.fetch_add(1));
    return name;
}

// Whether name is one temporary_name() makes: the snapshot's name, a dot,
// digits, a dot, digits, ".tmp".
bool is_temporary_name(std::string_view name, std::string_view base)
{
    if (!name.starts_with(base) || !name.ends_with(".tmp"))
        return false;
    name.remove_prefix(base.size());
    name.remove_suffix(4);
    for (int part = 0; part < 2; part++) {
        if (name.empty() || name[0] != '.')
            return false;
        name.remove_prefix(1);
        size_t digits = 0;
        while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
            digits++;
        if (digits == 0 || digits > 10)
            return false;
        name.remove_prefix(digits);
    }
    return name.empty();
}

// Removes the temporary snapshots of writers that died: files of the exact
// name pattern, root's, on which no writer holds its flock. The flock is
// taken without waiting and held across the removal; the name is removed
// only while it still names the file locked.
void remove_leftovers()
{
    const std::string path = VEXO_SNAPSHOT_PATH;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string base = path.substr(slash + 1);
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    const int dfd = ::dirfd(d);
    while (const dirent *e = ::readdir(d)) {
        if (!is_temporary_name(e->d_name, base))
            continue;
        UniqueFd fd(::openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat held, named;
        if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != 0 ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino)
            ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}

// The table's home slot of a row's IP (text, slot count), NULL for an IP
// that is no present form: the rebuild's sort key.
void home_slot(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    uint8_t address[16];
    const auto slots = static_cast<uint64_t>(sqlite3_value_int64(argv[1]));
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || slots == 0 ||
        !present_address(sqlite3_value_text(argv[0]), sqlite3_value_bytes(argv[0]), address))
        return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, static_cast<int64_t>(slot_home(address, slots)));
}

// home_slot as the SQL function vexo_snapshot_home while this lives, on
// every path: the handle goes back to its owner as it came.
struct HomeFunction {
    explicit HomeFunction(sqlite3 *handle)
        : db(handle), registered(sqlite3_create_function(db, kName, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                         home_slot, nullptr, nullptr) == SQLITE_OK)
    {
    }
    ~HomeFunction()
    {
        if (registered)
            sqlite3_create_function(db, kName, 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr);
    }
    HomeFunction(const HomeFunction &) = delete;
    HomeFunction &operator=(const HomeFunction &) = delete;

    static constexpr const char *kName = "vexo_snapshot_home";
    sqlite3 *db;
    bool registered;
};

// Writes a table front to back, through a window of kWindow slots: each
// slot given goes on the first slot from its home not taken yet, which is
// where inserting them one by one would put them when they come in
// home-slot order. The few that run past the end wrap to the first empty
// slots from the start, once the rest is on disk.
class TableWriter {
public:
    TableWriter(int fd, uint64_t slotCount) : fd_(fd), slotCount_(slotCount), window_(kWindow) {}

    bool place(const SnapshotSlot &slot, uint64_t home)
    {
        const uint64_t at = std::max(next_, home);
        if (at >= slotCount_) {
            wrapped_.push_back(slot);
            return true;
        }
        while (at >= windowStart_ + kWindow) {
            if (!flush())
                return false;
            windowStart_ += kWindow;
        }
        window_[at - windowStart_] = slot;
        next_ = at + 1;
        return true;
    }

    bool finish()
    {
        if (!flush())
            return false;
        uint64_t at = 0;
        for (const SnapshotSlot &slot : wrapped_) {
            for (SnapshotSlot probe{};; at++) {
                if (at >= slotCount_ || !read_at(fd_, &probe, sizeof probe, offset(at)))
                    return false;
                if (probe.state == 0) {
                    if (!write_at(fd_, &slot, sizeof slot, offset(at)))
                        return false;
                    break;
                }
            }
        }
        return true;
    }

private:
    static constexpr uint64_t kWindow = 16384; // 512 KiB of slots

    static off_t offset(uint64_t slot) { return static_cast<off_t>(kSlotsOffset + slot * sizeof(SnapshotSlot)); }
    bool flush()
    {
        const uint64_t n = std::min(kWindow, slotCount_ - windowStart_);
        const bool ok = write_at(fd_, window_.data(), n * sizeof(SnapshotSlot), offset(windowStart_));
        std::fill(window_.begin(), window_.end(), SnapshotSlot{});
        return ok;
    }

    int fd_;
    uint64_t slotCount_;
    std::vector<SnapshotSlot> window_;
    std::vector<SnapshotSlot> wrapped_;
    uint64_t windowStart_ = 0, next_ = 0;
};

// Fills the table of fd with the live rows. SQLite hands them over in
// home-slot order, sorting them in its temporary files when they are many,
// so a rebuild of a million rows holds a window of the table, not the
// table or the rows.
bool write_table(sqlite3 *db, int fd, SnapshotHeader &h)
{
    TableWriter table(fd, h.slotCount);
    const HomeFunction home(db);
    if (!home.registered)
        return false;
    const bool placed = for_each_row(
        db,
        "SELECT IP, Deny, ExpireTime, vexo_snapshot_home(IP, ?1) AS home FROM AutoBlockIP WHERE home IS NOT NULL "
        "ORDER BY home",
        [&](sqlite3_stmt *stmt) {
            Change c{};
            c.live = true;
            c.deny = sqlite3_column_int(stmt, 1);
            c.expireTime = static_cast<int32_t>(sqlite3_column_int64(stmt, 2));
            // Rows whose block ran out answer as absent: left out.
            if (getStatusCode(c.deny, c.expireTime) == AUTOBLOCK_STATUS_NONE ||
                !present_address(sqlite3_column_text(stmt, 0), sqlite3_column_bytes(stmt, 0), c.address))
                return true;
            h.current.slotsUsed++;
            return table.place(slot_of(c), static_cast<uint64_t>(sqlite3_column_int64(stmt, 3)));
        },
        static_cast<int64_t>(h.slotCount));
    return placed && table.finish();
}

// Writes the whole snapshot at state `at` under a temporary name that this
// writer holds the flock of, syncs it and renames it over the snapshot:
// nothing is renamed unless the rows were read at that state. Root's, 0600.
void rebuild(sqlite3 *db, const DbState &at)
{
    const std::string temp = temporary_name();
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return;
    struct stat held, named;
    // Held until the rename: a writer that finds the name meanwhile leaves
    // it alone. Whoever removed it before the flock was taken leaves no name
    // to rename.
    bool ok = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
              ::lstat(temp.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev &&
              ::fchown(fd.get(), 0, 0) == 0 && ::fchmod(fd.get(), 0600) == 0;
    SnapshotHeader h{};
    Reading r;
    ok = ok && read_at_state(db, at, r, [&](Reading &rr) {
        const auto rows = query_int64(db, "SELECT COUNT(*) FROM AutoBlockIP");
        if (!rows || !read_spans(db, rr))
            return Read::Moved;
        std::memcpy(h.magic, kSnapshotMagic, sizeof h.magic);
        h.version = kSnapshotVersion;
        h.slotCount = std::max<uint64_t>(kMinSlots, static_cast<uint64_t>(static_cast<double>(*rows) * kSlotsPerRow));
        h.spanCapacity =
            std::max<uint64_t>(kSpanFence, (rr.spans.size() * 2 + kSpanFence - 1) / kSpanFence * kSpanFence);
        h.fileSize = snapshot_size(h.slotCount, h.spanCapacity);
        h.current = SnapshotMark{at, rr.logId, rr.netVersion, rr.spans.size(), 0};
        return ::ftruncate(fd.get(), static_cast<off_t>(h.fileSize)) == 0 && write_table(db, fd.get(), h)
                   ? Read::Done
                   : Read::Moved;
    }) == Read::Done;
    // Synced before the rename: both marks name it.
    h.durable = h.current;
    boot_id(h.bootId);
    ok = ok && write_at(fd.get(), &h, sizeof h, 0) && write_spans(fd.get(), h, r.spans) && ::fdatasync(fd.get()) == 0;
    if (!ok || ::rename(temp.c_str(), VEXO_SNAPSHOT_PATH) != 0)
        ::unlink(temp.c_str());
}

// Writes one row over its slot: the slot that holds its address, else, for
// a live row, the first removed or empty slot of its run. False when the
// table cannot be read or written, a slot is torn, or it has no room.
bool put_slot(int fd, const SnapshotHeader &h, SnapshotMark &mark, const Change &c)
{
    uint64_t at = slot_home(c.address, h.slotCount);
    std::optional<uint64_t> reuse;
    SnapshotSlot run[kProbeRun];
    for (uint64_t seen = 0; seen < h.slotCount;) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>({kProbeRun, h.slotCount - at, h.slotCount - seen}));
        if (!read_at(fd, run, n * sizeof(SnapshotSlot), static_cast<off_t>(kSlotsOffset + at * sizeof(SnapshotSlot))))
            return false;
        for (uint32_t i = 0; i < n; i++) {
            const SnapshotSlot &s = run[i];
            const uint64_t index = (at + i) % h.slotCount;
            const bool empty = s.state == 0;
            if (!empty && s.check != slot_check(s))
                return false;
            const bool mine = !empty && std::memcmp(s.address, c.address, 16) == 0;
            if (!mine && !empty) {
                if (s.state == kSlotRemoved && !reuse)
                    reuse = index;
                continue;
            }
            if (empty && !c.live)
                return true; // not there, and not to be there
            if (empty && !reuse) {
                reuse = index;
                mark.slotsUsed++;
            }
            const SnapshotSlot value = slot_of(c);
            return write_at(fd, &value, sizeof value,
                            static_cast<off_t>(kSlotsOffset + (mine ? index : *reuse) * sizeof(SnapshotSlot)));
        }
        seen += n;
        at = (at + n) % h.slotCount;
    }
    return false;
}

// Applies r's changes to the snapshot open in fd, whose header is h and whose
// rows are those of `base`: the sequence made odd, the slots and spans
// written, synced every kSyncEvery-th time, then the header that names `at`.
// False when it must be built anew instead.
bool update_in_place(int fd, SnapshotHeader h, const SnapshotMark &base, const DbState &at, const Reading &r)
{
    uint8_t boot[16];
    if (!boot_id(boot) ||
        static_cast<double>(base.slotsUsed + r.rows.size()) > kMaxLoad * static_cast<double>(h.slotCount) ||
        (r.spansRead && r.spans.size() > h.spanCapacity))
        return false;
    h.sequence++;
    if (!write_at(fd, &h, sizeof h, 0))
        return false;
    SnapshotMark mark = base;
    for (const Change &c : r.rows)
        if (!put_slot(fd, h, mark, c))
            return false;
    if (r.spansRead) {
        if (!write_spans(fd, h, r.spans))
            return false;
        mark.spanCount = r.spans.size();
    }
    mark.db = at;
    mark.logId = r.logId;
    mark.netVersion = r.netVersion;
    h.current = mark;
    std::memcpy(h.bootId, boot, sizeof boot);
    if (++h.unsynced >= kSyncEvery) {
        if (::fdatasync(fd) != 0)
            return false;
        h.durable = mark;
        h.unsynced = 0;
    }
    h.sequence++;
    return write_at(fd, &h, sizeof h, 0);
}

// The snapshot open for writing and flocked, when it is one the checks would
// accept; its header in h. Another writer may have renamed a new one over
// it while this one waited: the flock then holds the old file, and the new
// one is taken instead.
enum class Held { Snapshot, None, Unusable };
Held hold_snapshot(UniqueFd &fd, SnapshotHeader &h)
{
    for (int tries = 0; tries < 4; tries++) {
        struct stat st, named;
        if (!open_snapshot(fd, st, true))
            return fd.get() < 0 && errno == EISDIR ? Held::Unusable : Held::None;
        if (::flock(fd.get(), LOCK_EX) != 0)
            return Held::None;
        if (::stat(VEXO_SNAPSHOT_PATH, &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)
            continue;
        if (::fstat(fd.get(), &st) != 0 || !read_at(fd.get(), &h, sizeof h, 0) ||
            !header_fits(h, static_cast<uint64_t>(st.st_size)))
            return Held::None;
        return Held::Snapshot;
    }
    return Held::None;
}

void refresh(sqlite3 *db)
{
    // A hand edit of the networks: the coverage is computed anew first, so
    // the snapshot can hold it again (db/net_store.h).
    net::recompute_if_stale(db);
    remove_leftovers();
    UniqueFd fd;
    SnapshotHeader h{};
    const Held held = hold_snapshot(fd, h);
    if (held == Held::Unusable)
        return; // no file can be kept at the path (a directory stands there)
    DbState at;
    if (!read_db_state(at, false, 1))
        return;
    // The rows of the mark this boot may trust: the last update's, or after
    // a reboot the last synced one.
    const SnapshotMark base = held == Held::Snapshot ? mark_of_this_boot(h) : SnapshotMark{};
    if (held == Held::Snapshot && base.db == at && h.current.db == at)
        return;
    // In place when the snapshot holds every row of an earlier state of the
    // same schema that the log reaches back to.
    if (held == Held::Snapshot && base.logId >= 0 && base.netVersion >= 0 && base.db.dev == at.dev &&
        base.db.ino == at.ino && base.db.schemaCookie == at.schemaCookie) {
        Reading changes;
        const Read read = read_changes(db, at, base.logId, base.netVersion, changes);
        if (read == Read::Moved)
            return;
        if (read == Read::Done &&
            static_cast<uint64_t>(changes.logId - base.logId) <= h.slotCount / kMaxChangedShare &&
            update_in_place(fd.get(), h, base, at, changes))
            return;
    }
    rebuild(db, at);
}

} // namespace

void refresh_snapshot(sqlite3 *db) noexcept
{
    try {
        // The file must be root's; only root writes the database anyway. A
        // handle inside a transaction may hold locks that a descriptor of our
        // own would drop (db/file_guard.h).
        if (db == nullptr || ::geteuid() != 0 || sqlite3_get_autocommit(db) == 0)
            return;
        refresh(db);
    } catch (...) {
        // Out of memory: no snapshot this time; the checks ask SQLite.
    }
    // The handle goes back as it came, outside any transaction, also when a
    // savepoint's release failed.
    if (sqlite3_get_autocommit(db) == 0)
        run_sql(db, "ROLLBACK");
}

} // namespace vexo
