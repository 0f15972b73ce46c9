// Network entries through the public API: what is stored and rejected, and
// how the decisions read them next to address rows.
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "net/cidr.h"
#include "support/db_rows.h"
#include "support/sandbox.h"

namespace {

using namespace vexotest;
using vexo::net::Bytes;
using vexo::net::Network;

int32_t in(int seconds) { return static_cast<int32_t>(std::time(nullptr)) + seconds; }

// An address row as the bulk add stores it.
void add_address(const char *address, int deny, int32_t expire)
{
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, address);
    ASSERT_EQ(VEXOAutoBlockIPListAdd(list, expire, deny, 1), 0);
    VLIBCSzListFree(list);
}

std::string text_of(const Bytes &a)
{
    Network n = vexo::net::network_of(a, 128);
    std::string t = vexo::net::format_network(n);
    return t.substr(0, t.rfind('/'));
}

class NetEntryTest : public SandboxTest {};

TEST_F(NetEntryTest, BadNetworksAreRejectedWithTheirCodeAndStoreNothing)
{
    static const struct {
        const char *text;
        int deny;
        int code;
    } cases[] = {
        {nullptr, 1, ERR_BAD_PARAMETERS},          {"10.0.0.1/8", 1, ERR_BAD_ADDRESS},
        {"10.0.0.0/33", 0, ERR_BAD_ADDRESS},       {"fe80::/10%eth0", 1, ERR_BAD_ADDRESS},
        {"::ffff:10.0.0.0/64", 1, ERR_BAD_ADDRESS}, {"10.0.0.5", 1, ERR_BAD_ADDRESS},
        {"127.0.0.0/8", 1, ERR_BAD_PARAMETERS},    {"::/64", 1, ERR_BAD_PARAMETERS},
        {"96.0.0.0/3", 1, ERR_BAD_PARAMETERS},     {"::ffff:127.0.0.0/120", 1, ERR_BAD_PARAMETERS},
    };
    for (const auto &c : cases) {
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VEXOAutoBlockNetAdd(c.text, 0, c.deny), -1) << (c.text ? c.text : "NULL");
        EXPECT_EQ(VLIBCErrGet(), c.code) << (c.text ? c.text : "NULL");
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_net_add.cc");
    }
    AutoBlockNetInfo *list = nullptr;
    int32_t count = -1, total = -1;
    ASSERT_EQ(VEXOAutoBlockNetListGet(1, 0, -1, &list, &count, &total), 0);
    EXPECT_EQ(total, 0);
    // Loopback may be allowed, only not denied.
    EXPECT_EQ(VEXOAutoBlockNetAdd("127.0.0.0/8", 0, 0), 0);
    EXPECT_EQ(VEXOAutoBlockNetDel("10.0.0.0/8"), 1);
    EXPECT_EQ(VEXOAutoBlockNetDel("10.0.0.1/8"), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
}

TEST_F(NetEntryTest, ListsArePagedInAddressOrderWithTheirTotal)
{
    AutoBlockNetInfo *list = nullptr;
    int32_t count = -1, total = -1;
    ASSERT_EQ(VEXOAutoBlockNetListGet(0, 0, 10, &list, &count, &total), 0); // no table yet
    EXPECT_EQ(total, 0);
    EXPECT_EQ(list, nullptr);

    ASSERT_EQ(VEXOAutoBlockNetAdd("2001:db8:1:2::/64", in(3600), 1), 0);
    ASSERT_EQ(VEXOAutoBlockNetAdd("198.51.100.0/24", 0, 1), 0);
    ASSERT_EQ(VEXOAutoBlockNetAdd("::ffff:10.0.0.0/104", 0, 1), 0);
    ASSERT_EQ(VEXOAutoBlockNetAdd("10.1.0.0/16", 0, 0), 0);
    ASSERT_EQ(VEXOAutoBlockNetAdd("192.0.2.0/24", in(-10), 1), 0); // expired
    ASSERT_EQ(VEXOAutoBlockNetAdd("198.51.100.0/24", in(7200), 1), 0); // replaces

    ASSERT_EQ(VEXOAutoBlockNetListGet(1, 1, 5, &list, &count, &total), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(total, 3);
    EXPECT_STREQ(list[0].network, "198.51.100.0/24");
    EXPECT_EQ(list[0].prefix, 24);
    EXPECT_EQ(list[0].expireTime, in(7200));
    EXPECT_STREQ(list[1].network, "2001:db8:1:2::/64");
    EXPECT_EQ(list[1].prefix, 64);
    VEXOAutoBlockNetInfoFree(list);
    list = nullptr;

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
            if (vexo::net::covers_loopback(n))
                continue;
            std::string text = vexo::net::format_network(n);
            ASSERT_EQ(VEXOAutoBlockNetAdd(text.c_str(), 0, 1), 0) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(f.address), 1) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(n.first).c_str()), 1) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(n.last).c_str()), 1) << text;
            Bytes below = n.first, above = n.last;
            if (vexo::net::previous_address(&below)) {
                EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(below).c_str()), 0) << text;
            }
            if (vexo::net::next_address(&above)) {
                EXPECT_EQ(VEXOAutoBlockCheckDenied(text_of(above).c_str()), 0) << text;
            }
            ASSERT_EQ(VEXOAutoBlockNetDel(text.c_str()), 0) << text;
            EXPECT_EQ(VEXOAutoBlockCheckDenied(f.address), 0) << text;
        }
    }
}

TEST_F(NetEntryTest, AllowAlwaysWinsOverDenyWhetherAddressOrNetwork)
{
    // Each case: the address's own row, a network around it, another,
    // enclosing network; then both answers.
    enum Row { None, Allow, Deny, AllowExpired, DenyExpired };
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
        reset_sandbox();
        write_settings(3, 10, 1);
        if (c.address != None)
            add_address("2001:db8:7:1::9", deny(c.address), expire(c.address));
        if (c.inner != None) {
            ASSERT_EQ(VEXOAutoBlockNetAdd("2001:db8:7:1::/64", expire(c.inner), deny(c.inner)), 0);
        }
        if (c.outer != None) {
            ASSERT_EQ(VEXOAutoBlockNetAdd("2001:db8::/32", expire(c.outer), deny(c.outer)), 0);
        }
        EXPECT_EQ(VEXOAutoBlockCheckDenied("2001:db8:7:1::9"), c.denied) << "case " << i;
        EXPECT_EQ(VEXOAutoBlockInWhiteList("2001:db8:7:1::9"), c.allowed) << "case " << i;
        i++;
    }
}

TEST_F(NetEntryTest, MappedAndPlainIpV4AreOneAddressForNetworks)
{
    ASSERT_EQ(VEXOAutoBlockNetAdd("198.51.100.0/24", 0, 1), 0);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.100.77"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("::ffff:198.51.100.77"), 1);
    EXPECT_EQ(VEXOAutoBlockCheckDenied("198.51.101.1"), 0);
    // The feature switch still rules the denial check.
    write_settings(0, 0, 1);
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
    std::mt19937 rng(17);
    Bytes base{};
    ASSERT_TRUE(vexo::net::parse_address("2001:db8::", &base));
    // Networks inside 2001:db8::/32 whose bits past 32 come from a few
    // values, so that they nest often.
    auto random_net = [&] {
        Bytes a = base;
        a[4] = static_cast<uint8_t>(rng() % 2 ? 0x80 : 0x81);
        a[5] = static_cast<uint8_t>(rng() % 3);
        a[15] = static_cast<uint8_t>(rng() % 4);
        static const int prefixes[] = {33, 40, 47, 48, 64, 120, 126, 127, 128};
        return vexo::net::network_of(a, prefixes[rng() % 9]);
    };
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
        auto same = [&](const Entry &e) { return e.net.first == n.first && e.net.last == n.last; };
        if (rng() % 4 == 0) {
            // An expired entry is released before the delete looks for it.
            bool had = std::erase_if(entries, [&](const Entry &e) {
                           return same(e) && getStatusCode(e.deny, e.expire) != AUTOBLOCK_STATUS_NONE;
                       }) > 0;
            std::erase_if(entries, same);
            ASSERT_EQ(VEXOAutoBlockNetDel(text.c_str()), had ? 0 : 1) << text;
        } else {
            int deny = static_cast<int>(rng() % 2);
            int32_t expire = rng() % 5 == 0 ? in(-100) : (rng() % 2 ? 0 : in(3600));
            ASSERT_EQ(VEXOAutoBlockNetAdd(text.c_str(), expire, deny), 0)
                << text << " " << (syslog_lines().empty() ? "" : syslog_lines().back());
            std::erase_if(entries, same);
            entries.push_back({n, deny, expire});
        }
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
