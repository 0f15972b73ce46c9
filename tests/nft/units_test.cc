// The daemon's parts: its settings, the elements of a coverage, the
// mirror's replacement of a range, the commands of its table and the look
// whether the table is there (in a network namespace of a child's own).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "elements.h"
#include "kernel.h"
#include "ruleset.h"
#include "settings.h"

namespace {

using vexonft::Element;
using vexonft::Settings;
using vexo::net::Bytes;

// Two parts: a table that checks only the reason returned for a text, then one accepted text whose
// parsed fields are read back.
TEST(NftSettings, BadValuesAndUnknownKeysNameTheKey)
{
    struct {
        std::string text, message; // message: the start of the reason; empty: accepted
    } cases[] = {
        {"", ""},
        {"# nothing but a comment\n\n", ""},
        {"table=\"shield_2\"\npriority='-150'\naction=reject\nports=\"tcp:22,445 udp:2049,6000-6010\"\n", ""},
        {"keep_on_stop=\"yes\"\nports=\"\"\n", ""},
        {"table=\"2shield\"\n", "table: not a letter"},
        {"table=\"a b\"\n", "table: not a letter"},
        {"table=\"\"\n", "table: not a letter"},
        {"table=\"" + std::string(65, 'a') + "\"\n", "table: not a letter"},
        {"priority=\"-1001\"\n", "priority: not a number"},
        {"priority=\"10x\"\n", "priority: not a number"},
        {"action=\"accept\"\n", "action: not \"drop\" or \"reject\""},
        {"ports=\"22\"\n", "ports: not PROTOCOL:PORT"},
        {"ports=\"icmp:1\"\n", "ports: not PROTOCOL:PORT"},
        {"ports=\"tcp:0\"\n", "ports: not a port"},
        {"ports=\"tcp:65536\"\n", "ports: not a port"},
        {"ports=\"tcp:22,\"\n", "ports: not a port"},
        {"ports=\"udp:20-10\"\n", "ports: not a port"},
        {"keep_on_stop=\"true\"\n", "keep_on_stop: not \"yes\" or \"no\""},
        {"tables=\"x\"\n", "unknown key: tables"},
        {"garbage\n", "a line without '='"},
    };
    // A message is compared as a prefix, so the parser may add detail after it. An accepted text
    // must give an exactly empty reason.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A new object for each case, so a value set by one text cannot leak into the next.
        Settings s;
        const std::string why = vexonft::parse_settings(c.text, s);
        if (c.message.empty())
            EXPECT_EQ(why, "");
        else
            EXPECT_EQ(why.substr(0, c.message.size()), c.message) << why;
    }
    // The text sets neither table nor priority, so the values expected for those two are the
    // defaults.
    Settings s;
    ASSERT_EQ(vexonft::parse_settings("ports=\"tcp:22,445 udp:2049\"\naction=\"reject\"\n", s), "");
    EXPECT_EQ(s.table, "vexoautoblock");
    EXPECT_EQ(s.priority, -10);
    EXPECT_TRUE(s.reject);
    // Fatal, unlike the checks above it: the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(s.ports.size(), 2u);
    EXPECT_EQ(s.ports[0].protocol, "tcp");
    EXPECT_EQ(s.ports[0].ports, (std::vector<std::string>{"22", "445"}));
    EXPECT_EQ(s.ports[1].protocol, "udp");
}

// The check here cannot be fatal, since the function returns a value: a mistyped address fails the
// test, yet the caller goes on.
Bytes at(const char *text)
{
    Bytes a{};
    EXPECT_TRUE(vexo::net::parse_address(text, &a)) << text;
    return a;
}

// For allow and deny, no value means no such entry, 0 an entry without an end, and another number
// the last second in which it holds.
vexo::cover::Span span(const char *first, const char *last, std::optional<int32_t> allow, std::optional<int32_t> deny)
{
    return {at(first), at(last), allow, deny};
}

// Turns elements into strings so that whole lists compare in one check, order included. The expiry
// is appended as a plain number instead of a timeout, which would depend on the current time; 0
// adds nothing.
std::vector<std::string> texts(const std::vector<Element> &v)
{
    std::vector<std::string> out;
    for (const Element &e : v)
        out.push_back(vexonft::element_text(e, 0, false) + (e.expire ? " until " + std::to_string(e.expire) : ""));
    return out;
}

TEST(NftElements, AllowWinsLoopbackIsCutOutAndFamiliesSplit)
{
    std::vector<Element> elements;
    std::vector<vexonft::Boundary> boundaries;
    vexonft::elements_of(
        {
            // In address order, IPv6 space: IPv4 comes as ::ffff:a.b.c.d.
            span("::", "::2", std::nullopt, 0),                          // ::1 cut out
            span("::fffe:ffff:ffff", "::ffff:0.0.0.1", std::nullopt, 0), // across the start of IPv4
            span("10.0.0.0", "10.0.0.255", std::nullopt, 0),            // denied for ever
            span("10.0.1.0", "10.0.1.0", 0, 0),                          // allowed for ever
            span("10.0.1.1", "10.0.1.1", 100, 200),                      // allowed, denied from 101 on
            span("10.0.1.2", "10.0.1.2", 300, 200),                      // the allow entry outlasts the deny
            span("10.0.1.3", "10.0.1.9", std::nullopt, 500),             // denied until 500
            span("10.0.1.10", "10.0.1.20", std::nullopt, 500),           // joins the one before
            span("126.255.255.255", "128.0.0.0", std::nullopt, 0),       // across loopback
        },
        &elements, &boundaries);
    EXPECT_EQ(texts(elements), (std::vector<std::string>{
                                   ":: . 0-255",
                                   "::2 . 0-255",
                                   "::fffe:ffff:ffff . 0-255",
                                   "0.0.0.0-0.0.0.1 . 0-255",
                                   "10.0.0.0-10.0.0.255 . 0-255",
                                   "10.0.1.3-10.0.1.20 . 0-255 until 500",
                                   "126.255.255.255 . 0-255",
                                   "128.0.0.0 . 0-255",
                               }));
    ASSERT_EQ(boundaries.size(), 1u);
    EXPECT_EQ(boundaries[0].at, 101);
    EXPECT_EQ(boundaries[0].lo, at("10.0.1.1"));
}

TEST(NftElements, TimeoutRunsFromNowToTheEndOfTheLastSecond)
{
    // Expiry 1000 includes the whole of that second, so the end is at 1001000 ms. Seen from 999500
    // ms, 1500 ms remain, written 1s500ms.
    const Element e{at("192.0.2.1"), at("192.0.2.9"), 1000};
    EXPECT_EQ(vexonft::element_text(e, 999500, true), "192.0.2.1-192.0.2.9 . 0-255 timeout 1s500ms");
    // The end has already passed here; the text still carries the smallest positive timeout, not
    // zero or a negative one.
    EXPECT_EQ(vexonft::element_text(e, 2000000, true), "192.0.2.1-192.0.2.9 . 0-255 timeout 1ms");
    // Days ahead: a bare number of milliseconds that large is refused.
    EXPECT_EQ(vexonft::element_text({at("192.0.2.1"), at("192.0.2.1"), 864000}, 0, true),
              "192.0.2.1 . 0-255 timeout 10d1s");
    // Expiry 0 means no end, so no timeout is written even though one is asked for.
    EXPECT_EQ(vexonft::element_text({at("2001:db8::1"), at("2001:db8::1"), 0}, 5, true), "2001:db8::1 . 0-255");
    // The same end as for the timeout: 1001000 ms is already expired, one millisecond earlier is
    // not.
    EXPECT_TRUE(vexonft::expired(e, 1001000));
    EXPECT_FALSE(vexonft::expired(e, 1000999));
}

// The mirror holds one element; a change inside or beside it.
TEST(NftMirror, ReplacingARangeKeepsThePartsOutsideAndJoinsNeighbours)
{
    const Element whole{at("10.0.0.0"), at("10.0.0.255"), 0};
    struct {
        const char *name, *lo, *hi;
        std::vector<Element> fresh;
        std::vector<std::string> removed, added;
    } cases[] = {
        {"an allow entry inside punches a hole", "10.0.0.7", "10.0.0.7", {}, {"10.0.0.0-10.0.0.255 . 0-255"},
         {"10.0.0.0-10.0.0.6 . 0-255", "10.0.0.8-10.0.0.255 . 0-255"}},
        {"an unchanged range changes nothing", "10.0.0.7", "10.0.0.7", {{at("10.0.0.7"), at("10.0.0.7"), 0}}, {}, {}},
        {"a later expiry inside splits it in three", "10.0.0.0", "10.0.0.0", {{at("10.0.0.0"), at("10.0.0.0"), 9}},
         {"10.0.0.0-10.0.0.255 . 0-255"},
         {"10.0.0.0 . 0-255 until 9", "10.0.0.1-10.0.0.255 . 0-255"}},
        {"a neighbour of the same expiry joins it", "10.0.1.0", "10.0.1.3", {{at("10.0.1.0"), at("10.0.1.3"), 0}},
         {"10.0.0.0-10.0.0.255 . 0-255"}, {"10.0.0.0-10.0.1.3 . 0-255"}},
        {"a range far away leaves it alone", "10.9.0.0", "10.9.0.0", {{at("10.9.0.0"), at("10.9.0.0"), 0}}, {},
         {"10.9.0.0 . 0-255"}},
        {"the whole range gone", "0.0.0.0", "255.255.255.255", {}, {"10.0.0.0-10.0.0.255 . 0-255"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vexonft::Mirror m;
        m.reset({whole});
        vexonft::Batch batch;
        // The time given is 0 and the starting element has no expiry, so nothing in these cases is
        // left out for having run out.
        m.replace(at(c.lo), at(c.hi), c.fresh, 0, &batch);
        EXPECT_EQ(texts({batch.removed.begin(), batch.removed.end()}), c.removed);
        EXPECT_EQ(texts({batch.added.begin(), batch.added.end()}), c.added);
    }
    // An element whose timeout ran out is gone from the kernel: never deleted.
    vexonft::Mirror m;
    m.reset({{at("10.0.0.0"), at("10.0.0.9"), 5}});
    vexonft::Batch batch;
    m.replace(at("10.0.0.3"), at("10.0.0.3"), {}, 6000, &batch);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(m.count(true), 0u);
}

TEST(NftRuleset, ChainsReturnForLoopbackAndCloseOnlyTheChosenPorts)
{
    Settings s;
    ASSERT_EQ(vexonft::parse_settings("table=t\npriority=-20\naction=reject\nports=\"tcp:22 udp:53,67\"\n", s), "");
    // The number picks the sets the rules refer to: with 1 they match against deny4_1 and deny6_1,
    // and deny4_0 is deleted.
    const std::string t = vexonft::swap_in(s, 1);
    // Each text is searched for by itself, so this loop says nothing about order. With
    // action=reject, TCP is answered by a reset and UDP by an ICMP error.
    for (const char *want : {
             "add chain inet t input { type filter hook input priority -20; policy accept; }",
             "add chain inet t forward { type filter hook forward priority -20; policy accept; }",
             "add rule inet t input iif \"lo\" return",
             "add rule inet t input ip saddr 127.0.0.0/8 return",
             "add rule inet t input ip6 saddr ::1 return",
             "add rule inet t input ip saddr . ip protocol @deny4_1 tcp dport { 22 } reject with tcp reset",
             "add rule inet t input ip6 saddr . ip6 nexthdr @deny6_1 udp dport { 53, 67 } reject with icmpx type "
             "admin-prohibited",
             "delete set inet t deny4_0",
         })
        EXPECT_NE(t.find(want), std::string::npos) << want << "\n" << t;
    // Loopback returns come before any verdict.
    EXPECT_LT(t.find("ip6 saddr ::1 return"), t.find("reject"));
}

// The work happens in a forked child, so the test process keeps its own network namespace. The
// child sends one letter per step through a pipe, and the parent does the judging.
TEST(NftKernel, TablePresentSeesOnlyTheInetTableOfThatName)
{
    // Each step's commands, then whether "shield" is there: y, n, or ?
    // for no answer.
    const char *steps[][2] = {
        {"", "n"},
        {"add table ip shield\nadd table inet shield_2\n", "n"}, // another family, another name
        {"add table inet shield\n", "y"},
        {"add set inet shield s { type ipv4_addr; }\n", "y"},
        {"delete table inet shield\n", "n"},
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string got;
        // Creating a network namespace needs privilege. A lone "-" tells the parent that this
        // failed, and it skips the test.
        if (::unshare(CLONE_NEWNET) != 0) {
            got = "-";
        } else {
            // Created after unshare, so that whatever it opens belongs to the new namespace and
            // not to the host's.
            vexonft::Kernel kernel;
            for (const auto &step : steps) {
                // The first step has no commands and only looks. A failed command adds "!", which
                // the expected text never contains, so the comparison in the parent fails.
                if (*step[0] != '\0' && !kernel.run(step[0]))
                    got += "!";
                const std::optional<bool> present = vexonft::table_present("shield");
                // The missing answer is tested first, because an empty optional must not be
                // dereferenced.
                got += !present ? "?" : *present ? "y" : "n";
            }
        }
        (void)!::write(fds[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // Zeroed and read one byte short of its size, so the text is always terminated.
    char buf[64] = {};
    // One read is enough: the child writes its few letters in a single call. If it dies before
    // writing, the read returns 0, since the parent has closed its own write end, and the empty
    // text fails the comparison.
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) == "-")
        GTEST_SKIP() << "no network namespace of our own (not root)";
    // Joins the expected letters in step order, which gives "nnyyn".
    std::string want;
    for (const auto &step : steps)
        want += step[1];
    EXPECT_EQ(std::string(buf), want);
}

} // namespace
