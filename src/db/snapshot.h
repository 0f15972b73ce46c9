// The lists snapshot: a root-only copy of both lists beside the database
// (VEXO_SNAPSHOT_PATH), from which the root checks answer without SQLite.
//
// Trust. The snapshot names the database state its rows are of: device,
// inode, size, modification time, the file change counter (header bytes
// 24-27, which SQLite increases in every transaction that changes the file
// in rollback-journal mode, whoever writes) and the schema cookie (bytes
// 40-43). A check trusts the snapshot only while all of these are what they
// were, the database is in rollback-journal mode (header bytes 18-19 are 1;
// in WAL mode the counter does not move), no other process holds a write
// lock on it (a writer may be about to commit), no legacy deny file waits
// for its migration, and no writer changed the snapshot while the check read
// it (the sequence below). Expiry is judged at check time. On any doubt, or
// any failure to read, the check asks SQLite, as before.
//
// Who writes it. The operations that wrote the database (blocking an
// address or a network, the bulk frame of src/list/bulk.h, the list page
// after its release of expired rows, the open that created the file, the
// legacy migration) call refresh_snapshot() after their commit. A check never
// writes it: a stale snapshot only makes checks ask SQLite until the next
// writer.
//
// Updated in place. Triggers log the IP of every row of AutoBlockIP that a
// transaction inserts, changes or deletes in AutoBlockSnapshotLog, and count
// every change of the network coverage in AutoBlockNetState.Version
// (db/schema_snapshot_log.cc); the header names the last log row and the
// version its rows include. A writer holds an exclusive flock on the
// snapshot, reads the rows the log names since then (and the spans, when the
// version moved) in one read transaction between two readings of the
// database state, and writes them over their slots. Whenever that cannot be
// proven complete (no such log, rows missing from it, another schema, a
// sequence left odd, a table filled past its load) it builds the file anew
// instead: written under a temporary name that its writer holds an flock
// on, synced, renamed over the old one; the next writer removes the
// temporary files of writers that died (no flock on them).
//
// Crash points. The writer first makes the sequence odd (checks then refuse
// the file, and the next writer rebuilds it), then writes the slots and
// spans, then the header with an even sequence. The header holds two marks.
// `current` names the state just written, together with the id of the
// running boot, and is believed only during that boot: within one boot every
// write is seen whether synced or not, and a crash that loses unsynced writes
// is a new boot. `durable` is written only after the rows it names were
// synced (every kSyncEvery-th update syncs, a rebuild always), so it may be
// believed after a reboot; a mark lost in a crash leaves one that names an
// older state, which, since the database's own commit was durable before the
// writer began, is not believed. The next writer in a new boot starts from
// `durable` and writes every change the log holds since then over the slots
// again. Each slot carries a checksum, so a torn slot is never read as a row.
//
// Format (native byte order; read only on the machine that wrote it):
//   SnapshotHeader at 0; slotCount SnapshotSlot from kSlotsOffset, an open
//   addressing table (linear probing from fnv1a(address) % slotCount) of
//   the rows whose IP is a present form, by its 16 bytes in IPv6 space
//   (net/cidr.h; rows with any other IP never answer a check); then
//   spanCapacity SnapshotSpan, of which the first spanCount hold the
//   network coverage (AutoBlockNetSpan, db/net_store.h) in Start order, then
//   one fence (16 bytes, the Start of every kSpanFence-th span) per
//   kSpanFence of the capacity. A check reads the fences and then one run
//   of at most kSpanFence spans.
#ifndef VEXO_DB_SNAPSHOT_H
#define VEXO_DB_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/guards.h"

namespace vexo {

constexpr char kSnapshotMagic[8] = {'V', 'X', 'A', 'B', 'L', 'S', 'T', '2'};
constexpr uint32_t kSnapshotVersion = 2;
constexpr uint32_t kSpanFence = 64;
constexpr uint64_t kSlotsOffset = 512; // the header alone in the first sector
constexpr uint32_t kProbeRun = 16; // slots a check reads at once
constexpr uint32_t kSyncEvery = 4; // updates in place per sync

// The database file as a snapshot was read from it.
struct DbState {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint32_t changeCounter;
    uint32_t schemaCookie;
    bool operator==(const DbState &) const = default;
};
static_assert(sizeof(DbState) == 48);

// What a header says the rows are of.
struct SnapshotMark {
    DbState db;          // the database state
    int64_t logId;       // the last AutoBlockSnapshotLog row included; -1: none
    int64_t netVersion;  // AutoBlockNetState.Version included; -1: none
    uint64_t spanCount;  // spans of the coverage, at most spanCapacity
    uint64_t slotsUsed;  // live and removed slots (an empty one ends a probe)
};
static_assert(sizeof(SnapshotMark) == 80);

struct SnapshotHeader {
    char magic[8];
    uint32_t version;
    uint32_t unsynced;     // updates written since `durable` named a synced state
    uint64_t sequence;     // odd while a writer changes the file
    uint64_t fileSize;     // the whole snapshot: a shorter or longer file is refused
    uint64_t slotCount;    // at least 1
    uint64_t spanCapacity; // a multiple of kSpanFence
    uint8_t bootId[16];    // the boot in which `current` was written
    SnapshotMark current;  // believed only during that boot
    SnapshotMark durable;  // written only after the rows it names were synced
};
static_assert(sizeof(SnapshotHeader) == 224);

// One address: all 32 bytes zero when empty.
struct SnapshotSlot {
    uint8_t address[16]; // IPv6 space
    uint32_t state;      // kSlotLive or kSlotRemoved
    int32_t deny;        // the Deny column read as an int
    int32_t expireTime;  // the ExpireTime column, low 32 bits
    uint32_t check;      // slot_check() of the bytes before
};
static_assert(sizeof(SnapshotSlot) == 32);
constexpr uint32_t kSlotLive = 1;
constexpr uint32_t kSlotRemoved = 2; // a row that was there: probes go on past it

// One span of the network coverage, as the check of db/net_store.h reads it.
struct SnapshotSpan {
    uint8_t start[16];
    uint8_t end[16];
    int32_t allowExpire; // AllowExpire, low 32 bits; meaningful with kSpanAllow
    int32_t denyExpire;  // DenyExpire, the same with kSpanDeny
    uint32_t has;        // kSpanAllow | kSpanDeny: which of the two is not NULL
    uint32_t pad;        // 0
};
static_assert(sizeof(SnapshotSpan) == 48);
constexpr uint32_t kSpanAllow = 1;
constexpr uint32_t kSpanDeny = 2;

inline uint32_t fnv1a(const void *bytes, size_t length, uint32_t h = 2166136261u)
{
    for (size_t i = 0; i < length; i++)
        h = (h ^ static_cast<const unsigned char *>(bytes)[i]) * 16777619u;
    return h;
}

inline uint64_t slot_home(const uint8_t address[16], uint64_t slotCount) { return fnv1a(address, 16) % slotCount; }

// Never 0, so a zeroed slot with a state is never taken for a written one.
inline uint32_t slot_check(const SnapshotSlot &s)
{
    return fnv1a(&s, offsetof(SnapshotSlot, check), 0x9e3779b9u) | 1u;
}

// Where the spans and the fences lie, and the file's size, for a geometry.
inline uint64_t spans_offset(uint64_t slotCount) { return kSlotsOffset + slotCount * sizeof(SnapshotSlot); }
inline uint64_t fences_offset(uint64_t slotCount, uint64_t spanCapacity)
{
    return spans_offset(slotCount) + spanCapacity * sizeof(SnapshotSpan);
}
inline uint64_t snapshot_size(uint64_t slotCount, uint64_t spanCapacity)
{
    return fences_offset(slotCount, spanCapacity) + spanCapacity / kSpanFence * 16;
}

// Reads the database's state through a descriptor of its own (opened and
// closed here, under RawDbAccess(idle)). False when the file cannot be read
// so, is no rollback-journal database, or, with forCheck, another process
// holds a write lock on it.
bool read_db_state(DbState &state, bool forCheck, int idle = 0) noexcept;

// Opens the snapshot into fd (read-only, or read-write for a writer) when it
// is a file the builder wrote: root's own, not a link, one name, no rights
// for group or others; anything else is refused. st receives its status.
bool open_snapshot(UniqueFd &fd, struct stat &st, bool forWrite = false) noexcept;

// Whether h is a settled header of this format, of a file of fileSize bytes
// laid out as it says.
bool header_fits(const SnapshotHeader &h, uint64_t fileSize) noexcept;

// The id of the running boot (/proc/sys/kernel/random/boot_id, read once per
// process); false when it cannot be read.
bool boot_id(uint8_t out[16]) noexcept;

// The mark of h that may name the database's state in this boot: `current`
// when it was written in this boot, else `durable`.
const SnapshotMark &mark_of_this_boot(const SnapshotHeader &h) noexcept;

// The root checks' view of the snapshot, for one call.
class SnapshotReader {
public:
    // True when the snapshot may answer for the database as it is now.
    bool open() noexcept;
    // The status code (0, 1, 2) of an address in present form whose 16
    // bytes in IPv6 space are given, or -1 when the snapshot cannot be read.
    int status(const uint8_t address[16]) noexcept;
    // Whether live allow / deny networks cover an address (16 bytes, IPv6
    // space); false when the snapshot cannot be read.
    bool coverage(const uint8_t address[16], bool *allow, bool *deny) noexcept;
    // True when no writer changed the snapshot since open(): only then do
    // the answers read hold.
    bool unchanged() noexcept;

private:
    UniqueFd fd_;
    SnapshotHeader header_{};
    uint64_t spanCount_ = 0;
};

// Brings the snapshot up to the database, reading the rows on db: the
// caller's handle from VEXOAutoBlockDBOpen, after its last commit (outside
// any transaction, every statement finalized), before it is closed. Never
// fails its caller; a snapshot it cannot write is simply not believed.
void refresh_snapshot(sqlite3 *db) noexcept;

} // namespace vexo

#endif
