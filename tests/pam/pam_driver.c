/*
 * pam_driver - runs PAM transactions for the module tests, meant to run under
 * pam_wrapper (LD_PRELOAD, PAM_WRAPPER=1, PAM_WRAPPER_SERVICE_DIR).
 *
 *   pam_driver [--as-nobody] SERVICE RHOST OP...
 *
 * RHOST "-" leaves PAM_RHOST unset. Each OP ("auth" or "account") runs
 * pam_authenticate or pam_acct_mgmt in one transaction and prints
 * "<op> <code name>". Every syslog line of the process (libpam's, the
 * module's, the library's) is printed as "log <text>".
 */
#define _GNU_SOURCE
#include <grp.h>
#include <security/pam_appl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void record(const char *fmt, va_list ap)
{
    char line[4096];
    vsnprintf(line, sizeof line, fmt, ap);
    line[strcspn(line, "\n")] = '\0';
    printf("log %s\n", line);
    fflush(stdout);
}

void vsyslog(int priority, const char *fmt, va_list ap)
{
    (void)priority;
    record(fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    (void)priority;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap)
{
    (void)priority;
    (void)flag;
    record(fmt, ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...)
{
    va_list ap;
    (void)priority;
    (void)flag;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}

static const char *code_name(int code)
{
    static char other[32];
    switch (code) {
    case PAM_SUCCESS: return "PAM_SUCCESS";
    case PAM_AUTH_ERR: return "PAM_AUTH_ERR";
    case PAM_PERM_DENIED: return "PAM_PERM_DENIED";
    case PAM_IGNORE: return "PAM_IGNORE";
    case PAM_CRED_UNAVAIL: return "PAM_CRED_UNAVAIL";
    case PAM_SERVICE_ERR: return "PAM_SERVICE_ERR";
    case PAM_SYSTEM_ERR: return "PAM_SYSTEM_ERR";
    case PAM_ABORT: return "PAM_ABORT";
    default: snprintf(other, sizeof other, "PAM_CODE_%d", code); return other;
    }
}

/* Nothing in the test stacks prompts. */
static int no_conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data)
{
    (void)n;
    (void)msg;
    (void)resp;
    (void)data;
    return PAM_CONV_ERR;
}

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--as-nobody") == 0) {
        if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            perror("cannot become user 65534");
            return 2;
        }
        first = 2;
    }
    if (argc - first < 3) {
        fprintf(stderr, "usage: pam_driver [--as-nobody] SERVICE RHOST OP...\n");
        return 2;
    }
    const char *service = argv[first];
    const char *rhost = argv[first + 1];
    struct pam_conv conv = {no_conversation, NULL};
    for (int i = first + 2; i < argc; i++) {
        pam_handle_t *pamh = NULL;
        int rc = pam_start(service, "vexouser", &conv, &pamh);
        if (rc != PAM_SUCCESS) {
            printf("%s start-%s\n", argv[i], code_name(rc));
            return 1;
        }
        if (strcmp(rhost, "-") != 0)
            pam_set_item(pamh, PAM_RHOST, rhost);
        if (strcmp(argv[i], "auth") == 0)
            rc = pam_authenticate(pamh, 0);
        else if (strcmp(argv[i], "account") == 0)
            rc = pam_acct_mgmt(pamh, 0);
        else
            rc = -1;
        printf("%s %s\n", argv[i], rc == -1 ? "unknown-op" : code_name(rc));
        fflush(stdout);
        pam_end(pamh, rc == -1 ? PAM_SUCCESS : rc);
    }
    return 0;
}
