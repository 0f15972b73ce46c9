// The network keys of the settings file: values, defaults, and bad values
// that read as the default, are named, and leave the other keys readable.
#include "support/sandbox.h"

namespace {

using namespace vexotest;

class NetSettingsTest : public SandboxTest {};

// A row gives the network lines of one file and the four results they must lead to. A key that is
// missing and a key with a bad value both read as the default, 128, 32 or 1.0; only the bad value
// sets a bit in the mask.
TEST_F(NetSettingsTest, EachKeyReadsAsItsValueOrItsDefault)
{
    static const struct {
        const char *lines;
        int v6, v4;
        double growth;
        // A mask with one bit for each key whose deciding line was bad. In the last row abc
        // replaces the earlier 56, so IPv6 reads 128 and not 56, and the 99 for IPv4 adds the
        // second bit.
        uint32_t bad;
    } cases[] = {
        {"", 128, 32, 1.0, 0},
        {"autoblock_ipv6_prefix=\"64\"\nautoblock_ipv4_prefix=24\nautoblock_expire_growth=\"1.5\"\n", 64, 24, 1.5, 0},
        {"autoblock_ipv6_prefix=1\nautoblock_ipv4_prefix=1\nautoblock_expire_growth=1\n", 1, 1, 1.0, 0},
        {"autoblock_ipv6_prefix=128\nautoblock_ipv4_prefix=32\nautoblock_expire_growth=2.0\n", 128, 32, 2.0, 0},
        {"autoblock_ipv6_prefix=0\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX},
        {"autoblock_ipv6_prefix=129\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX},
        {"autoblock_ipv6_prefix=64x\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX},
        {"autoblock_ipv4_prefix=33\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX},
        {"autoblock_ipv4_prefix=-24\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX},
        {"autoblock_ipv4_prefix=\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX},
        {"autoblock_expire_growth=0.5\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH},
        {"autoblock_expire_growth=1e3\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH},
        {"autoblock_expire_growth=inf\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH},
        {"autoblock_expire_growth=2.\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH},
        {"autoblock_expire_growth=-2\n", 128, 32, 1.0, AUTOBLOCK_NETCONF_BAD_EXPIRE_GROWTH},
        // The last line of a key decides, also after a bad one.
        {"autoblock_ipv6_prefix=abc\nautoblock_ipv6_prefix=56\n", 56, 32, 1.0, 0},
        {"autoblock_ipv6_prefix=56\nautoblock_ipv6_prefix=abc\nautoblock_ipv4_prefix=99\n", 128, 32, 1.0,
         AUTOBLOCK_NETCONF_BAD_IPV6_PREFIX | AUTOBLOCK_NETCONF_BAD_IPV4_PREFIX},
    };
    for (const auto &c : cases) {
        write_settings_text(std::string("autoblock_attempts=3\nautoblock_attempt_minutes=10\n"
                                        "autoblock_expire_days=1\n") +
                            c.lines);
        // Zeroed for each row: no row expects a zero prefix or growth, so a field the getter left
        // unset fails the check.
        AutoBlockNetConf net = {};
        // A bad value is no failure of the call: it returns 0 for these rows too and reports
        // through badKeys.
        ASSERT_EQ(VEXOAutoBlockConfGetNet(&net), 0) << c.lines;
        EXPECT_EQ(net.ipv6Prefix, c.v6) << c.lines;
        EXPECT_EQ(net.ipv4Prefix, c.v4) << c.lines;
        EXPECT_DOUBLE_EQ(net.expireGrowth, c.growth) << c.lines;
        EXPECT_EQ(net.badKeys, c.bad) << c.lines;
        AutoBlockConf conf = {};
        ASSERT_EQ(VEXOAutoBlockConfGet(&conf), 0) << c.lines;
        EXPECT_EQ(conf.attempts, 3);
        EXPECT_EQ(conf.expireDays, 1);
    }
}

TEST_F(NetSettingsTest, MissingFileFailsLikeTheOtherGetter)
{
    ::unlink(VEXO_CONF_PATH);
    // Seven is none of the defaults, so a getter that filled in 128 before it failed would be
    // noticed.
    AutoBlockNetConf net = {7, 7, 7.0, 7};
    EXPECT_EQ(VEXOAutoBlockConfGetNet(&net), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(net.ipv6Prefix, 7); // untouched
    // The file is still missing here, so this error also shows that the null argument is reported
    // ahead of the absent file.
    EXPECT_EQ(VEXOAutoBlockConfGetNet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
}

} // namespace
