// Log texts: what reaches a line is escaped and cut, whoever chose it.
#include <gtest/gtest.h>
#include <string>

#include "core/log_text.h"
#include "support/sandbox.h"
#include "vexoautoblock.h"

namespace {

using namespace vexotest;

TEST(LogText, ControlsInvalidUtf8AndBackslashAreEscapedValidUtf8Kept)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"evil\nsshd[1]: Accepted", "evil\\x0Asshd[1]: Accepted"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\r\x1b\x7f", "\\x09\\x0D\\x1B\\x7F"},
        {"back\\slash", "back\\x5Cslash"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"\xc2\x85", "\\xC2\\x85"},                 // NEL, a C1 control
        {"\xc0\xaf", "\\xC0\\xAF"},                 // overlong '/'
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},         // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xe2\x82", "\\xE2\\x82"},                 // cut short
        {"\xe2\x82x", "\\xE2\\x82x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vexo::escaped(c.in), c.out) << c.in;
}

// The cut falls after escaping and never splits an escape or a character.
TEST(LogText, CutNeverSplitsAnEscapeOrACharacter)
{
    const struct {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"abcdef", 4, "abcd"},
        {"ab\n", 4, "ab"},
        {"ab\ncd", 6, "ab\\x0A"},
        {"a\xe2\x82\xac", 3, "a"},
        {"a\xe2\x82\xac", 4, "a\xe2\x82\xac"},
    };
    for (const auto &c : cases) {
        bool cut = false;
        EXPECT_EQ(vexo::escaped(c.in, c.max, &cut), c.out) << c.in;
        EXPECT_EQ(cut, c.out.size() < vexo::escaped(c.in, 1000).size()) << c.in;
    }
    const std::string huge(1 << 20, '\n');
    EXPECT_EQ(vexo::escaped(huge).size(), 252u); // 63 whole escapes
}

// The library's own lines (the stand-in's event line among them) show a
// caller's service name escaped; the event keeps it for JSON to escape.
class LogLineTest : public SandboxTest {};

TEST_F(LogLineTest, LibraryLinesShowACallersTextEscaped)
{
    write_settings(3, 10, 1);
    clear_syslog();
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("198.51.100.7", "svc\nsshd[1]: Accepted password for root"), 0);
    bool seen = false;
    for (const std::string &l : syslog_lines()) {
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_LE(l.size(), vexo::kLogTextMax) << l;
        seen = seen || l.find("[svc\\x0Asshd[1]: Accepted password for root]") != std::string::npos;
    }
    EXPECT_TRUE(seen);
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][1], "svc\nsshd[1]: Accepted password for root");
}

} // namespace
