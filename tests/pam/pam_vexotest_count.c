/*
 * A password module for the tests: every call appends one byte to the file
 * given as file=PATH, so a test can tell whether the module was asked at all.
 * It answers PAM_AUTH_ERR with the option "fail", else PAM_SUCCESS.
 */
#include <fcntl.h>
#include <security/pam_modules.h>
#include <string.h>
#include <unistd.h>

int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    int fail = 0;
    (void)pamh;
    (void)flags;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "file=", 5) == 0) {
            int fd = open(argv[i] + 5, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                if (write(fd, "x", 1) != 1)
                    fail = 1;
                close(fd);
            }
        } else if (strcmp(argv[i], "fail") == 0) {
            fail = 1;
        }
    }
    return fail ? PAM_AUTH_ERR : PAM_SUCCESS;
}

int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
