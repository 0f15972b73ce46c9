// Interposes syslog so tests can read the library's messages.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {
std::mutex mu;
std::vector<std::string> &lines()
{
    static std::vector<std::string> v;
    return v;
}

// Lines that could not be stored because an allocation failed (the fault
// tests make allocations fail). syslog itself never throws at its caller.
int dropped = 0;

void record(const char *fmt, va_list ap)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap); // glibc's printf knows %m
    std::lock_guard<std::mutex> lock(mu);
    try {
        lines().emplace_back(buf);
    } catch (const std::bad_alloc &) {
        dropped++;
    }
}
} // namespace

extern "C" {
void vsyslog(int, const char *fmt, va_list ap) { record(fmt, ap); }
void syslog(int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}
void __vsyslog_chk(int, int, const char *fmt, va_list ap) { record(fmt, ap); }
void __syslog_chk(int, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record(fmt, ap);
    va_end(ap);
}
}

namespace vexotest {
std::vector<std::string> syslog_lines()
{
    std::lock_guard<std::mutex> lock(mu);
    return lines();
}
void clear_syslog()
{
    std::lock_guard<std::mutex> lock(mu);
    lines().clear();
    dropped = 0;
}
int syslog_dropped()
{
    std::lock_guard<std::mutex> lock(mu);
    return dropped;
}
bool syslog_contains(std::string_view needle)
{
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &l : lines())
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}
} // namespace vexotest
