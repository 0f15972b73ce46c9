// One failed login through PAM, as services run it: libpam loads the module
// from a service file under pam_wrapper, in a driver process of its own.
//
// Four stacks run side by side, one login of each per iteration:
//   bare      auth requisite pam_deny.so (the password module alone)
//   ours      preauth, pam_deny.so as the password step, authfail, authsucc
//   faillock  the same stack with pam_faillock (nodelay, dir= in the sandbox)
//   load      our module on a line that does nothing (authsucc, its answer
//             ignored), then pam_deny.so: what loading the module costs
// Times are processor time (the driver's, or the whole forked child's), so a
// busy machine's waits for a processor stay out. The added cost of a stack is
// its median login time minus the bare one's (medians, because spikes would
// swamp a mean of a few hundred forks); ratio is ours' added cost over
// pam_faillock's, ours_load_us the part of ours that loading takes.
//
// PamOneProcess: every login (pam_start..pam_end) in one process.
// PamForking: each login in a fresh child of a process that never loaded a
// module, as a forking server runs them.
//
// Every second login the attempt file and the tally directory are emptied
// (untimed), so both sides count against the same small state and neither
// ever blocks.
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "vexoautoblock.h"

extern "C" char **environ;

// Where the build has no module, no pam_wrapper or instruments the code, it
// names the reason instead.
#ifdef BENCH_PAM_SKIP
#define BENCH_PAM_DRIVER ""
#define BENCH_PAM_MODULE ""
#define BENCH_PAM_WRAPPER ""
#else
#define BENCH_PAM_SKIP ""
#endif

namespace {

constexpr const char *kUser = "nobody"; // pam_faillock ignores unknown users
constexpr const char *kClient = "198.51.100.9";
constexpr int kPamAuthErr = 7;

const std::string kServiceDir = VEXO_ROOT_DIR "/bench-pam.d";
const std::string kTallyDir = VEXO_ROOT_DIR "/bench-faillock";

bool write_text(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "we");
    if (f == nullptr)
        return false;
    bool ok = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// Settings, a database with one entry and the service files. Empty on
// success, else why not.
std::string prepare_sandbox()
{
    if (!std::string(BENCH_PAM_SKIP).empty())
        return BENCH_PAM_SKIP;
    if (std::string(VEXO_ROOT_DIR).empty())
        return "benchmarks run only against a sandbox root";
    if (::geteuid() != 0)
        return "needs root: the module opens the database";
    for (const char *dir : {"/etc", "/tmp", "/var", "/var/log", "/var/log/vexo", "/bench-pam.d", "/bench-faillock"})
        ::mkdir((std::string(VEXO_ROOT_DIR) + dir).c_str(), 0755);
    ::chmod(VEXO_ROOT_DIR "/tmp", 01777);
    if (!write_text(VEXO_CONF_PATH,
                    "autoblock_attempts=\"3\"\nautoblock_attempt_minutes=\"10\"\nautoblock_expire_days=\"1\"\n"))
        return "cannot write the settings";
    ::chmod(VEXO_CONF_PATH, 0644);
    ::unlink(VEXO_DB_PATH);
    ::unlink(VEXO_LEGACY_DENY_PATH);
    // One entry of another address, written the way the library writes, so
    // the database is as every later writer leaves it.
    if (VEXOAutoBlockIPAddWithService("203.0.113.250", "bench") < 0)
        return "cannot create the database";

    const std::string ours = BENCH_PAM_MODULE;
    const std::string faillock = "pam_faillock.so nodelay dir=" + kTallyDir;
    bool ok = write_text(kServiceDir + "/other", "auth requisite pam_deny.so\n") && // libpam reads it too
              write_text(kServiceDir + "/bare", "auth requisite pam_deny.so\n") &&
              write_text(kServiceDir + "/ours", "auth requisite " + ours + " preauth\n"
                                                "auth [success=1 default=bad] pam_deny.so\n"
                                                "auth [default=die] " + ours + " authfail\n"
                                                "auth sufficient " + ours + " authsucc\n") &&
              write_text(kServiceDir + "/faillock", "auth requisite " + faillock + " preauth\n"
                                                    "auth [success=1 default=bad] pam_deny.so\n"
                                                    "auth [default=die] " + faillock + " authfail\n"
                                                    "auth sufficient " + faillock + " authsucc\n") &&
              write_text(kServiceDir + "/load", "auth [default=ignore] " + ours + " authsucc\n"
                                                "auth requisite pam_deny.so\n");
    return ok ? "" : "cannot write the service files";
}

// Empties the state both modules count in.
void forget_failures()
{
    ::unlink(VEXO_ATTEMPT_PATH);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(kTallyDir, ec))
        std::filesystem::remove(entry.path(), ec);
}

// The driver under pam_wrapper, talked to through two pipes.
class Driver {
public:
    explicit Driver(const char *mode)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0)
            return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<std::string> env{"LD_PRELOAD=" BENCH_PAM_WRAPPER, "PAM_WRAPPER=1",
                                     "PAM_WRAPPER_SERVICE_DIR=" + kServiceDir};
        for (char **e = environ; *e != nullptr; e++)
            if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "PAM_WRAPPER", 11) != 0)
                env.emplace_back(*e);
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = BENCH_PAM_DRIVER;
        std::vector<std::string> args{program, mode, kUser, kClient};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~Driver()
    {
        if (to_ != nullptr)
            std::fclose(to_); // end of input ends the driver
        if (from_ != nullptr)
            std::fclose(from_);
        int status;
        while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    // One login of the service: its time in seconds, or a negative value
    // when it did not end in PAM_AUTH_ERR.
    double login(const char *service)
    {
        long long ns = 0;
        int rc = -1;
        if (pid_ <= 0 || to_ == nullptr || from_ == nullptr || std::fprintf(to_, "%s\n", service) < 0 ||
            std::fflush(to_) != 0 || std::fscanf(from_, "%lld %d", &ns, &rc) != 2 || rc != kPamAuthErr)
            return -1;
        return static_cast<double>(ns) * 1e-9;
    }

private:
    pid_t pid_ = -1;
    std::FILE *to_ = nullptr;
    std::FILE *from_ = nullptr;
};

void run_logins(benchmark::State &state, const char *mode)
{
    if (std::string why = prepare_sandbox(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    Driver driver(mode);
    const char *stacks[] = {"bare", "ours", "faillock", "load"};
    for (const char *s : stacks) // loads and first-use costs stay out of the figures
        if (driver.login(s) < 0) {
            state.SkipWithError((std::string("the ") + s + " stack did not refuse the login").c_str());
            return;
        }
    forget_failures();
    std::vector<double> times[4];
    long n = 0;
    for (auto _ : state) {
        double t[4];
        for (int i = 0; i < 4; i++)
            t[i] = driver.login(stacks[i]);
        if (t[0] < 0 || t[1] < 0 || t[2] < 0 || t[3] < 0) {
            state.SkipWithError("a login did not end in PAM_AUTH_ERR");
            break;
        }
        for (int i = 0; i < 4; i++)
            times[i].push_back(t[i]);
        state.SetIterationTime(t[1]);
        if (++n % 2 == 0)
            forget_failures();
    }
    if (n > 0) {
        double median_us[4];
        for (int i = 0; i < 4; i++) {
            auto middle = times[i].begin() + static_cast<long>(times[i].size() / 2);
            std::nth_element(times[i].begin(), middle, times[i].end());
            median_us[i] = *middle * 1e6;
        }
        double bare = median_us[0];
        double ours = median_us[1] - bare;
        double faillock = median_us[2] - bare;
        state.counters["bare_us"] = bare;
        state.counters["ours_added_us"] = ours;
        state.counters["faillock_added_us"] = faillock;
        state.counters["ours_load_us"] = median_us[3] - bare;
        if (faillock > 0)
            state.counters["ratio"] = ours / faillock;
    }
}

void BM_PamOneProcess(benchmark::State &state) { run_logins(state, "inproc"); }
BENCHMARK(BM_PamOneProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PamForking(benchmark::State &state) { run_logins(state, "fork"); }
BENCHMARK(BM_PamForking)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
