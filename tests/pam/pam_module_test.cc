// pam_vexoautoblock.so as services use it: libpam loads it from service files
// under pam_wrapper, in a driver process of its own, against the sandbox.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h"
#include "support/db_rows.h"

extern "C" char **environ;

namespace {

using namespace vexotest;

constexpr const char *kClient = "198.51.100.9";

struct PamRun {
    std::vector<std::string> results;  // one PAM code name per operation
    std::vector<std::string> logs;     // every syslog line of the driver
    std::vector<int> priorities;       // the priority of each of them
    std::vector<std::string> messages; // "error TEXT" or "info TEXT" sent through the conversation
    std::string other;                 // anything else it printed
    int status = -1;

    bool logged(std::string_view needle) const { return times_logged(needle) > 0; }
    int times_logged(std::string_view needle, int priority = -1) const
    {
        int n = 0;
        for (size_t i = 0; i < logs.size(); i++)
            if (logs[i].find(needle) != std::string::npos && (priority < 0 || priorities[i] == priority))
                n++;
        return n;
    }
};

#ifndef VEXOTEST_PAM_SKIP

std::ostream &operator<<(std::ostream &os, const PamRun &r)
{
    os << "exit " << r.status << "\n";
    for (const auto &l : r.logs)
        os << "log " << l << "\n";
    return os << r.other;
}

// Live attempt records of one address.
int live_attempts(const char *ip)
{
    int n = 0;
    for (const auto &e : read_records(VEXO_ATTEMPT_PATH))
        if (e.time != 0 && std::strcmp(e.ip, ip) == 0)
            n++;
    return n;
}

class PamModuleTest : public SandboxTest {
protected:
    void SetUp() override
    {
        SandboxTest::SetUp();
        write_settings(3, 10, 1);
        // Not under /tmp: the driver gets a /tmp of its own (see run_pam).
        std::string dir = VEXOTEST_SCRATCH_DIR "/vexotest-pam.XXXXXX";
        ASSERT_NE(::mkdtemp(dir.data()), nullptr);
        service_dir_ = dir;
        ::chmod(dir.c_str(), 0755); // the unprivileged driver reads it too
        counter_ = service_dir_ + "/password-calls";
    }

    void TearDown() override
    {
        std::error_code ec;
        if (!service_dir_.empty())
            std::filesystem::remove_all(service_dir_, ec);
        SandboxTest::TearDown();
    }

    void write_service(const std::string &name, const std::string &text)
    {
        write_file(service_dir_ + "/" + name, text, 0644);
    }

    static std::string module(const std::string &options)
    {
        return std::string(VEXOTEST_PAM_MODULE) + (options.empty() ? "" : " " + options);
    }

    // The counting password module, failing or succeeding.
    std::string counting(bool fail) const
    {
        return std::string(VEXOTEST_PAM_COUNT_MODULE) + " file=" + counter_ + (fail ? " fail" : "");
    }

    int password_calls() const { return static_cast<int>(read_file(counter_).size()); }

    // The stack the module is made for; pam_permit stands for the service's
    // own account modules.
    void write_stack(const std::string &name, const std::string &password, const std::string &authsucc_options = "",
                     const std::string &authfail_options = "")
    {
        write_service(name, "auth     requisite                    " + module("preauth") + "\n" +
                                "auth     [success=1 default=bad]      " + password + "\n" +
                                "auth     [default=die]                " + module("authfail " + authfail_options) +
                                "\n" + "auth     sufficient                   " +
                                module("authsucc " + authsucc_options) + "\n" +
                                "account  required                     " + module("") + "\n" +
                                "account  required                     pam_permit.so\n");
    }

    // Runs the driver under pam_wrapper; its stdout and stderr come back
    // through one pipe, read to its end. pam_wrapper copies the service
    // files to a directory /tmp/pam. and one character, removed when the
    // process ends: drivers of other tests (or other builds) running at the
    // same time share those few names and remove each other's copies. So
    // the driver gets an empty tmpfs at /tmp in a mount namespace of its
    // own, where it can mount one. A build tree under /tmp would vanish
    // beneath it: there the drivers keep the shared /tmp and the tests take
    // turns (pam/extra.cmake).
    PamRun run_pam(const std::string &service, const std::string &rhost, const std::vector<std::string> &ops,
                   bool as_nobody = false, bool silent = false)
    {
        PamRun run;
        std::vector<std::string> args{VEXOTEST_PAM_DRIVER};
        if (as_nobody)
            args.emplace_back("--as-nobody");
        if (silent)
            args.emplace_back("--silent");
        args.push_back(service);
        args.push_back(rhost);
        args.insert(args.end(), ops.begin(), ops.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::string preload = std::string(VEXOTEST_ASAN_PRELOAD).empty()
                                  ? std::string(VEXOTEST_PAM_WRAPPER)
                                  : std::string(VEXOTEST_ASAN_PRELOAD) + ":" + VEXOTEST_PAM_WRAPPER;
        std::vector<std::string> env{"LD_PRELOAD=" + preload, "PAM_WRAPPER=1",
                                     "PAM_WRAPPER_SERVICE_DIR=" + service_dir_, "PAM_WRAPPER_USE_SYSLOG=1"};
        for (char **e = environ; *e != nullptr; e++)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "PAM_WRAPPER", 11) != 0)
                env.emplace_back(*e);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        const bool own_tmp = std::strncmp(VEXOTEST_PAM_DRIVER, "/tmp/", 5) != 0 &&
                             std::strncmp(VEXOTEST_SCRATCH_DIR, "/tmp/", 5) != 0;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return run;
        // Between fork and exec only system calls: the test may have threads.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            if (own_tmp && ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
                ::mount("vexotest-pam-tmp", "/tmp", "tmpfs", 0, "mode=1777");
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const int rc = pid > 0 ? 0 : -1;
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        ssize_t n;
        while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0) {
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
        ::close(fds[0]);
        if (rc != 0)
            return run;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

        std::set<std::string> op_names(ops.begin(), ops.end());
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            pos = end == std::string::npos ? out.size() : end + 1;
            size_t space = line.find(' ');
            std::string head = line.substr(0, space);
            size_t second = space == std::string::npos ? space : line.find(' ', space + 1);
            if (head == "log" && second != std::string::npos) {
                run.priorities.push_back(std::atoi(line.substr(space + 1, second - space - 1).c_str()));
                run.logs.push_back(line.substr(second + 1));
            } else if (head == "conv" && space != std::string::npos) {
                run.messages.push_back(line.substr(space + 1));
            } else if (op_names.count(head) != 0 && space != std::string::npos) {
                run.results.push_back(line.substr(space + 1));
            } else {
                run.other += line + "\n";
            }
        }
        // A sanitizer report or a leak ends the driver with a non-zero status.
        EXPECT_EQ(run.status, 0) << run;
        return run;
    }

    // What one module line answers by itself, seen through a stack that
    // passes it on: its own code, or PAM_IGNORE when the next line (which
    // answers PAM_CRED_UNAVAIL) was reached.
    std::string module_answer(const std::string &type, const std::string &options, const std::string &rhost)
    {
        write_service("probe", "auth [success=done ignore=ignore default=die] " + module(options) + "\n" +
                                   "auth requisite pam_debug.so auth=cred_unavail\n" +
                                   "account [success=done ignore=ignore default=die] " + module(options) + "\n" +
                                   "account requisite pam_debug.so acct=cred_unavail\n");
        PamRun r = run_pam("probe", rhost, {type});
        if (r.results.size() != 1)
            return "no answer: " + r.other;
        return r.results[0] == "PAM_CRED_UNAVAIL" ? "PAM_IGNORE" : r.results[0];
    }

    static void block(const char *ip) { ASSERT_EQ(VEXOAutoBlockIPAddWithService(ip, "vexotest"), 0); }

    static void allow(const char *ip) { put_row({ip, 0}); }

    // What the module tells a refused user: the expiry in local time.
    static std::string told(const char *ip)
    {
        int32_t status = 0, expires = 0, recorded = 0;
        EXPECT_EQ(VEXOAutoBlockIPStatusDate(ip, &status, &expires, &recorded), 0);
        std::string text = std::string("error access from ") + ip + " is blocked until ";
        if (expires == 0)
            return text + "further notice";
        time_t when = expires;
        struct tm tm {};
        char shown[64];
        localtime_r(&when, &tm);
        std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M:%S %Z", &tm);
        return text + shown;
    }

    std::string service_dir_;
    std::string counter_;
};

using Results = std::vector<std::string>;

TEST_F(PamModuleTest, ThirdFailureBlocksAndTheNextAttemptNeverReachesThePasswordModule)
{
    write_stack("sshd-test", counting(true));
    write_stack("sshd-good", counting(false));

    PamRun failures = run_pam("sshd-test", kClient, {"auth", "auth", "auth"});
    EXPECT_EQ(failures.results, (Results{"PAM_AUTH_ERR", "PAM_AUTH_ERR", "PAM_AUTH_ERR"})) << failures;
    EXPECT_EQ(password_calls(), 3);
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kClient), 1);
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][0], kClient);
    EXPECT_EQ(events[0]["args"][1], "sshd-test"); // PAM_SERVICE names the service

    // Even the right password is refused now, before it is asked for.
    PamRun next = run_pam("sshd-good", kClient, {"auth", "account"});
    EXPECT_EQ(next.results, (Results{"PAM_AUTH_ERR", "PAM_PERM_DENIED"})) << next;
    EXPECT_EQ(password_calls(), 3);

    PamRun other = run_pam("sshd-good", "198.51.100.10", {"auth", "account"});
    EXPECT_EQ(other.results, (Results{"PAM_SUCCESS", "PAM_SUCCESS"})) << other;
    EXPECT_EQ(password_calls(), 4);
}

TEST_F(PamModuleTest, ServiceOptionNamesTheServiceInTheReport)
{
    write_stack("ftp-test", "pam_deny.so", "", "service=vsftpd");
    PamRun r = run_pam("ftp-test", kClient, {"auth", "auth", "auth"});
    EXPECT_EQ(r.results, (Results{"PAM_AUTH_ERR", "PAM_AUTH_ERR", "PAM_AUTH_ERR"})) << r;
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][1], "vsftpd");
}

TEST_F(PamModuleTest, AllowListedAddressIsNeverRefused)
{
    allow(kClient);
    write_stack("sshd-test", counting(true));
    write_stack("sshd-good", counting(false));

    PamRun failures = run_pam("sshd-test", kClient, {"auth", "auth", "auth", "auth"});
    EXPECT_EQ(failures.results, Results(4, "PAM_AUTH_ERR")) << failures;
    PamRun good = run_pam("sshd-good", kClient, {"auth", "account"});
    EXPECT_EQ(good.results, (Results{"PAM_SUCCESS", "PAM_SUCCESS"})) << good;
    EXPECT_EQ(password_calls(), 5);
    EXPECT_EQ(VEXOAutoBlockInWhiteList(kClient), 1);
    EXPECT_TRUE(read_jsonl(VEXO_EVENTS_PATH).empty());
}

TEST_F(PamModuleTest, AccountRefusesADeniedAddressInEveryWrittenForm)
{
    block(kClient);
    block("2001:db8::9");
    write_stack("sshd-test", "pam_permit.so");
    const struct {
        const char *rhost;
        const char *expected;
    } cases[] = {
        {kClient, "PAM_PERM_DENIED"},
        {"::ffff:198.51.100.9", "PAM_PERM_DENIED"},
        {"2001:DB8:0:0::9", "PAM_PERM_DENIED"},
        {"198.51.100.10", "PAM_SUCCESS"},
        {"2001:db8::10", "PAM_SUCCESS"},
    };
    for (const auto &c : cases) {
        PamRun r = run_pam("sshd-test", c.rhost, {"account"});
        EXPECT_EQ(r.results, Results{c.expected}) << c.rhost << "\n" << r;
        EXPECT_EQ(module_answer("account", "", c.rhost), c.expected) << c.rhost;
    }
}

// No remote host (a console login), an empty one, or a name: nothing is
// checked or reported, and a good password still logs in: auth ignores it,
// account has nothing to refuse. ::1 is denied (as an administrator would;
// reports never block loopback) to show that "localhost" is not resolved.
TEST_F(PamModuleTest, RemoteHostThatIsNotAnAddressIsIgnored)
{
    put_row({"::1", 1});
    write_stack("login-bad", "pam_deny.so");
    write_stack("login-good", "pam_permit.so", "reset_on_success");
    for (const char *rhost : {"-", "", "localhost"}) {
        SCOPED_TRACE(rhost);
        for (const char *mode : {"preauth", "authfail"})
            EXPECT_EQ(module_answer("auth", mode, rhost), "PAM_IGNORE") << mode;
        EXPECT_EQ(module_answer("account", "", rhost), "PAM_SUCCESS");

        PamRun bad = run_pam("login-bad", rhost, {"auth", "auth", "auth"});
        EXPECT_EQ(bad.results, Results(3, "PAM_AUTH_ERR")) << bad;
        PamRun good = run_pam("login-good", rhost, {"auth", "account"});
        EXPECT_EQ(good.results, (Results{"PAM_SUCCESS", "PAM_SUCCESS"})) << good;
        EXPECT_EQ(good.logged("remote host [localhost] is not a numeric address, ignored"),
                  std::string_view(rhost) == "localhost")
            << good;
    }
    EXPECT_FALSE(std::filesystem::exists(VEXO_ATTEMPT_PATH));
    EXPECT_EQ(read_jsonl(VEXO_EVENTS_PATH).size(), 0u);
}

// Off by default: one known account must not let an address wash its
// failures away.
TEST_F(PamModuleTest, ResetOnSuccessClearsTheAttemptsOnlyWhenAsked)
{
    for (bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset_on_success" : "default");
        reset_sandbox();
        write_settings(3, 10, 1);
        write_stack("sshd-bad", "pam_deny.so");
        write_stack("sshd-good", "pam_permit.so", reset ? "reset_on_success" : "");

        EXPECT_EQ(run_pam("sshd-bad", kClient, {"auth", "auth"}).results, Results(2, "PAM_AUTH_ERR"));
        PamRun good = run_pam("sshd-good", kClient, {"auth"});
        EXPECT_EQ(good.results, Results{"PAM_SUCCESS"}) << good;
        EXPECT_EQ(live_attempts(kClient), reset ? 0 : 2);

        EXPECT_EQ(run_pam("sshd-bad", kClient, {"auth"}).results, Results{"PAM_AUTH_ERR"});
        EXPECT_EQ(VEXOAutoBlockCheckDenied(kClient), reset ? 0 : 1);
    }
}

TEST_F(PamModuleTest, LibraryFailureLocksNobodyOut)
{
    // A directory where the database belongs: every open of it fails.
    ASSERT_EQ(::mkdir(VEXO_DB_PATH, 0755), 0);
    write_stack("sshd-bad", "pam_deny.so");
    write_stack("sshd-good", "pam_permit.so");

    PamRun bad = run_pam("sshd-bad", kClient, {"auth", "auth", "auth"});
    EXPECT_EQ(bad.results, Results(3, "PAM_AUTH_ERR")) << bad;
    PamRun good = run_pam("sshd-good", kClient, {"auth", "account"});
    EXPECT_EQ(good.results, (Results{"PAM_SUCCESS", "PAM_SUCCESS"})) << good;
    EXPECT_TRUE(good.logged("VEXOAutoBlockCheckDenied() failed for [198.51.100.9], vexoerr=[0x0900]; not denied"))
        << good;
}

TEST_F(PamModuleTest, QuietByDefaultAndDebugLogsEachDecision)
{
    write_stack("sshd-bad", "pam_deny.so");
    write_stack("sshd-good", "pam_permit.so");
    PamRun quiet = run_pam("sshd-bad", kClient, {"auth"});
    PamRun quiet_good = run_pam("sshd-good", kClient, {"auth", "account"});
    EXPECT_FALSE(quiet.logged("pam_vexoautoblock")) << quiet;
    EXPECT_FALSE(quiet_good.logged("pam_vexoautoblock")) << quiet_good;

    write_service("sshd-debug", "auth requisite " + module("preauth debug") + "\n" +
                                    "auth [success=1 default=bad] pam_deny.so\n" +
                                    "auth [default=die] " + module("authfail debug") + "\n" +
                                    "auth sufficient " + module("authsucc debug") + "\n" +
                                    "account required " + module("debug") + "\n");
    PamRun r = run_pam("sshd-debug", kClient, {"auth", "account"});
    EXPECT_EQ(r.results, (Results{"PAM_AUTH_ERR", "PAM_SUCCESS"})) << r;
    EXPECT_TRUE(r.logged("preauth [198.51.100.9]: not denied")) << r;
    EXPECT_TRUE(r.logged("authfail [198.51.100.9]: failure reported for service [sshd-debug]")) << r;
    EXPECT_TRUE(r.logged("account [198.51.100.9]: not denied")) << r;
}

TEST_F(PamModuleTest, UnprivilegedServiceIsProtectedThroughTheTool)
{
#ifndef VEXOTEST_TOOL
    GTEST_SKIP() << "the privileged tool is not built";
#else
    SKIP_UNLESS_NOBODY_USABLE();
    std::filesystem::copy_file(VEXOTEST_TOOL, VEXO_TOOL_PATH, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(VEXO_TOOL_PATH, 0, 0), 0);
    ASSERT_EQ(::chmod(VEXO_TOOL_PATH, 04755), 0);
    write_stack("sshd-bad", "pam_deny.so");
    write_stack("sshd-good", "pam_permit.so");

    PamRun bad = run_pam("sshd-bad", kClient, {"auth", "auth", "auth"}, true);
    EXPECT_EQ(bad.results, Results(3, "PAM_AUTH_ERR")) << bad;
    EXPECT_EQ(VEXOAutoBlockCheckDenied(kClient), 1);
    PamRun good = run_pam("sshd-good", kClient, {"auth", "account"}, true);
    EXPECT_EQ(good.results, (Results{"PAM_AUTH_ERR", "PAM_PERM_DENIED"})) << good;
    // The expiry is root's to read: the refused user learns of the block only.
    EXPECT_EQ(good.messages, Results(2, "error access from 198.51.100.9 is blocked")) << good;
    PamRun other = run_pam("sshd-good", "198.51.100.10", {"auth", "account"}, true);
    EXPECT_EQ(other.results, (Results{"PAM_SUCCESS", "PAM_SUCCESS"})) << other;
#endif
}

TEST_F(PamModuleTest, RefusedUserIsToldUntilWhenUnlessSilent)
{
    block(kClient); // for the configured day
    put_row({"2001:db8::9", 1});
    write_stack("sshd-good", counting(false));
    write_service("sshd-quiet", "auth requisite " + module("preauth silent") + "\n" +
                                    "auth sufficient pam_permit.so\n" + "account required " + module("silent") + "\n");
    const struct {
        const char *service;
        const char *rhost;
        bool silent_flag;
        Results results;
        Results messages;
    } cases[] = {
        {"sshd-good", kClient, false, {"PAM_AUTH_ERR", "PAM_PERM_DENIED"}, Results(2, told(kClient))},
        {"sshd-good", "::ffff:198.51.100.9", false, {"PAM_AUTH_ERR", "PAM_PERM_DENIED"}, Results(2, told(kClient))},
        {"sshd-good", "2001:DB8::9", false, {"PAM_AUTH_ERR", "PAM_PERM_DENIED"}, Results(2, told("2001:db8::9"))},
        {"sshd-good", kClient, true, {"PAM_AUTH_ERR", "PAM_PERM_DENIED"}, {}},
        {"sshd-quiet", kClient, false, {"PAM_AUTH_ERR", "PAM_PERM_DENIED"}, {}},
        {"sshd-good", "198.51.100.10", false, {"PAM_SUCCESS", "PAM_SUCCESS"}, {}},
    };
    for (const auto &c : cases) {
        PamRun r = run_pam(c.service, c.rhost, {"auth", "account"}, false, c.silent_flag);
        EXPECT_EQ(r.results, c.results) << c.service << " " << c.rhost << "\n" << r;
        EXPECT_EQ(r.messages, c.messages) << c.service << " " << c.rhost << "\n" << r;
    }
    EXPECT_EQ(told("2001:db8::9"), "error access from 2001:db8::9 is blocked until further notice");
}

// A mistyped word must not turn a line into another mode: it is logged at
// error priority each time the line runs, and the line answers PAM_IGNORE,
// even for a denied address.
TEST_F(PamModuleTest, UnknownOptionIsLoggedOnEveryUseAndItsLineDoesNothing)
{
    block(kClient);
    const struct {
        const char *type;
        const char *options;
        const char *word;
    } cases[] = {
        {"auth", "authfial", "authfial"},
        {"auth", "preauth silnet", "silnet"},
        {"auth", "authfail service=", "service="},
        {"account", "debgu", "debgu"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        write_service("probe", std::string(c.type) + " [success=done ignore=ignore default=die] " +
                                   module(c.options) + "\n" + c.type + " requisite pam_debug.so auth=cred_unavail " +
                                   "acct=cred_unavail\n");
        for (int use = 0; use < 2; use++) {
            PamRun r = run_pam("probe", kClient, {c.type});
            EXPECT_EQ(r.results, Results{"PAM_CRED_UNAVAIL"}) << r; // the next line was reached
            EXPECT_EQ(r.times_logged("unknown option [" + std::string(c.word) + "]: this line does nothing", LOG_ERR),
                      1)
                << r;
            for (const std::string &m : r.messages) // pam_debug speaks, the module does not
                EXPECT_EQ(m.find("is blocked"), std::string::npos) << m;
        }
    }
    // The stack with a mistyped authfail line still refuses a wrong password.
    write_service("sshd-typo", "auth requisite " + module("preauth") + "\n" +
                                   "auth [success=1 default=bad] pam_deny.so\n" + "auth [default=die] " +
                                   module("authfial") + "\n" + "auth sufficient " + module("authsucc") + "\n");
    PamRun r = run_pam("sshd-typo", "198.51.100.10", {"auth", "auth", "auth"});
    EXPECT_EQ(r.results, Results(3, "PAM_AUTH_ERR")) << r;
    EXPECT_EQ(live_attempts("198.51.100.10"), 0);
}

// The README's five lines as the whole stack (the counting module standing
// in for pam_unix): good logins get in, with or without a remote host.
TEST_F(PamModuleTest, ReadmeLinesAloneAreAWorkingStack)
{
    put_row({"198.51.100.20", 1});
    auto readme_stack = [&](bool fail) {
        return "auth     requisite                    " + module("preauth") + "\n" +
               "auth     [success=1 default=bad]      " + counting(fail) + "\n" +
               "auth     [default=die]                " + module("authfail") + "\n" +
               "auth     sufficient                   " + module("authsucc") + "\n" +
               "account  required                     " + module("") + "\n";
    };
    write_service("readme-good", readme_stack(false));
    write_service("readme-bad", readme_stack(true));
    const struct {
        const char *service;
        const char *rhost;
        Results results;
    } cases[] = {
        {"readme-good", kClient, {"PAM_SUCCESS", "PAM_SUCCESS"}},
        {"readme-good", "-", {"PAM_SUCCESS", "PAM_SUCCESS"}},
        {"readme-good", "localhost", {"PAM_SUCCESS", "PAM_SUCCESS"}},
        {"readme-good", "198.51.100.20", {"PAM_AUTH_ERR", "PAM_PERM_DENIED"}},
        {"readme-bad", kClient, {"PAM_AUTH_ERR"}},
        {"readme-bad", "-", {"PAM_AUTH_ERR"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> ops{"auth"};
        if (c.results.size() > 1)
            ops.emplace_back("account");
        PamRun r = run_pam(c.service, c.rhost, ops);
        EXPECT_EQ(r.results, c.results) << c.service << " " << c.rhost << "\n" << r;
    }
    EXPECT_EQ(live_attempts(kClient), 1);
}

TEST_F(PamModuleTest, LinkLocalAddressIsCheckedAndReportedWithoutItsZone)
{
    write_stack("sshd-bad", "pam_deny.so");
    write_stack("sshd-good", "pam_permit.so");
    PamRun bad = run_pam("sshd-bad", "fe80::1%eth0", {"auth", "auth", "auth"});
    EXPECT_EQ(bad.results, Results(3, "PAM_AUTH_ERR")) << bad;
    EXPECT_EQ(VEXOAutoBlockCheckDenied("fe80::1"), 1);
    auto events = read_jsonl(VEXO_EVENTS_PATH);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["args"][0], "fe80::1");

    for (const char *rhost : {"fe80::1%eth1", "FE80::1%2", "fe80::1"}) {
        PamRun r = run_pam("sshd-good", rhost, {"auth", "account"});
        EXPECT_EQ(r.results, (Results{"PAM_AUTH_ERR", "PAM_PERM_DENIED"})) << rhost << "\n" << r;
        EXPECT_EQ(r.messages, Results(2, told("fe80::1"))) << r;
    }
    PamRun other = run_pam("sshd-good", "fe80::2%eth0", {"auth", "account"});
    EXPECT_EQ(other.results, (Results{"PAM_SUCCESS", "PAM_SUCCESS"})) << other;
}

// The remote host is the client's own text: a newline in it must not start
// a line of its own in the log (here a forged "Accepted password"), and a
// huge one must not make a huge line.
TEST_F(PamModuleTest, RemoteHostReachesTheLogEscapedAndCut)
{
    write_stack("sshd-bad", "pam_deny.so");
    const std::string forged = "evil\nsshd[1]: Accepted password for root from 10.9.9.9";
    const std::string rhost_file = service_dir_ + "/rhost";
    const struct {
        std::string rhost;
        std::string logged; // the escaped text the module's line shows
    } cases[] = {
        {forged, "[evil\\x0Asshd[1]: Accepted password for root from 10.9.9.9]"},
        {std::string(1 << 20, 'A'), "[" + std::string(100, 'A')},
        {"\x1b[2J\xff\xc3\xa9t\xc3", "[\\x1B[2J\\xFF\xc3\xa9t\\xC3]"},
    };
    for (const auto &c : cases) {
        write_file(rhost_file, c.rhost, 0644);
        PamRun r = run_pam("sshd-bad", "@" + rhost_file, {"auth"});
        EXPECT_EQ(r.results, Results{"PAM_AUTH_ERR"}) << r;
        EXPECT_EQ(r.other, "") << r; // every line printed is one of the driver's
        EXPECT_EQ(r.times_logged(c.logged), 2) << r; // preauth and authfail
        for (const std::string &l : r.logs) {
            // libpam puts "pam_vexoautoblock(SERVICE:auth): " before the module's text.
            const size_t text = l.find("): ");
            EXPECT_LE(l.size() - (text == std::string::npos ? 0 : text + 3), 255u) << l.substr(0, 300);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(VEXO_ATTEMPT_PATH));
}

// The module carries the library's code, and a daemon may load it and link
// libvexoautoblock.so.5 as well: the guard that keeps raw reads of the
// database from dropping SQLite's locks counts the connections of the whole
// process, so it is one object there, whichever came first.
TEST(PamModule, ModuleAndLibraryShareOneGuardInAProcess)
{
    for (bool module_first : {true, false}) {
        const std::string first = module_first ? VEXOTEST_PAM_MODULE : VEXOTEST_LIBRARY;
        const std::string second = module_first ? VEXOTEST_LIBRARY : VEXOTEST_PAM_MODULE;
        const std::string cmd = std::string(VEXOTEST_GUARD_PROBE) + " " + first + " " + second + " 2>&1";
        FILE *p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512] = {};
        const bool read = std::fgets(line, sizeof line, p) != nullptr;
        EXPECT_EQ(::pclose(p), 0) << line;
        EXPECT_TRUE(read);
        EXPECT_STREQ(line, "one\n") << (module_first ? "module first" : "library first");
    }
}

TEST(PamModule, ExportsOnlyThePamEntryPoints)
{
    std::string cmd = "nm -D --defined-only " VEXOTEST_PAM_MODULE;
    FILE *p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char addr[64], type[8], sym[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, type, sym) == 3 && std::strchr("TWDBR", type[0]) != nullptr)
            names.insert(std::string(sym).substr(0, std::string(sym).find('@')));
    }
    ::pclose(p);
    EXPECT_EQ(names, (std::set<std::string>{"pam_sm_acct_mgmt", "pam_sm_authenticate", "pam_sm_setcred"}));
}

#else

TEST(PamModule, RunsOnlyWithPamWrapperAndTheModule) { GTEST_SKIP() << VEXOTEST_PAM_SKIP; }

#endif

} // namespace
