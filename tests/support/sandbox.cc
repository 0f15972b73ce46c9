/*
 * Builds a throwaway directory tree and lets tests fill it and look into it as whole files, JSON
 * lines or arrays of fixed-size records. SandboxTest ties this together: before a test it wipes
 * the tree, writes the default settings, and clears the fakes, the captured syslog lines and the
 * last error. Code that needs another user or a process of its own runs in a forked child, whose
 * int result comes back through a pipe.
 */
#include "support/sandbox.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vexotest {

std::string root() { return VEXO_ROOT_DIR; }

std::string path(std::string_view rel) { return root() + std::string(rel); }

void reset_sandbox()
{
    std::error_code ec;
    fs::path r(root());
    if (r.empty() || r == "/")
        abort(); // never touch the real system
    fs::create_directories(r, ec);
    // Only the entries go, not the root itself, which can be a mount point (see own_root.cc).
    for (const auto &e : fs::directory_iterator(r, ec))
        fs::remove_all(e.path(), ec);
    ::chmod(r.c_str(), 0755);
    // Parents stand before their children, because mkdir makes one level at a time. The chmod
    // after each mkdir undoes the umask: under 022, the 01777 of /tmp would otherwise become
    // 01755.
    struct {
        const char *dir;
        mode_t mode;
    } layout[] = {{"/etc", 0755}, {"/tmp", 01777}, {"/var", 0755}, {"/var/log", 0755},
                  {"/var/log/vexo", 0755}, {"/usr", 0755}, {"/usr/vexo", 0755}, {"/usr/vexo/bin", 0755}};
    for (const auto &d : layout) {
        std::string p = path(d.dir);
        ::mkdir(p.c_str(), d.mode);
        ::chmod(p.c_str(), d.mode);
    }
    // The platform's settings lock, as a booted appliance has it, so that no
    // test sees it appear.
    ::mkdir(VEXO_RUN_DIR, 0755);
    ::mkdir(VEXO_CONF_LOCK_DIR, 0700);
    ::close(::open(VEXO_CONF_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

void write_settings_text(const std::string &text) { write_file(VEXO_CONF_PATH, text, 0644); }

void write_settings(int attempts, int attemptMinutes, int expireDays)
{
    std::ostringstream s;
    s << "# auto-block settings\n"
      << "autoblock_attempts=\"" << attempts << "\"\n"
      << "autoblock_attempt_minutes=\"" << attemptMinutes << "\"\n"
      << "autoblock_expire_days=\"" << expireDays << "\"\n";
    write_settings_text(s.str());
}

std::string read_file(const std::string &file)
{
    // A file that cannot be opened gives the same empty string as an empty file.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &file, std::string_view bytes, mode_t mode)
{
    ::unlink(file.c_str());
    // The old name was unlinked first, so a process that still has the old file open keeps the old
    // contents. The umask cuts the mode given here, and the fchmod below sets it in full.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot write " + file);
    size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from where the last one stopped.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::vector<nlohmann::json> read_jsonl(const std::string &file)
{
    std::vector<nlohmann::json> out;
    // A missing file gives an empty list; a line that is not valid JSON makes parse throw.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

AutoBlockEntry entry(int32_t time, std::string_view ip)
{
    // The record starts zeroed and the copy stops one byte short of the field, so the text always
    // ends in a NUL and a longer address is cut.
    AutoBlockEntry e{};
    e.time = time;
    std::memcpy(e.ip, ip.data(), std::min(ip.size(), sizeof e.ip - 1));
    return e;
}

void write_records(const std::string &file, const std::vector<AutoBlockEntry> &records)
{
    write_file(file, std::string_view(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(AutoBlockEntry)),
               0666);
}

std::vector<AutoBlockEntry> read_records(const std::string &file)
{
    std::string bytes = read_file(file);
    // The division drops a partial record at the end: with 44-byte records, 100 bytes give two
    // records and the last 12 bytes are ignored.
    std::vector<AutoBlockEntry> out(bytes.size() / sizeof(AutoBlockEntry));
    if (!out.empty())
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(AutoBlockEntry));
    return out;
}

std::vector<std::string> attempt_ips()
{
    std::vector<std::string> out;
    for (const AutoBlockEntry &r : read_records(VEXO_ATTEMPT_PATH))
        if (r.time != 0 && r.ip[0] != '\0')
            out.emplace_back(r.ip, strnlen(r.ip, sizeof r.ip));
    return out;
}

int open_fd_count()
{
    int n = 0;
    DIR *d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    // Skips the "." and ".." entries. With 0, 1 and 2 open, the listing shows four descriptors, as
    // opendir added one, and the result is 3.
    while (struct dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            n++;
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

std::string nobody_unusable_reason()
{
    if (::geteuid() != 0)
        return "tests that switch to user 65534 need root";
    // The root itself, and every folder above it: what lies below is made by
    // reset_sandbox (or by a test's own root) with the modes 65534 needs, and
    // a test process's own root starts empty.
    int result = run_as_nobody([] { return ::access(root().c_str(), X_OK) == 0 ? 1 : 0; });
    // A child that could not switch user comes back as INT_MIN, so it gives this reason too.
    if (result != 1)
        return "the sandbox root " + root() + " is not reachable by user 65534";
    // The programs and libraries 65534 runs are the build tree's.
    if (run_as_nobody([] { return ::access(VEXO_BUILD_DIR, X_OK) == 0 ? 1 : 0; }) != 1)
        return std::string("the build tree ") + VEXO_BUILD_DIR + " is not reachable by user 65534";
    struct statvfs sv;
    // The kernel ignores set-user-ID bits on a nosuid mount, so a program there would not change
    // user when 65534 starts it.
    if (::statvfs(root().c_str(), &sv) == 0 && (sv.f_flag & ST_NOSUID) != 0)
        return "the sandbox root " + root() + " is on a nosuid mount";
    return {};
}

namespace {

// Runs body in a forked child, as user 65534 when asked, and returns its
// result, sent back through a pipe; INT_MIN when the child did not report.
int run_forked(const std::function<int()> &body, bool as_nobody)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return INT_MIN;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return INT_MIN;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Groups are dropped before the user, since that needs the rights the last call gives up.
        if (as_nobody && (::setgroups(0, nullptr) < 0 || ::setresgid(kNobody, kNobody, kNobody) < 0 ||
                          ::setresuid(kNobody, kNobody, kNobody) < 0))
            ::_exit(111);
        // Runs on the child's copy of memory: whatever body changes there is lost to the caller,
        // and only the int comes back.
        int result = body();
        ssize_t n = ::write(fds[1], &result, sizeof result);
        ::_exit(n == sizeof result ? 0 : 112);
    }
    ::close(fds[1]);
    int result = INT_MIN;
    ssize_t n;
    do {
        n = ::read(fds[0], &result, sizeof result);
    } while (n < 0 && errno == EINTR);
    // A child that dies before writing closes the last write end, so the read returns 0 bytes and
    // the caller gets INT_MIN.
    if (n != sizeof result)
        result = INT_MIN;
    ::close(fds[0]);
    int status;
    // Collects the child so that no zombie stays behind. Its exit status is not used, as the pipe
    // has already told the outcome.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace

int run_as_nobody(const std::function<int()> &body) { return run_forked(body, true); }

int run_in_child(const std::function<int()> &body) { return run_forked(body, false); }

void SandboxTest::SetUp()
{
    // Must come before write_settings, because it empties the tree the settings file lives in.
    reset_sandbox();
    write_settings(3, 10, 1);
    fake::reset();
    clear_syslog();
    VLIBCErrSetEx(0, "", 0);
}

// A hook may refer to locals of the finished test, so the hooks are dropped here and not left for
// the next SetUp.
void SandboxTest::TearDown() { fake::reset(); }

} // namespace vexotest
