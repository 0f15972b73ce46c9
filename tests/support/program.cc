/*
 * Starts a program with posix_spawn and gathers what it prints. It builds the argument and
 * environment arrays, connects the child's stdout and stderr to a pipe each, reads both until they
 * end, and only then waits for the exit status. The early returns, for a failed pipe or a failed
 * spawn, leave status at -2.
 */
#include "support/program.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" char **environ;

namespace vexotest {

ProgramRun run_program(const ProgramCall &call)
{
    ProgramRun run;
    // Holds pointers into the strings of call, not copies, so call must stay unchanged until the
    // spawn is done. With no_argv the closing null is the only element.
    std::vector<char *> argv;
    if (!call.no_argv) {
        argv.push_back(const_cast<char *>(call.program.c_str()));
        for (const auto &a : call.args)
            argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    if (call.env != nullptr) {
        for (const auto &e : *call.env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
    }

    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!call.closed_std && (::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0)) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (call.closed_std) {
        for (int fd = 0; fd <= 2; fd++)
            posix_spawn_file_actions_addclose(&actions, fd);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // The pipe descriptors themselves close on exec, but the copies made by dup2 do not, so
        // the child keeps just 1 and 2.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    pid_t pid;
    int rc = posix_spawn(&pid, call.program.c_str(), &actions, nullptr, argv.data(),
                         call.env != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends before reading, or the pipes would never report their
    // end.
    for (int fd : {out[1], err[1]})
        if (fd >= 0)
            ::close(fd);
    if (rc == 0 && !call.closed_std) {
        // Both pipes at once, so a child that fills one never waits on the other.
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string *into[2] = {&run.out, &run.err};
        int open_pipes = 2;
        while (open_pipes > 0) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (int i = 0; i < 2; i++) {
                // A plain hang-up also sets revents; the read then returns 0 and the pipe is
                // counted as finished.
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    into[i]->append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // poll skips negative descriptors. The real numbers stay in out and err for
                    // the closing below.
                    fds[i].fd = -1;
                    open_pipes--;
                }
            }
        }
    }
    for (int fd : {out[0], err[0]})
        if (fd >= 0)
            ::close(fd);
    if (rc != 0)
        return run;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 3 gives 3; one killed by a signal has no exit code and gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace vexotest
