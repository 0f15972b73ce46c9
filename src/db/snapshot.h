// The lists snapshot: a root-only copy of both lists beside the database
// (VEXO_SNAPSHOT_PATH), from which the root checks answer without SQLite.
//
// Trust. The snapshot names the database it was read from: device, inode,
// size, modification time and the file change counter (header bytes 24-27),
// which SQLite increases in every transaction that changes the file in
// rollback-journal mode, whoever writes (the library, the sqlite3 shell, any
// program). A check trusts the snapshot only while all of these are what they
// were, the database is in rollback-journal mode (header bytes 18-19 are 1;
// in WAL mode the counter does not move), no other process holds a write
// lock on it (a writer may be about to commit), and no legacy deny file waits
// for its migration. On any doubt, or any failure to read, the check asks
// SQLite, as before.
//
// Who writes it. The list operations that wrote the database (blocking an
// address or a network, the bulk frame of src/list/bulk.h, the list page
// after its release of expired rows) call refresh_snapshot() after their
// commit; it rebuilds the snapshot when it is stale. The row calls on a
// caller's handle and the legacy migration do not, and a check never writes
// it: a stale snapshot only makes checks ask SQLite until the next writer. The file is written under a temporary
// name, synced, and renamed over the old one, so a reader sees a whole
// snapshot or none.
//
// Format (native byte order; read only on the machine that wrote it):
//   SnapshotHeader at offset 0, followed by sectionCount SnapshotSection
//   records; each section's bytes lie at its offset. A reader refuses a
//   snapshot with a section kind it does not know, since such a section may
//   change answers.
//   kSectionAddresses: `param` buckets (a power of two) of the rows whose IP
//   is text of at most 45 bytes (longer ones, blobs and NULLs never equal a
//   present form): uint32_t first[param + 1] (entry index where each bucket
//   starts; the last is `count`), then `count` SnapshotAddress entries
//   ordered by bucket, the bucket being fnv1a(ip) & (param - 1).
//
//   kSectionNetworks: the flattened coverage of the network entries
//   (AutoBlockNetSpan, db/net_store.h): `count` SnapshotSpan records in
//   Start order, then `param` fences, the Start (16 bytes) of every
//   kSpanFence-th span. A check reads the fences and then one run of at
//   most kSpanFence spans: two reads whatever the number of networks. A
//   database without the network tables gets an empty section. Spans that
//   are no pair of 16-byte blobs (written by hand) get no snapshot at all:
//   SQLite orders them in a way the fences would not.
#ifndef VEXO_DB_SNAPSHOT_H
#define VEXO_DB_SNAPSHOT_H

#include <cstdint>
#include <span>
#include <string_view>
#include <sys/stat.h>

#include "core/guards.h"

namespace vexo {

constexpr char kSnapshotMagic[8] = {'V', 'X', 'A', 'B', 'L', 'S', 'T', '1'};
constexpr uint32_t kSnapshotVersion = 1;
constexpr uint32_t kSectionAddresses = 1;
constexpr uint32_t kSectionNetworks = 2;
constexpr uint32_t kSpanFence = 64;
constexpr uint32_t kMaxSections = 8;

// The database file as a snapshot was read from it.
struct DbState {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtimeSec;
    int64_t mtimeNsec;
    uint32_t changeCounter;
    uint32_t reserved; // 0
    bool operator==(const DbState &) const = default;
};
static_assert(sizeof(DbState) == 48);

struct SnapshotHeader {
    char magic[8];
    uint32_t version;
    uint32_t sectionCount; // at most kMaxSections
    DbState db;
    uint64_t fileSize; // the whole snapshot: a shorter or longer file is refused
};
static_assert(sizeof(SnapshotHeader) == 72);

struct SnapshotSection {
    uint32_t kind;
    uint32_t param;  // kSectionAddresses: bucket count
    uint64_t count;  // entries
    uint64_t offset; // from the start of the file
    uint64_t length; // bytes
};
static_assert(sizeof(SnapshotSection) == 32);

// One row of either list, as the status lookup reads it.
struct SnapshotAddress {
    char ip[46];        // the IP text, NUL-padded
    char pad[2];        // 0
    int32_t deny;       // the Deny column read as an int
    int32_t expireTime; // the ExpireTime column, low 32 bits
};
static_assert(sizeof(SnapshotAddress) == 56);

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

inline uint32_t fnv1a(std::string_view text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text)
        h = (h ^ c) * 16777619u;
    return h;
}

// Reads the database's state through a descriptor of its own (opened and
// closed here, under RawDbAccess(idle)). False when the file cannot be read
// so, is no rollback-journal database, or, with forCheck, another process
// holds a write lock on it.
bool read_db_state(DbState &state, bool forCheck, int idle = 0) noexcept;

// Opens the snapshot read-only into fd when it is a file the builder wrote:
// root's own, not a link, one name, no rights for group or others; anything
// else is refused. st receives its status.
bool open_snapshot(UniqueFd &fd, struct stat &st) noexcept;

// Whether h is a header of this format that names the database state at, in
// a file of fileSize bytes.
bool header_names(const SnapshotHeader &h, const DbState &at, uint64_t fileSize) noexcept;

// The root checks' view of the snapshot, for one call.
class SnapshotReader {
public:
    // True when the snapshot may answer for the database as it is now.
    bool open() noexcept;
    // The status code of an address in present form (0, 1, 2), or -1 when
    // the snapshot cannot be read.
    int status(const char *present) noexcept;
    // Whether live allow / deny networks cover an address (16 bytes, IPv6
    // space); false when the snapshot cannot be read.
    bool coverage(const uint8_t address[16], bool *allow, bool *deny) noexcept;

private:
    // Takes the sections of the address list and of the networks, each
    // exactly once and laid out as its kind says, inside the file.
    bool take_sections(std::span<const SnapshotSection> sections, uint64_t fileSize) noexcept;

    UniqueFd fd_;
    SnapshotSection addresses_{};
    SnapshotSection networks_{};
};

// Rebuilds the snapshot when it does not match the database, reading the
// rows on db: the caller's handle from VEXOAutoBlockDBOpen, after its last
// commit (outside any transaction, every statement finalized), before it is
// closed. Called by the operations that write the database. Never fails its
// caller; a snapshot it cannot write is simply not there.
void refresh_snapshot(sqlite3 *db) noexcept;

} // namespace vexo

#endif
