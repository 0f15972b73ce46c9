// The older record interface: record arrays from a record file or from the
// deny list.
#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "list_support.h"

namespace {

using listtest::ListTest;

// Record times are 32-bit, so the clock is narrowed once here and the tests can do plain int32_t
// arithmetic on it.
int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

std::string records_path() { return vexotest::path("/tmp/records.list"); }

// Ten slots, three of them live.
std::vector<AutoBlockEntry> ten_slots(int32_t t)
{
    // Value-initialised slots are all zero bytes, so the slots not set below have time 0 and an
    // empty address, as free slots do.
    std::vector<AutoBlockEntry> slots(10, AutoBlockEntry{});
    slots[1] = vexotest::entry(t - 30, "192.168.1.1");
    slots[4] = vexotest::entry(t - 20, "10.192.168.1");
    slots[7] = vexotest::entry(t - 10, "192.168.1.2");
    slots[8] = vexotest::entry(0, "10.0.0.8"); // free: time 0
    return slots;
}

// What one call left behind. The -7 marks an output the call did not write, which a plain 0 could
// not show. The test owns array and frees it with the limit it asked for.
struct Got {
    int rc;
    AutoBlockEntry **array = nullptr;
    int32_t count = -7;
    int32_t total = -7;
    std::vector<std::string> ips;
};

Got ip_get(const std::string &path, int32_t offset, int32_t limit, const char *match)
{
    Got g;
    // g.array is still null here, as the call requires: an output that already holds an array is
    // refused, see BadRecordArgumentsLeaveTheOutputsAlone.
    g.rc = VEXOAutoBlockIPGet(path.c_str(), offset, limit, match, &g.array, &g.count, &g.total);
    // Success does not promise an array, since a missing file gives rc 0 and null. The addresses
    // are copied into ips, so they can be compared after the array is freed.
    if (g.rc == 0 && g.array != nullptr)
        for (int32_t i = 0; i < g.count; i++)
            g.ips.emplace_back(g.array[i]->ip);
    return g;
}

// Every record past count is still there and zeroed: the array holds limit
// records whatever was filled.
void expect_zeroed_tail(const Got &g, int32_t limit)
{
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_NE(g.array, nullptr);
    // With three records found and a limit of 5, this looks at indexes 3 and 4.
    for (int32_t i = g.count; i < limit; i++) {
        ASSERT_NE(g.array[i], nullptr) << i;
        EXPECT_EQ(g.array[i]->time, 0) << i;
        EXPECT_EQ(g.array[i]->ip[0], '\0') << i;
    }
}

// The meaning of offset and total depends on match. Without one, both count slots, free ones
// included; with one, even an empty one, both count live records that match.
struct FileCase {
    const char *name;
    int32_t offset;
    int32_t limit;
    const char *match;
    std::vector<std::string> expected;
    int32_t total;
};

const FileCase kFileCases[] = {
    {"AllLiveRecordsOfTenSlots", 0, 5, nullptr, {"192.168.1.1", "10.192.168.1", "192.168.1.2"}, 10},
    {"WalkStopsWhenTheArrayIsFull", 0, 2, nullptr, {"192.168.1.1", "10.192.168.1"}, 10},
    {"OffsetSkipsSlots", 4, 5, nullptr, {"10.192.168.1", "192.168.1.2"}, 10},
    {"OffsetOfOneSkipsOnlyTheFirstSlot", 1, 5, nullptr, {"192.168.1.1", "10.192.168.1", "192.168.1.2"}, 10},
    {"OffsetFiveLeavesTheLastLiveSlot", 5, 5, nullptr, {"192.168.1.2"}, 10},
    {"OffsetAtTheSlotCountGivesNothing", 10, 3, nullptr, {}, 10},
    {"MatchIsAPrefix", 0, 5, "192.168.", {"192.168.1.1", "192.168.1.2"}, 2},
    {"MatchOffsetCountsMatches", 1, 5, "192.168.", {"192.168.1.2"}, 2},
    {"MatchLimitStillCountsEveryMatch", 0, 1, "192.168.", {"192.168.1.1"}, 2},
    {"EmptyMatchCountsRecordsNotSlots", 1, 1, "", {"10.192.168.1"}, 3},
    {"MatchOfAWholeAddress", 0, 5, "10.192.168.1", {"10.192.168.1"}, 1},
    {"MatchLongerThanAnyRecord", 0, 5, "192.168.1.1.and.a.great.deal.more.than.forty.bytes", {}, 0},
};

// GoogleTest finds this by argument type and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class RecordFileQuery : public ListTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RecordFileQuery, ReturnsTheRecordsAndTheTotal)
{
    const FileCase &c = GetParam();
    int32_t t = now();
    // The slots are kept in memory as well as written, so the times returned can be compared with
    // the exact times stored.
    auto slots = ten_slots(t);
    vexotest::write_records(records_path(), slots);
    Got g = ip_get(records_path(), c.offset, c.limit, c.match);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.ips, c.expected);
    EXPECT_EQ(g.count, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(g.total, c.total);
    expect_zeroed_tail(g, c.limit);
    for (int32_t i = 0; i < g.count; i++) {
        // Records are paired by address, which works because the ten slots hold no address twice.
        // Their times differ by ten seconds, so a time taken from another record would show.
        for (const auto &s : slots) {
            if (g.ips[i] == s.ip) {
                EXPECT_EQ(g.array[i]->time, s.time) << g.ips[i];
            }
        }
    }
    // Freed with the limit, not the count: the array holds limit records even when fewer were
    // filled.
    VEXOAutoBlockFree(g.array, c.limit);
}

// GoogleTest accepts only letters, digits and underscores in these names, so a new case needs a
// name without spaces.
INSTANTIATE_TEST_SUITE_P(TenSlots, RecordFileQuery, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ListTest, MissingOrEmptyFileGivesNoArray)
{
    Got missing = ip_get(records_path(), 0, 5, nullptr);
    EXPECT_EQ(missing.rc, 0);
    EXPECT_EQ(missing.array, nullptr);
    // Zero rather than -7: count and total are written even though no array is made.
    EXPECT_EQ(missing.count, 0);
    EXPECT_EQ(missing.total, 0);
    // Now the file exists but holds no record; the match text sends this call through the matching
    // side as well.
    vexotest::write_records(records_path(), {});
    Got empty = ip_get(records_path(), 0, 5, "1");
    EXPECT_EQ(empty.rc, 0);
    EXPECT_EQ(empty.array, nullptr);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.total, 0);
}

TEST_F(ListTest, TrailingBytesShortOfARecordAreNeverVisited)
{
    auto slots = ten_slots(now());
    std::string bytes(reinterpret_cast<const char *>(slots.data()), slots.size() * sizeof(AutoBlockEntry));
    // The 20 extra bytes are fewer than a record takes. They are not zero, so an eleventh slot
    // read from them would look live and push the count above 3.
    bytes += std::string(20, '7');
    vexotest::write_file(records_path(), bytes, 0644);
    Got g = ip_get(records_path(), 0, 5, nullptr);
    ASSERT_EQ(g.rc, 0);
    // The total is the file size in whole records, so the partial one does not round it up to 11.
    EXPECT_EQ(g.total, 10);
    EXPECT_EQ(g.count, 3);
    VEXOAutoBlockFree(g.array, 5);
}

TEST_F(ListTest, RecordsOlderThanTheBlockDurationAreStale)
{
    int32_t t = now();
    // The ages are one minute, exactly seven days, and 100 seconds less than seven days. The 100
    // seconds keep the third record fresh even if the test runs slowly.
    vexotest::write_records(records_path(), {vexotest::entry(t - 60, "1.1.1.1"), vexotest::entry(t - 7 * 86400, "1.1.1.2"),
                                             vexotest::entry(t - 7 * 86400 + 100, "1.1.1.3")});
    struct {
        const char *what;
        int expireDays; // -1: the settings cannot be read
        const char *match;
        std::vector<std::string> expected;
        int32_t total;
    } cases[] = {
        {"seven days", 7, nullptr, {"1.1.1.1", "1.1.1.3"}, 3},
        {"seven days, matching", 7, "1.1.1.", {"1.1.1.1", "1.1.1.3"}, 2},
        {"never expiring", 0, nullptr, {"1.1.1.1", "1.1.1.2", "1.1.1.3"}, 3},
        // 30000 days overflow 32 bits; the window must stay long, not wrap short.
        {"a very long duration", 30000, "1.", {"1.1.1.1", "1.1.1.2", "1.1.1.3"}, 3},
        {"unreadable settings", -1, nullptr, {"1.1.1.1", "1.1.1.2", "1.1.1.3"}, 3},
    };
    for (const auto &c : cases) {
        // Settings and log lines are cleared for each case, otherwise the logged failure of one
        // could be found by the check of another.
        vexotest::fake::reset();
        vexotest::clear_syslog();
        if (c.expireDays >= 0)
            vexotest::fake::set_settings(AutoBlockConf{3, 10, c.expireDays});
        else
            vexotest::fake::fail_settings(ERR_FILE_NOT_FOUND);
        Got g = ip_get(records_path(), 0, 4, c.match);
        ASSERT_EQ(g.rc, 0) << c.what;
        EXPECT_EQ(g.ips, c.expected) << c.what;
        EXPECT_EQ(g.total, c.total) << c.what;
        // Comparing with the condition tests both directions: the message must appear when the
        // settings fail and must be absent when they can be read.
        EXPECT_EQ(vexotest::syslog_contains("Fail to get original auto block configuration from " VEXO_CONF_PATH
                                            ", vexoerr=[0x0700]"),
                  c.expireDays < 0)
            << c.what;
        VEXOAutoBlockFree(g.array, 4);
    }
}

TEST_F(ListTest, UnterminatedRecordTextIsCopiedCutToTheField)
{
    AutoBlockEntry odd{};
    odd.time = now();
    std::memset(odd.ip, 'A', sizeof odd.ip); // no NUL in the record
    vexotest::write_records(records_path(), {odd});
    // Runs once without and once with a match, since the two are handled differently. The cast
    // gives both list elements the type const char *, without which the list type could not be
    // deduced.
    for (const char *match : {static_cast<const char *>(nullptr), "AAAA"}) {
        Got g = ip_get(records_path(), 0, 1, match);
        ASSERT_EQ(g.rc, 0);
        ASSERT_EQ(g.count, 1);
        // The copy gives up its last character for a NUL. ip_get reads the field as a C string and
        // would run past it otherwise.
        EXPECT_EQ(g.ips[0], std::string(39, 'A'));
        VEXOAutoBlockFree(g.array, 1);
    }
}

TEST_F(ListTest, DenyListPathReadsTheDenyListOldestFirst)
{
    int32_t t = now();
    listtest::create_db();
    // The rows are inserted out of time order, so the oldest-first result has to come from the
    // query: t - 300, then t - 200, then t - 100.
    listtest::insert_rows({{"2001:db8::1", t - 100, 0, 1},
                           {"10.0.0.1", t - 300, t + 50, 1},
                           {"fe80::1", t - 200, 0, 1},
                           {"172.16.0.1", t - 400, 0, 0}, // allow rows are not listed
                           {"10.9.9.9", t - 500, t - 5, 1}}); // expired, released on the way
    Got g = ip_get(VEXO_LEGACY_DENY_PATH, 0, 5, nullptr);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.ips, (std::vector<std::string>{"10.0.0.1", "fe80::1", "2001:db8::1"}));
    // Here the total counts listed rows only: the allow row and the expired row are left out, so
    // five rows give 3.
    EXPECT_EQ(g.total, 3);
    ASSERT_EQ(g.count, 3);
    EXPECT_EQ(g.array[0]->time, t - 300);
    EXPECT_EQ(g.array[2]->time, t - 100);
    expect_zeroed_tail(g, 5);
    VEXOAutoBlockFree(g.array, 5);
    // Reading the list also writes: the expired row is gone from the database after the call.
    EXPECT_TRUE(listtest::row_of("10.9.9.9").empty());

    // For the deny list the match text is a substring compared without case.
    Got m = ip_get(VEXO_LEGACY_DENY_PATH, 1, 1, "DB8");
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(m.count, 0);
    EXPECT_EQ(m.total, 1);
    VEXOAutoBlockFree(m.array, 1);
    // "E80" starts at the second character of fe80::1 and differs in case, so it shows both rules
    // at once.
    Got f = ip_get(VEXO_LEGACY_DENY_PATH, 0, 2, "E80");
    ASSERT_EQ(f.rc, 0);
    EXPECT_EQ(f.ips, (std::vector<std::string>{"fe80::1"}));
    VEXOAutoBlockFree(f.array, 2);

    // The same text in a record file is a prefix compared with case.
    vexotest::write_records(records_path(), {vexotest::entry(t, "fe80::1")});
    Got r = ip_get(records_path(), 0, 2, "FE80");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.total, 0);
    VEXOAutoBlockFree(r.array, 2);
}

// Differs from a missing record file, which gives a null array. A caller of the deny list gets
// limit zeroed records to free even when no row was found.
TEST_F(ListTest, EmptyDenyListStillGivesAnArrayOfLimitRecords)
{
    Got g = ip_get(VEXO_LEGACY_DENY_PATH, 0, 4, nullptr);
    ASSERT_EQ(g.rc, 0);
    EXPECT_EQ(g.count, 0);
    EXPECT_EQ(g.total, 0);
    expect_zeroed_tail(g, 4);
    VEXOAutoBlockFree(g.array, 4);
}

TEST_F(ListTest, DenyListQueryFailureReleasesEverything)
{
    listtest::create_db();
    // The prefix must equal the start of the library's statement byte for byte. If that statement
    // is reworded, the failure is not triggered and the call succeeds.
    sqlspy::fail_step("SELECT IFNULL(SUM(Rows), 0) FROM AutoBlockCount", 1, SQLITE_BUSY);
    Got g = ip_get(VEXO_LEGACY_DENY_PATH, 0, 4, nullptr);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_OPERATION_FAILED);
    EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_list_get.cc");
    // The failed call hands out no array, so there is nothing for the test to free, and count
    // keeps its -7.
    EXPECT_EQ(g.array, nullptr);
    EXPECT_EQ(g.count, -7);
}

TEST_F(ListTest, BadRecordArgumentsLeaveTheOutputsAlone)
{
    // A non-null pointer to put in the array output. It did not come from the allocator, so the
    // call must neither free nor replace it.
    AutoBlockEntry *held[1] = {nullptr};
    // Each row breaks a single argument and keeps the others valid, so every check has to work by
    // itself.
    struct {
        const char *what;
        const char *path;
        int32_t offset, limit;
        bool holds, nullArray, nullCount, nullTotal;
    } cases[] = {
        {"limit 0", "/x", 0, 0, false, false, false, false},
        {"negative offset", "/x", -1, 1, false, false, false, false},
        {"no path", nullptr, 0, 1, false, false, false, false},
        {"array output holds an array", "/x", 0, 1, true, false, false, false},
        {"no array output", "/x", 0, 1, false, true, false, false},
        {"no count output", "/x", 0, 1, false, false, true, false},
        {"no total output", "/x", 0, 1, false, false, false, true},
        {"deny list, limit 0", VEXO_LEGACY_DENY_PATH, 0, 0, false, false, false, false},
    };
    for (const auto &c : cases) {
        // Clears the error left by the previous case, which would otherwise satisfy the checks
        // below.
        VLIBCErrSetEx(0, "", 0);
        AutoBlockEntry **array = c.holds ? held : nullptr;
        int32_t count = -7, total = -7;
        EXPECT_EQ(VEXOAutoBlockIPGet(c.path, c.offset, c.limit, nullptr, c.nullArray ? nullptr : &array,
                                     c.nullCount ? nullptr : &count, c.nullTotal ? nullptr : &total),
                  -1)
            << c.what;
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS) << c.what;
        // The deny list path reports this file too, so its arguments are checked before the deny
        // list code is entered.
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_get.cc") << c.what;
        EXPECT_EQ(array, c.holds ? held : nullptr) << c.what;
        EXPECT_EQ(count, -7) << c.what;
        EXPECT_EQ(total, -7) << c.what;
    }
    // Not even the deny list case got as far as creating the database.
    EXPECT_FALSE(listtest::db_exists());
}

TEST_F(ListTest, UnexaminablePathFailsWithStatFailed)
{
    // A path below a plain file makes stat fail with ENOTDIR, 20 on Linux. Unlike a file that does
    // not exist, this counts as an error.
    vexotest::write_file(vexotest::path("/tmp/plain"), "x");
    std::string below = vexotest::path("/tmp/plain/records");
    Got g = ip_get(below, 0, 1, nullptr);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_STAT_FAILED);
    EXPECT_TRUE(vexotest::syslog_contains("Fail to stat [" + below + "], errno=[20/"));
    EXPECT_EQ(g.array, nullptr);
}

TEST_F(ListTest, FileHeldByAWriterFailsAfterTheRetries)
{
    vexotest::write_records(records_path(), ten_slots(now()));
    int fd = ::open(records_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0); // another open file description: it conflicts
    // Taken while fd is still open. Closing fd lowers the count by one, so fds - 1 at the end
    // means the failed call left no descriptor behind.
    int fds = vexotest::open_fd_count();
    Got g = ip_get(records_path(), 0, 5, nullptr);
    ::close(fd);
    EXPECT_EQ(g.rc, -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_LOCK_RETRY_EXCEEDED);
    EXPECT_TRUE(vexotest::syslog_contains("AutoBlockIMmapProcess() failed, vexoerr=[0x0400]"));
    EXPECT_EQ(g.array, nullptr);
    EXPECT_EQ(g.count, -7);
    EXPECT_EQ(vexotest::open_fd_count(), fds - 1);
}

// The collection state is per thread: two threads walking different files at
// once each get their own records.
TEST_F(ListTest, ConcurrentThreadsCollectTheirOwnRecords)
{
    int32_t t = now();
    std::vector<AutoBlockEntry> a, b;
    for (int i = 0; i < 5000; i++) {
        // The last number stays within 0 to 249, so addresses repeat. Repeats are not merged, and
        // all 5000 records are expected back.
        a.push_back(vexotest::entry(t, "10.1.1." + std::to_string(i % 250)));
        b.push_back(vexotest::entry(t, "10.2.2." + std::to_string(i % 250)));
    }
    vexotest::write_records(vexotest::path("/tmp/a.list"), a);
    vexotest::write_records(vexotest::path("/tmp/b.list"), b);
    // Both threads add to this, hence the atomic; it is read after both have been joined.
    std::atomic<int> wrong{0};
    auto reader = [&](const std::string &path, const char *prefix, const char *match) {
        for (int round = 0; round < 50; round++) {
            Got g = ip_get(path, 0, 5000, match);
            if (g.rc != 0 || g.count != 5000) {
                wrong++;
                continue;
            }
            // rfind with position 0 tests only the start of the text, so a record of the other
            // thread's file counts as wrong.
            for (const auto &ip : g.ips)
                if (ip.rfind(prefix, 0) != 0)
                    wrong++;
            VEXOAutoBlockFree(g.array, 5000);
        }
    };
    // One thread walks without a match and the other with one, so both ways of collecting overlap
    // during the 50 rounds.
    std::thread ta(reader, vexotest::path("/tmp/a.list"), "10.1.1.", nullptr);
    std::thread tb(reader, vexotest::path("/tmp/b.list"), "10.2.2.", "10.");
    ta.join();
    tb.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ListTest, RecordArraysAllocateZeroedAndFreeSafely)
{
    for (int32_t n : {0, -3}) {
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOAutoBlockAlloc(n), nullptr);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_alloc.cc");
    }
    AutoBlockEntry **array = VEXOAutoBlockAlloc(3);
    ASSERT_NE(array, nullptr);
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(array[i], nullptr);
        EXPECT_EQ(array[i]->time, 0);
        EXPECT_EQ(array[i]->ip[0], '\0');
    }
    // Null is accepted whatever the count.
    VEXOAutoBlockFree(nullptr, 3);
    // A count of 0 must leave the outer array alone too, because the next line still reads from it
    // and the last call does the real freeing.
    VEXOAutoBlockFree(array, 0); // does nothing
    EXPECT_NE(array[2], nullptr);
    VEXOAutoBlockFree(array, 3);
}

} // namespace
