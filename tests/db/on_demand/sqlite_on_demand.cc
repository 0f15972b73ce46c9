// A program that uses the library without linking libsqlite3, as a PAM host
// does: it checks when SQLite gets loaded and what a failed load answers.
//
//   sqlite_on_demand lazy      calls that need no database leave SQLite
//                              unloaded; a forked child and racing threads
//                              load it on their first database call
//   sqlite_on_demand missing   libsqlite3.so.0 cannot be opened: database
//                              calls fail as documented, and work once it can
//
// Exit 0 when every expectation held; each miss is named on stderr.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace {

int g_misses = 0;
std::atomic<bool> g_refuse{false};
std::string g_log; // the library's syslog lines

void expect(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "not so: %s\n", what);
        g_misses++;
    }
}

bool sqlite_loaded()
{
    void *h = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr)
        dlclose(h);
    return h != nullptr;
}

int lazy()
{
    expect(VEXOAutoBlockFailLoginSetWithService("192.0.2.1", "sshd") == 0, "a failure below the threshold is reported");
    char standard[46];
    expect(VEXOAutoBlockIPToStandardFormat("192.0.2.1", standard, sizeof standard) == 0, "an address converts");
    expect(!sqlite_loaded(), "SQLite stays unloaded until a call needs the database");

    pid_t pid = fork();
    if (pid == 0)
        _exit(VEXOAutoBlockIpStatus("192.0.2.1") == AUTOBLOCK_STATUS_NONE && sqlite_loaded() ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    expect(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a forked child loads SQLite for its own lookup");
    expect(!sqlite_loaded(), "the child's load leaves the parent's process alone");

    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            if (VEXOAutoBlockIpStatus("192.0.2.1") == AUTOBLOCK_STATUS_NONE)
                good++;
        });
    for (auto &t : threads)
        t.join();
    expect(good == 8, "threads that race into the first load all get their answer");
    expect(sqlite_loaded(), "SQLite is loaded after a database call");
    return g_misses == 0 ? 0 : 1;
}

int missing()
{
    g_refuse = true;
    expect(VEXOAutoBlockIpStatus("192.0.2.1") == -1 && VLIBCErrGet() == ERR_DB_ACCESS,
           "a lookup fails with ERR_DB_ACCESS");
    expect(VEXOAutoBlockCheckDenied("192.0.2.1") == 0 && VLIBCErrGet() == ERR_DB_ACCESS,
           "a check answers 0 with ERR_DB_ACCESS recorded");
    expect(VEXOAutoBlockIPAddWithService("192.0.2.1", "sshd") == -1 && VLIBCErrGet() == ERR_DB_ACCESS,
           "a block fails with ERR_DB_ACCESS");
    expect(g_log.find("libsqlite3.so.0") != std::string::npos, "the failed load is logged");
    g_refuse = false;
    expect(VEXOAutoBlockIPAddWithService("192.0.2.1", "sshd") == 0, "once SQLite can be loaded, the block works");
    expect(VEXOAutoBlockIpStatus("192.0.2.1") == AUTOBLOCK_STATUS_DENY, "and the address is denied");
    return g_misses == 0 ? 0 : 1;
}

} // namespace

// The library's dlopen comes here first (the program exports its symbols).
extern "C" void *dlopen(const char *file, int mode)
{
    using Fn = void *(*)(const char *, int);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dlopen"));
    if (g_refuse && file != nullptr && std::strcmp(file, "libsqlite3.so.0") == 0)
        return nullptr;
    return next(file, mode);
}

extern "C" void vsyslog(int, const char *fmt, va_list ap)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    g_log += line;
}

extern "C" void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "lazy") == 0)
        return lazy();
    if (argc == 2 && std::strcmp(argv[1], "missing") == 0)
        return missing();
    std::fprintf(stderr, "usage: sqlite_on_demand lazy|missing\n");
    return 2;
}
