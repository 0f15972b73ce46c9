// The node-aware fleet apply: each node's part of an entry, the local part
// kept apart, and what local writes do to entries other nodes hold.
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "calls/fleet_parts.h"
#include "list_support.h"

namespace {

using listtest::ListTest;
using listtest::StringList;

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

int64_t serial = 100;

// One change of node's key; the result, or -1 when the call failed.
int apply(const char *node, const char *entry, int32_t expires, int remove = 0, int64_t revision = -1)
{
    AutoBlockFleetNodeEntry e{};
    std::snprintf(e.entry, sizeof e.entry, "%s", entry);
    std::snprintf(e.node, sizeof e.node, "%s", node);
    e.revision = revision < 0 ? ++serial : revision;
    e.expireTime = expires;
    e.recordTime = 1000;
    e.remove = remove;
    e.result = -1;
    return VEXOAutoBlockFleetApplyNodes(&e, 1, 0) == 0 ? e.result : -1;
}

// {expireTime, deny} of the address's row, or {} when there is none.
std::vector<int64_t> row(const char *ip)
{
    auto r = listtest::row_of(ip);
    return r.empty() ? r : std::vector<int64_t>{r[1], r[2]};
}

int deny(const char *ip, int32_t expires) { return VEXOAutoBlockIPListAdd(StringList{ip}.get(), expires, 1, 1); }

TEST_F(ListTest, EachNodeHoldsItsOwnPartAndRemoteNeverTakesALocalEntry)
{
    const int32_t t = now();
    ASSERT_EQ(deny("10.5.0.9", t + 50), 0); // the parts exist from the first write on
    struct Step {
        std::function<int()> act;
        int result;                    // of the apply; -2: a local write (0 expected)
        const char *ip;
        std::vector<int64_t> after;    // the row afterwards
    } steps[] = {
        // A local deny outlived by A's part, then A's delete: back to the local expiry.
        {[&] { return deny("10.5.0.1", t + 100); }, -2, "10.5.0.1", {t + 100, 1}},
        {[&] { return apply("A", "10.5.0.1", t + 500); }, AUTOBLOCK_FLEET_EXTENDED, "10.5.0.1", {t + 500, 1}},
        {[&] { return apply("A", "10.5.0.1", 0, 1); }, AUTOBLOCK_FLEET_KEPT, "10.5.0.1", {t + 100, 1}},
        // A never-expiring local block survives any node's delete.
        {[&] { return deny("10.5.0.2", 0); }, -2, "10.5.0.2", {0, 1}},
        {[&] { return apply("A", "10.5.0.2", 0, 1); }, AUTOBLOCK_FLEET_KEPT, "10.5.0.2", {0, 1}},
        // Two nodes: the latest live part holds; each delete takes only its own.
        {[&] { return apply("A", "10.5.0.3", t + 500); }, AUTOBLOCK_FLEET_INSERTED, "10.5.0.3", {t + 500, 1}},
        {[&] { return apply("C", "10.5.0.3", t + 900); }, AUTOBLOCK_FLEET_EXTENDED, "10.5.0.3", {t + 900, 1}},
        {[&] { return apply("C", "10.5.0.3", 0, 1); }, AUTOBLOCK_FLEET_KEPT, "10.5.0.3", {t + 500, 1}},
        {[&] { return apply("A", "10.5.0.3", 0, 1); }, AUTOBLOCK_FLEET_REMOVED, "10.5.0.3", {}},
        // An allow entry keeps the site's deny out until it is gone.
        {[&] { return VEXOAutoBlockIPListAdd(StringList{"10.5.0.4"}.get(), 0, 0, 1); }, -2, "10.5.0.4", {0, 0}},
        {[&] { return apply("A", "10.5.0.4", t + 500); }, AUTOBLOCK_FLEET_ALLOWED, "10.5.0.4", {0, 0}},
        {[&] { return VEXOAutoBlockIPListDel(StringList{"10.5.0.4"}.get()); }, -2, "10.5.0.4", {t + 500, 1}},
        // A local write shorter than a live part, or a local delete, leaves what A holds.
        {[&] { return apply("A", "10.5.0.5", t + 500); }, AUTOBLOCK_FLEET_INSERTED, "10.5.0.5", {t + 500, 1}},
        {[&] { return deny("10.5.0.5", t + 100); }, -2, "10.5.0.5", {t + 500, 1}},
        {[&] { return apply("A", "10.5.0.5", 0, 1); }, AUTOBLOCK_FLEET_KEPT, "10.5.0.5", {t + 100, 1}},
        {[&] { return apply("A", "10.5.0.6", t + 500); }, AUTOBLOCK_FLEET_INSERTED, "10.5.0.6", {t + 500, 1}},
        {[&] { return VEXOAutoBlockIPListDel(StringList{"10.5.0.6"}.get()); }, -2, "10.5.0.6", {t + 500, 1}},
        // A revision of the node applied before changes nothing.
        {[&] { return apply("A", "10.5.0.7", t + 500, 0, 90000); }, AUTOBLOCK_FLEET_INSERTED, "10.5.0.7", {t + 500, 1}},
        {[&] { return apply("A", "10.5.0.7", 0, 1, 90000); }, AUTOBLOCK_FLEET_SEEN, "10.5.0.7", {t + 500, 1}},
        // Renewal lengthens an existing part only.
        {[&] { return apply("A", "10.5.0.7", t + 800, 0, 0); }, AUTOBLOCK_FLEET_EXTENDED, "10.5.0.7", {t + 800, 1}},
        {[&] { return apply("A", "10.5.0.8", t + 800, 0, 0); }, AUTOBLOCK_FLEET_KEPT, "10.5.0.8", {}},
    };
    for (size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE("step " + std::to_string(i) + " " + steps[i].ip);
        const int got = steps[i].act();
        EXPECT_EQ(got, steps[i].result == -2 ? 0 : steps[i].result);
        EXPECT_EQ(row(steps[i].ip), steps[i].after);
    }
    listtest::Raw raw;
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(),
                                 "SELECT count(*), count(DISTINCT Revision) FROM AutoBlockFleetApplied WHERE Node = 'A'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 10) << "one row per applied change, none for the seen one or renewals";
    EXPECT_EQ(sqlite3_column_int(st, 1), 10);
    sqlite3_finalize(st);
    // A row the apply wrote first says which node it came from.
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), "SELECT Kind, Node FROM AutoBlockOrigin WHERE Entry = '10.5.0.7'", -1, &st,
                                 nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 1)), "A");
    sqlite3_finalize(st);
}

// The first column of the first row of a query on the block database, as text.
std::string text_of(const char *sql)
{
    listtest::Raw raw;
    sqlite3_stmt *st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(raw.get(), sql, -1, &st, nullptr) != SQLITE_OK)
        return std::string("error: ") + sqlite3_errmsg(raw.get());
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// Nothing stays for entries that expired: a call without changes (as a
// daemon makes on a quiet site) releases the expired parts and forgets the
// applied rows a day old whose node holds no part of the entry any more;
// each node's revision stays, so a change applied before is still seen.
TEST_F(ListTest, NodeApplyForgetsWhatExpired)
{
    const int32_t t = now(), old = t - 2 * 86400;
    ASSERT_EQ(deny("10.6.0.9", t + 50), 0); // the parts exist from the first write on
    const std::string setup =
        "INSERT INTO AutoBlockRemote VALUES('10.6.0.1', 'A', " + std::to_string(t + 500) + ", 1000),"
        "('10.6.0.3', 'A', " + std::to_string(t - 10) + ", 1000), ('10.6.0.5', 'A', 0, 1000);"
        "INSERT INTO AutoBlockFleetNode VALUES('A', 7, 7), ('B', 5, 1);"
        "INSERT INTO AutoBlockFleetApplied(Revision, Node, Entry, Result, Remove, Time) VALUES"
        "(1, 'A', '10.6.0.1', 0, 0, " + std::to_string(old) + "),"   // held: kept
        "(2, 'A', '10.6.0.2', 0, 0, " + std::to_string(old) + "),"   // taken away since: forgotten
        "(3, 'A', '10.6.0.2', 4, 1, " + std::to_string(old) + "),"
        "(4, 'A', '10.6.0.3', 0, 0, " + std::to_string(old) + "),"   // its part expired: forgotten
        "(5, 'B', '10.6.0.1', 0, 0, " + std::to_string(old) + "),"   // A holds it, B no more: forgotten
        "(6, 'A', '10.6.0.5', 0, 0, " + std::to_string(old) + "),"   // never expires: kept
        "(7, 'A', '10.6.0.4', 4, 1, " + std::to_string(t - 60) + ");"; // gone, but young: kept
    {
        listtest::Raw raw;
        ASSERT_EQ(sqlite3_exec(raw.get(), setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw.get());
    }
    ASSERT_EQ(VEXOAutoBlockFleetApplyNodes(nullptr, 0, 0), 0);
    EXPECT_EQ(text_of("SELECT group_concat(Entry || '/' || Node, ' ') FROM AutoBlockRemote"), "10.6.0.1/A 10.6.0.5/A");
    EXPECT_EQ(text_of("SELECT group_concat(Revision, ' ') FROM (SELECT Revision FROM AutoBlockFleetApplied ORDER BY Id)"),
              "1 6 7");
    EXPECT_EQ(apply("A", "10.6.0.3", t + 500, 0, 4), AUTOBLOCK_FLEET_SEEN);
    EXPECT_EQ(apply("B", "10.6.0.1", t + 500, 0, 5), AUTOBLOCK_FLEET_SEEN);
}

TEST_F(ListTest, NodeApplyJudgesNetworksAsParsed)
{
    const int32_t t = now();
    struct {
        const char *entry;
        int result;
    } cases[] = {
        {"::ffff:128.0.0.0/97", AUTOBLOCK_FLEET_INVALID}, {"::ffff:0.0.0.0/98", AUTOBLOCK_FLEET_INVALID},
        {"::ffff:0:0/96", AUTOBLOCK_FLEET_INVALID},       {"::/80", AUTOBLOCK_FLEET_INVALID},
        {"10.0.0.0/7", AUTOBLOCK_FLEET_INVALID},          {"2001::/15", AUTOBLOCK_FLEET_INVALID},
        {"127.0.0.0/8", AUTOBLOCK_FLEET_INVALID},         {"11.0.0.0/8", AUTOBLOCK_FLEET_INSERTED},
        {"::ffff:12.0.0.0/104", AUTOBLOCK_FLEET_INSERTED}, {"2001::/16", AUTOBLOCK_FLEET_INSERTED},
    };
    for (const auto &c : cases)
        EXPECT_EQ(apply("A", c.entry, t + 500), c.result) << c.entry;
    EXPECT_EQ(VEXOAutoBlockCheckDenied("128.1.1.1"), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("12.1.1.1"), 1);
    // The old call refuses the same.
    AutoBlockFleetEntry old{};
    std::snprintf(old.entry, sizeof old.entry, "::ffff:128.0.0.0/97");
    ASSERT_EQ(VEXOAutoBlockFleetApply(&old, 1, 0), 0);
    EXPECT_EQ(old.result, AUTOBLOCK_FLEET_INVALID);

    // A local network outlived by a node's part goes back to its own expiry.
    ASSERT_EQ(VEXOAutoBlockNetListAdd(StringList{"10.77.0.0/16"}.get(), t + 100, 1), 0);
    EXPECT_EQ(apply("A", "10.77.0.0/16", t + 900), AUTOBLOCK_FLEET_EXTENDED);
    EXPECT_EQ(apply("A", "10.77.0.0/16", 0, 1), AUTOBLOCK_FLEET_KEPT);
    int32_t status = -1, expiry = -1, recorded = -1;
    char network[52] = {};
    ASSERT_EQ(VEXOAutoBlockNetStatusDate("10.77.3.4", &status, &expiry, &recorded, network, sizeof network), 0);
    EXPECT_EQ(status, AUTOBLOCK_STATUS_DENY);
    EXPECT_EQ(expiry, t + 100);
}

} // namespace

// What the daemon publishes of many entries, read at once: the local part
// of each, asked for as logged or as published, and nothing for an entry
// that only another node holds, an expired or allow entry, or an automatic
// block that an unprivileged report triggered. A read that fails says so,
// never "no local part" (which would unpublish the entry).
TEST_F(ListTest, LocalPartsOfManyEntriesAreReadAtOnce)
{
    const int32_t t = now();
    ASSERT_EQ(deny("192.0.2.1", t + 100), 0);
    ASSERT_EQ(VEXOAutoBlockNetListAdd(StringList{"198.51.100.0/24"}.get(), t + 200, 1), 0);
    ASSERT_EQ(apply("A", "192.0.2.2", t + 500), AUTOBLOCK_FLEET_INSERTED);
    ASSERT_EQ(VEXOAutoBlockIPListAdd(StringList{"192.0.2.3"}.get(), 0, 0, 1), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(VEXOAutoBlockFailLoginSetWithService("192.0.2.4", "sshd"), 0);
    listtest::Raw raw;
    ASSERT_EQ(sqlite3_exec(raw.get(), "UPDATE AutoBlockOrigin SET Privileged = 0 WHERE Entry = '192.0.2.4'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    listtest::insert_rows({{"192.0.2.5", 1, t - 10, 1}}); // expired, not yet released

    const std::vector<std::string> entries = {"192.0.2.1", "198.51.100.0/24", "net:00000000000000000000FFFFC6336400/120",
                                              "192.0.2.2", "192.0.2.3",       "192.0.2.4",
                                              "192.0.2.5", "192.0.2.99"};
    struct {
        bool unprivileged;
        std::vector<int64_t> expires; // -1: none, 1: one, whenever it ends
    } cases[] = {
        {false, {t + 100, t + 200, t + 200, -1, -1, -1, -1, -1}},
        {true, {t + 100, t + 200, t + 200, -1, -1, 1, -1, -1}},
    };
    for (const auto &c : cases) {
        std::vector<std::optional<vexo::ListEntry>> out;
        ASSERT_TRUE(vexo::fleet::local_entries_of(raw.get(), entries, t, c.unprivileged, out));
        ASSERT_EQ(out.size(), entries.size());
        for (size_t i = 0; i < entries.size(); i++) {
            SCOPED_TRACE(entries[i] + (c.unprivileged ? " (unprivileged too)" : ""));
            EXPECT_EQ(!out[i] ? -1 : c.expires[i] == 1 ? 1 : out[i]->expires, c.expires[i]);
            if (out[i] && (i == 1 || i == 2)) {
                EXPECT_EQ(out[i]->entry, "198.51.100.0/24");
            }
        }
    }

    // Another process holds the database: the read fails as a failure.
    listtest::Raw holder;
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::optional<vexo::ListEntry>> out;
    EXPECT_FALSE(vexo::fleet::local_entries_of(raw.get(), entries, t, false, out));
    sqlite3_exec(holder.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}
