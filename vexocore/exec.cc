// Program execution: exactly the given argument vector, never a shell.
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

#include "core/error.h"

extern "C" char **environ;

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

    // posix_spawn reports a program that cannot be executed as its own error
    // (glibc uses a vfork-style clone and passes exec's errno back), so a
    // missing program is "not started", never a child's 127.
    pid_t pid;
    int rc = posix_spawn(&pid, path, nullptr, nullptr, const_cast<char *const *>(argv), environ);
    if (rc != 0) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            VEXO_SET_ERROR(ERR_OPERATION_FAILED);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return WEXITSTATUS(status);
}
