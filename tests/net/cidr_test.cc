// Network texts: what parses, how it is normalised, and why the rest is
// rejected.
#include <gtest/gtest.h>

#include "calls/cidr.h"

namespace {

using namespace vexo::net;

TEST(Cidr, TextsParseOrAreRejectedWithTheirReason)
{
    static const struct {
        const char *text;
        CidrError error;
        const char *normal; // format_network of the result
        bool loopback;
    } cases[] = {
        {"10.0.0.0/8", CidrError::None, "10.0.0.0/8", false},
        {"192.0.2.0/24", CidrError::None, "192.0.2.0/24", false},
        {"192.0.2.7/32", CidrError::None, "192.0.2.7/32", false},
        {"128.0.0.0/1", CidrError::None, "128.0.0.0/1", false},
        {"0.0.0.0/1", CidrError::None, "0.0.0.0/1", true},
        {"126.0.0.0/7", CidrError::None, "126.0.0.0/7", true},
        {"127.0.0.0/8", CidrError::None, "127.0.0.0/8", true},
        {"127.1.2.0/24", CidrError::None, "127.1.2.0/24", true},
        {"128.0.0.0/8", CidrError::None, "128.0.0.0/8", false},
        {"2001:DB8:1:2::/64", CidrError::None, "2001:db8:1:2::/64", false},
        {"2001:db8:0:0:0:0:0:0/32", CidrError::None, "2001:db8::/32", false},
        {"2001:db8::1/128", CidrError::None, "2001:db8::1/128", false},
        {"::/1", CidrError::None, "::/1", true},
        {"::1/128", CidrError::None, "::1/128", true},
        {"::/127", CidrError::None, "::/127", true},
        {"::/80", CidrError::None, "::/80", true}, // holds all of ::ffff:0:0/96
        {"::2/127", CidrError::None, "::2/127", false},
        {"8000::/1", CidrError::None, "8000::/1", false},
        {"::ffff:10.0.0.0/104", CidrError::None, "10.0.0.0/8", false},
        {"::ffff:192.0.2.0/120", CidrError::None, "192.0.2.0/24", false},
        {"::FFFF:C000:200/120", CidrError::None, "192.0.2.0/24", false},
        {"::ffff:127.0.0.0/104", CidrError::None, "127.0.0.0/8", true},
        {"::ffff:0.0.0.0/96", CidrError::None, "::ffff:0.0.0.0/96", true},
        {"::ffff:10.0.0.0/95", CidrError::MappedShort, nullptr, false},
        {"::ffff:0:0/64", CidrError::MappedShort, nullptr, false},
        {"10.0.0.1/8", CidrError::HostBits, nullptr, false},
        {"192.0.2.128/24", CidrError::HostBits, nullptr, false},
        {"2001:db8::1/64", CidrError::HostBits, nullptr, false},
        {"8000::/0", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/0", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/33", CidrError::BadPrefix, nullptr, false},
        {"2001:db8::/129", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/08", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/+8", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/8 ", CidrError::BadPrefix, nullptr, false},
        {"10.0.0.0/1000", CidrError::BadPrefix, nullptr, false},
        {"fe80::/10%eth0", CidrError::Zone, nullptr, false},
        {"fe80::%eth0/10", CidrError::Zone, nullptr, false},
        {"10.0.0.0", CidrError::NotAddress, nullptr, false},
        {"10.0.0/8", CidrError::NotAddress, nullptr, false},
        {" 10.0.0.0/8", CidrError::NotAddress, nullptr, false},
        {"host.example/24", CidrError::NotAddress, nullptr, false},
        {"/8", CidrError::NotAddress, nullptr, false},
        {"[2001:db8::]/32", CidrError::NotAddress, nullptr, false},
        {"", CidrError::NotAddress, nullptr, false},
    };
    for (const auto &c : cases) {
        Network n;
        CidrError e = parse_cidr(c.text, &n);
        EXPECT_EQ(e, c.error) << c.text;
        // After a rejection there is no network to look at, so n is not read.
        if (e != CidrError::None || c.normal == nullptr)
            continue;
        EXPECT_EQ(format_network(n), c.normal) << c.text;
        EXPECT_EQ(covers_loopback(n), c.loopback) << c.text;
        // The normal text must parse back to the same range, so a network can be stored or shown
        // as text without changing.
        Network again;
        ASSERT_EQ(parse_cidr(format_network(n), &again), CidrError::None) << c.text;
        EXPECT_EQ(again.first, n.first);
        EXPECT_EQ(again.last, n.last);
    }
}

TEST(Cidr, IpV4AndItsMappedFormAreOneNetwork)
{
    Network plain, mapped;
    ASSERT_EQ(parse_cidr("198.51.100.0/24", &plain), CidrError::None);
    ASSERT_EQ(parse_cidr("::ffff:198.51.100.0/120", &mapped), CidrError::None);
    // Both are held as 128-bit ranges, the /24 as 96 + 24 = 120 bits. written_prefix turns that
    // back into the IPv4 length.
    EXPECT_EQ(plain.first, mapped.first);
    EXPECT_EQ(plain.last, mapped.last);
    EXPECT_EQ(plain.written_prefix(), 24);
}

// Every prefix length of both families: the network's first and last
// addresses are inside, the neighbours on either side are not.
TEST(Cidr, NetworksHoldExactlyTheirRangeAtEveryPrefixLength)
{
    // The groups aaaa and 5555 alternate ones and zeros, and 170.85 is the same pattern in IPv4,
    // so prefixes end after set and after clear bits.
    Bytes v6{}, v4{};
    ASSERT_TRUE(parse_address("2001:db8:aaaa:5555:aaaa:5555:aaaa:5555", &v6));
    ASSERT_TRUE(parse_address("170.85.170.85", &v4));
    auto check = [](const Bytes &a, int prefix) {
        Network n = network_of(a, prefix);
        EXPECT_TRUE(contains(n, a)) << prefix;
        EXPECT_TRUE(contains(n, n.first)) << prefix;
        EXPECT_TRUE(contains(n, n.last)) << prefix;
        Bytes below = n.first, above = n.last;
        // There may be no neighbour: at prefix 1 the IPv6 address lies in ::/1, whose first
        // address has nothing below it.
        if (previous_address(&below)) {
            EXPECT_FALSE(contains(n, below)) << prefix;
        }
        if (next_address(&above)) {
            EXPECT_FALSE(contains(n, above)) << prefix;
        }
        // The range is 2^(128-prefix) addresses: last - first has exactly
        // the host bits set.
        for (int bit = 0; bit < 128; bit++) {
            bool host = bit >= prefix;
            // Bit 0 is the highest bit of byte 0. Bit 97, for example, is in byte 12 and is
            // shifted down by 6.
            bool differs = ((n.first[bit / 8] ^ n.last[bit / 8]) >> (7 - bit % 8)) & 1;
            // Stops at the first wrong bit, as one bad boundary would otherwise report many bits
            // for the same prefix.
            ASSERT_EQ(differs, host) << prefix << " bit " << bit;
        }
    };
    // Starts at 1 because a prefix of 0 is not accepted as a network.
    for (int p = 1; p <= 128; p++)
        check(v6, p);
    // IPv4 lives in the mapped range, so 97 to 128 here are the written lengths /1 to /32.
    for (int p = 97; p <= 128; p++)
        check(v4, p);
}

TEST(Cidr, LoopbackAddresses)
{
    static const struct {
        const char *text;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true}, {"127.255.255.255", true}, {"::ffff:127.0.0.2", true}, {"::1", true},
        {"128.0.0.1", false}, {"::2", false}, {"::127.0.0.1", false}, {"126.255.255.255", false},
    };
    for (const auto &c : cases) {
        Bytes a{};
        ASSERT_TRUE(parse_address(c.text, &a)) << c.text;
        EXPECT_EQ(is_loopback(a), c.loopback) << c.text;
    }
}

} // namespace
