// vexoautoblock-syncd: shares the deny list of one appliance with every
// appliance of its site through etcd.
//
// Runs as root in the foreground until SIGTERM or SIGINT. Each node owns
// its keys: its local entries (automatic and manual, never those applied
// from the fleet) are mirrored under /vexo/<site>/nodes/<node>/<entry> (see
// remote_entry.h), and what anyone else changes there is put back. The
// other nodes' keys are applied to the local lists, each as that node's
// part of the entry (VEXOAutoBlockFleetApplyNodes), on a budget per node.
// One thread: the watch stream, the wake descriptor of the local database
// and the signals share one poll, and every other store request is a short
// blocking call.
//
// Exit status: 0 after SIGTERM/SIGINT, 64 usage, 78 bad settings, 73 the
// state directory, journal or spill file refused, 75 another daemon holds
// the journal, 1 anything else (a spill file that fails later included).
// An unreachable store is never a reason to exit: every store operation is
// retried with back-off (0.1 s doubling up to 5 s).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/guards.h"
#include "core/log_text.h"
#include "core/paths.h"
#include "core/ready_notice.h"
#include "core/stop_signals.h"
#include "etcd_client.h"
#include "journal.h"
#include "local_lists.h"
#include "calls/cidr.h"
#include "remote_entry.h"
#include "settings.h"
#include "skip_log.h"
#include "spill.h"
#include "store_writes.h"
#include "vexoautoblock.h"

namespace vexosync {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 64, kExitConfig = 78, kExitCantCreate = 73, kExitTempFail = 75;
constexpr int kApplyBatch = 256;   // entries per library transaction
constexpr int kChangeBatch = 500;  // change log rows read at once
constexpr auto kPublishSlice = std::chrono::milliseconds(200); // publishing at once, at most
constexpr auto kApplySlice = std::chrono::milliseconds(100);   // applying at once, at most
// Between two slices of a backlog the database is left alone this long: a
// writer of the library (a block, the tool) waits in SQLite's busy handler,
// which sleeps up to 100 ms between tries and would otherwise never find
// the lock free while a flood is applied.
constexpr auto kApplyPause = std::chrono::milliseconds(25);
constexpr int kRangePage = 2000;   // keys per range request of a reconcile, at most
constexpr size_t kRangeBytes = 4u << 20; // bytes of a range answer, at most
// Changes each node's queue keeps in memory; the rest wait in the spill file.
constexpr size_t kHeadRecords = 1024;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    // Keys and values come from the fleet: escaped and cut like every log line.
    va_list ap;
    va_start(ap, fmt);
    const vexo::LogLine text(fmt, ap);
    va_end(ap);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    std::fprintf(stderr, "%02d:%02d:%02d.%03ld vexoautoblock-syncd: %s\n", parts.tm_hour, parts.tm_min, parts.tm_sec,
                 ts.tv_nsec / 1000000, text.c_str());
}

std::string as_bytes(const json &j, const char *name)
{
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? base64_decode(it->get_ref<const std::string &>()) : std::string();
}

// The change to an entry at revision (a put of the base64 value in kv, or a
// removal), judged as far as its time does not matter.
Pending decode_change(int64_t revision, std::string_view entry, bool remove, const json &kv)
{
    Pending p;
    p.revision = revision;
    p.remove = remove;
    std::snprintf(p.entry, sizeof p.entry, "%.*s", static_cast<int>(std::min(entry.size(), kMaxEntryBytes)),
                  entry.data());
    p.why = entry.size() > kMaxEntryBytes ? "not an address" : check_entry(p.entry);
    if (p.why != nullptr || remove)
        return p;
    auto value = kv.find("value");
    if (value == kv.end() || !value->is_string()) {
        p.why = "value not a JSON object";
        return p;
    }
    const std::string &encoded = value->get_ref<const std::string &>();
    if (encoded.size() > kMaxEncodedValue) {
        p.why = "value over 1 KiB";
        return p;
    }
    EntryValue v;
    p.why = decode_value(base64_decode(encoded), v);
    p.expires = v.expires;
    p.recorded = v.recorded;
    return p;
}

// A read of the nodes' subtree at one revision, one page at a time, so that
// the watch keeps running between pages: pages are bounded in keys and in
// bytes, and a page that is cut off or times out is read again at half the
// keys. What it finds waits in the spill file: the changes (queued from
// firstSeq on) and the keys present.
struct Reading {
    int64_t at = 0;   // the revision of the first page, and of those after it
    std::string from; // the next key
    int limit = 0;
    bool done = false;     // the last page is read
    int64_t firstSeq = -1; // the arrival of its first change
    size_t queued = 0;     // changes it queued
};

// The changes of one node, in revision order, and its apply budget: the
// first of them in memory, the rest (spilled) in the spill file.
struct NodeQueue {
    std::deque<Pending> items;
    int64_t spilled = 0;
    double tokens = 0;
    Clock::time_point refilled{};
};

// One library transaction: whole revisions of several nodes.
struct Batch {
    std::vector<AutoBlockFleetNodeEntry> entries;
    std::map<std::string, size_t> taken; // per node: queue entries covered
    int skipped = 0;
};

// A key of the nodes' subtree split into its node and entry; false for a
// key of no such form.
bool split_key(std::string_view rest, std::string &node, std::string &entry)
{
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || !safe_component(rest.substr(0, slash)))
        return false;
    node = rest.substr(0, slash);
    entry = rest.substr(slash + 1);
    return true;
}

class Daemon {
public:
    Daemon(Settings settings, Journal &journal, LocalLists &local, Spill &spill)
        : s_(std::move(settings)), journal_(journal), local_(local), spill_(spill), etcd_(s_), site_("/vexo/" + s_.site + "/"),
          nodes_(site_ + "nodes/"), own_(nodes_ + s_.node + "/"), old_(site_ + "deny/"),
          catchupTokens_(kCatchupPerMinute), catchupRefilled_(Clock::now())
    {
        local_.publish_unprivileged(s_.publishUnprivileged);
        revision_ = std::max(journal_.get("revision"), local_.applied_revision());
        received_ = revision_;
        changeId_ = journal_.get("change_id", -1);
        counts_ = {journal_.get("published"), local_.applied_count(), journal_.get("skipped")};
        fullPublish_ = changeId_ < 0;
        reconcile_ = revision_ == 0;
        renewAt_ = Clock::now() + kRenewEvery;
    }

    int run(int signalFd);
    int migrate();

private:
    bool due() const { return Clock::now() >= retryAt_; }
    // why: etcd's own message ("mvcc: database space exceeded"), or the
    // local database's; kept for the status.
    void failed(const char *what, const std::string &why)
    {
        log_line("%s failed (%s: %s); retry in %lld ms", what, etcd_.endpoint().c_str(), why.c_str(),
                 static_cast<long long>(delay_.count()));
        lastError_ = std::string(what) + ": " + why;
        lastErrorAt_ = now_seconds();
        dirty_ = true;
        retryAt_ = Clock::now() + delay_;
        delay_ = std::min(delay_ * 2, std::chrono::milliseconds(5000));
    }
    void failed_store(const char *what) { failed(what, etcd_.last_error()); }
    void succeeded() { delay_ = std::chrono::milliseconds(100); }

    void store_work();
    bool local_failure();
    bool publish_local();
    bool mirror();
    bool publish_rows(const std::vector<LocalChange> &rows);
    bool publish_entry(const LocalEntry &e);
    bool unpublish_entry(const std::string &entry);
    bool flush_writes();
    int64_t lease_for(int64_t expires);
    bool read_range(const std::string &from, int64_t *at,
                    const std::function<void(const std::string &key, const json &kv)> &each);
    // One page of the reconcile; true when it went well, done when it was the last.
    bool reconcile_page(bool &done);
    bool finish_reconcile();
    bool repair();
    void check_old_layout();
    void read_stream();
    bool take_answer(const std::string &line);
    void take_events(const json &result, int64_t batchMax, size_t events);
    void take_event(const json &ev);
    NodeQueue &queue_of(const std::string &node);
    void enqueue(const std::string &node, Pending p);
    bool load_head(const std::string &node, NodeQueue &q);
    bool recount();
    void spill_failed();
    size_t waiting() const;
    int64_t low_water(const std::map<std::string, size_t> &taken) const;
    void refill(NodeQueue &q, Clock::time_point t);
    bool fleet_entry(const std::string &node, const Pending &p, int64_t now, AutoBlockFleetNodeEntry &e,
                     const char *&why);
    bool add_revision(Batch &batch, const std::string &node, NodeQueue &q, int64_t now);
    bool apply_batch(Batch &batch);
    bool apply_queue();
    void save_state();
    void save();
    void check_open_access();
    void keep_fresh();
    void release_expired();

    static constexpr double kCatchupPerMinute = 240000; // a late joiner's 100 000 entries well within a minute
    static constexpr auto kRenewEvery = std::chrono::hours(6);
    static constexpr auto kReleaseEvery = std::chrono::hours(1);

    Settings s_;
    Journal &journal_;
    LocalLists &local_;
    Spill &spill_;
    EtcdClient etcd_;
    std::string site_;  // /vexo/<site>/
    std::string nodes_; // /vexo/<site>/nodes/
    std::string own_;   // /vexo/<site>/nodes/<node>/
    std::string old_;   // /vexo/<site>/deny/, the layout before nodes owned their keys

    int64_t revision_ = 0; // every change up to here is applied or passed over
    int64_t received_ = 0; // the highest revision queued
    int64_t changeId_ = -1;
    Counts counts_;
    bool localFailed_ = false; // the last publish failed on the local side
    bool publishMore_ = false; // the last publish stopped at the end of its slice
    bool applyMore_ = false;   // the last apply likewise
    bool openAccess_ = false;  // the store serves requests made without a token
    bool fullPublish_ = false, publishPending_ = true, reconcile_ = false, renew_ = false, ready_ = false;
    bool dirty_ = false, oldChecked_ = false;
    std::map<std::string, NodeQueue> queues_;
    int64_t nextSeq_ = 0;              // the arrival of the next change queued
    bool spillFailed_ = false;         // the spill file failed: the daemon stops
    bool fragmented_ = false;          // the stream's last answer ended inside a revision
    Reading reading_;                  // while reconcile_
    SkipLog skips_{[](const std::string &line) { log_line("%s", line.c_str()); }};
    std::string nextNode_;             // where the next batch starts taking, for fairness
    double catchupTokens_;
    Clock::time_point catchupRefilled_;
    std::set<std::string> repairs_;    // entries of this node's subtree that someone else changed
    std::set<int64_t> ownWrites_;      // revisions of this daemon's own writes
    std::map<int64_t, int64_t> leases_; // clean-up time -> lease id
    StoreWrites writes_{etcd_, [this](int64_t expires) { return lease_for(expires); }, [this] { leases_.clear(); }};
    int64_t lastPublish_ = 0, lastApply_ = 0; // when a write or an apply last went through
    std::string lastError_;
    int64_t lastErrorAt_ = 0;
    Clock::time_point savedAt_{}, nodesCountedAt_{};
    Clock::time_point renewAt_;
    Clock::time_point releaseAt_{}; // the first round releases at once
    Clock::time_point retryAt_{};
    std::chrono::milliseconds delay_{100};
    size_t savedWaiting_ = 0;
    Clock::time_point watchAt_{};
    std::chrono::milliseconds watchDelay_{100};
};

int64_t Daemon::lease_for(int64_t expires)
{
    if (expires == 0)
        return 0;
    // Keys are cleaned up one to two hours after their expiry, in hourly
    // groups that share a lease. The value decides expiry, never the lease.
    int64_t bucket = (expires / 3600 + 2) * 3600;
    std::erase_if(leases_, [](const auto &l) { return l.first <= now_seconds(); });
    if (auto it = leases_.find(bucket); it != leases_.end())
        return it->second;
    Answer a = etcd_.call("/v3/lease/grant", {{"TTL", std::to_string(bucket - now_seconds())}});
    int64_t id = a.ok ? gateway_int(a.body, "ID") : 0;
    if (id == 0)
        return -1;
    leases_[bucket] = id;
    return id;
}

// Sends the writes queued for this node's subtree; each transaction's
// revision is noted, so its events are not taken for someone else's. What
// failed is dropped: the change log and the mirror still hold it.
bool Daemon::flush_writes()
{
    const bool ok = writes_.flush([&](int64_t revision, int64_t ops) {
        ownWrites_.insert(revision);
        counts_.published += ops;
        lastPublish_ = now_seconds();
        dirty_ = true;
        keep_fresh();
    });
    if (!ok)
        writes_.drop();
    return ok;
}

// The node owns its subtree: a plain put, nobody else's key to compare with,
// queued for a transaction of many.
bool Daemon::publish_entry(const LocalEntry &e)
{
    writes_.put(own_ + e.entry, encode_value({e.expires, e.recorded, {}}), e.expires);
    return !writes_.full() || flush_writes();
}

bool Daemon::unpublish_entry(const std::string &entry)
{
    writes_.remove(own_ + entry);
    return !writes_.full() || flush_writes();
}

bool Daemon::local_failure()
{
    log_line("local lists: %s", local_.error());
    localFailed_ = true;
    return false;
}

// Publishes the local changes not yet published: the whole subtree on the
// first run or after a gap in the change log, else the change log's new rows.
bool Daemon::publish_local()
{
    localFailed_ = false;
    publishMore_ = false;
    if (fullPublish_ && !mirror())
        return false;
    // A long backlog is published a slice at a time: the watch, the signals
    // and the status come between slices.
    const auto until = Clock::now() + kPublishSlice;
    for (;;) {
        if (Clock::now() >= until) {
            publishMore_ = true;
            return true;
        }
        std::vector<LocalChange> rows;
        bool gap = false;
        if (!local_.changes_after(changeId_, kChangeBatch, rows, &gap))
            return local_failure();
        if (gap) {
            log_line("change log no longer holds id %lld: reading the local entries whole",
                     static_cast<long long>(changeId_ + 1));
            fullPublish_ = true;
            return publish_local();
        }
        if (rows.empty())
            return true;
        if (!publish_rows(rows))
            return false;
        changeId_ = rows.back().id;
        dirty_ = true;
    }
}

// Reads the keys from `from` to the end of its prefix (all of them at the
// revision *at, 0: the current one, which is then stored), page by page.
bool Daemon::read_range(const std::string &from, int64_t *at,
                        const std::function<void(const std::string &key, const json &kv)> &each)
{
    const std::string end = prefix_end(from);
    std::string next = from;
    for (;;) {
        json req = {{"key", base64_encode(next)}, {"range_end", base64_encode(end)}, {"limit", kRangePage}};
        if (*at != 0)
            req["revision"] = std::to_string(*at);
        Answer a = etcd_.call("/v3/kv/range", req, kRangeBytes);
        if (!a.ok)
            return false;
        if (*at == 0)
            *at = gateway_int(a.body.value("header", json::object()), "revision");
        std::string last;
        for (const json &kv : a.body.value("kvs", json::array())) {
            last = as_bytes(kv, "key");
            each(last, kv);
        }
        if (!a.body.value("more", false) || last.empty())
            return true;
        next = last + std::string(1, '\0');
    }
}

// Makes this node's subtree what its local entries are: missing or changed
// keys written, keys of no local entry deleted.
bool Daemon::mirror()
{
    std::vector<LocalEntry> all;
    int64_t last = 0;
    if (!local_.snapshot(now_seconds(), all, &last))
        return local_failure();
    std::map<std::string, EntryValue> stored;
    int64_t at = 0;
    if (!read_range(own_, &at, [&](const std::string &key, const json &kv) {
            EntryValue v{-1, -1, {}};
            decode_value(as_bytes(kv, "value"), v);
            stored[key.substr(own_.size())] = v;
        }))
        return false;
    size_t written = 0, removed = 0;
    for (const LocalEntry &e : all) {
        auto it = stored.find(e.entry);
        if (it == stored.end() || !it->second.same_times({e.expires, e.recorded, {}})) {
            if (!publish_entry(e))
                return false;
            written++;
        }
        if (it != stored.end())
            stored.erase(it);
    }
    for (const auto &[entry, v] : stored) {
        if (!unpublish_entry(entry))
            return false;
        removed++;
    }
    if (!flush_writes())
        return false;
    changeId_ = last;
    fullPublish_ = false;
    dirty_ = true;
    log_line("published the local entries whole (%zu; %zu keys written, %zu removed)", all.size(), written, removed);
    return true;
}

// The last local row of each entry stands for all of them; the local part
// itself says what the entry is now.
bool Daemon::publish_rows(const std::vector<LocalChange> &rows)
{
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (const LocalChange &c : rows)
        if (!c.remote && !c.allowSide && seen.insert(c.entry).second)
            order.push_back(c.entry);
    std::vector<std::optional<LocalEntry>> current;
    if (!local_.current(order, now_seconds(), current))
        return local_failure();
    for (size_t i = 0; i < order.size(); i++)
        if (!(current[i] ? publish_entry(*current[i]) : unpublish_entry(key_entry(order[i]))))
            return false;
    return flush_writes();
}

// Puts back what someone else changed in this node's subtree. A key that is
// not in the published form of its entry is deleted; the entry's own key
// is then written as the local part says.
bool Daemon::repair()
{
    const int64_t now = now_seconds();
    while (!repairs_.empty()) {
        const std::string raw = *repairs_.begin();
        const std::string entry = canonical_entry(raw);
        Answer r = etcd_.call("/v3/kv/range", {{"key", base64_encode(own_ + raw)}});
        if (!r.ok)
            return false;
        const json &kvs = r.body.value("kvs", json::array());
        EntryValue stored{-1, -1, {}};
        const bool present = kvs.is_array() && !kvs.empty();
        if (present)
            decode_value(as_bytes(kvs[0], "value"), stored);
        std::vector<std::optional<LocalEntry>> current;
        if (!entry.empty() && !local_.current(std::span(&entry, 1), now, current))
            return local_failure();
        const std::optional<LocalEntry> want = current.empty() ? std::nullopt : current.front();
        const bool right =
            entry == raw && (want ? present && stored.same_times({want->expires, want->recorded, {}}) : !present);
        if (!right) {
            if (present && (entry != raw || !want) && !unpublish_entry(raw))
                return false;
            if ((want && !publish_entry(*want)) || !flush_writes())
                return false;
            log_line("repaired %s%s: %s", own_.c_str(), raw.substr(0, 64).c_str(),
                     want ? "put back as this node's entry" : "deleted, this node holds no such entry");
        }
        repairs_.erase(repairs_.begin());
    }
    return true;
}

// Reads the nodes' subtree at one revision, a page at a time, and queues
// what the revision mark does not cover yet, node by node in revision order;
// the parts of keys gone meanwhile are queued as removals. A renewal pass
// also queues the keys whose expiry lies beyond what this node takes, so
// their parts are lengthened while their owner keeps them. The watch is
// opened again from the revision after the snapshot's once the first page
// has told it.
bool Daemon::reconcile_page(bool &done)
{
    Reading &r = reading_;
    if (r.done) {
        done = true; // the last page is in: finishing failed, and is tried again
        return true;
    }
    const std::string end = prefix_end(nodes_);
    if (r.limit == 0) {
        // A reading begun again drops what its former start found (the watch's
        // changes queued since are in the new snapshot too).
        if (r.firstSeq >= 0 && (!spill_.drop_from(r.firstSeq) || !spill_.clear_present() || !recount())) {
            spill_failed();
            return true;
        }
        r = Reading{};
        r.from = nodes_;
        r.limit = kRangePage;
        r.firstSeq = nextSeq_;
    }
    json req = {{"key", base64_encode(r.from)}, {"range_end", base64_encode(end)}, {"limit", r.limit}};
    if (r.at != 0)
        req["revision"] = std::to_string(r.at);
    Answer a = etcd_.call("/v3/kv/range", req, kRangeBytes);
    if (!a.ok && (a.tooLarge || a.timedOut) && r.limit > 1) {
        r.limit = std::max(1, r.limit / 2);
        log_line("reading the site's list: %s; reading %d keys at once", a.tooLarge ? "a page too large" : "a page timed out",
                 r.limit);
        done = false;
        return true;
    }
    if (!a.ok) {
        if (a.error().find("compacted") != std::string::npos)
            r.limit = 0; // the revision is gone: from the start
        return false;
    }
    if (r.at == 0) {
        r.at = gateway_int(a.body.value("header", json::object()), "revision");
        received_ = std::max(received_, r.at);
        fragmented_ = false; // the snapshot holds that revision whole
        etcd_.stop_watch();
        watchAt_ = Clock::now();
    }
    const int64_t cap = now_seconds() + int64_t{s_.maxRemoteDays} * 86400;
    std::string last;
    for (const json &kv : a.body.value("kvs", json::array())) {
        last = as_bytes(kv, "key");
        std::string node, entry;
        // This node's own subtree is put right by the mirror after the reconcile.
        if (!split_key(std::string_view(last).substr(std::min(last.size(), nodes_.size())), node, entry) ||
            node == s_.node)
            continue;
        if (entry.size() <= kMaxEntryBytes && !spill_.add_present(node, canonical_entry(entry))) {
            spill_failed();
            return true;
        }
        const int64_t rev = gateway_int(kv, "mod_revision");
        Pending p = decode_change(rev, entry, false, kv);
        p.catchup = true;
        if (rev <= revision_ && renew_ && p.why == nullptr && (p.expires == 0 || p.expires > cap - 86400))
            p.revision = 0;
        else if (rev <= revision_)
            continue;
        enqueue(node, p);
        r.queued++;
    }
    // Pages that went well read more keys again, up to the most.
    r.limit = std::min(kRangePage, r.limit * 2);
    done = r.done = !a.body.value("more", false) || last.empty();
    if (!done)
        r.from = last + std::string(1, '\0');
    return true;
}

// Queues the removals of the parts whose keys are gone, then puts the
// queues in order: their heads go back to the spill file behind the
// snapshot's changes, and what the watch brought before the snapshot (which
// holds it) is dropped; what it brought after follows.
bool Daemon::finish_reconcile()
{
    Reading &r = reading_;
    const int64_t removalsFrom = nextSeq_;
    size_t removals = 0;
    bool spillOk = true;
    const bool read = local_.remote_parts([&](const std::string &node, const std::string &entry) {
        bool present = false;
        if (!(spillOk = spill_.has_present(node, entry, &present)))
            return false;
        if (!present) {
            Pending p = decode_change(0, entry, true, json::object());
            p.catchup = true;
            enqueue(node, p);
            removals++;
        }
        keep_fresh(); // a million parts take seconds
        return !spillFailed_;
    });
    if (!spillOk || spillFailed_) {
        spill_failed();
        return false;
    }
    if (!read) {
        // Read again in whole next time.
        if (!spill_.drop_from(removalsFrom) || !recount())
            spill_failed();
        return local_failure();
    }
    for (auto &[node, q] : queues_) {
        for (const Pending &p : q.items)
            if (!spill_.push(node, p)) {
                spill_failed();
                return false;
            }
        q.items.clear();
    }
    if (!spill_.drop_before(r.firstSeq, r.at) || !spill_.clear_present() || !recount()) {
        spill_failed();
        return false;
    }
    const size_t queued = r.queued + removals;
    // Whatever changed in this node's own subtree meanwhile (its events may
    // be compacted away) is put right.
    if (!renew_) {
        fullPublish_ = true;
        publishPending_ = true;
    }
    log_line("%s the store at revision %lld: %zu changes to apply", renew_ ? "renewed from" : "reconciled with",
             static_cast<long long>(r.at), queued);
    renew_ = false;
    reading_ = Reading{};
    return true;
}

void Daemon::check_old_layout()
{
    Answer a = etcd_.call("/v3/kv/range", {{"key", base64_encode(old_)},
                                           {"range_end", base64_encode(prefix_end(old_))},
                                           {"limit", 1},
                                           {"keys_only", true}});
    if (!a.ok)
        return;
    oldChecked_ = true;
    if (a.body.contains("kvs"))
        log_line("keys of the former layout under %s are not shared (nodes now own their keys under %s): run "
                 "vexoautoblock-syncd --migrate once, with a credential that may delete them",
                 old_.c_str(), nodes_.c_str());
}

void Daemon::take_event(const json &ev)
{
    const json &kv = ev.value("kv", json::object());
    std::string key = as_bytes(kv, "key");
    int64_t rev = gateway_int(kv, "mod_revision");
    if (rev <= received_ || !key.starts_with(nodes_))
        return; // seen before the stream was resumed
    std::string node, entry;
    if (!split_key(std::string_view(key).substr(nodes_.size()), node, entry)) {
        skips_.note("not a key of a node", std::string_view(key).substr(nodes_.size()), rev);
        counts_.skipped++;
        return;
    }
    const bool remove = ev.value("type", "") == "DELETE";
    if (node == s_.node) {
        if (!ownWrites_.contains(rev))
            repairs_.insert(entry);
        return;
    }
    enqueue(node, decode_change(rev, entry, remove, kv));
}

NodeQueue &Daemon::queue_of(const std::string &node)
{
    NodeQueue &q = queues_[node];
    if (q.refilled == Clock::time_point{}) {
        q.tokens = s_.maxApplyPerMinute;
        q.refilled = Clock::now();
    }
    return q;
}

// Adds p at the end of node's queue: in memory while the queue is short,
// else in the spill file, and always there while a reconcile reads (its
// changes go before those the queues hold).
void Daemon::enqueue(const std::string &node, Pending p)
{
    NodeQueue &q = queue_of(node);
    p.seq = nextSeq_++;
    if (!reconcile_ && q.spilled == 0 && q.items.size() < kHeadRecords) {
        q.items.push_back(p);
        return;
    }
    if (!spill_.push(node, p))
        return spill_failed();
    q.spilled++;
}

// Moves the next changes of node's queue from the spill file into memory,
// whole revisions; false when none moved.
bool Daemon::load_head(const std::string &node, NodeQueue &q)
{
    int64_t moved = 0;
    if (q.spilled == 0)
        return false;
    if (!spill_.take(node, kHeadRecords / 2, q.items, &moved)) {
        spill_failed();
        return false;
    }
    q.spilled -= moved;
    return moved > 0;
}

// The spilled count of every queue, from the file.
bool Daemon::recount()
{
    std::map<std::string, int64_t> counts;
    if (!spill_.counts(counts))
        return false;
    for (auto &[node, q] : queues_)
        q.spilled = 0;
    for (const auto &[node, n] : counts)
        queue_of(node).spilled = n;
    return true;
}

// Without its spill file the daemon cannot keep what waits: it stops (and
// is started again), and what waited is delivered again from the store.
void Daemon::spill_failed()
{
    if (!spillFailed_)
        log_line("%s: %s: stopping; the changes waiting are read again from revision %lld at the next start",
                 VEXO_SYNC_SPILL_PATH, spill_.error(), static_cast<long long>(revision_ + 1));
    spillFailed_ = true;
}

void Daemon::read_stream()
{
    std::vector<std::string> lines;
    bool open = etcd_.take_lines(lines);
    for (const std::string &line : lines) {
        if (!take_answer(line)) {
            open = false;
            break;
        }
    }
    if (!open && etcd_.overflowed() && !reconcile_) {
        log_line("watch on %s: an answer over %zu bytes: reading the site's list in pages",
                 etcd_.watch_endpoint().c_str(), EtcdClient::kMaxAnswer);
        reconcile_ = true;
    }
    // The part of a revision taken from a fragment comes again whole.
    if (!open && fragmented_) {
        fragmented_ = false;
        for (auto &[node, q] : queues_)
            std::erase_if(q.items, [&](const Pending &p) { return p.revision > received_; });
        if (!spill_.drop_above(received_) || !recount())
            spill_failed();
    }
    if (!open && etcd_.watching()) {
        etcd_.stop_watch();
        if (!reconcile_)
            log_line("watch stream on %s ended; resuming from revision %lld on the next member",
                     etcd_.watch_endpoint().c_str(), static_cast<long long>(received_ + 1));
    }
}

// Takes one answer of the watch stream; false when the stream is done with.
bool Daemon::take_answer(const std::string &line)
{
    // Each event is queued as soon as it is parsed, and dropped from the
    // document: an answer of thousands never stands whole in memory.
    int64_t batchMax = received_;
    size_t events = 0;
    std::string outer, inner; // the keys being read at depths 1 and 2
    json doc = json::parse(line, [&](int depth, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::key && depth <= 2)
            (depth == 1 ? outer : inner) = parsed.get<std::string>();
        if (event != json::parse_event_t::object_end || depth != 3 || outer != "result" || inner != "events")
            return true;
        take_event(parsed);
        keep_fresh(); // a long answer is a flood being read
        batchMax = std::max(batchMax, gateway_int(parsed.value("kv", json::object()), "mod_revision"));
        events++;
        return false;
    }, false);
    const json *r = doc.is_object() && doc.contains("result") ? &doc["result"] : nullptr;
    if (events > 0 && (r == nullptr || !r->is_object()))
        fragmented_ = true; // what it queued is dropped with the stream
    if (r == nullptr || !r->is_object()) {
        Answer refusal;
        refusal.reached = true;
        refusal.body = doc.is_object() ? doc.value("error", json::object()) : json();
        if (refusal.token_refused())
            etcd_.forget_token(); // the next opening authenticates again
        log_line("watch on %s: unexpected answer: %.200s", etcd_.watch_endpoint().c_str(), line.c_str());
        return false;
    }
    if (r->value("canceled", false)) {
        if (gateway_int(*r, "compact_revision") > 0) {
            log_line("watch from revision %lld is compacted (now from %lld): reconciling",
                     static_cast<long long>(received_ + 1), static_cast<long long>(gateway_int(*r, "compact_revision")));
            reconcile_ = true;
        }
        return false;
    }
    if (r->value("created", false)) {
        watchDelay_ = std::chrono::milliseconds(100);
        if (!ready_) {
            ready_ = true;
            check_open_access();
            vexo::notify_ready();
        }
        return true;
    }
    take_events(*r, batchMax, events);
    return true;
}

// The bookkeeping of an answer whose events (up to revision batchMax) are queued.
void Daemon::take_events(const json &result, int64_t batchMax, size_t events)
{
    // An answer cut into fragments may end inside a revision, whose rest
    // the next one brings: that revision is not received whole yet.
    fragmented_ = result.value("fragment", false) && batchMax > received_;
    received_ = fragmented_ ? batchMax - 1 : batchMax;
    // A progress notice: nothing of ours changed up to its revision.
    int64_t header = gateway_int(result.value("header", json::object()), "revision");
    if (events == 0 && header > received_)
        received_ = header;
    if (int64_t low = low_water({}); !reconcile_ && low > revision_) {
        revision_ = low;
        dirty_ = true;
    }
    std::erase_if(ownWrites_, [&](int64_t r) { return r <= received_; });
}

size_t Daemon::waiting() const
{
    size_t n = 0;
    for (const auto &[node, q] : queues_)
        n += q.items.size() + static_cast<size_t>(q.spilled);
    return n;
}

// The revision below which nothing waits once the batch's entries (taken,
// per node) are applied: every change up to it is applied or passed over.
int64_t Daemon::low_water(const std::map<std::string, size_t> &taken) const
{
    int64_t low = received_;
    for (const auto &[node, q] : queues_) {
        auto t = taken.find(node);
        size_t i = t == taken.end() ? 0 : t->second;
        while (i < q.items.size() && q.items[i].revision == 0)
            i++;
        // Behind the head the queue goes on in the file, in order.
        const int64_t first = i < q.items.size() ? q.items[i].revision : q.spilled > 0 ? spill_.first_revision(node) : 0;
        if (first > 0)
            low = std::min(low, first - 1);
    }
    return low;
}

void Daemon::refill(NodeQueue &q, Clock::time_point t)
{
    const double perMinute = s_.maxApplyPerMinute;
    q.tokens = std::min(perMinute, q.tokens + perMinute / 60.0 * std::chrono::duration<double>(t - q.refilled).count());
    q.refilled = t;
}

// The library's entry for one change of node into e. False for one that is
// not fit, with why it is not.
bool Daemon::fleet_entry(const std::string &node, const Pending &p, int64_t now, AutoBlockFleetNodeEntry &e,
                         const char *&why)
{
    why = p.why;
    const EntryValue v{p.expires, p.recorded, {}};
    if (why == nullptr && !p.remove)
        why = judge_value(v, now);
    if (why != nullptr)
        return false;
    // A longer or never-ending part is taken for max_remote_days and renewed.
    const int64_t cap = now + int64_t{s_.maxRemoteDays} * 86400;
    e = AutoBlockFleetNodeEntry{};
    std::snprintf(e.entry, sizeof e.entry, "%s", p.entry);
    std::snprintf(e.node, sizeof e.node, "%s", node.c_str());
    e.revision = p.revision;
    e.expireTime = static_cast<int32_t>(v.expires == 0 ? cap : std::min(v.expires, cap));
    e.recordTime = static_cast<int32_t>(v.recorded);
    e.remove = p.remove ? 1 : 0;
    return true;
}

// Adds the next revision of node's queue to the batch, whole: false, leaving
// the batch as it was, when it would make the batch too long or outrun the
// node's budget (or the catch-up budget, for what a reconcile queued). The
// changes it skips are logged and counted only once it is added, so a
// revision that waits is not reported again when it is tried again.
bool Daemon::add_revision(Batch &batch, const std::string &node, NodeQueue &q, int64_t now)
{
    size_t begin = batch.taken[node];
    if (begin >= q.items.size() && !load_head(node, q))
        return false;
    const Pending &head = q.items[begin]; // stays put while the head grows at its end
    size_t end = begin + 1;
    // Revision 0 stands for itself: each renewal or found removal alone. The
    // rest of a revision may wait in the file.
    for (;;) {
        while (head.revision != 0 && end < q.items.size() && q.items[end].revision == head.revision)
            end++;
        if (head.revision == 0 || end < q.items.size() || q.spilled == 0)
            break;
        if (!load_head(node, q))
            return false;
    }
    std::vector<AutoBlockFleetNodeEntry> group;
    std::vector<std::pair<const Pending *, const char *>> unfit;
    for (size_t i = begin; i < end; i++) {
        AutoBlockFleetNodeEntry e;
        const char *why = nullptr;
        if (fleet_entry(node, q.items[i], now, e, why))
            group.push_back(e);
        else
            unfit.emplace_back(&q.items[i], why);
    }
    if (!batch.entries.empty() && batch.entries.size() + group.size() > kApplyBatch)
        return false;
    double &tokens = head.catchup ? catchupTokens_ : q.tokens;
    const double most = head.catchup ? kCatchupPerMinute : s_.maxApplyPerMinute;
    if (!group.empty() && tokens < static_cast<double>(group.size()) && tokens < most)
        return false; // waits for the budget
    for (const auto &[p, why] : unfit)
        skips_.note(why, p->entry, p->revision);
    batch.skipped += static_cast<int>(unfit.size());
    tokens -= static_cast<double>(group.size());
    batch.entries.insert(batch.entries.end(), group.begin(), group.end());
    batch.taken[node] = end;
    return true;
}

// Applies the batch in one library transaction (which also records each
// applied change and raises the revision mark) and drops it from the
// queues. False when the library failed.
bool Daemon::apply_batch(Batch &batch)
{
    const int64_t low = low_water(batch.taken);
    if (VEXOAutoBlockFleetApplyNodes(batch.entries.empty() ? nullptr : batch.entries.data(),
                                     static_cast<int32_t>(batch.entries.size()), low) < 0)
        return false;
    for (const AutoBlockFleetNodeEntry &e : batch.entries)
        if (e.result != AUTOBLOCK_FLEET_SEEN && (e.revision > 0 || e.remove != 0))
            counts_.applied++;
    counts_.skipped += batch.skipped;
    if (!batch.entries.empty())
        lastApply_ = now_seconds();
    for (const auto &[node, n] : batch.taken) {
        auto &items = queues_[node].items;
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
    }
    revision_ = std::max(revision_, low);
    save();
    return true;
}

// Applies the queues in library transactions of whole revisions, taking from
// each node in turn as far as its budget allows, so a flood from one node
// never holds up the others.
bool Daemon::apply_queue()
{
    const auto t = Clock::now();
    catchupTokens_ = std::min(kCatchupPerMinute, catchupTokens_ + kCatchupPerMinute / 60.0 *
                                                                      std::chrono::duration<double>(t - catchupRefilled_).count());
    catchupRefilled_ = t;
    for (auto &[node, q] : queues_)
        refill(q, t);
    // A node's budget lives on while it is spent, so an emptied queue is no fresh start.
    std::erase_if(queues_, [&](const auto &q) {
        return q.second.items.empty() && q.second.spilled == 0 &&
               q.second.tokens >= static_cast<double>(s_.maxApplyPerMinute);
    });
    // A slice at a time, like publishing: what the stream brought meanwhile
    // (another node's block behind a flood) joins the turns before long.
    applyMore_ = false;
    const auto until = t + kApplySlice;
    while (!queues_.empty()) {
        if (Clock::now() >= until) {
            applyMore_ = true;
            return true;
        }
        Batch batch;
        const int64_t now = now_seconds();
        for (bool more = true; more && batch.entries.size() < kApplyBatch;) {
            more = false;
            auto start = queues_.lower_bound(nextNode_);
            for (size_t i = 0; i < queues_.size(); i++, start++) {
                if (start == queues_.end())
                    start = queues_.begin();
                if (add_revision(batch, start->first, start->second, now))
                    more = true;
            }
            nextNode_ = start == queues_.end() ? std::string() : start->first + std::string(1, '\0');
        }
        if (batch.taken.empty() || std::all_of(batch.taken.begin(), batch.taken.end(),
                                               [](const auto &t) { return t.second == 0; }))
            return true;
        if (!apply_batch(batch))
            return false;
    }
    return true;
}

// Anyone who can reach a store that serves requests without a token can
// delete or forge the site's entries: said once at start, and in the status.
void Daemon::check_open_access()
{
    openAccess_ = etcd_.answers_without_token("/vexo/" + s_.site + "/");
    if (openAccess_)
        log_line("warning: %s answers requests made without a token: anyone who reaches it can change the site's "
                 "list (turn on etcd's authentication and set username and password_file)",
                 etcd_.endpoint().c_str());
    dirty_ = true;
}

void Daemon::save_state()
{
    journal_.set("revision", revision_);
    journal_.set("change_id", changeId_);
    journal_.set("published", counts_.published);
    journal_.set("applied", counts_.applied);
    journal_.set("skipped", counts_.skipped);
    journal_.set("waiting", static_cast<int64_t>(waiting()));
    savedWaiting_ = waiting();
    journal_.set_text("endpoint", etcd_.watching() ? etcd_.watch_endpoint() : etcd_.endpoint());
    journal_.set("watching", etcd_.watching() ? 1 : 0);
    journal_.set_text("auth", etcd_.authenticating() ? "password" : "none");
    journal_.set("open_access", openAccess_ ? 1 : 0);
    journal_.set("unpublished", local_.changes_waiting(changeId_) + static_cast<int64_t>(writes_.queued()));
    journal_.set("last_publish", lastPublish_);
    journal_.set("last_apply", lastApply_);
    journal_.set_text("last_error", lastError_);
    journal_.set("last_error_time", lastErrorAt_);
    journal_.set("updated", now_seconds());
    // The parts are counted at most once a second: a GROUP BY over them all.
    if (Clock::now() - nodesCountedAt_ >= std::chrono::seconds(1)) {
        nodesCountedAt_ = Clock::now();
        std::vector<std::pair<std::string, int64_t>> nodes;
        if (local_.parts_per_node(nodes)) {
            json j = json::object();
            for (const auto &[node, n] : nodes)
                j[node] = n;
            journal_.set_text("nodes", j.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    savedAt_ = Clock::now();
    dirty_ = false;
}

// Keeps the status under a second old while a long piece of work runs.
void Daemon::keep_fresh()
{
    if (Clock::now() - savedAt_ >= std::chrono::milliseconds(500))
        save();
}

void Daemon::save()
{
    if (journal_.begin()) {
        save_state();
        journal_.commit();
    }
}

// A quiet site brings no apply, yet its entries expire: a call without
// changes lets the library release their parts and forget their applied rows.
void Daemon::release_expired()
{
    if (Clock::now() < releaseAt_)
        return;
    releaseAt_ = Clock::now() + kReleaseEvery;
    if (VEXOAutoBlockFleetApplyNodes(nullptr, 0, 0) < 0)
        log_line("releasing what expired failed (the library's vexoerr=[0x%04X])",
                 static_cast<unsigned>(VLIBCErrGet()));
}

// What is due with the store: publishing the local changes, putting back
// this node's keys, reading the site's list whole, opening the watch again.
void Daemon::store_work()
{
    if (!oldChecked_ && due())
        check_old_layout();
    if (publishPending_ && due()) {
        if (publish_local()) {
            publishPending_ = publishMore_;
            succeeded();
        } else {
            if (localFailed_)
                failed("reading the local lists", local_.error());
            else
                failed_store("publishing a local change");
        }
    }
    if (!repairs_.empty() && due()) {
        localFailed_ = false;
        if (repair())
            succeeded();
        else if (localFailed_)
            failed("reading the local lists", local_.error());
        else
            failed_store("repairing this node's keys");
    }
    if (Clock::now() >= renewAt_) {
        renewAt_ = Clock::now() + kRenewEvery;
        reconcile_ = renew_ = true;
    }
    if (reconcile_ && due()) {
        bool done = false;
        if (reconcile_page(done)) {
            succeeded();
            if (done && finish_reconcile())
                reconcile_ = false;
        } else {
            failed_store("reading the site's list");
        }
    }
    if ((!reconcile_ || reading_.at != 0) && !etcd_.watching() && Clock::now() >= watchAt_) {
        // The next opening waits, longer each time, unless this one is created.
        watchAt_ = Clock::now() + watchDelay_;
        watchDelay_ = std::min(watchDelay_ * 2, std::chrono::milliseconds(5000));
        if (!etcd_.start_watch(nodes_, prefix_end(nodes_), received_ + 1))
            log_line("cannot open a watch");
    }
}

int Daemon::run(int signalFd)
{
    log_line("node %s of site %s, %zu endpoints, resuming after revision %lld", s_.node.c_str(), s_.site.c_str(),
             s_.endpoints.size(), static_cast<long long>(revision_));
    bool watching = false;
    for (;;) {
        signalfd_siginfo si{};
        if (::read(signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            log_line("signal %u: stopping", si.ssi_signo);
            break;
        }
        if (local_.changed())
            publishPending_ = true;
        store_work();
        // While a reconcile reads, the watch's changes wait behind it.
        if (!reconcile_ && !apply_queue())
        {
            char code[40];
            std::snprintf(code, sizeof code, "the library's vexoerr=[0x%04X]", static_cast<unsigned>(VLIBCErrGet()));
            failed("applying the site's changes", code);
        }
        if (applyMore_)
            std::this_thread::sleep_for(kApplyPause);
        release_expired();
        skips_.flush();
        if (watching != etcd_.watching() || savedWaiting_ != waiting()) {
            watching = etcd_.watching();
            dirty_ = true;
        }
        if (dirty_)
            save();
        int timeout = 250;
        if (!queues_.empty() || publishPending_ || reconcile_ || !repairs_.empty())
            timeout = 50;
        if ((publishPending_ && publishMore_) || applyMore_ || (reconcile_ && !reading_.done && due()))
            timeout = 0; // a backlog, or the next page: work on as soon as the stream is read
        etcd_.poll(timeout, {signalFd, local_.wake_fd()});
        read_stream();
        if (!spill_.commit())
            spill_failed();
        if (spillFailed_) {
            etcd_.stop_watch();
            save();
            return 1;
        }
    }
    etcd_.stop_watch();
    save();
    return 0;
}

// Moves a site from the former layout: this node's entries go under its own
// subtree, then every key of the former prefix is deleted (the other nodes
// publish theirs when they run this version).
int Daemon::migrate()
{
    if (!mirror()) {
        std::fprintf(stderr, "vexoautoblock-syncd: cannot publish this node's entries (%s)\n",
                     localFailed_ ? local_.error() : etcd_.endpoint().c_str());
        return 1;
    }
    Answer d = etcd_.call("/v3/kv/deleterange",
                          {{"key", base64_encode(old_)}, {"range_end", base64_encode(prefix_end(old_))}});
    if (!d.ok) {
        std::fprintf(stderr, "vexoautoblock-syncd: cannot delete %s: %s\n", old_.c_str(), d.error().c_str());
        return 1;
    }
    std::printf("published this node's entries under %s; removed %lld keys of %s\n", own_.c_str(),
                static_cast<long long>(gateway_int(d.body, "deleted")), old_.c_str());
    return 0;
}

int print_status()
{
    Journal journal;
    if (::access(VEXO_SYNC_JOURNAL_PATH, F_OK) != 0) {
        std::printf("{\"auth\":null,\"endpoint\":null,\"revision\":0,\"published\":0,\"applied\":0,\"skipped\":0,"
                    "\"waiting\":0,\"watching\":false}\n");
        return 0;
    }
    if (std::string why = journal.open(VEXO_SYNC_STATE_DIR, VEXO_SYNC_JOURNAL_PATH, true); !why.empty()) {
        log_line("%s", why.c_str());
        return 1;
    }
    json j = {{"endpoint", journal.get_text("endpoint")},      {"revision", journal.get("revision")},
              {"published", journal.get("published")},        {"applied", journal.get("applied")},
              {"skipped", journal.get("skipped")},            {"waiting", journal.get("waiting")},
              {"watching", journal.get("watching") != 0},     {"unpublished", journal.get("unpublished")}};
    std::string auth = journal.get_text("auth");
    j["auth"] = auth.empty() ? json() : json(auth);
    if (journal.get("open_access") != 0)
        j["warning"] = "the endpoint answers requests made without a token";
    json nodes = json::parse(journal.get_text("nodes"), nullptr, false);
    j["nodes"] = nodes.is_object() ? nodes : json::object();
    // Times as seconds since the epoch, null for never.
    for (const char *name : {"last_publish", "last_apply", "updated"}) {
        const int64_t t = journal.get(name);
        j[name] = t > 0 ? json(t) : json();
    }
    const std::string error = journal.get_text("last_error");
    j["last_error"] = error.empty() ? json() : json{{"message", error}, {"time", journal.get("last_error_time")}};
    std::printf("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    return 0;
}

std::string read_settings_file(const char *path, std::string &text)
{
    const vexo::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || !vexo::read_to_end(fd.get(), text, 1u << 20))
        return std::string(path) + ": " + std::strerror(errno);
    return {};
}

// The daemon, or with migrate the one-time move from the former layout
// (which may run beside the daemon: it writes only this node's keys, which
// are then what the daemon would write, and the former prefix).
int run_daemon(bool migrate)
{
    std::string text;
    Settings settings;
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    std::string why = read_settings_file(VEXO_SYNC_CONF_PATH, text);
    if (why.empty())
        why = parse_settings(text, host, settings);
    if (!why.empty()) {
        log_line("%s: %s", VEXO_SYNC_CONF_PATH, why.c_str());
        return kExitConfig;
    }

    Journal journal;
    if (why = journal.open(VEXO_SYNC_STATE_DIR, VEXO_SYNC_JOURNAL_PATH, false); !why.empty()) {
        log_line("%s", why.c_str());
        return kExitCantCreate;
    }
    const vexo::UniqueFd lock(::open(VEXO_SYNC_JOURNAL_PATH, O_RDONLY | O_CLOEXEC));
    if (!migrate && (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)) {
        log_line("another vexoautoblock-syncd uses %s", VEXO_SYNC_JOURNAL_PATH);
        return kExitTempFail;
    }

    LocalLists local;
    if (why = local.open(VEXO_DB_PATH); !why.empty()) {
        log_line("%s", why.c_str());
        return 1;
    }

    if (migrate) {
        Spill unused; // --migrate queues nothing
        return Daemon(std::move(settings), journal, local, unused).migrate();
    }

    const vexo::UniqueFd signals = vexo::stop_signals();
    if (signals.get() < 0) {
        log_line("signalfd: %s", std::strerror(errno));
        return 1;
    }
    // Only the daemon empties the spill file: --migrate may run beside it.
    Spill spill;
    if (why = spill.open(VEXO_SYNC_SPILL_PATH); !why.empty()) {
        log_line("%s", why.c_str());
        return kExitCantCreate;
    }
    Daemon daemon(std::move(settings), journal, local, spill);
    return daemon.run(signals.get());
}

} // namespace
} // namespace vexosync

int main(int argc, char **argv)
try {
    ::umask(077);
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0)
        return vexosync::print_status();
    const bool migrate = argc == 2 && std::strcmp(argv[1], "--migrate") == 0;
    if (argc != 1 && !migrate) {
        std::fprintf(stderr, "usage: vexoautoblock-syncd [--status | --migrate]\n");
        return vexosync::kExitUsage;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "vexoautoblock-syncd: libcurl did not start\n");
        return 1;
    }
    int rc = vexosync::run_daemon(migrate);
    curl_global_cleanup();
    return rc;
} catch (const std::exception &e) {
    std::fprintf(stderr, "vexoautoblock-syncd: %s\n", e.what());
    return 1;
} catch (...) {
    return 1;
}
