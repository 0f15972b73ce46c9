// Under ctest every test is a process of its own. With VEXOTEST_OWN_ROOT set
// (tests/CMakeLists.txt sets it where the build can mount), that process
// first enters a private mount namespace with an empty tmpfs over the sandbox
// root and another over the scratch directory: tests then run side by side
// without sharing a file, and the syncs of the library and of etcd cost
// nothing. Children (the tool, daemons, drivers) inherit the view. Without
// the variable, as when a binary is run by hand, both are the shared
// directories of the build.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// Before every C++ static initializer: no thread exists yet (unshare of the
// mount namespace needs that) and nothing has looked at the sandbox.
__attribute__((constructor(101))) void enter_own_root()
{
    const char *want = std::getenv("VEXOTEST_OWN_ROOT");
    if (want == nullptr || *want == '\0')
        return;
    ::unsetenv("VEXOTEST_OWN_ROOT"); // the environment of what the tests start stays theirs
    const char *step = "unshare(CLONE_NEWNS)";
    if (::unshare(CLONE_NEWNS) == 0) {
        step = "making / private";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            step = "mounting a tmpfs at " VEXO_ROOT_DIR;
            if (::mount("vexotest-root", VEXO_ROOT_DIR, "tmpfs", 0, "mode=0755") == 0) {
                step = "mounting a tmpfs at " VEXOTEST_SCRATCH_DIR;
                if (::mount("vexotest-scratch", VEXOTEST_SCRATCH_DIR, "tmpfs", 0, "mode=0755") == 0)
                    return;
            }
        }
    }
    // Sharing the one root with tests running beside this one would make
    // their results meaningless: stop instead.
    std::fprintf(stderr, "cannot give this test its own sandbox root: %s: %s\n", step, std::strerror(errno));
    ::_exit(2);
}

} // namespace
