// vexoautoblock-syncd: shares the deny list of one appliance with every
// appliance of its site through etcd.
//
// Runs as root in the foreground until SIGTERM or SIGINT. Local deny
// entries are published under /vexo/<site>/deny/<entry> (see
// remote_entry.h); the site's entries are applied to the local lists through
// VEXOAutoBlockFleetApply. One thread: the watch stream, the wake descriptor
// of the local database and the signals share one poll, and every other
// store request is a short blocking call.
//
// Exit status: 0 after SIGTERM/SIGINT, 64 usage, 78 bad settings, 73 the
// state directory or journal refused, 75 another daemon holds the journal,
// 1 anything else. An unreachable store is never a reason to exit: every
// store operation is retried with back-off (0.1 s doubling up to 5 s).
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
#include <map>
#include <set>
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
#include "etcd_client.h"
#include "journal.h"
#include "local_lists.h"
#include "remote_entry.h"
#include "settings.h"
#include "skip_log.h"
#include "vexoautoblock.h"

namespace vexosync {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kExitUsage = 64, kExitConfig = 78, kExitCantCreate = 73, kExitTempFail = 75;
constexpr int kApplyBatch = 256;   // entries per library transaction
constexpr int kChangeBatch = 500;  // change log rows read at once
constexpr int kRangePage = 2000;   // keys per range request of a reconcile, at most
constexpr size_t kRangeBytes = 4u << 20; // bytes of a range answer, at most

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

int64_t as_int(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end())
        return 0; // the gateway leaves zero values out
    if (it->is_string())
        return std::strtoll(it->get_ref<const std::string &>().c_str(), nullptr, 10);
    return it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string as_bytes(const json &j, const char *name)
{
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? base64_decode(it->get_ref<const std::string &>()) : std::string();
}

// One change of the site's list waiting to be applied, decoded as it
// arrived into a record of fixed size: no value is kept whole, and one not
// fit to apply keeps only why.
struct Pending {
    int64_t revision = 0;
    int64_t expires = 0, recorded = 0;
    const char *why = nullptr; // not fit to apply: why (a fixed text)
    bool remove = false;
    char entry[kMaxEntryBytes + 1] = {};
    char node[65] = {};
};

// The change to key at revision (a put of the base64 value encoded, or a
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
    std::snprintf(p.node, sizeof p.node, "%s", v.node.c_str());
    return p;
}

// A read of the site's prefix at one revision, one page at a time, so that
// the watch keeps running between pages: pages are bounded in keys and in
// bytes, and a page that is cut off or times out is read again at half the
// keys.
struct Reading {
    int64_t at = 0;   // the revision of the first page, and of those after it
    std::string from; // the next key
    int limit = 0;
    std::vector<Pending> found;
    std::set<std::string> present;
};

// The head of the queue handed to the library in one transaction.
struct Batch {
    std::vector<AutoBlockFleetEntry> entries;
    std::vector<const Pending *> sources; // the change of each entry
    size_t taken = 0;     // queue entries it covers, with this node's own and the skipped
    int64_t revision = 0; // the last revision it covers
    int skipped = 0;
};

class Daemon {
public:
    Daemon(Settings settings, Journal &journal, LocalLists &local)
        : s_(std::move(settings)), journal_(journal), local_(local), etcd_(s_), prefix_("/vexo/" + s_.site + "/deny/"),
          tokens_(s_.maxApplyPerMinute), refilled_(Clock::now())
    {
        revision_ = std::max(journal_.get("revision"), local_.applied_revision());
        received_ = revision_;
        changeId_ = journal_.get("change_id", -1);
        counts_ = {journal_.get("published"), journal_.get("applied"), journal_.get("skipped")};
        fullPublish_ = changeId_ < 0;
        reconcile_ = revision_ == 0;
    }

    int run(int signalFd);

private:
    bool due() const { return Clock::now() >= retryAt_; }
    void failed(const char *what)
    {
        log_line("%s failed (%s); retry in %lld ms", what, etcd_.endpoint().c_str(),
                 static_cast<long long>(delay_.count()));
        retryAt_ = Clock::now() + delay_;
        delay_ = std::min(delay_ * 2, std::chrono::milliseconds(5000));
    }
    void succeeded() { delay_ = std::chrono::milliseconds(100); }

    void store_work();
    bool local_failure();
    bool publish_local();
    bool publish_whole();
    bool publish_rows(const std::vector<LocalChange> &rows);
    bool publish_entry(const LocalEntry &e);
    bool unpublish_entry(const std::string &entry);
    int64_t lease_for(int64_t expires);
    // One page of the reconcile; true when it went well, done when it was the last.
    bool reconcile_page(bool &done);
    void finish_reconcile();
    void read_stream();
    bool take_answer(const std::string &line);
    void take_events(const json &result);
    void take_event(const json &ev);
    void refill_tokens();
    bool fleet_entry(const Pending &p, int64_t now, AutoBlockFleetEntry &e, const char *&why);
    bool add_revision(Batch &batch, int64_t now);
    bool apply_batch(Batch &batch);
    bool apply_queue();
    void save_state();
    void save();
    void check_open_access();

    Settings s_;
    Journal &journal_;
    LocalLists &local_;
    EtcdClient etcd_;
    std::string prefix_;

    int64_t revision_ = 0; // every change up to here is applied or passed over
    int64_t received_ = 0; // the highest revision queued
    int64_t changeId_ = -1;
    Counts counts_;
    bool localFailed_ = false; // the last publish failed on the local side
    bool openAccess_ = false;  // the store serves requests made without a token
    bool fullPublish_ = false, publishPending_ = true, reconcile_ = false, ready_ = false, dirty_ = false;
    std::deque<Pending> queue_;
    Reading reading_;                  // while reconcile_
    SkipLog skips_{[](const std::string &line) { log_line("%s", line.c_str()); }};
    std::set<int64_t> own_;            // revisions of this daemon's own writes
    std::map<int64_t, int64_t> leases_; // clean-up time -> lease id
    double tokens_;
    Clock::time_point refilled_;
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
    int64_t id = a.ok ? as_int(a.body, "ID") : 0;
    if (id == 0)
        return -1;
    leases_[bucket] = id;
    return id;
}

bool Daemon::publish_entry(const LocalEntry &e)
{
    std::string key = prefix_ + e.entry;
    EntryValue mine{e.expires, e.recorded, s_.node};
    for (int attempt = 0; attempt < 5; attempt++) {
        Answer r = etcd_.call("/v3/kv/range", {{"key", base64_encode(key)}});
        if (!r.ok)
            return false;
        json compare;
        const json *kvs = r.body.contains("kvs") ? &r.body["kvs"] : nullptr;
        if (kvs != nullptr && kvs->is_array() && !kvs->empty()) {
            const json &kv = (*kvs)[0];
            EntryValue old;
            // Never shorten a later expiry already in the store.
            if (decode_value(as_bytes(kv, "value"), old) == nullptr && !(old.expires != 0 && old.expires <= now_seconds()) &&
                (old.expires == 0 || (e.expires != 0 && old.expires >= e.expires)))
                return true;
            compare = {{"key", base64_encode(key)},
                       {"target", "MOD"},
                       {"result", "EQUAL"},
                       {"mod_revision", std::to_string(as_int(kv, "mod_revision"))}};
        } else {
            compare = {{"key", base64_encode(key)}, {"target", "CREATE"}, {"result", "EQUAL"}, {"create_revision", "0"}};
        }
        int64_t lease = lease_for(e.expires);
        if (lease < 0)
            return false;
        json put = {{"key", base64_encode(key)}, {"value", base64_encode(encode_value(mine))}};
        if (lease > 0)
            put["lease"] = std::to_string(lease);
        Answer t = etcd_.call("/v3/kv/txn", {{"compare", json::array({compare})},
                                             {"success", json::array({{{"request_put", put}}})}});
        if (!t.ok) {
            if (t.error().find("lease not found") != std::string::npos) {
                leases_.clear();
                continue;
            }
            return false;
        }
        if (t.body.value("succeeded", false)) {
            own_.insert(as_int(t.body.value("header", json::object()), "revision"));
            counts_.published++;
            return true;
        }
        // Someone wrote the key between the read and the write: read again.
    }
    return false;
}

bool Daemon::unpublish_entry(const std::string &entry)
{
    Answer d = etcd_.call("/v3/kv/deleterange", {{"key", base64_encode(prefix_ + entry)}});
    if (!d.ok)
        return false;
    if (as_int(d.body, "deleted") > 0) {
        own_.insert(as_int(d.body.value("header", json::object()), "revision"));
        counts_.published++;
    }
    return true;
}

bool Daemon::local_failure()
{
    log_line("local lists: %s", local_.error());
    localFailed_ = true;
    return false;
}

// Publishes the local changes not yet published: the whole deny list on the
// first run or after a gap in the change log, else the change log's new rows.
bool Daemon::publish_local()
{
    localFailed_ = false;
    if (fullPublish_ && !publish_whole())
        return false;
    for (;;) {
        std::vector<LocalChange> rows;
        bool gap = false;
        if (!local_.changes_after(changeId_, kChangeBatch, rows, &gap))
            return local_failure();
        if (gap) {
            log_line("change log no longer holds id %lld: reading the deny list whole",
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

bool Daemon::publish_whole()
{
    std::vector<LocalEntry> all;
    int64_t last = 0;
    if (!local_.snapshot(now_seconds(), all, &last))
        return local_failure();
    for (const LocalEntry &e : all)
        if (!publish_entry(e))
            return false;
    changeId_ = last;
    fullPublish_ = false;
    dirty_ = true;
    log_line("published the local deny list whole (%zu entries)", all.size());
    return true;
}

// The last local row of each entry stands for all of them; the list itself
// says what the entry is now.
bool Daemon::publish_rows(const std::vector<LocalChange> &rows)
{
    std::vector<std::string> order;
    std::map<std::string, bool> removed;
    for (const LocalChange &c : rows) {
        if (c.remote || c.allowSide)
            continue;
        auto [it, fresh] = removed.try_emplace(c.entry, false);
        if (fresh)
            order.push_back(c.entry);
        if (c.removed && (c.oldExpire == 0 || c.oldExpire > c.time))
            it->second = true;
    }
    int64_t now = now_seconds();
    for (const std::string &entry : order) {
        std::optional<LocalEntry> cur = local_.current(entry);
        bool ok = true;
        if (cur && cur->deny && (cur->expires == 0 || cur->expires > now))
            ok = publish_entry(*cur);
        else if (removed[entry])
            ok = unpublish_entry(key_entry(entry));
        if (!ok)
            return false;
    }
    return true;
}

// Reads the whole prefix at one revision, a page at a time, and queues what
// the journal's revision does not cover yet, sorted by revision; entries that
// the site deleted meanwhile are queued as removals at the snapshot's
// revision. The watch is opened again from the revision after the snapshot's
// once the first page has told it.
bool Daemon::reconcile_page(bool &done)
{
    Reading &r = reading_;
    const std::string end = prefix_end(prefix_);
    if (r.limit == 0) {
        r = Reading{};
        r.from = prefix_;
        r.limit = kRangePage;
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
        r.at = as_int(a.body.value("header", json::object()), "revision");
        received_ = std::max(received_, r.at);
        etcd_.stop_watch();
        watchAt_ = Clock::now();
    }
    std::string last;
    for (const json &kv : a.body.value("kvs", json::array())) {
        last = as_bytes(kv, "key");
        std::string_view entry = std::string_view(last).substr(std::min(last.size(), prefix_.size()));
        if (entry.size() <= kMaxEntryBytes)
            r.present.emplace(entry);
        int64_t rev = as_int(kv, "mod_revision");
        if (rev > revision_)
            r.found.push_back(decode_change(rev, entry, false, kv));
    }
    // Pages that went well read more keys again, up to the most.
    r.limit = std::min(kRangePage, r.limit * 2);
    done = !a.body.value("more", false) || last.empty();
    if (!done)
        r.from = last + std::string(1, '\0');
    return true;
}

void Daemon::finish_reconcile()
{
    Reading &r = reading_;
    std::stable_sort(r.found.begin(), r.found.end(),
                     [](const Pending &x, const Pending &y) { return x.revision < y.revision; });
    for (const std::string &entry : journal_.remote_entries())
        if (!r.present.contains(entry))
            r.found.push_back(decode_change(r.at, entry, true, json::object()));
    // What the watch brought meanwhile follows; what it brought before is in the snapshot.
    std::erase_if(queue_, [&](const Pending &p) { return p.revision <= r.at; });
    queue_.insert(queue_.begin(), r.found.begin(), r.found.end());
    log_line("reconciled with the store at revision %lld: %zu changes to apply", static_cast<long long>(r.at),
             r.found.size());
    reading_ = Reading{};
}

void Daemon::take_event(const json &ev)
{
    const json &kv = ev.value("kv", json::object());
    std::string key = as_bytes(kv, "key");
    int64_t rev = as_int(kv, "mod_revision");
    if (rev <= received_ || !key.starts_with(prefix_))
        return; // seen before the stream was resumed
    queue_.push_back(decode_change(rev, std::string_view(key).substr(prefix_.size()), ev.value("type", "") == "DELETE", kv));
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
    json doc = json::parse(line, nullptr, false);
    const json *r = doc.is_object() && doc.contains("result") ? &doc["result"] : nullptr;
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
        if (as_int(*r, "compact_revision") > 0) {
            log_line("watch from revision %lld is compacted (now from %lld): reconciling",
                     static_cast<long long>(received_ + 1), static_cast<long long>(as_int(*r, "compact_revision")));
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
    take_events(*r);
    return true;
}

void Daemon::take_events(const json &result)
{
    const json &events = result.value("events", json::array());
    int64_t batchMax = received_;
    for (const json &ev : events) {
        take_event(ev);
        batchMax = std::max(batchMax, as_int(ev.value("kv", json::object()), "mod_revision"));
    }
    received_ = batchMax;
    // A progress notice: nothing of ours changed up to its revision.
    int64_t header = as_int(result.value("header", json::object()), "revision");
    if (events.empty() && header > received_) {
        received_ = header;
        if (!reconcile_ && queue_.empty() && header > revision_) {
            revision_ = header;
            dirty_ = true;
        }
    }
}

void Daemon::refill_tokens()
{
    auto t = Clock::now();
    double perSecond = s_.maxApplyPerMinute / 60.0;
    tokens_ = std::min<double>(s_.maxApplyPerMinute,
                               tokens_ + perSecond * std::chrono::duration<double>(t - refilled_).count());
    refilled_ = t;
}

// The library's entry for one change into e. False for this node's own
// change, and for one that is not fit, with why it is not.
bool Daemon::fleet_entry(const Pending &p, int64_t now, AutoBlockFleetEntry &e, const char *&why)
{
    why = p.why;
    if (why == nullptr && !p.remove)
        why = judge_value({p.expires, p.recorded, {}}, now);
    if (why != nullptr)
        return false;
    if (p.remove ? own_.contains(p.revision) : s_.node == p.node)
        return false; // this node's own change
    e = AutoBlockFleetEntry{};
    std::snprintf(e.entry, sizeof e.entry, "%s", p.entry);
    e.expireTime = static_cast<int32_t>(p.expires);
    e.recordTime = static_cast<int32_t>(p.recorded);
    e.remove = p.remove ? 1 : 0;
    return true;
}

// Adds the next revision of the queue to the batch, whole: false, leaving
// the batch as it was, when it would make the batch too long or outrun the
// rate. The changes it skips are logged and counted only once it is added,
// so a revision that waits is not reported again when it is tried again.
bool Daemon::add_revision(Batch &batch, int64_t now)
{
    int64_t rev = queue_[batch.taken].revision;
    size_t end = batch.taken;
    while (end < queue_.size() && queue_[end].revision == rev)
        end++;
    std::vector<AutoBlockFleetEntry> group;
    std::vector<const Pending *> sources;
    std::vector<std::pair<const Pending *, const char *>> unfit;
    for (size_t i = batch.taken; i < end; i++) {
        AutoBlockFleetEntry e;
        const char *why = nullptr;
        if (fleet_entry(queue_[i], now, e, why)) {
            group.push_back(e);
            sources.push_back(&queue_[i]);
        } else if (why != nullptr) {
            unfit.emplace_back(&queue_[i], why);
        }
    }
    if (!batch.entries.empty() && batch.entries.size() + group.size() > kApplyBatch)
        return false;
    if (!group.empty() && tokens_ < static_cast<double>(group.size()) && tokens_ < s_.maxApplyPerMinute)
        return false; // waits for the rate
    for (const auto &[p, why] : unfit)
        skips_.note(why, p->entry, p->revision);
    batch.skipped += static_cast<int>(unfit.size());
    tokens_ -= static_cast<double>(group.size());
    batch.entries.insert(batch.entries.end(), group.begin(), group.end());
    batch.sources.insert(batch.sources.end(), sources.begin(), sources.end());
    batch.revision = rev;
    batch.taken = end;
    return true;
}

// Applies the batch in one library transaction, records it in the journal
// and drops it from the queue. False when the library failed; its tokens
// are given back.
bool Daemon::apply_batch(Batch &batch)
{
    const int rc = batch.entries.empty() ? 0
                                         : VEXOAutoBlockFleetApply(batch.entries.data(),
                                                                   static_cast<int32_t>(batch.entries.size()),
                                                                   batch.revision);
    if (rc < 0) {
        tokens_ += static_cast<double>(batch.entries.size());
        return false;
    }
    if (!journal_.begin())
        return false;
    if (rc == 0)
        for (size_t i = 0; i < batch.entries.size(); i++)
            journal_.add_applied({batch.sources[i]->revision, batch.sources[i]->entry, batch.entries[i].result,
                                  batch.entries[i].remove != 0});
    else
        log_line("revision %lld was applied before", static_cast<long long>(batch.revision));
    counts_.applied += rc == 0 ? static_cast<int64_t>(batch.entries.size()) : 0;
    counts_.skipped += batch.skipped;
    revision_ = batch.revision;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(batch.taken));
    std::erase_if(own_, [&](int64_t r) { return r <= revision_; });
    save_state();
    journal_.commit();
    return true;
}

// Applies the queue's head in library transactions of whole revisions, as
// far as the rate allows.
bool Daemon::apply_queue()
{
    refill_tokens();
    while (!queue_.empty()) {
        Batch batch;
        batch.revision = revision_;
        const int64_t now = now_seconds();
        while (batch.taken < queue_.size() && add_revision(batch, now)) {
        }
        if (batch.taken == 0)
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
    journal_.set("waiting", static_cast<int64_t>(queue_.size()));
    savedWaiting_ = queue_.size();
    journal_.set_text("endpoint", etcd_.watching() ? etcd_.watch_endpoint() : etcd_.endpoint());
    journal_.set("watching", etcd_.watching() ? 1 : 0);
    journal_.set_text("auth", etcd_.authenticating() ? "password" : "none");
    journal_.set("open_access", openAccess_ ? 1 : 0);
    dirty_ = false;
}

void Daemon::save()
{
    if (journal_.begin()) {
        save_state();
        journal_.commit();
    }
}

// What is due with the store: publishing the local changes, reading the
// site's list whole, opening the watch again.
void Daemon::store_work()
{
    if (publishPending_ && due()) {
        if (publish_local()) {
            publishPending_ = false;
            succeeded();
        } else {
            failed(localFailed_ ? "reading the local lists" : "publishing a local change");
        }
    }
    if (reconcile_ && due()) {
        bool done = false;
        if (reconcile_page(done)) {
            succeeded();
            if (done) {
                finish_reconcile();
                reconcile_ = false;
            }
        } else {
            failed("reading the site's list");
        }
    }
    if ((!reconcile_ || reading_.at != 0) && !etcd_.watching() && Clock::now() >= watchAt_) {
        // The next opening waits, longer each time, unless this one is created.
        watchAt_ = Clock::now() + watchDelay_;
        watchDelay_ = std::min(watchDelay_ * 2, std::chrono::milliseconds(5000));
        if (!etcd_.start_watch(prefix_, prefix_end(prefix_), received_ + 1))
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
            failed("applying the site's changes");
        skips_.flush();
        if (watching != etcd_.watching() || savedWaiting_ != queue_.size()) {
            watching = etcd_.watching();
            dirty_ = true;
        }
        if (dirty_)
            save();
        int timeout = 250;
        if (!queue_.empty() || publishPending_ || reconcile_)
            timeout = 50;
        etcd_.poll(timeout, {signalFd, local_.wake_fd()});
        read_stream();
    }
    etcd_.stop_watch();
    save();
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
              {"watching", journal.get("watching") != 0}};
    std::string auth = journal.get_text("auth");
    j["auth"] = auth.empty() ? json() : json(auth);
    if (journal.get("open_access") != 0)
        j["warning"] = "the endpoint answers requests made without a token";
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

int run_daemon()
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
    if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        log_line("another vexoautoblock-syncd uses %s", VEXO_SYNC_JOURNAL_PATH);
        return kExitTempFail;
    }

    LocalLists local;
    if (why = local.open(VEXO_DB_PATH); !why.empty()) {
        log_line("%s", why.c_str());
        return 1;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const vexo::UniqueFd signals(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signals.get() < 0) {
        log_line("signalfd: %s", std::strerror(errno));
        return 1;
    }
    Daemon daemon(std::move(settings), journal, local);
    return daemon.run(signals.get());
}

} // namespace
} // namespace vexosync

int main(int argc, char **argv)
try {
    ::umask(077);
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0)
        return vexosync::print_status();
    if (argc != 1) {
        std::fprintf(stderr, "usage: vexoautoblock-syncd [--status]\n");
        return vexosync::kExitUsage;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fprintf(stderr, "vexoautoblock-syncd: libcurl did not start\n");
        return 1;
    }
    int rc = vexosync::run_daemon();
    curl_global_cleanup();
    return rc;
} catch (const std::exception &e) {
    std::fprintf(stderr, "vexoautoblock-syncd: %s\n", e.what());
    return 1;
} catch (...) {
    return 1;
}
