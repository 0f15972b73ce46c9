// Program execution: exactly the given argument vector, never a shell.
//
// The caller is someone else's process, and what it did with SIGCHLD is its
// own business: set to SIG_IGN, the kernel reaps the caller's children by
// itself and waitpid finds nothing; a handler that reaps every child takes
// the status before we ask. Either way a direct child's answer would be
// lost, and the disposition must not be changed to save it (another thread
// of the host relies on it). So the program runs as the child of an
// intermediate child of ours: the intermediate restores the default SIGCHLD
// in itself alone, runs the program, waits for it and writes what became of
// it into a pipe, which the caller reads. The caller then reaps the
// intermediate if the host has not.
//
// Between fork and exit the children make only async-signal-safe calls
// (_Fork runs no fork handlers): the host may have threads.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"

extern "C" char **environ;

namespace {

// What the intermediate reports: the program's wait status, or the errno
// of an exec that failed (the program did not start).
struct Outcome {
    int started; // 1: status holds the wait status
    int status;
};

// read or write of exactly n bytes, retried on EINTR; false on a short end.
template <typename Io> bool whole(Io io, int fd, void *data, size_t n)
{
    auto *p = static_cast<char *>(data);
    while (n > 0) {
        const ssize_t got = io(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
bool read_whole(int fd, void *data, size_t n) { return whole(::read, fd, data, n); }
bool write_whole(int fd, const void *data, size_t n)
{
    return whole([](int f, void *d, size_t k) { return ::write(f, d, k); }, fd, const_cast<void *>(data), n);
}

void close_pipe(int fds[2])
{
    ::close(fds[0]);
    ::close(fds[1]);
}

// The intermediate child: never returns.
[[noreturn]] void run_and_report(const char *path, char *const argv[], int report)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, nullptr);

    Outcome outcome = {0, 0};
    int exec_failed[2];
    if (::pipe2(exec_failed, O_CLOEXEC) != 0)
        ::_exit(1);
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        ::execve(path, argv, environ);
        const int error = errno;
        write_whole(exec_failed[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(exec_failed[1]);
    if (pid < 0)
        ::_exit(1);
    // The exec's own pipe closes unread when the program started.
    int error = 0;
    const bool not_started = read_whole(exec_failed[0], &error, sizeof error);
    ::close(exec_failed[0]);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (!not_started && got == pid)
        outcome = {1, status};
    write_whole(report, &outcome, sizeof outcome);
    ::_exit(0);
}

} // namespace

extern "C" int VLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    if (path == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char *argv[6] = {path, nullptr, nullptr, nullptr, nullptr, nullptr};
    const char *given[4] = {a1, a2, a3, a4};
    for (int i = 0; i < 4 && given[i] != nullptr; i++)
        argv[i + 1] = given[i];

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    const pid_t pid = ::_Fork();
    if (pid == 0) {
        ::close(report[0]);
        run_and_report(path, const_cast<char *const *>(argv), report[1]);
    }
    if (pid < 0) {
        close_pipe(report);
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    ::close(report[1]);
    Outcome outcome = {0, 0};
    const bool reported = read_whole(report[0], &outcome, sizeof outcome);
    ::close(report[0]);
    // Gone already when the host ignores SIGCHLD or reaped it (ECHILD).
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Not started, killed, or no report: no answer.
    if (!reported || outcome.started != 1 || !WIFEXITED(outcome.status)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return WEXITSTATUS(outcome.status);
}
