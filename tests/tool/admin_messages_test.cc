// What the administration commands say when something is off: the settings
// file's faults by line with the key meant, mistyped commands and options,
// networks with host bits, counts in words, resets that found nothing, and
// zones the C library does not know.
#include <ctime>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/sandbox.h"
#include "tool_run.h"

namespace {

using namespace vexotest;
using namespace tooltest;
using nlohmann::json;

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

constexpr const char *kGood = "autoblock_attempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n";

class AdminMessagesTest : public SandboxTest {};

TEST_F(AdminMessagesTest, SettingsFaultsAreNamedByLineWithTheKeyMeant)
{
    static const struct {
        std::string settings;
        bool enabled;     // whether deny entries are enforced with it
        const char *says; // in check-config's complaints and in the overview
    } cases[] = {
        // The whole file is refused for a comment after a value.
        {std::string("autoblock_attempts=\"3\"  # three\n") + "autoblock_attempt_minutes=10\n", false,
         "line 1: autoblock_attempts=\"3\"  # three has text after its value ('# three'): a comment stands on a "
         "line of its own"},
        {"autoblock_attempts=3 tries\nautoblock_attempt_minutes=10\n", false,
         "line 1: autoblock_attempts=3 tries has text after its value ('tries')"},
        {"autoblock_attempt_minutes=10\nautoblock_attempts=3#three\n", false,
         "line 2: autoblock_attempts=3#three has text after its value ('#three')"},
        // A misspelt key reads as absent: named with the key meant.
        {"autoblock_atempts=3\nautoblock_attempt_minutes=10\nautoblock_expire_days=1\n", true,
         "line 1: autoblock_atempts is no key of the auto-block settings, so it is not read (did you mean "
         "autoblock_attempts?)"},
        {std::string(kGood) + "autoblock_ipv4_prefx=24\n", true, "(did you mean autoblock_ipv4_prefix?)"},
        {std::string(kGood) + "autoblock-expire-days=2\n", true,
         "line 4: autoblock-expire-days is not read (did you mean autoblock_expire_days?)"},
        {std::string(kGood) + "autoblock_wishes=9\n", true,
         "line 4: autoblock_wishes is no key of the auto-block settings, so it is not read"},
        {std::string(kGood) + "autoblock_expire_days=2\n", true,
         "line 4: autoblock_expire_days is given again (first on line 3); the last one counts"},
        {std::string(kGood) + "autoblock_ipv4_prefix 24\n", true, "line 4: autoblock_ipv4_prefix has no '='"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        write_settings_text(c.settings);
        ProgramRun check = tool({"check-config"});
        EXPECT_EQ(check.status, 1);
        EXPECT_TRUE(has(check.err, c.says)) << check.err;
        ProgramRun overview = tool({"status"});
        EXPECT_EQ(overview.status, 0);
        EXPECT_TRUE(has(overview.out, c.says)) << overview.out;
        EXPECT_TRUE(has(overview.out, c.enabled ? "enforcement   on\n" : "enforcement   off\n")) << overview.out;
    }
    // The platform's own keys are not ours to judge.
    write_settings_text(std::string(kGood) + "hostname=nas\nlanguage=en\n# autoblock_attempts=5\n");
    ProgramRun check = tool({"check-config"});
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(AdminMessagesTest, MessagesTable)
{
    static const struct {
        Args args;
        const char *settings; // nullptr: the fixture's
        int status;
        const char *out; // expected in stdout, or nullptr
        const char *err; // expected in stderr, or nullptr
    } cases[] = {
        {{"stauts"}, nullptr, 64, nullptr, "unknown command 'stauts'; did you mean 'status'?"},
        {{"lsit", "--json"}, nullptr, 64, nullptr, "did you mean 'list'?"},
        {{"Check-Config"}, nullptr, 64, nullptr, "did you mean 'check-config'?"},
        {{"list", "--jsn"}, nullptr, 64, nullptr, "list: unknown option '--jsn'; did you mean --json?"},
        {{"add", "--deny", "10.0.0.1/8"}, nullptr, 1, nullptr,
         "'10.0.0.1/8': host bits set after the prefix; did you mean 10.0.0.0/8?"},
        {{"del", "2001:db8::1/32"}, nullptr, 1, nullptr, "did you mean 2001:db8::/32?"},
        {{"status", "::ffff:10.1.2.3/104"}, nullptr, 1, nullptr, "did you mean 10.0.0.0/8?"},
        {{"--help"}, nullptr, 0, "--days 0, or no --days: never expires", nullptr},
        {{"check-config"}, "autoblock_attempts=1\nautoblock_attempt_minutes=1\nautoblock_expire_days=1\n", 0,
         "settings ok: 1 failed attempt within 1 minute blocks an address for 1 day\n", nullptr},
        {{"check-config"}, "autoblock_attempts=2\nautoblock_attempt_minutes=5\nautoblock_expire_days=0\n", 0,
         "settings ok: 2 failed attempts within 5 minutes block an address for ever\n", nullptr},
        {{"attempts"}, "autoblock_attempts=1\nautoblock_attempt_minutes=1\nautoblock_expire_days=1\n", 0,
         "0 addresses with live failed attempts in the last 1 minute\n", nullptr},
        {{"list"}, nullptr, 0, "0 of 0 entries of the deny list\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (c.settings != nullptr)
            write_settings_text(c.settings);
        ProgramRun r = tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(c.out == nullptr || has(r.out, c.out)) << r.out;
        EXPECT_TRUE(c.err == nullptr || has(r.err, c.err)) << r.err;
        write_settings_text(kGood);
    }
    // Nothing near enough: no guess.
    EXPECT_FALSE(has(tool({"frobnicate"}).err, "did you mean"));
    ASSERT_EQ(tool({"add", "--deny", "10.0.0.5"}).status, 0);
    EXPECT_TRUE(has(tool({"list"}).out, "1 of 1 entry of the deny list\n"));
}

TEST_F(AdminMessagesTest, ResetSaysHowManyItClearedOrThatThereWereNone)
{
    write_records(VEXO_ATTEMPT_PATH, {entry(now() - 5, "10.0.0.5"), entry(now() - 4, "10.0.0.5"),
                                      entry(now() - 3, "10.0.0.6"), entry(now() - 3, "127.0.0.1")});
    ProgramRun r = tool({"reset", "10.0.0.5", "10.0.0.6", "10.0.0.7", "localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "10.0.0.5: 2 failed attempts cleared\n"
                     "10.0.0.6: 1 failed attempt cleared\n"
                     "10.0.0.7: had no failed attempts; nothing cleared\n"
                     "localhost: 1 failed attempt cleared\n");
    r = tool({"reset", "10.0.0.5"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "10.0.0.5: had no failed attempts; nothing cleared\n");
}

// A zone the C library does not know would be read as UTC and labelled with
// its own name; it is read as UTC and labelled so.
TEST_F(AdminMessagesTest, UnknownZoneIsUtcAndSaysSo)
{
    ASSERT_EQ(VEXOAutoBlockIPAddWithService("10.0.0.5", nullptr), 0);
    json doc = json::parse(tool({"status", "10.0.0.5", "--json"}).out);
    const auto recorded = static_cast<time_t>(doc["recorded"].get<int64_t>());
    struct tm tm {};
    char utc[32];
    gmtime_r(&recorded, &tm);
    std::strftime(utc, sizeof utc, "%Y-%m-%d %H:%M:%S UTC", &tm);
    for (const char *tz : {"TZ=Mars/Olympus", "TZ=Mars", "TZ=Europe"}) {
        const std::vector<std::string> env = {tz};
        ProgramRun r = tool({"status", "10.0.0.5"}, &env);
        EXPECT_TRUE(has(r.out, std::string("recorded  ") + utc + "\n")) << tz << "\n" << r.out;
    }
}

} // namespace
