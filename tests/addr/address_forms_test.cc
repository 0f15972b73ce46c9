/*
 * Checks the two conversions of an address text, to the short present form and to the full
 * upper-case standard form of eight groups, by their return values, the error slot and the log. A
 * table drives the first test: each row goes through both conversions, and a present result is fed
 * back into the standard one to show that both name the same address. The remaining tests vary the
 * arguments instead: sizes, null pointers, unterminated buffers and overlong texts. Where a
 * failure must leave the output alone, the buffer is filled with a known letter first.
 */
#include <cstring>
#include <string>

#include "support/sandbox.h"

namespace {

// A row with a standard form needs a present form too, because the test converts the present
// result back once the standard check has passed.
struct FormCase {
    const char *text;
    const char *present;  // nullptr: ERR_BAD_ADDRESS
    const char *standard; // nullptr: ERR_BAD_ADDRESS
};

const FormCase kCases[] = {
    {"192.168.1.10", "192.168.1.10", "0000:0000:0000:0000:0000:FFFF:C0A8:010A"},
    {"::ffff:192.168.1.10", "192.168.1.10", "0000:0000:0000:0000:0000:FFFF:C0A8:010A"},
    {"::FFFF:C0A8:010A", "192.168.1.10", "0000:0000:0000:0000:0000:FFFF:C0A8:010A"},
    {"0:0:0:0:0:ffff:102:304", "1.2.3.4", "0000:0000:0000:0000:0000:FFFF:0102:0304"},
    {"127.0.0.1", "127.0.0.1", "0000:0000:0000:0000:0000:FFFF:7F00:0001"},
    {"2001:DB8::1", "2001:db8::1", "2001:0DB8:0000:0000:0000:0000:0000:0001"},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:0DB8:0000:0000:0001:0000:0000:0001"},
    {"fe80::1", "fe80::1", "FE80:0000:0000:0000:0000:0000:0000:0001"},
    {"::1", "::1", "0000:0000:0000:0000:0000:0000:0000:0001"},
    {"::", "::", "0000:0000:0000:0000:0000:0000:0000:0000"},
    {"::ffff:0:0:1", "::ffff:0:0:1", "0000:0000:0000:0000:FFFF:0000:0000:0001"},
    {"::1.2.3.4", "::1.2.3.4", "0000:0000:0000:0000:0000:0000:0102:0304"},
    {"::ffff", "::ffff", "0000:0000:0000:0000:0000:0000:0000:FFFF"},
    // Texts that are no numeric address fail in both conversions.
    {"localhost", nullptr, nullptr},
    {"1.2.3", nullptr, nullptr},
    {"01.2.3.4", nullptr, nullptr},
    {"1.2.3.256", nullptr, nullptr},
    {"1.2.3.4:80", nullptr, nullptr},
    {"[::1]", nullptr, nullptr},
    {"fe80::1%eth0", nullptr, nullptr},
    {" 1.2.3.4", nullptr, nullptr},
    {"1.2.3.4 ", nullptr, nullptr},
    {"", nullptr, nullptr},
};

class AddressForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(AddressForms, ConvertAsTheTableSays)
{
    const FormCase &c = GetParam();
    char present[46];
    char standard[46];
    std::memset(present, 'x', sizeof present);
    std::memset(standard, 'x', sizeof standard);
    // Clears the slot so that an error left by an earlier call cannot pass for this one's.
    VLIBCErrSetEx(0, "", 0);
    int rc = VEXOAutoBlockIPToPresentFormat(c.text, present, sizeof present);
    if (c.present != nullptr) {
        // Stops the case here on failure, since present is used as input further down.
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(present, c.present);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_to_present_format.cc");
        EXPECT_EQ(present[0], 'x') << "output written on failure";
    }
    rc = VEXOAutoBlockIPToStandardFormat(c.text, standard, sizeof standard);
    if (c.standard != nullptr) {
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(standard, c.standard);
        // The standard form of the present form equals that of the input.
        char again[46];
        ASSERT_EQ(VEXOAutoBlockIPToStandardFormat(present, again, sizeof again), 0);
        EXPECT_STREQ(again, c.standard);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
        EXPECT_STREQ(VLIBCErrorGetFile(), "autoblock_ip_to_standard_format.cc");
        EXPECT_EQ(standard[0], 'x');
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AddressForms, ::testing::ValuesIn(kCases));

TEST(AddressFormArguments, SizesBelow46AndNullsAreRejectedUntouched)
{
    char buf[64];
    // Each row has one fault: 45 is one below the smallest size taken, and the null rows give a
    // size that would pass.
    struct {
        const char *text;
        char *out;
        int size;
    } bad[] = {{"1.2.3.4", buf, 45}, {"1.2.3.4", buf, -1}, {nullptr, buf, 46}, {"1.2.3.4", nullptr, 46}};
    for (const auto &b : bad) {
        std::memset(buf, 'x', sizeof buf);
        vexotest::clear_syslog();
        EXPECT_EQ(VEXOAutoBlockIPToPresentFormat(b.text, b.out, b.size), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_TRUE(vexotest::syslog_contains("autoblock_ip_to_present_format.cc:")) << "present form logs";
        EXPECT_TRUE(vexotest::syslog_contains(std::string("size=") + std::to_string(b.size)));
        // Drops the present form's lines, or the check for silence below would see them.
        vexotest::clear_syslog();
        EXPECT_EQ(VEXOAutoBlockIPToStandardFormat(b.text, b.out, b.size), -1);
        EXPECT_EQ(VLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_TRUE(vexotest::syslog_lines().empty()) << "standard form logs nothing";
        EXPECT_EQ(buf[0], 'x');
    }
    EXPECT_EQ(VEXOAutoBlockIPToPresentFormat("1.2.3.4", buf, 46), 0);
    EXPECT_EQ(VEXOAutoBlockIPToStandardFormat("1.2.3.4", buf, 46), 0);
}

TEST(AddressFormArguments, BadParameterLogReadsNoUnterminatedOutput)
{
    // An output buffer without a NUL is shown only within the size given.
    char out[8];
    std::memset(out, 'y', sizeof out);
    vexotest::clear_syslog();
    EXPECT_EQ(VEXOAutoBlockIPToPresentFormat("1.2.3.4", out, 8), -1);
    ASSERT_EQ(vexotest::syslog_lines().size(), 1u);
    // The comma right after eight y's shows that reading stopped at the size, as the array holds
    // no NUL.
    EXPECT_NE(vexotest::syslog_lines()[0].find("szIP=1.2.3.4: szPresentIP=yyyyyyyy, size=8"), std::string::npos)
        << vexotest::syslog_lines()[0];
}

// A caller's text in an error line is the caller's choice: the line is cut
// to 255 bytes.
TEST(AddressFormArguments, BadParameterLogLineIsCutTo255Bytes)
{
    const std::string huge(100000, '1');
    char out[8] = {};
    vexotest::clear_syslog();
    // Size 8 is too small, which sends the long text down the logging path.
    EXPECT_EQ(VEXOAutoBlockIPToPresentFormat(huge.c_str(), out, 8), -1);
    ASSERT_EQ(vexotest::syslog_lines().size(), 1u);
    const std::string line = vexotest::syslog_lines()[0];
    EXPECT_EQ(line.size(), 255u);
    EXPECT_EQ(line.rfind("autoblock_ip_to_present_format.cc:", 0), 0u) << line.substr(0, 80);
}

TEST(AddressFormArguments, StandardFormParsesOnlyTheFirst45Characters)
{
    // 45 characters that form an address, then more: the standard form still
    // converts, the present form (which parses the whole text) does not.
    // Build an address of exactly 45 characters: 6 groups of 4 hex digits
    // with colons (30) + "255.255.255.255" (15).
    std::string a45 = "0000:0000:0000:0000:0000:ffff:255.255.255.255";
    ASSERT_EQ(a45.size(), 45u);
    std::string longer = a45 + "junk";
    char out[46];
    ASSERT_EQ(VEXOAutoBlockIPToStandardFormat(longer.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "0000:0000:0000:0000:0000:FFFF:FFFF:FFFF");
    EXPECT_EQ(VEXOAutoBlockIPToPresentFormat(longer.c_str(), out, sizeof out), -1);
    EXPECT_EQ(VLIBCErrGet(), ERR_BAD_ADDRESS);
    // The same 45 characters without the tail convert, so the junk alone caused the failure above;
    // as a mapped address they come out in dotted form.
    ASSERT_EQ(VEXOAutoBlockIPToPresentFormat(a45.c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "255.255.255.255");
}

} // namespace
