/*
 * pam_driver - runs PAM transactions for the module tests, meant to run under
 * pam_wrapper (LD_PRELOAD, PAM_WRAPPER=1, PAM_WRAPPER_SERVICE_DIR).
 *
 *   pam_driver [--as-nobody] [--silent] SERVICE RHOST OP...
 *
 * RHOST "-" leaves PAM_RHOST unset, "@FILE" sets it to the file's content. Each OP ("auth" or "account") runs
 * pam_authenticate or pam_acct_mgmt (with PAM_SILENT after --silent) in one
 * transaction and prints "<op> <code name>". Every syslog line of the
 * process (libpam's, the module's, the library's) is printed as
 * "log <priority> <text>", every message the modules send through the
 * conversation as "conv <style> <text>".
 */
#define _GNU_SOURCE
#include <grp.h>
#include <security/pam_appl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The whole line as a naive log file would keep it: only a newline at its
 * end is taken off, so one inside starts a line of its own here too. */
static void record(int priority, const char *fmt, va_list ap)
{
    char *line = NULL;
    if (vasprintf(&line, fmt, ap) < 0)
        return;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    printf("log %d %s\n", priority & 7, line); /* without the facility */
    fflush(stdout);
    free(line);
}

/* RHOST "@FILE": the remote host is the file's content, for texts longer
 * than a command line takes. */
static char *file_text(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return NULL;
    char *text = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    char buf[65536];
    size_t got;
    while (out != NULL && (got = fread(buf, 1, sizeof buf, f)) > 0)
        fwrite(buf, 1, got, out);
    fclose(f);
    if (out != NULL)
        fclose(out);
    return text;
}

void vsyslog(int priority, const char *fmt, va_list ap)
{
    record(priority, fmt, ap);
}

void syslog(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int flag, const char *fmt, va_list ap)
{
    (void)flag;
    record(priority, fmt, ap);
}

void __syslog_chk(int priority, int flag, const char *fmt, ...)
{
    va_list ap;
    (void)flag;
    va_start(ap, fmt);
    record(priority, fmt, ap);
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

/* Messages are printed; nothing in the test stacks prompts, so a prompt
 * fails the conversation. */
static int conversation(int n, const struct pam_message **msg, struct pam_response **resp, void *data)
{
    (void)data;
    for (int i = 0; i < n; i++) {
        if (msg[i]->msg_style != PAM_ERROR_MSG && msg[i]->msg_style != PAM_TEXT_INFO)
            return PAM_CONV_ERR;
    }
    if (n <= 0)
        return PAM_CONV_ERR;
    struct pam_response *answers = calloc((size_t)n, sizeof *answers);
    if (answers == NULL)
        return PAM_BUF_ERR;
    for (int i = 0; i < n; i++)
        printf("conv %s %s\n", msg[i]->msg_style == PAM_ERROR_MSG ? "error" : "info", msg[i]->msg);
    fflush(stdout);
    *resp = answers;
    return PAM_SUCCESS;
}

int main(int argc, char **argv)
{
    int first = 1;
    int flags = 0;
    if (argc > first && strcmp(argv[first], "--as-nobody") == 0) {
        if (setgroups(0, NULL) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            perror("cannot become user 65534");
            return 2;
        }
        first++;
    }
    if (argc > first && strcmp(argv[first], "--silent") == 0) {
        flags = PAM_SILENT;
        first++;
    }
    if (argc - first < 3) {
        fprintf(stderr, "usage: pam_driver [--as-nobody] [--silent] SERVICE RHOST OP...\n");
        return 2;
    }
    const char *service = argv[first];
    const char *rhost = argv[first + 1];
    static char *read_rhost; /* kept to the end */
    if (rhost[0] == '@' && (rhost = read_rhost = file_text(rhost + 1)) == NULL) {
        perror("cannot read the remote host");
        return 2;
    }
    struct pam_conv conv = {conversation, NULL};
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
            rc = pam_authenticate(pamh, flags);
        else if (strcmp(argv[i], "account") == 0)
            rc = pam_acct_mgmt(pamh, flags);
        else
            rc = -1;
        printf("%s %s\n", argv[i], rc == -1 ? "unknown-op" : code_name(rc));
        fflush(stdout);
        pam_end(pamh, rc == -1 ? PAM_SUCCESS : rc);
    }
    return 0;
}
