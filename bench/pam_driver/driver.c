/*
 * The login driver of the PAM benchmark, run under pam_wrapper.
 *
 *   driver inproc|fork USER RHOST
 *
 * Each line read from stdin names a service; the driver runs one login of it
 * (pam_start, PAM_RHOST, pam_authenticate, pam_end) and answers
 * "<nanoseconds> <pam code>": the processor time the login took, which a
 * busy machine's waits for a processor leave out. "inproc" runs every login
 * in this process; "fork" runs each in a fresh child, so that no module was
 * ever loaded in the process that forks, and counts the child's whole life
 * (start-up, login, exit).
 */
#define _GNU_SOURCE
#include <security/pam_appl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int no_conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data)
{
    (void)n;
    (void)msg;
    (void)resp;
    (void)data;
    return PAM_CONV_ERR;
}

static int login(const char *service, const char *user, const char *rhost)
{
    struct pam_conv conv = {no_conversation, NULL};
    pam_handle_t *pamh = NULL;
    int rc = pam_start(service, user, &conv, &pamh);
    if (rc != PAM_SUCCESS)
        return 1000 + rc;
    pam_set_item(pamh, PAM_RHOST, rhost);
    rc = pam_authenticate(pamh, 0);
    pam_end(pamh, rc);
    return rc;
}

static long long cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static long long timeval_ns(struct timeval tv) { return (long long)tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL; }

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "inproc") != 0 && strcmp(argv[1], "fork") != 0)) {
        fprintf(stderr, "usage: driver inproc|fork USER RHOST\n");
        return 2;
    }
    int forking = strcmp(argv[1], "fork") == 0;
    char service[256];
    while (fgets(service, sizeof service, stdin) != NULL) {
        service[strcspn(service, "\n")] = '\0';
        long long ns;
        int rc;
        if (forking) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(login(service, argv[2], argv[3]) & 0xff);
            int status = 0;
            struct rusage usage = {0};
            while (pid > 0 && wait4(pid, &status, 0, &usage) < 0) {
            }
            rc = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            ns = timeval_ns(usage.ru_utime) + timeval_ns(usage.ru_stime);
        } else {
            long long t0 = cpu_ns();
            rc = login(service, argv[2], argv[3]);
            ns = cpu_ns() - t0;
        }
        printf("%lld %d\n", ns, rc);
        fflush(stdout);
    }
    return 0;
}
