// The library exports exactly the names of its version script, and loads on
// its own.
#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "support/sandbox.h"

namespace {

// Reads the list by shape instead of by the script's grammar: a line counts when it ends in a
// semicolon, has no colon and holds one plain identifier. A file that cannot be opened gives an
// empty set, which the count check in the first test catches.
std::set<std::string> names_in_version_script()
{
    std::ifstream in(VEXO_SOURCE_DIR "/cmake/vexoautoblock.map");
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        // Lines of the global list look like "    Name;".
        size_t b = line.find_first_not_of(' ');
        // The test for a blank line comes first because back() on an empty string is undefined.
        if (b == std::string::npos || line.back() != ';' || line.find(':') != std::string::npos)
            continue;
        std::string name = line.substr(b, line.size() - b - 1);
        // Keeps out a wildcard or a closing brace, which can also end in a semicolon.
        if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
            names.insert(name);
    }
    return names;
}

std::set<std::string> exported_functions(const std::string &lib)
{
    std::set<std::string> names;
    std::string cmd = "nm -D --defined-only " + lib;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], sym[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, sym) != 3)
            continue;
        std::string s(sym);
        // nm may append a version, as in Name@@VERSION, while the script lists the bare name.
        if (auto at = s.find('@'); at != std::string::npos)
            s.resize(at);
        // Capital letters mark global or weak symbols: code, weak, initialised data and zeroed
        // data. The entry nm prints for a version node has type A and is passed over.
        if (type[0] == 'T' || type[0] == 'W' || type[0] == 'D' || type[0] == 'B')
            names.insert(s);
    }
    pclose(p);
    return names;
}

TEST(Exports, LibraryExportsExactlyTheListedNames)
{
    auto listed = names_in_version_script();
    // Changes with the export list; a fixed count keeps a misread script from matching an equally
    // empty nm result.
    ASSERT_EQ(listed.size(), 40u);
    auto exported = exported_functions(VEXO_BUILD_DIR "/lib/libvexoautoblock.so.5");
    EXPECT_EQ(exported, listed);
}

TEST(Exports, LibraryLoadsWithDlopenAndResolvesEveryName)
{
    // RTLD_NOW binds undefined functions at load, so a missing dependency fails here instead of at
    // a first call.
    void *lib = dlopen(VEXO_BUILD_DIR "/lib/libvexoautoblock.so.5", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const auto &name : names_in_version_script())
        EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    // An internal C++ function must stay hidden; dlsym also searches the libraries this one
    // depends on.
    EXPECT_EQ(dlsym(lib, "_ZN4vexo24record_escaped_exceptionEPKci"), nullptr);
    dlclose(lib);
}

std::string dynamic_section(const std::string &file)
{
    std::string cmd = "readelf -d " + file;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p == nullptr)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    pclose(p);
    return out;
}

TEST(Exports, LibraryNeedsTheCoreLibraryBySoname)
{
    std::string out = dynamic_section(VEXO_BUILD_DIR "/lib/libvexoautoblock.so.5");
    EXPECT_NE(out.find("(NEEDED)             Shared library: [libvexocore.so.1]"), std::string::npos) << out;
    EXPECT_NE(out.find("(SONAME)             Library soname: [libvexoautoblock.so.5]"), std::string::npos) << out;
}

// What a host maps with our objects: never libsqlite3 (loaded on first use)
// and, outside the sanitized builds, no shared C++ runtime (each carries its
// own, hidden). libpam keeps the module loaded across pam_end.
TEST(Exports, HostLoadedObjectsNeedNeitherSqliteNorASharedCxxRuntime)
{
    const std::string objects[] = {VEXO_BUILD_DIR "/lib/libvexoautoblock.so.5", VEXO_BUILD_DIR "/lib/libvexocore.so.1",
                                   VEXO_BUILD_DIR "/lib/security/pam_vexoautoblock.so"};
    for (const auto &object : objects) {
        if (object.find("security") != std::string::npos && access(object.c_str(), F_OK) != 0)
            continue; // the module is built only where libpam0g-dev is
        std::string out = dynamic_section(object);
        // Proves that readelf gave output, since the absence checks below would pass on an empty
        // text.
        ASSERT_NE(out.find("(NEEDED)"), std::string::npos) << object;
        EXPECT_EQ(out.find("[libsqlite3"), std::string::npos) << out;
#ifndef VEXO_SANITIZED
        EXPECT_EQ(out.find("[libstdc++"), std::string::npos) << out;
#endif
        if (object.find("security") != std::string::npos) {
            EXPECT_NE(out.find("NODELETE"), std::string::npos) << out;
        }
    }
}

} // namespace

namespace {
class CProgram : public vexotest::SandboxTest {};

TEST_F(CProgram, UsesThePublicHeaderEndToEnd)
{
    // system returns the wait status, which is 0 only when the program ran and exited with 0.
    EXPECT_EQ(std::system(VEXO_BUILD_DIR "/bin/c_api_test"), 0);
}
} // namespace
