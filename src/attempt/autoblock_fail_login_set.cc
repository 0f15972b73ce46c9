// Counting failed logins: the library's main entry. Each report records one
// attempt per resolved address in the shared attempt file and blocks the
// address once the configured number of attempts lies inside the window.
//
// Locking: the attempt file is opened with an exclusive, non-blocking flock
// (VEXOAutoBlockFileOpen retries it), and the whole scan, every in-place
// change and the final append happen under that lock, so no two processes
// count or place at the same time. The size scanned is that of the locked
// file, so records appended by others between our status check and the lock
// are counted and reused, and the append (O_APPEND) lands after them. The
// lock is dropped before the reset and the block: the reset takes it again.
//
// The scan is one pass of its own rather than the walker: it has to see free
// and stale slots too, which the walker skips.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "addr/present_form.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/guards.h"
#include "core/paths.h"
#include "core/service_name.h"
#include "vexoautoblock.h"

namespace {

constexpr int kMaxResolved = 20;
constexpr off_t kChunkBytes = off_t{AUTOBLOCK_CHUNK_RECORDS} * off_t{sizeof(AutoBlockEntry)};

// One resolved address's view of the attempt file while it is scanned.
struct Tally {
    std::string_view address; // the lookup's text; records compare against it
    AutoBlockEntry attempt;   // the new record, zero-filled
    int64_t now;
    int64_t window;           // seconds; records older than this are stale
    int count = 1;            // the new attempt itself
    bool placed = false;      // the new attempt already sits in a slot
};

bool is_free(const AutoBlockEntry &e) { return e.time == 0 || e.ip[0] == '\0'; }

// Equal as NUL-terminated texts. The file is writable by everybody, so a
// record need not hold a terminator: never read past its 40 bytes. A plain
// loop: nearly every record differs within its first bytes.
bool same_address(const AutoBlockEntry &e, std::string_view address)
{
    if (address.size() >= sizeof e.ip)
        return false;
    for (size_t k = 0; k < address.size(); k++)
        if (e.ip[k] != address[k])
            return false;
    return e.ip[address.size()] == '\0';
}

void clear(AutoBlockEntry &e)
{
    e.time = 0;
    std::memset(e.ip, 0, sizeof e.ip);
}

// Counts, places and clears the records of one mapped chunk.
void scan_records(AutoBlockEntry *records, size_t n, Tally &t)
{
    // Locals: the stores into the mapping below may alias anything.
    const std::string_view address = t.address;
    const int64_t now = t.now;
    const int64_t window = t.window;
    int count = t.count;
    bool placed = t.placed;
    for (size_t i = 0; i < n; i++) {
        AutoBlockEntry &e = records[i];
        if (is_free(e)) {
            if (!placed) {
                e = t.attempt;
                placed = true;
            }
        } else if (now < static_cast<int64_t>(e.time) + window) {
            if (same_address(e, address))
                count++;
        } else if (!placed) {
            e = t.attempt;
            placed = true;
        } else {
            clear(e);
        }
    }
    t.count = count;
    t.placed = placed;
}

// The whole pass, chunk by chunk, at most one chunk mapped at a time.
// False when a chunk could not be mapped: the attempt is then not appended.
bool scan_file(int fd, off_t size, Tally &t)
{
    for (off_t offset = 0; offset < size; offset += kChunkBytes) {
        size_t length = static_cast<size_t>(std::min(kChunkBytes, size - offset));
        size_t records = length / sizeof(AutoBlockEntry);
        if (records == 0)
            break; // trailing bytes short of a record
        vexo::Mapping chunk(::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset), length);
        if (!chunk.ok()) {
            VEXO_LOG("%s:%d mmap() failed!! errno=[%d/%m]", errno);
            VEXO_SET_ERROR(ERR_MMAP_FAILED);
            return false;
        }
        scan_records(static_cast<AutoBlockEntry *>(chunk.get()), records, t);
    }
    return true;
}

// Appends one record under the exclusive lock. Every record must start on a
// record boundary, or each one appended after it would be out of step: part
// of a record at the end (a writer killed inside its write, or a full file
// system that took only some of the bytes) is cut off first, and a write
// that stores only part of the record is cut off again. Readers ignore such
// a tail anyway, so cutting it changes nothing they see.
void append_record(int fd, off_t size, const AutoBlockEntry &record)
{
    const off_t whole = size - size % off_t{sizeof record};
    if (whole != size && ::ftruncate(fd, whole) != 0)
        return;
    ssize_t written = ::write(fd, &record, sizeof record);
    if (written > 0 && static_cast<size_t>(written) != sizeof record && ::ftruncate(fd, whole) != 0)
        VEXO_LOG("%s:%d Fail to cut a partial record off [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
}

// Records one attempt of one resolved address; returns the count (0 when the
// attempt could not be recorded) and the threshold to compare it with.
int record_attempt(const char *address, int *threshold)
{
    *threshold = 0;
    int64_t now = std::time(nullptr);

    // A file treated as new is created, never truncated: a file that came into
    // being since the status check (another reporter) or that exists but
    // could not be examined keeps its records.
    struct stat st;
    int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    if (::stat(VEXO_ATTEMPT_PATH, &st) < 0) {
        if (errno != ENOENT)
            VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
        flags |= O_CREAT;
    }

    vexo::RecordFile file(VEXOAutoBlockFileOpen(VEXO_ATTEMPT_PATH, flags, LOCK_EX | LOCK_NB));
    if (file.get() < 0) {
        VEXO_LOG("%s:%d VEXOAutoBlockFileLock() failed!! szFile=[%s], vexoerr=[0x%04X]", VEXO_ATTEMPT_PATH,
                 VLIBCErrGet());
        return 0;
    }

    AutoBlockConf conf = {};
    int64_t window = 0;
    if (VEXOAutoBlockConfGet(&conf) < 0) {
        VEXO_LOG("%s:%d Fail to get autoblock config. [0x%04X %s:%d]", VLIBCErrGet(), VLIBCErrorGetFile(),
                 VLIBCErrorGetLine());
    } else {
        *threshold = conf.attempts;
        window = int64_t{conf.attemptMinutes} * 60;
    }

    Tally t{address, {}, now, window};
    t.attempt.time = static_cast<int32_t>(now);
    // Cut to 39 characters, as every record is written.
    std::snprintf(t.attempt.ip, sizeof t.attempt.ip, "%.*s", static_cast<int>(sizeof t.attempt.ip - 1), address);

    // The size under the lock, not the one seen before it.
    off_t size = 0;
    bool sized = ::fstat(file.get(), &st) == 0;
    if (sized)
        size = st.st_size;
    else
        VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);

    if (size > 0 && !scan_file(file.get(), size, t))
        return t.count; // the scan stopped; no append
    if (!t.placed) {
        if (sized)
            append_record(file.get(), size, t.attempt);
        else if (::write(file.get(), &t.attempt, sizeof t.attempt) != static_cast<ssize_t>(sizeof t.attempt))
            VEXO_LOG("%s:%d Fail to append to [%s], errno=[%d/%m]", VEXO_ATTEMPT_PATH, errno);
    }
    return t.count;
}

void handle_resolved(const ResolvedAddress &resolved, const char *service)
{
    // The lookup's text, terminated whatever the platform left in the entry.
    char address[sizeof resolved.addr + 1] = {};
    std::memcpy(address, resolved.addr, sizeof resolved.addr);

    if (resolved.family != AF_INET && resolved.family != AF_INET6) {
        VEXO_LOG("%s:%d addr [%s] neither ipv4 nor ipv6 ip, addrType:[%d]", address, resolved.family);
        return;
    }
    // Counted, compared, cleared and blocked in its present form only.
    const vexo::PresentForm present(address);
    if (!present.ok) {
        VEXO_LOG("%s:%d addr [%s] is no numeric address, vexoerr=[0x%04X]", address, VLIBCErrGet());
        return;
    }
    if (vexo::is_loopback(present.form))
        return;
    std::memcpy(address, present.form, sizeof present.form);

    int threshold = 0;
    int count = record_attempt(address, &threshold);
    if (threshold <= 0 || threshold > count)
        return;

    if (VEXOAutoBlockFailLoginReset(address) < 0) {
        VEXO_LOG("%s:%d VEXOAutoBlockResetByIP() failed!! szIP=[%s], vexoerr=[0x%04X]", address, VLIBCErrGet());
        return;
    }
    if (VEXOAutoBlockIPAddWithService(address, service) < 0)
        VEXO_LOG("%s:%d VEXOAutoBlockIPAdd() failed!! szIP=[%s], vexoerr=[0x%04X]", address, VLIBCErrGet());
}

int report_failed_login(const char *address, const char *service)
{
    if (address == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The machine itself is never counted; a name that resolves to it is
    // sorted out below (or by the tool).
    if (const vexo::PresentForm present(address); present.ok && vexo::is_loopback(present.form))
        return 0;

    // Without root the attempt file and the database are out of reach: the
    // privileged tool records the report, given a service name it takes. A
    // NULL service ends its arguments.
    if (::geteuid() != 0) {
        const vexo::ServiceName name(service);
        if (VLIBCExec(VEXO_TOOL_PATH, "--attempt", address, name.get(), nullptr) >= 0)
            return 0;
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }

    ResolvedAddress found[kMaxResolved] = {};
    int n = VEXONetLookupIP(address, found, kMaxResolved, 0);
    if (n <= 0)
        return -1;
    for (int i = 0; i < std::min(n, kMaxResolved); i++)
        handle_resolved(found[i], service);
    return 0;
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockFailLoginSetWithService(const char *address, const char *service)
try {
    return report_failed_login(address, service);
}
VEXO_BOUNDARY_CATCH(-1)
