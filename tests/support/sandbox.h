// Test support: the sandbox root, syslog capture, the platform double and
// helpers for running code as the unprivileged user 65534.
#ifndef VEXOTEST_SANDBOX_H
#define VEXOTEST_SANDBOX_H

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexotest {

constexpr uid_t kNobody = 65534;

// The sandbox root compiled into the library, and a path below it.
std::string root();
std::string path(std::string_view rel); // rel begins with '/'

// Wipes the sandbox and lays out etc/ (0755), tmp/ (1777), var/log/vexo/,
// usr/vexo/bin/ and the settings lock (run/vexocore/, 0700) afresh.
void reset_sandbox();

// Writes etc/vexoinfo.conf with the three settings (or any text).
void write_settings(int attempts, int attemptMinutes, int expireDays);
void write_settings_text(const std::string &text);

// Whole file as bytes; empty when missing. And writing one.
std::string read_file(const std::string &file);
void write_file(const std::string &file, std::string_view bytes, mode_t mode = 0644);

// The JSON lines of the events or notifications file.
std::vector<nlohmann::json> read_jsonl(const std::string &file);

// Builds a 44-byte record.
AutoBlockEntry entry(int32_t time, std::string_view ip);
// Writes records as a record file.
void write_records(const std::string &file, const std::vector<AutoBlockEntry> &records);
std::vector<AutoBlockEntry> read_records(const std::string &file);
// The texts of the live records (time and text set) of the attempt file, each
// bounded by its field.
std::vector<std::string> attempt_ips();

// Messages written with syslog by this process since the last clear.
std::vector<std::string> syslog_lines();
void clear_syslog();
bool syslog_contains(std::string_view needle);
// Lines lost because storing them failed for want of memory (fault tests).
int syslog_dropped();

// Number of open descriptors of this process.
int open_fd_count();

// Why user 65534 cannot be used against the sandbox (unreachable root or a
// nosuid mount), or empty when it can.
std::string nobody_unusable_reason();

// Runs body in a forked child that has dropped to user and group 65534 (no
// supplementary groups) and returns body's result, sent back through a pipe.
// Returns INT32_MIN when the child failed to report.
int run_as_nobody(const std::function<int()> &body);
// The same in a forked child that keeps this process's user.
int run_in_child(const std::function<int()> &body);

// Fault injection through the platform seam. Every fake is off after reset().
namespace fake {
void reset();
// Lookup results for one text; other texts go to the real stand-in.
void set_lookup(const std::string &text, const std::vector<ResolvedAddress> &results);
void set_lookup_failure(const std::string &text);
// Host name read fails.
void fail_hostname(bool on);
// The settings read fails with code (0: off).
void fail_settings(int code);
// The settings read succeeds with these values regardless of the file.
void set_settings(const AutoBlockConf &conf);
// The nth call (counted from 1 after arming) of a kind fails; 0 disarms.
enum class Kind { Lookup, Hostname, Settings, Exec, ListPush, HashAlloc, HashSet, Trim, FileLock, FileUnlock };
void fail_nth(Kind kind, int n);
int calls(Kind kind);
// Runs hook at every call of kind, before the call does its work (outside the
// double's lock); an empty function removes it.
void on_call(Kind kind, std::function<void()> hook);
// VLIBCExec records its argument vectors (path first) here.
std::vector<std::vector<std::string>> exec_calls();
} // namespace fake

ResolvedAddress resolved(const char *text, int family);

// Fixture: a clean sandbox, settings 3 attempts / 10 minutes / 1 day, fakes
// off and the syslog capture empty.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace vexotest

#define SKIP_UNLESS_NOBODY_USABLE()                                                                                    \
    do {                                                                                                               \
        std::string why_ = ::vexotest::nobody_unusable_reason();                                                      \
        if (!why_.empty())                                                                                             \
            GTEST_SKIP() << why_;                                                                                      \
    } while (0)

#endif
