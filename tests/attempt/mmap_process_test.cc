// The mapped walker: chunking, start offset, record states, the five actions
// and the error order.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "fastsleep/fastsleep.h"
#include "support/sandbox.h"

namespace vexotest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// Drives AutoBlockIMmapProcess over attempt files built in a sandbox and checks what a walk
// visits, returns, writes, locks and logs. Helpers build files of 44-byte records, and the
// fixture's reader() and writer() fill a parameter block that a test then adjusts to its case.
// Callback tests mostly pass a Visits, in which record_visit logs the calls; tests of the built-in
// actions pass an array of address texts and look at the result, an output descriptor or the file
// itself. Where size_of_file() supplies the size, the records must be written before the
// parameters are built.
constexpr int32_t kChunk = AUTOBLOCK_CHUNK_RECORDS * 44;

// Record i (from 0) has time i + 1 and a distinct address.
std::vector<AutoBlockEntry> numbered(int count)
{
    std::vector<AutoBlockEntry> v;
    // The index is split over the last two octets to keep the addresses distinct and valid: i =
    // 300 gives time 301 and 10.1.1.44. This holds for up to 65536 records; the largest file here
    // has 8193.
    for (int i = 0; i < count; i++)
        v.push_back(entry(i + 1, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    return v;
}

std::string bytes_of(const std::vector<AutoBlockEntry> &records)
{
    // The object bytes are the file format, so the sums with 44 in the tests hold only while
    // sizeof(AutoBlockEntry) is 44.
    return std::string(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(AutoBlockEntry));
}

// Mappings of file in this process: their total length, and how many.
struct Mapped {
    int count = 0;
    long bytes = 0;
};
Mapped mappings_of(const std::string &file)
{
    Mapped m;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The kernel puts the path last on a maps line, after a space. Including that space in the
        // match keeps out a longer path that merely ends in the same text, so file has to be the
        // full path.
        if (!line.ends_with(" " + file))
            continue;
        unsigned long lo, hi;
        // The range is hexadecimal with an exclusive end, so hi - lo is its length: 10000-13000
        // adds 0x3000, or 12288 bytes.
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2) {
            m.count++;
            m.bytes += static_cast<long>(hi - lo);
        }
    }
    return m;
}

// State of one walk, handed to record_visit through the walker's untyped argument. The lists grow
// by one entry per call, so times.size() is also the number of the current call. Use a fresh
// object for each walk, or the counts of two walks add up.
struct Visits {
    std::string file;
    std::vector<int32_t> times;
    std::vector<Mapped> mapped; // at the first record of each chunk and at the last
    std::vector<int> fds;
    int stop_after = 0; // stop on this call (0: never)
    // Returned on each call that does not stop the walk.
    int result = AUTOBLOCK_MMAP_CB_CONTINUE;
};

int record_visit(int fd, AutoBlockEntry *e, void *arg)
{
    auto *v = static_cast<Visits *>(arg);
    v->times.push_back(e->time);
    v->fds.push_back(fd);
    // Reading the maps costs a file scan per record, so a test that does not set file goes without
    // it. With file set, mapped has the same indexes as times.
    if (!v->file.empty())
        v->mapped.push_back(mappings_of(v->file));
    // Compared after the push: stop_after = 1 stops on the first record, and that record is still
    // in times.
    if (v->stop_after != 0 && static_cast<int>(v->times.size()) == v->stop_after)
        return AUTOBLOCK_MMAP_CB_STOP;
    return v->result;
}

class MmapProcessTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        file_ = path("/tmp/records");
        // Starts each test at zero, so a test can demand that no sleep happened at all.
        reset_sleep_counts();
    }
    // A reading walk over the whole file, nothing stale.
    AutoBlockMmapParam reader(int action, int32_t size) const
    {
        // Value-initialised, so a field that is not assigned below is zero rather than stack
        // contents.
        AutoBlockMmapParam p{};
        p.prot = PROT_READ;
        p.mapFlags = MAP_SHARED;
        p.action = action;
        p.lockOperation = LOCK_SH | LOCK_NB;
        p.openFlags = O_RDONLY;
        p.fileSize = size;
        p.startOffset = 0;
        // Far above the times numbered() hands out, so none of its records counts as dated in the
        // future; the zero window below switches staleness off.
        p.now = 100000;
        p.windowSeconds = 0;
        // Borrowed from file_: the parameter block is usable only while file_ lives and is not
        // reassigned.
        p.path = file_.c_str();
        p.callback = action == AUTOBLOCK_MMAP_CALLBACK ? record_visit : nullptr;
        return p;
    }
    AutoBlockMmapParam writer(int action, int32_t size) const
    {
        // Differs from reader() in protection, lock and open flags, which belong together: changes
        // reach the file only with PROT_WRITE and a descriptor open for writing.
        AutoBlockMmapParam p = reader(action, size);
        p.prot = PROT_READ | PROT_WRITE;
        p.lockOperation = LOCK_EX | LOCK_NB;
        p.openFlags = O_RDWR | O_NOFOLLOW;
        return p;
    }
    int32_t size_of_file() const
    {
        struct stat st;
        return ::stat(file_.c_str(), &st) == 0 ? static_cast<int32_t>(st.st_size) : -1;
    }
    // True when another open file description can take an exclusive lock at
    // once, i.e. the walk released its lock.
    bool unlocked() const
    {
        // An flock conflicts between two open file descriptions even within one process, so a lock
        // the walk left behind would show here. The sleep count has to stay the same as well,
        // since a lock obtained only after waiting does not prove that the walk had released it.
        int before = sleep_calls();
        int fd = VEXOAutoBlockFileOpen(file_.c_str(), O_RDONLY, LOCK_EX | LOCK_NB);
        VEXOAutoBlockFileClose(fd);
        return fd >= 0 && sleep_calls() == before;
    }
    std::string file_;
};

// Every whole record visited once in order across chunk boundaries, the file
// never mapped (another user could cut a mapping short), trailing bytes
// short of a record ignored.
TEST_F(MmapProcessTest, WholeRecordsAreReadInOrderAndNothingIsMapped)
{
    // Sizes around the chunk limit: exactly one chunk, one record more, a single record, and two
    // chunks plus one record. The tails of 6 and 43 bytes are both short of a record, 43 being the
    // longest such tail.
    const struct {
        int records;
        int extra_bytes;
    } cases[] = {{4096, 0}, {4097, 0}, {1, 6}, {8193, 43}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.records);
        write_file(file_, bytes_of(numbered(c.records)) + std::string(static_cast<size_t>(c.extra_bytes), 'x'), 0666);
        const int32_t size = c.records * 44 + c.extra_bytes;
        ASSERT_EQ(size_of_file(), size);
        Visits v;
        v.file = file_;
        AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, size);
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &v), 0);
        ASSERT_EQ(static_cast<int>(v.times.size()), c.records);
        for (int i = 0; i < c.records; i++) {
            // A record skipped, repeated or swapped at a chunk boundary fails at the first wrong
            // index, since record i carries time i + 1.
            ASSERT_EQ(v.times[static_cast<size_t>(i)], i + 1);
            ASSERT_EQ(v.mapped[static_cast<size_t>(i)].count, 0) << "record " << i;
        }
        EXPECT_EQ(mappings_of(file_).count, 0);
        EXPECT_TRUE(unlocked());
    }
}

TEST_F(MmapProcessTest, StartOffsetSelectsTheFirstVisitedRecord)
{
    write_records(file_, numbered(4097));
    // A record is visited when its end is not before the start offset. Record 0 ends at 44, so
    // starts 0 and 44 both include it while 45 begins with record 1, time 2. In the same way
    // kChunk, the end of record 4095, still selects time 4096. The last of the 4097 records ends
    // at kChunk + 44, so one byte more leaves nothing.
    const struct {
        int32_t start;
        int32_t first_time; // 0: nothing visited
    } cases[] = {
        {0, 1},          {44, 1},          {45, 2},           {88, 2}, {kChunk, 4096},
        {kChunk + 1, 4097}, {kChunk + 44, 4097}, {kChunk + 45, 0},
        {-1, 0}, // compared unsigned: beyond every record
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        Visits v;
        v.file = file_;
        AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, size_of_file());
        p.startOffset = c.start;
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &v), 0);
        if (c.first_time == 0) {
            EXPECT_TRUE(v.times.empty());
            continue;
        }
        ASSERT_FALSE(v.times.empty());
        EXPECT_EQ(v.times.front(), c.first_time);
        EXPECT_EQ(v.times.back(), 4097);
        // First, last and count together show that the walk runs on to the end without a gap: a
        // start of 88 gives 4097 - 2 + 1 = 4096 visits.
        EXPECT_EQ(static_cast<int32_t>(v.times.size()), 4097 - c.first_time + 1);
    }
}

// Free records are never visited; stale ones are skipped by the unsigned,
// wrapping comparison time + window <= now, and so is a record dated more
// than a minute after now, whatever the window (a forged time near the
// 32-bit limit must not keep counting).
TEST_F(MmapProcessTest, FreeAndStaleRecordsAreSkipped)
{
    // With now 10000 and window 600, time 9400 sums to exactly 10000 and is stale, while 9401 sums
    // to 10001 and is live. Window 0 turns this test off, which is why time 1 is visited. Time
    // 10060 lies exactly a minute ahead and passes; 10061 does not, with either window. Time -5
    // counts as past for the minute limit, so window 0 lets it through.
    const struct {
        AutoBlockEntry record;
        int32_t window;
        int32_t now;
        bool visited;
    } cases[] = {
        {entry(9400, "10.0.0.1"), 600, 10000, false},
        {entry(9401, "10.0.0.1"), 600, 10000, true},
        {entry(9400, "10.0.0.1"), 0, 10000, true},
        {entry(1, "10.0.0.1"), 0, 10000, true},
        {entry(10060, "10.0.0.1"), 600, 10000, true},
        {entry(10061, "10.0.0.1"), 600, 10000, false},
        {entry(10061, "10.0.0.1"), 0, 10000, false},
        {entry(INT32_MAX, "10.0.0.1"), 600, INT32_MAX - 60, true}, // sum above 2^31, no overflow
        {entry(-5, "10.0.0.1"), 600, 10000, false},            // 0xFFFFFFFB + 600 wraps to 595
        {entry(-5, "10.0.0.1"), 0, 10000, true},
        {entry(0, "10.0.0.1"), 0, 10000, false},  // time 0: free
        {entry(9999, ""), 0, 10000, false},       // empty text: free
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.record.time << "/" << c.window);
        write_records(file_, {c.record});
        Visits v;
        AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, 44);
        p.windowSeconds = c.window;
        p.now = c.now;
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &v), 0);
        EXPECT_EQ(v.times.size(), c.visited ? 1u : 0u);
    }
}

// Four live records of A, B, C and a stale A, one free slot.
class BuiltInActionTest : public MmapProcessTest {
protected:
    void SetUp() override
    {
        MmapProcessTest::SetUp();
        write_records(file_, {entry(9900, "10.0.0.1"), entry(9800, "10.0.0.2"), entry(0, "10.0.0.3"),
                              entry(9000, "10.0.0.1"), entry(9950, "10.0.0.3"), entry(9990, "10.0.0.1")});
        // An anonymous file in memory takes the output of the drop actions, so the sandbox gains
        // no extra file.
        out_ = ::memfd_create("walk-out", MFD_CLOEXEC);
        ASSERT_GE(out_, 0);
    }
    void TearDown() override
    {
        ::close(out_);
        MmapProcessTest::TearDown();
    }
    AutoBlockMmapParam windowed(AutoBlockMmapParam p) const
    {
        p.now = 10000;
        p.windowSeconds = 600; // the record at 9000 is stale
        return p;
    }
    std::vector<std::string> written() const
    {
        std::vector<std::string> ips;
        // The descriptor's own offset tells how much the walk wrote. pread leaves it where it is,
        // so reading the output does not disturb a later write.
        off_t end = ::lseek(out_, 0, SEEK_CUR);
        std::string bytes(static_cast<size_t>(end), '\0');
        EXPECT_EQ(::pread(out_, bytes.data(), bytes.size(), 0), end);
        for (size_t o = 0; o + 44 <= bytes.size(); o += 44) {
            AutoBlockEntry e;
            std::memcpy(&e, bytes.data() + o, sizeof e);
            ips.push_back(std::to_string(e.time) + " " + e.ip);
        }
        return ips;
    }
    int out_ = -1;
};

TEST_F(BuiltInActionTest, DropIpCopiesEveryOtherLiveRecordAndTellsWhetherItMatched)
{
    const char *absent[] = {"10.9.9.9"};
    AutoBlockMmapParam p = windowed(reader(AUTOBLOCK_MMAP_DROP_IP, size_of_file()));
    // The argument is the address of a pointer to the text, not the text itself. Result 1 means
    // that no live record matched and 0 that one did, the reverse of what AUTOBLOCK_MMAP_FIND_IP
    // returns.
    EXPECT_EQ(AutoBlockIMmapProcess(&p, out_, absent), 1);
    EXPECT_THAT(written(), ElementsAre("9900 10.0.0.1", "9800 10.0.0.2", "9950 10.0.0.3", "9990 10.0.0.1"));

    ASSERT_EQ(::ftruncate(out_, 0), 0);
    // ftruncate does not move the offset. Without the rewind the next walk would write behind a
    // hole of 176 zero bytes, and written() would report four empty records first.
    ASSERT_EQ(::lseek(out_, 0, SEEK_SET), 0);
    const char *present[] = {"10.0.0.1"};
    EXPECT_EQ(AutoBlockIMmapProcess(&p, out_, present), 0);
    EXPECT_THAT(written(), ElementsAre("9800 10.0.0.2", "9950 10.0.0.3"));
}

TEST_F(BuiltInActionTest, DropIpListCopiesRecordsOfNoListedAddress)
{
    // The list ends at the null pointer, so it must stay the last element.
    const char *list[] = {"10.0.0.1", "10.0.0.3", nullptr};
    AutoBlockMmapParam p = windowed(reader(AUTOBLOCK_MMAP_DROP_IP_LIST, size_of_file()));
    EXPECT_EQ(AutoBlockIMmapProcess(&p, out_, list), 0);
    EXPECT_THAT(written(), ElementsAre("9800 10.0.0.2"));
}

TEST_F(BuiltInActionTest, ClearIpClearsLiveRecordsInPlaceAndLeavesStaleOnes)
{
    const std::string before = read_file(file_);
    const char *absent[] = {"10.9.9.9"};
    AutoBlockMmapParam p = windowed(writer(AUTOBLOCK_MMAP_CLEAR_IP, size_of_file()));
    // Unlike the drop action, clearing returns 0 whether or not an address matched; only the file
    // shows the difference.
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, absent), 0);
    EXPECT_EQ(read_file(file_), before);

    const char *present[] = {"10.0.0.1"};
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, present), 0);
    auto r = read_records(file_);
    ASSERT_EQ(r.size(), 6u);
    // A cleared slot is 44 zero bytes, time and text alike, which makes it a free record.
    const AutoBlockEntry cleared{};
    EXPECT_EQ(std::memcmp(&r[0], &cleared, 44), 0);
    EXPECT_EQ(std::memcmp(&r[5], &cleared, 44), 0);
    EXPECT_EQ(r[3].time, 9000); // stale: left for the counting
    EXPECT_STREQ(r[3].ip, "10.0.0.1");
    // Slots 1 and 2, the other address and the free slot, must be unchanged byte for byte; the
    // next line checks slot 4.
    EXPECT_EQ(std::memcmp(before.data() + 44, &r[1], 44 * 2), 0);
    EXPECT_EQ(std::memcmp(before.data() + 4 * 44, &r[4], 44), 0);
    EXPECT_TRUE(unlocked());
}

TEST_F(BuiltInActionTest, FindIpAnswersWhetherALiveRecordIsEqual)
{
    AutoBlockMmapParam p = windowed(reader(AUTOBLOCK_MMAP_FIND_IP, size_of_file()));
    const struct {
        const char *text;
        int result;
    } cases[] = {{"10.0.0.2", 1}, {"10.0.0.3", 1}, {"10.0.0.9", 0}, {"10.0.0", 0}, {"10.0.0.10", 0}, {"", 0}};
    for (const auto &c : cases) {
        const char *texts[] = {c.text};
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, texts), c.result) << c.text;
    }
    // With the stale record alone in the file, a hit could come only from ignoring the window.
    // fileSize has to follow the shorter file.
    write_records(file_, {entry(9000, "10.0.0.1")});
    const char *stale[] = {"10.0.0.1"};
    p.fileSize = 44;
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, stale), 0);
    EXPECT_TRUE(unlocked());
}

// Anyone may write the attempt file: an ip field without its NUL, in the
// last record before the end of a mapping, is compared within its 40 bytes.
TEST_F(MmapProcessTest, AddressFieldWithoutTerminatorIsComparedWithinTheRecord)
{
    auto records = numbered(1024); // 45056 bytes: the last record ends a page
    // Fills the 40 bytes with no NUL, so a plain string compare would run on past the end of the
    // record.
    std::memset(records.back().ip, 'A', sizeof records.back().ip);
    write_records(file_, records);
    AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_FIND_IP, size_of_file());
    const std::string forty(40, 'A');
    const char *full[] = {forty.c_str()};
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, full), 1);
    // One character longer than the field: a compare that stopped after 40 bytes without checking
    // the text's length would report a match.
    const std::string longer(41, 'A');
    const char *other[] = {longer.c_str()};
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, other), 0);
}

TEST_F(MmapProcessTest, CallbackResultsStopMatchOrContinue)
{
    write_records(file_, numbered(5));
    AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, size_of_file());
    // Taken before the first walk, to show that stopping early closes the file too.
    const int fds = open_fd_count();

    Visits stop;
    stop.stop_after = 1;
    // 42 need not be an open descriptor: record_visit only notes the number. A stopped walk
    // returns 1, a completed one 0.
    EXPECT_EQ(AutoBlockIMmapProcess(&p, 42, &stop), 1);
    EXPECT_THAT(stop.times, ElementsAre(1));
    EXPECT_THAT(stop.fds, ElementsAre(42)) << "the callback gets the walker's fd argument";
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(unlocked());

    // Only the stop value ends a callback walk. A match result and values with no meaning, such as
    // 7 and -1, let it visit the remaining records and still return 0.
    for (int result : {AUTOBLOCK_MMAP_CB_MATCH, 7, -1}) {
        Visits v;
        v.result = result;
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &v), 0) << result;
        EXPECT_THAT(v.times, ElementsAre(1, 2, 3, 4, 5)) << result;
    }
}

int stamp_record(int, AutoBlockEntry *e, void *)
{
    // Changes the record in place through the pointer the walker supplies; a writable and a
    // read-only walk differ in whether this reaches the file.
    e->time += 1000;
    return AUTOBLOCK_MMAP_CB_CONTINUE;
}

TEST_F(MmapProcessTest, CallbackChangesThroughAWritableMappingReachTheFile)
{
    write_records(file_, numbered(2));
    AutoBlockMmapParam p = writer(AUTOBLOCK_MMAP_CALLBACK, size_of_file());
    p.callback = stamp_record;
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, nullptr), 0);
    auto r = read_records(file_);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].time, 1001);
    EXPECT_EQ(r[1].time, 1002);
}

// A fileSize taken before the lock may exceed the file; pages past its end
// would raise SIGBUS in the caller. Only the locked file's records are walked.
TEST_F(MmapProcessTest, FileSizeBeyondTheLockedFileWalksOnlyWhatExists)
{
    // Claims beyond the file by several chunks, by one record in a chunk of its own, by one record
    // in the same chunk, and by most of a second chunk.
    const struct {
        int records;
        int32_t claimed;
    } cases[] = {{2, 3 * kChunk}, {4096, kChunk + 44}, {1, 88}, {4097, 2 * kChunk}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.records);
        write_records(file_, numbered(c.records));
        Visits v;
        AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, c.claimed);
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &v), 0);
        EXPECT_EQ(static_cast<int>(v.times.size()), c.records);
    }
    // A claimed size shorter than the file still limits the walk.
    write_records(file_, numbered(3));
    Visits v;
    // 88 bytes cover two of the three records, so the smaller of claimed and actual size decides.
    AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, 88);
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &v), 0);
    EXPECT_THAT(v.times, ElementsAre(1, 2));
}

TEST_F(MmapProcessTest, BadParametersAreRefusedAfterTheFileWasOpenedAndLocked)
{
    write_records(file_, numbered(2));
    const char *text[] = {"10.1.0.0"};
    const char *none[] = {nullptr};
    struct Case {
        const char *name;
        int action;
        int fd;
        void *arg;
        bool no_callback;
    };
    // Each case breaks one thing and keeps the rest valid. The cases that lack an argument or text
    // for a drop pass descriptor 1, so that the missing descriptor cannot be the reason for the
    // refusal.
    const Case cases[] = {
        {"unknown action", 5, -1, text, false},
        {"negative action", -1, -1, text, false},
        {"drop without fd", AUTOBLOCK_MMAP_DROP_IP, -1, text, false},
        {"drop without arg", AUTOBLOCK_MMAP_DROP_IP, 1, nullptr, false},
        {"drop without text", AUTOBLOCK_MMAP_DROP_IP, 1, none, false},
        {"list without fd", AUTOBLOCK_MMAP_DROP_IP_LIST, -1, text, false},
        {"list without arg", AUTOBLOCK_MMAP_DROP_IP_LIST, 1, nullptr, false},
        {"clear without arg", AUTOBLOCK_MMAP_CLEAR_IP, -1, nullptr, false},
        {"clear without text", AUTOBLOCK_MMAP_CLEAR_IP, -1, none, false},
        {"find without arg", AUTOBLOCK_MMAP_FIND_IP, -1, nullptr, false},
        {"callback missing", AUTOBLOCK_MMAP_CALLBACK, -1, nullptr, true},
    };
    const int fds = open_fd_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_syslog();
        // Writing parameters take an exclusive lock, so a refusal that forgot to release it would
        // be caught by unlocked() below.
        AutoBlockMmapParam p = writer(c.action, size_of_file());
        if (c.no_callback)
            p.callback = nullptr;
        EXPECT_EQ(AutoBlockIMmapProcess(&p, c.fd, c.arg), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_mmap_process.cc");
        // Exactly one log line per refusal; the pattern leaves the line number open so that edits
        // to the walker do not break the test.
        EXPECT_THAT(syslog_lines(), ElementsAre(MatchesRegex("autoblock_mmap_process\\.cc:[0-9]+ Bad parameters")));
        EXPECT_EQ(open_fd_count(), fds);
        EXPECT_TRUE(unlocked());
    }
    EXPECT_EQ(read_records(file_).size(), 2u);
}

TEST_F(MmapProcessTest, FailuresBeforeTheWalkKeepTheirOrder)
{
    // No file: a bad size is refused before any open...
    AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, 0);
    // The file does not exist, so an open attempted first would have given ERR_FILE_NOT_FOUND
    // instead.
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_TRUE(syslog_contains("Bad parameters"));
    EXPECT_EQ(AutoBlockIMmapProcess(nullptr, -1, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    p.fileSize = -44;
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);

    // ...while an unknown action only shows once the file is open.
    clear_syslog();
    // Size 44 passes the first check, so the open fails before the action is looked at. A missing
    // file is neither logged nor waited for.
    p = reader(9, 44);
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(syslog_lines().empty());
    EXPECT_EQ(sleep_calls(), 0);
}

// Changes are written back only by a writable walk: protection with
// PROT_WRITE on a descriptor opened for writing.
TEST_F(MmapProcessTest, CallbackChangesOfAReadOnlyWalkStayOutOfTheFile)
{
    write_records(file_, numbered(2));
    // reader() opens with O_RDONLY, so the second round asks for PROT_WRITE on a read-only
    // descriptor. In both rounds the callback still writes to the record it is given, which
    // therefore has to be writable memory, and the file keeps time 1 instead of 1001.
    for (int prot : {PROT_READ, PROT_READ | PROT_WRITE}) {
        AutoBlockMmapParam p = reader(AUTOBLOCK_MMAP_CALLBACK, size_of_file());
        p.prot = prot;
        p.callback = stamp_record;
        EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, nullptr), 0);
        auto r = read_records(file_);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].time, 1);
        EXPECT_TRUE(unlocked());
    }
}

// A host daemon that forks and execs while a walk holds the lock must not
// hand the file (and so its flock) to the child.
struct ChildFds {
    std::string listing;
    bool ran = false;
};

int list_child_fds(int, AutoBlockEntry *, void *arg)
{
    auto *out = static_cast<ChildFds *>(arg);
    if (out->ran)
        return AUTOBLOCK_MMAP_CB_CONTINUE;
    // One child is enough, though the callback runs for each record. Set before the pipe is made,
    // so ran alone does not prove that a listing was obtained.
    out->ran = true;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return AUTOBLOCK_MMAP_CB_STOP;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe. /proc/self resolves inside ls, so the listing
    // shows the child's descriptors and not those of this process.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char arg0[] = "ls", arg1[] = "-l", arg2[] = "/proc/self/fd/";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid;
    int rc = ::posix_spawn(&pid, "/bin/ls", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    // The parent's write end is closed by now, or this loop would never see end of file. Reading
    // before waitpid keeps a long listing from blocking the child on a full pipe.
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
        out->listing.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    // There is a child to reap only if the spawn succeeded; otherwise pid was not set.
    if (rc == 0) {
        int status;
        ::waitpid(pid, &status, 0);
    }
    return AUTOBLOCK_MMAP_CB_CONTINUE;
}

TEST_F(MmapProcessTest, ChildStartedDuringAWalkHoldsNoDescriptorOfTheFile)
{
    write_records(file_, numbered(2));
    AutoBlockMmapParam p = writer(AUTOBLOCK_MMAP_CALLBACK, size_of_file());
    p.callback = list_child_fds;
    ChildFds child;
    EXPECT_EQ(AutoBlockIMmapProcess(&p, -1, &child), 0);
    ASSERT_TRUE(child.ran);
    // Proves that ls ran and resolved links. On an empty listing the next check would pass without
    // showing anything.
    ASSERT_THAT(child.listing, ::testing::HasSubstr("-> ")) << child.listing;
    EXPECT_THAT(child.listing, ::testing::Not(::testing::HasSubstr(file_))) << child.listing;
}

} // namespace
} // namespace vexotest
