// No exception leaves an export. Each function the header declares is written
// as a function-try-block closed by VEXO_BOUNDARY_CATCH; and an exception
// raised inside an export (here by the platform double) comes back as the
// documented failure value with the reason in the error slot.
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/sandbox.h"

namespace {

std::string slurp(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> names_in_header()
{
    std::string text = slurp(VEXO_SOURCE_DIR "/include/vexoautoblock.h");
    std::regex decl(R"(\nVEXO_AUTOBLOCK_EXPORT [^;(]*?\b(\w+)\()");
    std::set<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it)
        names.insert((*it)[1]);
    return names;
}

// Definition found for each export, and whether its body is guarded: the
// first body brace after the name opens "try {" on a line of its own, and
// the body's closing brace (the next "}" in column 0) is followed by
// VEXO_BOUNDARY_CATCH.
std::map<std::string, bool> definitions_in_sources()
{
    std::map<std::string, bool> found;
    std::regex def(R"(extern "C" VEXO_AUTOBLOCK_EXPORT [^;(]*?\b(\w+)\()");
    for (const auto &entry : std::filesystem::recursive_directory_iterator(VEXO_SOURCE_DIR "/src")) {
        if (entry.path().extension() != ".cc")
            continue;
        std::string text = slurp(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), def), end; it != end; ++it) {
            size_t after = static_cast<size_t>(it->position() + it->length());
            size_t body = text.find('{', after);
            bool guarded = body != std::string::npos && text.compare(body - 5, 6, "\ntry {") == 0;
            size_t close = guarded ? text.find("\n}\n", body) : std::string::npos;
            guarded = close != std::string::npos && text.compare(close + 3, 20, "VEXO_BOUNDARY_CATCH(") == 0;
            found[(*it)[1]] = guarded;
        }
    }
    return found;
}

TEST(Boundary, EveryExportOfTheHeaderIsDefinedInsideTheGuard)
{
    auto names = names_in_header();
    ASSERT_GE(names.size(), 30u) << "the header's declarations were not recognised";
    auto defs = definitions_in_sources();
    for (const auto &name : names) {
        auto it = defs.find(name);
        if (it == defs.end()) {
            ADD_FAILURE() << name << ": no extern \"C\" VEXO_AUTOBLOCK_EXPORT definition under src/";
            continue;
        }
        EXPECT_TRUE(it->second) << name << ": body is not \"try { ... }\" closed by VEXO_BOUNDARY_CATCH";
    }
}

// ---- At run time ----

using vexotest::fake::Kind;

// Not the unlock: it runs in destructors, where a throw ends the process.
constexpr Kind kAllKinds[] = {Kind::Lookup, Kind::Hostname, Kind::Settings, Kind::Exec, Kind::ListPush,
                              Kind::HashAlloc, Kind::HashSet, Kind::Trim, Kind::FileLock};

// Every platform call of the double throws; the count of throws is kept so a
// case that no longer reaches the platform shows up.
int g_throws = 0;
void throw_from_platform(std::function<void()> thrower)
{
    g_throws = 0;
    for (Kind kind : kAllKinds)
        vexotest::fake::on_call(kind, [thrower] {
            g_throws++;
            thrower();
        });
}

VLIBCSzList *list_of(const char *item)
{
    VLIBCSzList *list = VLIBCSzListAlloc(2);
    VLIBCSzListPush(&list, item);
    return list;
}

struct Case {
    const char *name;
    int failure; // the documented failure value
    std::function<int()> call;
};

class BoundaryAtRunTime : public vexotest::SandboxTest {};

TEST_F(BoundaryAtRunTime, ExceptionsBecomeTheFailureValueWithTheReasonRecorded)
{
    const Case cases[] = {
        {"VEXOAutoBlockFailLoginSetWithService", -1,
         [] { return VEXOAutoBlockFailLoginSetWithService("192.0.2.44", "ssh"); }},
        {"VEXOAutoBlockFailLoginReset", -1, [] { return VEXOAutoBlockFailLoginReset("192.0.2.44"); }},
        {"VEXOAutoBlockIPAddWithService", -1, [] { return VEXOAutoBlockIPAddWithService("192.0.2.44", "ssh"); }},
        {"VEXOAutoBlockCheckDenied", 0, [] { return VEXOAutoBlockCheckDenied("192.0.2.44"); }},
        {"VEXOAutoBlockInWhiteList", 0, [] { return VEXOAutoBlockInWhiteList("192.0.2.44"); }},
        {"VEXOAutoBlockIsEnabled", 0, [] { return VEXOAutoBlockIsEnabled(); }},
    };
    struct Thrown {
        const char *what;
        std::function<void()> thrower;
        int code;
    };
    const Thrown thrown[] = {
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, ERR_NO_MEMORY},
        {"std::runtime_error", [] { throw std::runtime_error("boom"); }, ERR_OPERATION_FAILED},
        {"an int", [] { throw 7; }, ERR_OPERATION_FAILED},
    };
    for (const Thrown &t : thrown) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " with " + t.what);
            vexotest::fake::reset();
            throw_from_platform(t.thrower);
            VLIBCErrSetEx(0, "", 0);
            int result = 12345;
            EXPECT_NO_THROW(result = c.call());
            vexotest::fake::reset();
            ASSERT_GT(g_throws, 0) << "the call reached no platform function";
            EXPECT_EQ(result, c.failure);
            EXPECT_EQ(VLIBCErrGet(), t.code);
            EXPECT_NE(std::string(VLIBCErrorGetFile()).find(".cc"), std::string::npos) << VLIBCErrorGetFile();
        }
    }
}

// The void exports record the reason too.
TEST_F(BoundaryAtRunTime, VoidExportsRecordTheReason)
{
    VLIBCSzList *one = list_of("192.0.2.45");
    sqlite3 *db = nullptr;
    ASSERT_EQ(VEXOAutoBlockDBOpen(&db), 0);
    vexotest::write_records(VEXO_LEGACY_DENY_PATH, {vexotest::entry(100, "198.51.100.20")});
    const std::pair<const char *, std::function<void()>> cases[] = {
        {"resetFailLogin", [&] { resetFailLogin(one); }},
        {"VEXOAutoBlockLegecyToDB", [&] { VEXOAutoBlockLegecyToDB(db); }},
    };
    for (const auto &[name, call] : cases) {
        SCOPED_TRACE(name);
        throw_from_platform([] { throw std::bad_alloc(); });
        VLIBCErrSetEx(0, "", 0);
        EXPECT_NO_THROW(call());
        vexotest::fake::reset();
        ASSERT_GT(g_throws, 0) << "the call reached no platform function";
        EXPECT_EQ(VLIBCErrGet(), ERR_NO_MEMORY);
    }
    VEXOAutoBlockDBClose(db);
    VLIBCSzListFree(one);
}

} // namespace
