// vexoautoblock-nftd: mirrors the lists into the kernel's packet filter, so
// that a denied address reaches no service of the appliance, whether or not
// the service asks the library.
//
// Runs as root (CAP_NET_ADMIN, and the database is root's) in the
// foreground until SIGTERM or SIGINT. It owns one nftables table (inet
// vexoautoblock by default, ruleset.h) and touches nothing else. At start
// the whole coverage of the lists (db/coverage.h) is loaded into new sets in
// chunks, one transaction each, and swapped in with the chains in one more,
// so a table a former run left keeps working until then. From there on the
// daemon follows the change log: a commit of any process wakes it (inotify
// on the database, PRAGMA data_version), it reads the rows after its cursor,
// recomputes the coverage of the ranges they name and changes the elements
// that differ, in one transaction. The cursor lives in its own state file
// (status.h); the daemon writes nothing into the library's database. A gap
// in the log, or a change of the lists that the log does not explain (a
// table edited by hand without its triggers), makes it load everything
// again; the digest that tells such a change reads every row, so a thread
// of its own reads it (digest_worker.h). Whether the table is still there
// (a "flush ruleset" by others removes it) is asked of the kernel every two
// seconds. Expiring entries carry element timeouts, so a crashed daemon's
// table still lets them run out; the boundaries no timeout expresses are
// recomputed at their time (elements.h).
//
// A clean stop removes the table unless keep_on_stop="yes"; a crash leaves
// it as it was.
//
// Exit status: 0 after SIGTERM/SIGINT, 64 usage, 78 bad settings or no way
// to drive the packet filter (no CAP_NET_ADMIN, no nftables in the kernel),
// 73 the state directory refused, 75 another daemon runs, 1 anything else.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/guards.h"
#include "core/log_text.h"
#include "core/paths.h"
#include "core/ready_notice.h"
#include "core/state_dir.h"
#include "core/stop_signals.h"
#include "calls/change_log.h"
#include "calls/cidr.h"
#include "calls/coverage.h"
#include "calls/sqlite.h"
#include "digest_worker.h"
#include "elements.h"
#include "kernel.h"
#include "ruleset.h"
#include "settings.h"
#include "status.h"
#include "vexoautoblock.h"

namespace vexonft {
namespace {

using vexo::net::Bytes;

constexpr int kExitUsage = 64, kExitConfig = 78, kExitCantCreate = 73, kExitTempFail = 75;
constexpr size_t kChunk = 5000;          // elements per command of a whole load
constexpr size_t kBatchLimit = 20000;    // element changes per transaction
constexpr int kMaxRows = 20000;          // change log rows followed one by one, beyond: a whole load
constexpr size_t kMaxNetworkRanges = 16; // network ranges recomputed one by one, beyond: a whole load
constexpr int kLookSeconds = 2;          // between looks whether the table is still there

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    // Names and settings texts reach it: escaped and cut like every log line.
    va_list ap;
    va_start(ap, fmt);
    const vexo::LogLine text(fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "vexoautoblock-nftd: %s\n", text.c_str());
}

struct Range {
    Bytes lo, hi;
    bool operator<(const Range &o) const { return std::tie(lo, hi) < std::tie(o.lo, o.hi); }
};

// Sorted, with overlapping ranges joined.
std::vector<Range> joined(std::vector<Range> v)
{
    std::sort(v.begin(), v.end());
    std::vector<Range> out;
    for (const Range &r : v) {
        if (!out.empty() && !(out.back().hi < r.lo))
            out.back().hi = std::max(out.back().hi, r.hi);
        else
            out.push_back(r);
    }
    return out;
}

// The addresses a change log entry names: an address, or a network.
bool logged_range(const std::string &logged, vexo::net::Network *out)
{
    const std::string entry = vexo::published_entry(logged);
    vexo::net::Bytes a{};
    if (entry.find('/') != std::string::npos)
        return vexo::net::parse_cidr(entry, out) == vexo::net::CidrError::None;
    if (!vexo::net::parse_address(entry, &a))
        return false;
    *out = vexo::net::network_of(a, 128);
    return true;
}

// The daemon's connection to the library's database (digest_worker.h) and
// what wakes it: the database file and its directory (the journal's end is
// the commit's).
class Lists {
public:
    std::string open()
    {
        sqlite3 *created = nullptr;
        if (VEXOAutoBlockDBOpen(&created) < 0)
            return std::string(VEXO_DB_PATH) + ": the library cannot open the block database";
        VEXOAutoBlockDBClose(created);
        if (std::string why = open_lists(db_); !why.empty())
            return why;
        inotify_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // A commit ends when its journal is deleted (or its WAL written),
        // which the database file itself does not see: its directory does.
        const std::string dir = std::string(VEXO_DB_PATH).substr(0, std::string(VEXO_DB_PATH).rfind('/'));
        if (inotify_.get() >= 0)
            inotify_add_watch(inotify_.get(), dir.c_str(), IN_DELETE | IN_MODIFY | IN_MOVED_TO | IN_CREATE);
        watch();
        return {};
    }
    sqlite3 *db() const { return db_.get(); }
    int wake_fd() const { return inotify_.get(); }

    // Drains the wake descriptor; true when another connection committed a
    // change since the last call.
    bool changed()
    {
        char buf[4096];
        ssize_t n;
        while (inotify_.get() >= 0 && (n = ::read(inotify_.get(), buf, sizeof buf)) > 0)
            for (ssize_t off = 0; off < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
                if (ev->wd == watch_ && (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)))
                    watch_ = -1; // the file was replaced: watch the new one
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        watch();
        const int64_t version = vexo::query_int64(db_.get(), "PRAGMA data_version").value_or(-1);
        const bool differs = version != dataVersion_;
        dataVersion_ = version;
        return differs;
    }

    // A read transaction: everything read inside it is one moment's. The
    // network coverage is brought up to date first, in a transaction of its
    // own, when a hand edit of the network entries left it stale: the sets
    // then follow the edit at once rather than at the next library write.
    bool begin() { return vexo::cover::refresh_coverage(db_.get()) && vexo::run_sql(db_.get(), "BEGIN"); }
    void end() { vexo::run_sql(db_.get(), "COMMIT"); }
    const char *error() const { return sqlite3_errmsg(db_.get()); }

private:
    void watch()
    {
        if (inotify_.get() >= 0 && watch_ < 0)
            watch_ = inotify_add_watch(inotify_.get(), VEXO_DB_PATH, IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                                                         IN_MOVE_SELF);
    }
    vexo::Connection db_;
    vexo::UniqueFd inotify_;
    int watch_ = -1;
    int64_t dataVersion_ = -1;
};

class Daemon {
public:
    Daemon(Settings s, Kernel &kernel, Lists &lists, DigestWorker &digests)
        : s_(std::move(s)), kernel_(kernel), lists_(lists), digests_(digests)
    {
        status_.table = s_.table;
    }
    int run(int signalFd);
    void stop();

private:
    bool load();
    bool follow();
    bool recompute_due();
    bool table_gone();
    bool mirror_ranges(const std::vector<Range> &ranges, int64_t now);
    void ask_digest();
    void take_digest();
    bool read_ranges(const std::vector<Range> &ranges, int64_t now, std::vector<std::vector<vexo::cover::Span>> *out);
    bool apply_ranges(const std::vector<Range> &ranges, const std::vector<std::vector<vexo::cover::Span>> &spans);
    bool run_batch(const Batch &batch);
    bool run_changes(const std::vector<std::pair<bool, const std::set<Element> *>> &changes);
    bool failed(const std::string &what);
    void save();
    int active_generation();

    Settings s_;
    Kernel &kernel_;
    Lists &lists_;
    DigestWorker &digests_;
    Mirror mirror_;
    std::set<Boundary> boundaries_;
    Status status_;
    int generation_ = -1;
    int64_t cursor_ = 0;
    std::string digest_;       // of the lists as mirrored at the cursor; empty: not known yet
    bool digestAsked_ = false; // the worker's answer is awaited
    std::optional<std::chrono::steady_clock::time_point> digestRetryAt_;
    bool needLoad_ = true;
};

bool Daemon::failed(const std::string &what)
{
    log_line("%s", what.c_str());
    status_.lastError = what;
    status_.lastErrorTime = std::time(nullptr);
    save();
    return false;
}

void Daemon::save()
{
    status_.generation = generation_;
    status_.cursor = cursor_;
    status_.ipv4 = static_cast<int64_t>(mirror_.count(true));
    status_.ipv6 = static_cast<int64_t>(mirror_.count(false));
    status_.nextRecompute = boundaries_.empty() ? 0 : boundaries_.begin()->at;
    if (!vexo::write_packet_filter_state(status_))
        log_line("%s: %s", VEXO_NFT_STATE_PATH, std::strerror(errno));
}

// The generation whose sets the chains of a former run look up, or -1.
int Daemon::active_generation()
{
    if (!kernel_.run("list chain inet " + s_.table + " input\n"))
        return -1;
    // The listing is in the context's output buffer: the rules name the sets.
    return kernel_.output().find("@" + set_name(true, 1)) != std::string::npos ? 1 : 0;
}

// Loads the whole coverage into the sets of the other generation and swaps
// them in.
bool Daemon::load()
{
    const int64_t now = std::time(nullptr);
    std::vector<vexo::cover::Span> spans;
    std::optional<int64_t> last;
    std::optional<std::string> digest;
    if (!lists_.begin())
        return failed(std::string("reading the lists: ") + lists_.error());
    const Bytes lo{};
    Bytes hi;
    hi.fill(0xff);
    const bool read = (last = vexo::cover::last_change_id(lists_.db())) && (digest = vexo::cover::lists_digest(lists_.db())) &&
                      vexo::cover::read_coverage(lists_.db(), lo, hi, now, &spans);
    const std::string why = lists_.error();
    lists_.end();
    if (!read)
        return failed("reading the lists: " + why);

    std::vector<Element> elements;
    std::vector<Boundary> boundaries;
    elements_of(spans, &elements, &boundaries);
    spans.clear();
    spans.shrink_to_fit();

    const int active = generation_ >= 0 ? generation_ : active_generation();
    const int next = active == 0 ? 1 : 0;
    if (!kernel_.run(new_sets(s_, next)))
        return failed("making the sets: " + kernel_.error());
    const int64_t ms = now_ms();
    for (bool ipv4 : {true, false}) {
        std::vector<std::string> texts;
        for (size_t i = 0; i <= elements.size(); i++) {
            if (i == elements.size() || texts.size() == kChunk) {
                if (!texts.empty() && !kernel_.run(element_command(s_, next, ipv4, true, texts)))
                    return failed("loading the sets: " + kernel_.error());
                texts.clear();
            }
            if (i < elements.size() && elements[i].ipv4() == ipv4)
                texts.push_back(element_text(elements[i], ms, true));
        }
    }
    if (!kernel_.run(swap_in(s_, next)))
        return failed("swapping the sets in: " + kernel_.error());
    generation_ = next;
    mirror_.reset(elements);
    boundaries_ = std::set<Boundary>(boundaries.begin(), boundaries.end());
    cursor_ = *last;
    digest_ = *digest;
    digestAsked_ = false; // an answer still in work is of an older moment
    digestRetryAt_.reset();
    needLoad_ = false;
    status_.loads++;
    status_.lastLoad = status_.lastSync = now;
    status_.lastError.clear();
    log_line("loaded %zu IPv4 and %zu IPv6 elements into inet %s (sets of generation %d)", mirror_.count(true),
             mirror_.count(false), s_.table.c_str(), generation_);
    save();
    return true;
}

bool Daemon::read_ranges(const std::vector<Range> &ranges, int64_t now,
                         std::vector<std::vector<vexo::cover::Span>> *out)
{
    out->assign(ranges.size(), {});
    for (size_t i = 0; i < ranges.size(); i++)
        if (!vexo::cover::read_coverage(lists_.db(), ranges[i].lo, ranges[i].hi, now, &(*out)[i]))
            return false;
    return true;
}

bool Daemon::apply_ranges(const std::vector<Range> &ranges, const std::vector<std::vector<vexo::cover::Span>> &spans)
{
    const int64_t ms = now_ms();
    Batch batch;
    for (size_t i = 0; i < ranges.size(); i++) {
        std::vector<Element> fresh;
        std::vector<Boundary> boundaries;
        elements_of(spans[i], &fresh, &boundaries);
        boundaries_.insert(boundaries.begin(), boundaries.end());
        mirror_.replace(ranges[i].lo, ranges[i].hi, fresh, ms, &batch);
    }
    if (!run_batch(batch)) {
        needLoad_ = true;
        return failed("changing the sets: " + kernel_.error() + "; loading them whole");
    }
    status_.lastSync = std::time(nullptr);
    return true;
}

// Whether an element of sorted (elements that do not overlap each other)
// overlaps e.
bool overlaps(const std::set<Element> &sorted, const Element &e)
{
    // Of those starting at or before e's end, only the last may reach e.
    Element key;
    key.start = e.end;
    key.end.fill(0xff);
    key.expire = INT32_MAX;
    const auto after = sorted.upper_bound(key);
    return after != sorted.begin() && !(std::prev(after)->end < e.start);
}

// The additions that replace no element first, in a transaction of their
// own, so that a block waits for no deletion (the kernel's slowest change:
// tens of milliseconds at a large set, each). Then the deletions and the
// additions that take their place, deletions first.
bool Daemon::run_batch(const Batch &batch)
{
    std::set<Element> first, replacing;
    for (const Element &e : batch.added)
        (overlaps(batch.removed, e) ? replacing : first).insert(e);
    return run_changes({{true, &first}}) && run_changes({{false, &batch.removed}, {true, &replacing}});
}

// Element changes, (add, elements) in order, in one transaction unless they
// are more than kBatchLimit.
bool Daemon::run_changes(const std::vector<std::pair<bool, const std::set<Element> *>> &changes)
{
    const int64_t ms = now_ms();
    std::string commands;
    size_t inCommands = 0;
    auto flush = [&] {
        bool ok = commands.empty() || kernel_.run(commands);
        commands.clear();
        inCommands = 0;
        return ok;
    };
    for (const auto &[add, which] : changes) {
        for (bool ipv4 : {true, false}) {
            std::vector<std::string> texts;
            for (auto it = which->begin();; ++it) {
                const bool done = it == which->end();
                if (done || texts.size() == kChunk) {
                    if (!texts.empty())
                        commands += element_command(s_, generation_, ipv4, add, texts);
                    inCommands += texts.size();
                    texts.clear();
                    if (inCommands >= kBatchLimit && !flush())
                        return false;
                }
                if (done)
                    break;
                if (it->ipv4() == ipv4)
                    texts.push_back(element_text(*it, ms, add));
            }
        }
    }
    return flush();
}

// Follows the change log from the cursor.
bool Daemon::follow()
{
    const int64_t now = std::time(nullptr);
    std::vector<vexo::ListChange> rows;
    bool gap = false;
    if (!lists_.begin())
        return failed(std::string("reading the change log: ") + lists_.error());
    if (!vexo::changes_after(lists_.db(), cursor_, kMaxRows + 1, rows, &gap)) {
        const std::string why = lists_.error();
        lists_.end();
        return failed("reading the change log: " + why);
    }
    std::vector<Range> ranges;
    size_t networks = 0;
    for (const auto &row : rows) {
        vexo::net::Network n;
        if (!logged_range(row.entry, &n)) {
            gap = true; // an entry this daemon cannot place: read everything
            break;
        }
        networks += n.prefix < 128 ? 1 : 0;
        ranges.push_back({n.first, n.last});
    }
    ranges = joined(std::move(ranges));
    if (gap || rows.size() > static_cast<size_t>(kMaxRows) || networks > kMaxNetworkRanges) {
        lists_.end();
        if (gap)
            log_line("the change log does not hold every change after id %lld: loading the lists whole",
                     static_cast<long long>(cursor_));
        needLoad_ = true;
        return load();
    }
    if (rows.empty()) {
        // A commit that the log does not explain: the digest tells whether
        // it changed the lists (take_digest).
        lists_.end();
        ask_digest();
        return true;
    }
    if (!mirror_ranges(ranges, now))
        return false; // failed, or loaded whole (which moved the cursor)
    cursor_ = rows.back().id;
    save();
    digest_.clear();
    ask_digest();
    return true;
}

// Reads the coverage of the ranges in the read transaction the caller
// began, ends it and changes the sets. False when that failed, or when the
// sets had to be loaded whole instead.
bool Daemon::mirror_ranges(const std::vector<Range> &ranges, int64_t now)
{
    std::vector<std::vector<vexo::cover::Span>> spans;
    const bool read = read_ranges(ranges, now, &spans);
    const std::string why = lists_.error();
    lists_.end();
    if (!read)
        return failed("reading the lists: " + why);
    if (!apply_ranges(ranges, spans)) {
        load();
        return false;
    }
    return true;
}

void Daemon::ask_digest()
{
    digests_.ask();
    digestAsked_ = true;
    digestRetryAt_.reset();
}

// The digest of the lists at a moment when the log ended at the cursor: the
// digest of what the sets mirror, when none is known (after a change), else
// compared with it. An answer of a later moment waits for the follow of the
// rows after the cursor, which asks again.
void Daemon::take_digest()
{
    const std::optional<Digest> d = digests_.answer();
    if (!d || !digestAsked_)
        return;
    digestAsked_ = false;
    if (d->value.empty()) {
        failed("reading the lists: " + d->error);
        digestRetryAt_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        return;
    }
    if (d->last != cursor_)
        return;
    if (digest_.empty()) {
        digest_ = d->value;
    } else if (d->value != digest_) {
        log_line("the lists changed without a change log row: loading them whole");
        needLoad_ = true;
    }
}

// Recomputes the ranges whose answer changes now (an allow entry inside a
// deny entry has run out).
bool Daemon::recompute_due()
{
    const int64_t now = std::time(nullptr);
    std::vector<Range> ranges;
    while (!boundaries_.empty() && boundaries_.begin()->at <= now) {
        ranges.push_back({boundaries_.begin()->lo, boundaries_.begin()->hi});
        boundaries_.erase(boundaries_.begin());
    }
    if (ranges.empty())
        return true;
    ranges = joined(std::move(ranges));
    if (!lists_.begin())
        return failed(std::string("reading the lists: ") + lists_.error());
    if (!mirror_ranges(ranges, now))
        return false;
    save();
    return true;
}

// Whether the table went away under the daemon: a ruleset loaded with
// "flush ruleset" (nftables.service at a restart) removes every table.
bool Daemon::table_gone()
{
    const std::optional<bool> present = table_present(s_.table);
    if (!present || *present)
        return false; // no answer is no news: the next look asks again
    log_line("inet %s is gone from the ruleset: loading it again", s_.table.c_str());
    generation_ = -1;
    needLoad_ = true;
    return true;
}

int Daemon::run(int signalFd)
{
    bool ready = false, retryFollow = false;
    auto retryAt = std::chrono::steady_clock::now();
    auto lookedAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds delay{500};
    for (;;) {
        signalfd_siginfo si{};
        if (::read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            log_line("signal %u: stopping", si.ssi_signo);
            return 0;
        }
        const bool changed = lists_.changed();
        const auto now = std::chrono::steady_clock::now();
        if (!needLoad_ && now - lookedAt >= std::chrono::seconds(kLookSeconds)) {
            lookedAt = now;
            table_gone();
        }
        take_digest();
        if (!needLoad_ && digestRetryAt_ && now >= *digestRetryAt_)
            ask_digest();
        if (needLoad_ && std::chrono::steady_clock::now() >= retryAt) {
            if (load()) {
                delay = std::chrono::milliseconds(500);
            } else {
                retryAt = std::chrono::steady_clock::now() + delay;
                delay = std::min(delay * 2, std::chrono::milliseconds(10000));
            }
        } else if (!needLoad_ && (changed || retryFollow)) {
            // A read that failed (the database busy past the wait) is tried
            // again at the next look rather than at the next commit.
            retryFollow = !follow() && !needLoad_;
        }
        if (!needLoad_)
            recompute_due();
        if (!needLoad_ && !ready) {
            ready = true;
            vexo::notify_ready();
        }
        // A second at most between looks at data_version, for a commit the
        // file watch does not see; sooner for the next boundary.
        int timeout = 1000;
        if (!boundaries_.empty())
            timeout = static_cast<int>(std::clamp<int64_t>(boundaries_.begin()->at * 1000 - now_ms(), 0, 1000));
        pollfd fds[3] = {{signalFd, POLLIN, 0}, {digests_.wake_fd(), POLLIN, 0}, {lists_.wake_fd(), POLLIN, 0}};
        ::poll(fds, lists_.wake_fd() >= 0 ? 3 : 2, timeout);
    }
}

void Daemon::stop()
{
    if (s_.keepOnStop) {
        log_line("keep_on_stop=\"yes\": leaving inet %s in place", s_.table.c_str());
        return;
    }
    if (!kernel_.run(remove_table(s_)))
        log_line("removing inet %s: %s", s_.table.c_str(), kernel_.error().c_str());
    generation_ = -1;
    mirror_.reset({});
    boundaries_.clear();
    save();
}

std::string read_settings(Settings &s)
{
    const vexo::UniqueFd fd(::open(VEXO_NFT_CONF_PATH, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT)
        return {}; // every key has a default
    std::string text;
    if (fd.get() < 0 || !vexo::read_to_end(fd.get(), text, 1u << 20))
        return std::strerror(errno);
    return parse_settings(text, s);
}

int print_status()
{
    Status st;
    const bool present = vexo::read_packet_filter_state(st);
    const bool running = vexo::packet_filter_running();
    const bool current = running && present && st.generation >= 0 && st.cursor == vexo::change_log_last_id();
    const nlohmann::json j = status_json(st, running, current);
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    return 0;
}

int run_daemon()
{
    Settings settings;
    if (std::string why = read_settings(settings); !why.empty()) {
        log_line("%s: %s", VEXO_NFT_CONF_PATH, why.c_str());
        return kExitConfig;
    }
    Kernel kernel;
    if (std::string why = unfit_reason(kernel); !why.empty()) {
        log_line("%s", why.c_str());
        return kExitConfig;
    }
    if (std::string why = vexo::make_state_dir(VEXO_SYNC_STATE_DIR); !why.empty()) {
        log_line("%s", why.c_str());
        return kExitCantCreate;
    }
    const vexo::UniqueFd lock(::open(VEXO_NFT_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        log_line("another vexoautoblock-nftd holds %s", VEXO_NFT_LOCK_PATH);
        return kExitTempFail;
    }
    Lists lists;
    if (std::string why = lists.open(); !why.empty()) {
        log_line("%s", why.c_str());
        return 1;
    }
    const vexo::UniqueFd signals = vexo::stop_signals();
    if (signals.get() < 0) {
        log_line("signalfd: %s", std::strerror(errno));
        return 1;
    }
    DigestWorker digests; // after stop_signals(): its thread takes no signal
    if (std::string why = digests.start(); !why.empty()) {
        log_line("%s", why.c_str());
        return 1;
    }
    Daemon daemon(std::move(settings), kernel, lists, digests);
    const int rc = daemon.run(signals.get());
    daemon.stop();
    return rc;
}

} // namespace
} // namespace vexonft

int main(int argc, char **argv)
try {
    ::umask(077);
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0)
        return vexonft::print_status();
    if (argc != 1) {
        std::fprintf(stderr, "usage: vexoautoblock-nftd [--status]\n");
        return vexonft::kExitUsage;
    }
    return vexonft::run_daemon();
} catch (const std::exception &e) {
    std::fprintf(stderr, "vexoautoblock-nftd: %s\n", e.what());
    return 1;
} catch (...) {
    return 1;
}
