/* Preloaded into the privileged tool by the hostile-input tests: notes that
 * it was loaded and every name handed to getaddrinfo, and resolves nothing,
 * so no test ever reaches a real resolver. The log path is fixed at build
 * time because the tool clears its environment. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

static void note(const char *what, const char *text)
{
    int fd = open(VEXOTEST_SPY_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char line[512];
    size_t n = strlen(what);
    memcpy(line, what, n);
    line[n++] = ' ';
    size_t m = strlen(text);
    if (m > sizeof line - n - 1)
        m = sizeof line - n - 1;
    memcpy(line + n, text, m);
    n += m;
    line[n++] = '\n';
    ssize_t w = write(fd, line, n);
    (void)w;
    close(fd);
}

__attribute__((constructor)) static void loaded(void) { note("loaded", "-"); }

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    (void)service;
    (void)hints;
    (void)res;
    note("lookup", node != NULL ? node : "(null)");
    return EAI_NONAME;
}
