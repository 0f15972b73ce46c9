// Preloaded into the fleet daemon by the tests: SIGKILL on itself at one
// boundary of its work, the n-th time it is passed once the daemon has said
// it is ready (its start passes them too), so a test kills the daemon exactly
// there rather than wherever a timer falls.
//
//   VEXOTEST_KILL_AT=commit  right after a commit of the block database ends:
//                            it keeps a rollback journal, whose unlink()
//                            finishes the commit.
//   VEXOTEST_KILL_AT=txn     right after the first bytes of etcd's answer to a
//                            /v3/kv/txn request arrive (the recv() on the
//                            connection that sent it): etcd has written, the
//                            daemon has noted nothing yet.
//   VEXOTEST_KILL_AT=cursor  at the first write of the daemon's journal after
//                            the n-th of either of the above: its journal
//                            keeps a write-ahead log, to which a transaction
//                            (the one that stores the revision and the
//                            change id) writes nothing before its commit.
//   VEXOTEST_KILL_AFTER=n    the occurrence that kills, 1 when unset.
#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class At { nothing, commit, txn, cursor };

struct Plan {
    At at = At::nothing;
    int after = 1;
};

const Plan &plan()
{
    static const Plan p = [] {
        Plan p;
        const char *at = std::getenv("VEXOTEST_KILL_AT");
        const std::string_view name = at != nullptr ? at : "";
        p.at = name == "commit" ? At::commit : name == "txn" ? At::txn : name == "cursor" ? At::cursor : At::nothing;
        if (const char *n = std::getenv("VEXOTEST_KILL_AFTER"); n != nullptr && std::atoi(n) > 0)
            p.after = std::atoi(n);
        return p;
    }();
    return p;
}

template <typename F> F next(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr)
        std::abort();
    return reinterpret_cast<F>(sym);
}

constexpr int kFds = 4096;
std::atomic<bool> txnSent[kFds];   // a /v3/kv/txn request went out on this socket, no answer yet
std::atomic<bool> journalFd[kFds]; // the daemon's write-ahead log
std::atomic<bool> ready{false}; // READY=1 sent: the boundaries count from here
std::atomic<int> passedCount{0};
std::atomic<bool> armed{false}; // cursor: the next write of the journal kills

const char *name_of(At at) { return at == At::commit ? "commit" : at == At::txn ? "txn" : "cursor"; }

std::atomic<At> armedBy{At::nothing};

// Says where in the daemon's log, for the test's failure message.
void die(At at)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    std::string line = std::string("kill_at: SIGKILL at ") + name_of(at);
    if (at == At::cursor)
        line += std::string(" (armed by a ") + name_of(armedBy.load()) + ")";
    line += "\n";
    (void)real(2, line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
}

void passed(At what)
{
    const Plan &p = plan();
    if ((p.at != what && p.at != At::cursor) || !ready.load())
        return;
    if (passedCount.fetch_add(1) + 1 != p.after)
        return;
    if (p.at == At::cursor) {
        armedBy.store(what);
        armed.store(true);
    } else {
        die(what);
    }
}

bool ends_with(const char *path, std::string_view tail)
{
    return path != nullptr && std::string_view(path).ends_with(tail);
}

bool in_range(int fd) { return fd >= 0 && fd < kFds; }

void opened(int fd, const char *path)
{
    if (in_range(fd))
        journalFd[fd].store(ends_with(path, "/var/lib/vexo/sync.db-wal"));
}

void writing(int fd)
{
    if (in_range(fd) && journalFd[fd].load() && armed.load())
        die(At::cursor);
}

int mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    static auto real = next<int (*)(const char *, int, ...)>("open");
    va_list ap;
    va_start(ap, flags);
    const int mode = mode_of(flags, ap);
    va_end(ap);
    const int fd = real(path, flags, mode);
    opened(fd, path);
    return fd;
}

// The same function in a 64-bit glibc, under the name large-file builds call.
extern "C" int open64(const char *path, int flags, ...) __attribute__((alias("open")));

extern "C" int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    if (in_range(fd)) {
        journalFd[fd].store(false);
        txnSent[fd].store(false);
    }
    return real(fd);
}

extern "C" int unlink(const char *path)
{
    static auto real = next<int (*)(const char *)>("unlink");
    const int rc = real(path);
    if (rc == 0 && ends_with(path, "/etc/vexoautoblock.db-journal"))
        passed(At::commit);
    return rc;
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    writing(fd);
    return real(fd, buf, n, at);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    writing(fd);
    return real(fd, buf, n, at);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    writing(fd);
    return real(fd, buf, n);
}

extern "C" ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, int)>("send");
    if (in_range(fd) && n > 0)
        txnSent[fd].store(std::string_view(static_cast<const char *>(buf), n).starts_with("POST /v3/kv/txn "));
    return real(fd, buf, n, flags);
}

extern "C" ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *to, socklen_t len)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t)>("sendto");
    const ssize_t sent = real(fd, buf, n, flags, to, len);
    if (sent > 0 && std::string_view(static_cast<const char *>(buf), n) == "READY=1")
        ready.store(true);
    return sent;
}

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, int)>("recv");
    const ssize_t got = real(fd, buf, n, flags);
    if (got > 0 && in_range(fd) && txnSent[fd].exchange(false))
        passed(At::txn);
    return got;
}
