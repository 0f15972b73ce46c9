// The older record interface: a page of a named source as an array of
// AutoBlockEntry records.
//
// The legacy deny file's path names the deny list, whose entries live in the
// block database since their migration; it is read through the list query,
// oldest record first. Any other path is a record file, walked under a shared
// flock (readers exclude writers, not each other; a writer's exclusive lock
// makes the walk wait through the open's retries). Records older than the
// block duration are stale and never returned.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/stat.h>

#include "attempt/pending.h"
#include "attempt/record_file.h"
#include "core/boundary.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/time_math.h"
#include "vexoautoblock.h"

namespace {

// What the walker's callbacks share with the call: their one pointer argument
// carries the match text, so the progress travels here. Per thread, so calls
// from several threads do not mix their pages.
struct Collection {
    AutoBlockEntry **array; // limit records
    int32_t count;          // records filled so far
    int32_t limit;
    int32_t offset;
    int32_t total; // no match text: record slots in the file; else matching records met
    const vexo::pending::Snapshot *pending; // root reading the attempt file: resets that void records
};
thread_local Collection collection;

// A record file is outside input: its text need not be terminated.
void copy_record(const AutoBlockEntry *record)
{
    AutoBlockEntry *to = collection.array[collection.count++];
    to->time = record->time;
    vexo::set_record_text(*to, vexo::record_text(*record));
}

// Without a match text: every visited record, until the array is full.
int collect_entry(int /*fd*/, AutoBlockEntry *record, void * /*arg*/)
{
    if (collection.pending != nullptr && collection.pending->voids(*record))
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    copy_record(record);
    return collection.count >= collection.limit ? AUTOBLOCK_MMAP_CB_STOP : AUTOBLOCK_MMAP_CB_CONTINUE;
}

// With a match text: records whose text begins with it (case matters). The
// walk always covers the whole file, so the total counts every match.
int match_entry(int /*fd*/, AutoBlockEntry *record, void *arg)
{
    const char *prefix = *static_cast<const char *const *>(arg);
    if (!vexo::record_text(*record).starts_with(prefix))
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    if (collection.pending != nullptr && collection.pending->voids(*record))
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    collection.total++;
    if (collection.total > collection.offset && collection.total - collection.offset <= collection.limit)
        copy_record(record);
    return AUTOBLOCK_MMAP_CB_CONTINUE;
}

// The pending attempts, after the file's records: one more slot each, and
// stale by the same window as the file's records.
void add_pending(const vexo::pending::Snapshot &pending, const AutoBlockMmapParam &param, void *arg)
{
    const auto window = static_cast<uint32_t>(param.windowSeconds);
    int64_t slot = param.fileSize / vexo::kRecordBytes;
    for (AutoBlockEntry e : pending.attempts) {
        if (vexo::is_stale(e, window, param.now))
            continue;
        if (arg != nullptr) {
            match_entry(-1, &e, arg);
            continue;
        }
        collection.total++;
        if (slot++ >= collection.offset && collection.count < collection.limit)
            copy_record(&e);
    }
}

// The staleness window of the records: the block duration. Wide, so a long
// block duration cannot overflow into a short window.
int32_t stale_window()
{
    AutoBlockConf conf{};
    if (!VEXO_READ_CONF(conf))
        return 0; // no window: every live record counts
    return vexo::clamp_to_int32(vexo::kSecondsPerDay * conf.expireDays);
}

// The page of a missing or empty file.
int empty_page(AutoBlockEntry ***array, int32_t *count, int32_t *total)
{
    *array = nullptr;
    *count = 0;
    *total = 0;
    return 0;
}

int read_deny_list(int32_t offset, int32_t limit, const char *match, AutoBlockEntry ***array, int32_t *count,
                 int32_t *total)
{
    AutoBlockEntry **records = VEXOAutoBlockAlloc(limit);
    if (records == nullptr)
        return -1;
    AutoBlockIPInfo *rows = nullptr;
    int32_t found = 0;
    int32_t matching = 0;
    if (VEXOAutoBlockIPListGet(1, offset, limit, match, AUTOBLOCK_ORDER_RECORDTIME, AUTOBLOCK_DIRECTION_ASC, &rows,
                               &found, &matching) < 0) {
        VEXOAutoBlockFree(records, limit);
        return -1;
    }
    for (int32_t i = 0; i < found; i++) {
        // A present form of up to 45 characters is cut to the record's 39.
        vexo::set_record_text(*records[i], {rows[i].ip, ::strnlen(rows[i].ip, sizeof rows[i].ip)});
        records[i]->time = rows[i].recordTime;
    }
    VEXOAutoBlockIPInfoFree(rows);
    *array = records;
    *count = found;
    *total = matching;
    return 0;
}

// The size of the file at path into size, 0 when it is missing; false after
// recording why its status could not be read.
bool file_size(const char *path, off_t *size)
{
    struct stat st;
    if (::stat(path, &st) == 0) {
        *size = st.st_size;
        return true;
    }
    *size = 0;
    if (errno == ENOENT)
        return true;
    VEXO_LOG("%s:%d Fail to stat [%s], errno=[%d/%m]", path, errno);
    VEXO_SET_ERROR(ERR_STAT_FAILED);
    return false;
}

// The walk of a page over the first size bytes of the file at path, records
// older than the block duration being stale. Without a match text it skips
// exactly the first offset slots: a record is visited when its end lies at
// or after startOffset.
AutoBlockMmapParam page_walk(const char *path, off_t size, int32_t now, int32_t offset, const char *match)
{
    AutoBlockMmapParam param = vexo::walk_param(vexo::WalkKind::Read, path, size, now, stale_window(),
                                                match != nullptr ? match_entry : collect_entry);
    if (match == nullptr && offset != 0)
        param.startOffset = vexo::clamp_to_int32((int64_t{offset} + 1) * vexo::kRecordBytes);
    return param;
}

// Hands the collected page to the outputs after a walk that succeeded (rc 0
// or more), else releases it.
int hand_out_page(int rc, int32_t limit, AutoBlockEntry ***array, int32_t *count, int32_t *total)
{
    collection.pending = nullptr;
    AutoBlockEntry **records = collection.array;
    collection.array = nullptr;
    if (rc < 0) {
        VEXO_LOG("%s:%d AutoBlockIMmapProcess() failed, vexoerr=[0x%04X]", VLIBCErrGet());
        VEXOAutoBlockFree(records, limit);
        return -1;
    }
    *array = records;
    *count = collection.count;
    *total = collection.total;
    return 0;
}

int read_record_file(const char *path, int32_t offset, int32_t limit, const char *match, int32_t now,
                     AutoBlockEntry ***array, int32_t *count, int32_t *total)
{
    // Root reading the attempt file also sees the pending store: attempts
    // that could not reach the file come after its slots, and resets that
    // could not reach it hide the records they clear.
    vexo::pending::Snapshot pending;
    const bool with_pending =
        std::strcmp(path, VEXO_ATTEMPT_PATH) == 0 && vexo::pending::read(pending) && !pending.empty();
    off_t size = 0;
    if (!file_size(path, &size))
        return -1;
    if (size == 0 && (!with_pending || pending.attempts.empty()))
        return empty_page(array, count, total);

    collection = Collection{nullptr, 0, limit, offset, 0, with_pending ? &pending : nullptr};
    collection.array = VEXOAutoBlockAlloc(limit);
    if (collection.array == nullptr) {
        VEXO_LOG("%s:%d VEXOAutoBlockAlloc() failed!! limit=%d, vexoerr=[0x%04X]", limit, VLIBCErrGet());
        return -1;
    }
    const AutoBlockMmapParam param = page_walk(path, size, now, offset, match);
    if (match == nullptr)
        collection.total = static_cast<int32_t>(param.fileSize / vexo::kRecordBytes);

    const char *prefix = match;
    void *arg = match != nullptr ? static_cast<void *>(&prefix) : nullptr;
    const int rc = param.fileSize > 0 ? AutoBlockIMmapProcess(&param, -1, arg) : 0;
    if (rc >= 0 && with_pending)
        add_pending(pending, param, arg);
    return hand_out_page(rc, limit, array, count, total);
}

} // namespace

extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockIPGet(const char *path, int32_t offset, int32_t limit,
                                                        const char *match, AutoBlockEntry ***array, int32_t *count,
                                                        int32_t *total)
try {
    const auto now = static_cast<int32_t>(std::time(nullptr));
    if (path == nullptr || offset < 0 || limit <= 0 || array == nullptr || *array != nullptr || count == nullptr ||
        total == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (std::strcmp(path, VEXO_LEGACY_DENY_PATH) == 0)
        return read_deny_list(offset, limit, match, array, count, total);
    return read_record_file(path, offset, limit, match, now, array, count, total);
}
VEXO_BOUNDARY_CATCH(-1)
