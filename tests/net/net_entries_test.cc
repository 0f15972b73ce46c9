// Network entries through the public API: what is stored and rejected, and
// how the decisions read them next to address rows.
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "calls/cidr.h"
#include "support/db_rows.h"
#include "support/sandbox.h"

namespace {

using namespace vexotest;
using vexo::net::Bytes;
using vexo::net::Network;

// A negative number gives a time already past, which the tests use for expired entries.
int32_t in(int seconds) { return static_cast<int32_t>(std::time(nullptr)) + seconds; }

// An address row as the bulk add stores it.
void add_address(const char *address, int deny, int32_t expire)
{
    // Push takes the address of the pointer, so the list to pass on and to free is the one held
    // after the push.
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, address);
    ASSERT_EQ(VEXOAutoBlockIPListAdd(list, expire, deny, 1), 0);
    VLIBCSzListFree(list);
}

// A string list of the texts (NULL list for none at all).
struct Texts {
    explicit Texts(std::initializer_list<const char *> texts) : list(VLIBCSzListAlloc(4))
    {
        for (const char *t : texts)
            VLIBCSzListPush(&list, t);
    }
    ~Texts() { VLIBCSzListFree(list); }
    VLIBCSzList *list;
};

int net_add(const char *text, int32_t expire, int deny)
{
    Texts t{text};
    return VEXOAutoBlockNetListAdd(t.list, expire, deny);
}

int net_del(const char *text)
{
    Texts t{text};
    return VEXOAutoBlockNetListDel(t.list);
}

std::string text_of(const Bytes &a)
{
    Network n = vexo::net::network_of(a, 128);
    std::string t = vexo::net::format_network(n);
    return t.substr(0, t.rfind('/'));
}

class NetEntryTest : public SandboxTest {};

TEST_F(NetEntryTest, BadItemsAreRejectedWithTheirCodeAndNothingIsStored)
{
    static const struct {
        const char *text;
        int deny;
        int code;
    } cases[] = {
        {"10.0.0.1/8", 1, ERR_BAD_ADDRESS},          {"10.0.0.0/33", 0, ERR_BAD_ADDRESS},
        {"fe80::/10%eth0", 1, ERR_BAD_ADDRESS},      {"::ffff:10.0.0.0/64", 1, ERR_BAD_ADDRESS},
        {"host.example", 1, ERR_BAD_ADDRESS},        {"127.0.0.0/8", 1, ERR_BAD_PARAMETERS},
        {"::/64", 1, ERR_BAD_PARAMETERS},            {"96.0.0.0/3", 1, ERR_BAD_PARAMETERS},
        {"::ffff:127.0.0.0/120", 1, ERR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        // The bad item comes last: the good ones before it must not stay.
        Texts t{"192.0.2.0/24", "198.51.100.9", c.text};
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOAutoBlockNetListAdd(t.list, 0, c.deny), -1) << c.text;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.text;
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_net_list_add.cc");
        // Deleting refuses only what it cannot parse. The loopback networks are valid texts, so
        // deleting them succeeds although none of the items is stored.
        EXPECT_EQ(VEXOAutoBlockNetListDel(t.list), c.code == ERR_BAD_ADDRESS ? -1 : 0) << c.text;
    }
    EXPECT_EQ(VEXOAutoBlockNetListAdd(nullptr, 0, 1), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    AutoBlockNetInfo *list = nullptr;
    int32_t count = -1, total = -1;
    ASSERT_EQ(VEXOAutoBlockNetListGet(1, 0, -1, &list, &count, &total), 0);
    EXPECT_EQ(total, 0);
    EXPECT_TRUE(db_rows().empty());
    // Loopback may be allowed, only not denied.
    EXPECT_EQ(net_add("127.0.0.0/8", 0, 0), 0);
}

TEST_F(NetEntryTest, AddressesAndNetworksGoInAndOutTogether)
{
    Texts t{"192.0.2.0/24", "198.51.100.9", "2001:db8::/48"};
    // One reading of the clock: the second may turn before the row is read.
    const int32_t expires = in(600);
    ASSERT_EQ(VEXOAutoBlockNetListAdd(t.list, expires, 1), 0);
    // Three items but one row: networks are not kept among the address rows, so only the plain
    // address shows up here.
    ASSERT_EQ(db_rows().size(), 1u);
    EXPECT_EQ(db_rows()[0].ip, "198.51.100.9");
    EXPECT_EQ(db_rows()[0].expireTime, expires);
    // The /48 fixes the first three groups, so the fourth may be ffff and the address is still
    // inside.
    EXPECT_EQ(VEXOAutoBlockCheckDenied("2001:db8:0:ffff::1"), 1);
    // One attempt record for the listed address and one for an address that is merely inside the
    // listed network.
    write_records(VEXO_ATTEMPT_PATH, {entry(in(0), "198.51.100.9"), entry(in(0), "192.0.2.1")});
    ASSERT_EQ(VEXOAutoBlockNetListDel(t.list), 0);
    EXPECT_TRUE(db_rows().empty());
    EXPECT_EQ(VEXOAutoBlockCheckDenied("2001:db8:0:ffff::1"), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("192.0.2.1"), 0);
    // The address's attempts are cleared, those of the network's addresses stay.
    auto records = read_records(VEXO_ATTEMPT_PATH);
    int live = 0;
    for (const auto &r : records)
        live += r.time != 0 && r.ip[0] != 0;
    EXPECT_EQ(live, 1);
}

TEST_F(NetEntryTest, StatusNamesTheEntryThatDecides)
{
    ASSERT_EQ(net_add("10.0.0.0/8", 0, 1), 0);
    ASSERT_EQ(net_add("10.1.0.0/16", in(600), 1), 0);
    ASSERT_EQ(net_add("10.2.0.0/16", 0, 0), 0);
    ASSERT_EQ(net_add("10.1.2.0/24", in(-5), 0), 0); // expired allow, kept until the next write
    static const struct {
        const char *text;
        int status;
        const char *network;
    } cases[] = {
        {"10.1.2.3", AUTOBLOCK_STATUS_DENY, "10.1.0.0/16"},   {"10.9.9.9", AUTOBLOCK_STATUS_DENY, "10.0.0.0/8"},
        {"10.2.0.1", AUTOBLOCK_STATUS_ALLOW, "10.2.0.0/16"},  {"11.0.0.1", AUTOBLOCK_STATUS_NONE, ""},
        {"::ffff:10.2.0.1", AUTOBLOCK_STATUS_ALLOW, "10.2.0.0/16"},
        {"10.1.0.0/16", AUTOBLOCK_STATUS_DENY, "10.1.0.0/16"}, {"10.1.2.0/24", AUTOBLOCK_STATUS_NONE, "10.1.2.0/24"},
        {"10.3.0.0/16", AUTOBLOCK_STATUS_NONE, ""},
    };
    for (const auto &c : cases) {
        int32_t status = -1, expires = -1, recorded = -1;
        // Prefilled with "x" so that an empty name has to be written by the call.
        char network[52] = "x";
        ASSERT_EQ(VEXOAutoBlockNetStatusDate(c.text, &status, &expires, &recorded, network, sizeof network), 0)
            << c.text;
        EXPECT_EQ(status, c.status) << c.text;
        EXPECT_STREQ(network, c.network) << c.text;
    }
    int32_t status, expires, recorded;
    char network[52];
    EXPECT_EQ(VEXOAutoBlockNetStatusDate("10.0.0.1/8", &status, &expires, &recorded, network, sizeof network), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    // One byte less than the 52 used above is refused, even though the answer for this address
    // would fit.
    EXPECT_EQ(VEXOAutoBlockNetStatusDate("10.0.0.1", &status, &expires, &recorded, network, 51), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(NetEntryTest, ListsArePagedInAddressOrderWithTheirTotal)
{
    AutoBlockNetInfo *list = nullptr;
    int32_t count = -1, total = -1;
    // Asking before anything was stored succeeds with a null list.
    ASSERT_EQ(VEXOAutoBlockNetListGet(0, 0, 10, &list, &count, &total), 0); // no table yet
    EXPECT_EQ(total, 0);
    EXPECT_EQ(list, nullptr);

    ASSERT_EQ(net_add("2001:db8:1:2::/64", in(3600), 1), 0);
    ASSERT_EQ(net_add("198.51.100.0/24", 0, 1), 0);
    ASSERT_EQ(net_add("::ffff:10.0.0.0/104", 0, 1), 0);
    ASSERT_EQ(net_add("10.1.0.0/16", 0, 0), 0);
    ASSERT_EQ(net_add("192.0.2.0/24", in(-10), 1), 0); // expired
    // Read once, because the same value is compared with the stored expiry further down.
    const int32_t replaced = in(7200);
    // Adding a stored network again changes its expiry and makes no second entry, so the total
    // below stays at 3.
    ASSERT_EQ(net_add("198.51.100.0/24", replaced, 1), 0); // replaces

    ASSERT_EQ(VEXOAutoBlockNetListGet(1, 1, 5, &list, &count, &total), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(total, 3);
    EXPECT_STREQ(list[0].network, "198.51.100.0/24");
    // The prefix is the written one, 24, not the 120 bits of the mapped form.
    EXPECT_EQ(list[0].prefix, 24);
    EXPECT_EQ(list[0].expireTime, replaced);
    EXPECT_STREQ(list[1].network, "2001:db8:1:2::/64");
    EXPECT_EQ(list[1].prefix, 64);
    VEXOAutoBlockNetInfoFree(list);
    // The pointer has just been freed, so it is cleared before being passed in as an output again.
    list = nullptr;

    // A limit of -1 asks for all entries.
    ASSERT_EQ(VEXOAutoBlockNetListGet(0, 0, -1, &list, &count, &total), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].network, "10.1.0.0/16");
    VEXOAutoBlockNetInfoFree(list);

    EXPECT_EQ(VEXOAutoBlockNetListGet(2, 0, 1, &list, &count, &total), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
    // The address list is not touched.
    EXPECT_TRUE(db_rows().empty());
}

// A deny network of every prefix length around one address denies it, and
// the addresses just outside on either side are not denied.
TEST_F(NetEntryTest, DenyNetworksOfEveryLengthCoverExactlyTheirRange)
{
    struct Family {
        const char *address;
        int from, to; // prefixes in IPv6 space
    };
    for (Family f : {Family{"2001:db8:aaaa:5555:aaaa:5555:aaaa:5555", 1, 128}, Family{"170.85.170.85", 97, 128}}) {
        Bytes a{};
        ASSERT_TRUE(vexo::net::parse_address(f.address, &a));
        for (int p = f.from; p <= f.to; p++) {
            Network n = vexo::net::network_of(a, p);
            // A deny network that holds loopback is refused by the add. For the IPv6 address this
            // skips prefixes 1 and 2, since ::/1 and ::/2 both hold ::1.
            if (vexo::net::covers_loopback(n))
                continue;
            std::string text = vexo::net::format_network(n);
            ASSERT_EQ(net_add(text.c_str(), 0, 1), 0) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(f.address), 1) << text;
            // The two ends are the addresses most easily lost to an off-by-one in the range
            // comparison.
            EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(n.first).c_str()), 1) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(n.last).c_str()), 1) << text;
            Bytes below = n.first, above = n.last;
            if (vexo::net::previous_address(&below)) {
                EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(below).c_str()), 0) << text;
            }
            if (vexo::net::next_address(&above)) {
                EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(above).c_str()), 0) << text;
            }
            // Each network is removed before the next length is tried, or a wider one left over
            // would deny the neighbours just outside the narrower one.
            ASSERT_EQ(net_del(text.c_str()), 0) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(f.address), 0) << text;
        }
    }
}

TEST_F(NetEntryTest, AllowAlwaysWinsOverDenyWhetherAddressOrNetwork)
{
    // Each case: the address's own row, a network around it, another,
    // enclosing network; then both answers.
    enum Row { None, Allow, Deny, AllowExpired, DenyExpired };
    // The narrower entry does not win: with the address itself denied and the /32 around it
    // allowed, the result is allowed. An expired row counts as absent, so an expired allow
    // protects nothing and an expired deny blocks nothing. When nothing live covers the address,
    // both answers are 0.
    static const struct {
        Row address, inner, outer;
        int denied, allowed;
    } cases[] = {
        {None, None, Deny, 1, 0},         {None, Deny, None, 1, 0},         {Deny, None, None, 1, 0},
        {None, Allow, Deny, 0, 1},        {None, Deny, Allow, 0, 1},        {Deny, Allow, None, 0, 1},
        {Allow, Deny, Deny, 0, 1},        {Deny, None, Allow, 0, 1},        {None, AllowExpired, Deny, 1, 0},
        {None, DenyExpired, None, 0, 0},  {DenyExpired, Deny, None, 1, 0},  {AllowExpired, None, Deny, 1, 0},
        {None, DenyExpired, AllowExpired, 0, 0}, {None, None, None, 0, 0},
    };
    auto expire = [](Row r) { return r == AllowExpired || r == DenyExpired ? in(-5) : in(3600); };
    auto deny = [](Row r) { return r == Deny || r == DenyExpired ? 1 : 0; };
    int i = 0;
    for (const auto &c : cases) {
        // Entries from the previous case would change the answer. The settings are written again
        // after the reset because the denial check also depends on the feature switch.
        reset_sandbox();
        write_settings(3, 10, 1);
        if (c.address != None)
            add_address("2001:db8:7:1::9", deny(c.address), expire(c.address));
        if (c.inner != None) {
            ASSERT_EQ(net_add("2001:db8:7:1::/64", expire(c.inner), deny(c.inner)), 0);
        }
        if (c.outer != None) {
            ASSERT_EQ(net_add("2001:db8::/32", expire(c.outer), deny(c.outer)), 0);
        }
        // Both questions are asked because they are not opposites: an address without a live entry
        // is neither denied nor allowed.
        EXPECT_EQ(VEXOAutoBlockCheckDenied("2001:db8:7:1::9"), c.denied) << "case " << i;
        EXPECT_EQ(VEXOAutoBlockInWhiteList("2001:db8:7:1::9"), c.allowed) << "case " << i;
        i++;
    }
}

TEST_F(NetEntryTest, MappedAndPlainIpV4AreOneAddressForNetworks)
{
    ASSERT_EQ(net_add("198.51.100.0/24", 0, 1), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.77"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("::ffff:198.51.100.77"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.101.1"), 0);
    // The feature switch still rules the denial check.
    write_settings(0, 0, 1);
    // The network is still stored; with the feature off the check answers 0 for an address it
    // answered 1 for above.
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.77"), 0);
}

// Random nested and disjoint networks, added, replaced and deleted in any
// order: after each change every probe gets the answer the rule gives over
// the entries as they stand.
TEST_F(NetEntryTest, DecisionsFollowTheEntriesThroughAnySequenceOfChanges)
{
    struct Entry {
        Network net;
        int deny;
        int32_t expire;
    };
    std::vector<Entry> entries;
    // A fixed seed gives the same sequence on every run, so the step number in a failure message
    // can be reproduced.
    std::mt19937 rng(17);
    Bytes base{};
    ASSERT_TRUE(vexo::net::parse_address("2001:db8::", &base));
    // Networks inside 2001:db8::/32 whose bits past 32 come from a few
    // values, so that they nest often.
    auto random_net = [&] {
        Bytes a = base;
        // 0x80 and 0x81 share their top bit, so a /33 covers both and a /40 tells them apart. In
        // the next byte a /47 joins the values 0 and 1. In the last byte a /126 joins all four
        // values and a /127 joins pairs.
        a[4] = static_cast<uint8_t>(rng() % 2 ? 0x80 : 0x81);
        a[5] = static_cast<uint8_t>(rng() % 3);
        a[15] = static_cast<uint8_t>(rng() % 4);
        static const int prefixes[] = {33, 40, 47, 48, 64, 120, 126, 127, 128};
        return vexo::net::network_of(a, prefixes[rng() % 9]);
    };
    // An answer can change only at the edge of a network, so the two ends and the addresses just
    // outside them are the points worth asking about.
    auto probe_points = [&] {
        std::vector<Bytes> points;
        for (const Entry &e : entries) {
            points.push_back(e.net.first);
            points.push_back(e.net.last);
            Bytes b = e.net.first, c = e.net.last;
            if (vexo::net::previous_address(&b))
                points.push_back(b);
            if (vexo::net::next_address(&c))
                points.push_back(c);
        }
        return points;
    };
    // The rule in its simplest form, a scan over all entries with no regard to order or nesting.
    // Every live entry that holds the address counts, and one allow overrides any number of
    // denies.
    auto expected = [&](const Bytes &a, bool *denied) {
        bool allow = false, deny = false;
        for (const Entry &e : entries)
            if (vexo::net::contains(e.net, a) && getStatusCode(e.deny, e.expire) != AUTOBLOCK_STATUS_NONE)
                (e.deny ? deny : allow) = true;
        *denied = deny && !allow;
        return allow;
    };
    for (int step = 0; step < 60; step++) {
        Network n = random_net();
        std::string text = vexo::net::format_network(n);
        // Compares ranges, not expiry or kind, because a network can be stored only once whatever
        // its other values are.
        auto same = [&](const Entry &e) { return e.net.first == n.first && e.net.last == n.last; };
        // About one step in four deletes. The network may not be stored at all, and deleting it
        // must succeed then too.
        if (rng() % 4 == 0) {
                    std::erase_if(entries, same);
            ASSERT_EQ(net_del(text.c_str()), 0) << text;
        } else {
            int deny = static_cast<int>(rng() % 2);
            // About a fifth of the additions are already expired; the others have no expiry or one
            // an hour away, far enough not to pass during the run.
            int32_t expire = rng() % 5 == 0 ? in(-100) : (rng() % 2 ? 0 : in(3600));
            ASSERT_EQ(net_add(text.c_str(), expire, deny), 0)
                << text << " " << (syslog_lines().empty() ? "" : syslog_lines().back());
            // Adding replaces the stored entry, so the model drops its old one first. Expired
            // entries may stay in the model after the library has removed them, as they do not
            // affect either answer.
            std::erase_if(entries, same);
            entries.push_back({n, deny, expire});
        }
        // Every edge is asked again after each step, so a change that disturbs the answer for some
        // other network is caught at the step that caused it.
        for (const Bytes &p : probe_points()) {
            bool denied = false;
            bool allowed = expected(p, &denied);
            std::string t = text_of(p);
            ASSERT_EQ(VEXOAutoBlockCheckDenied(t.c_str()), denied ? 1 : 0) << "step " << step << " " << t;
            ASSERT_EQ(VEXOAutoBlockInWhiteList(t.c_str()), allowed ? 1 : 0) << "step " << step << " " << t;
        }
    }
}

} // namespace
