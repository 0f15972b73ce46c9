/*
 * Runs a real three-member etcd and the real sync daemon on one machine, for tests to drive and
 * inspect. A Cluster starts the members, waits until they answer and can turn authentication on.
 * An Appliance is a scratch directory that child processes bind-mount over the product's root, so
 * its daemon and its library calls see its own configuration and lists. The daemon is spawned,
 * reports readiness over a datagram socket, and is then stopped or killed. Tests read its effects
 * from outside, through the two databases, the log and the status command. Helpers that change
 * lists act on whatever root their process sees, so they belong inside Appliance::run.
 */
#include "fleet_support.h"

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/paths.h"
#include "support/sandbox.h"
#include "vexoautoblock.h"

namespace fleettest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The process id keeps parallel test programs apart and the serial number keeps calls within one
// program apart: the first two calls in process 4242, for "etcd" and "B", end in 4242-0-etcd and
// 4242-1-B.
std::string scratch(const std::string &what)
{
    static int serial = 0;
    std::string dir = std::string(VEXOTEST_SCRATCH_DIR) + "/fleet-tests/" + std::to_string(::getpid()) + "-" +
                      std::to_string(serial++) + "-" + what;
    // Process ids come round again, so a directory left by an earlier run may bear this very name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Enters a private mount namespace with dir in place of the root; false on failure.
bool enter(const std::string &dir)
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(dir.c_str(), VEXO_ROOT_DIR, nullptr, MS_BIND, nullptr) == 0;
}

// Rows are joined by newlines and columns by "|", with NULL as an empty string, so a test can
// compare a whole result with one literal. SQL that does not prepare yields "error: " and the
// message, which a failed comparison then prints. A file that cannot be opened yields an empty
// string; opening read-only also means a missing database is not created by looking at it.
std::string query(const std::string &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // The daemon or the library may be writing the same file, so a lock is waited for up to
        // three seconds instead of failing the read at once.
        sqlite3_busy_timeout(db, 3000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                if (!out.empty())
                    out += '\n';
                for (int c = 0; c < sqlite3_column_count(st); c++) {
                    const unsigned char *t = sqlite3_column_text(st, c);
                    out += (c ? "|" : "") + std::string(t ? reinterpret_cast<const char *>(t) : "");
                }
            }
        } else {
            out = std::string("error: ") + sqlite3_errmsg(db);
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

} // namespace

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// The running test's name serves as the site, which keeps the keys of different tests apart. There
// has to be a running test: outside one, current_test_info() is null.
std::string site() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Parsing is told not to throw, so output that is not JSON, such as the empty string of a failed
// status run, becomes a discarded value.
json status_of(const Appliance &a) { return json::parse(a.status(), nullptr, false); }

std::vector<int> free_ports(int n)
{
    // The sockets stay open until every port is known; closing each in turn would let the kernel
    // hand out the same port twice.
    std::vector<int> fds, ports;
    for (int i = 0; i < n; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, so bind picks a free one and getsockname then tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        ports.push_back(ntohs(a.sin_port));
        fds.push_back(fd);
    }
    for (int fd : fds)
        ::close(fd);
    return ports;
}

// Of six ports the first three serve clients and the last three peers; with any other count, free
// ones are picked. A constructor cannot return failure, so a member that does not serve, or a
// refused authentication step, is recorded as a test failure and ends the set-up early.
Cluster::Cluster(std::vector<int> ports, bool auth) : dir_(scratch("etcd"))
{
    if (ports.size() != 6)
        ports = free_ports(6);
    client_ports_.assign(ports.begin(), ports.begin() + 3);
    peer_ports_.assign(ports.begin() + 3, ports.end());
    // Every member is given this same list of all three, as etcd needs to form a new cluster, so
    // it is complete before the first one starts.
    std::string initial;
    for (int i = 0; i < 3; i++)
        initial += (i ? "," : "") + std::string("m") + std::to_string(i) + "=http://127.0.0.1:" +
                   std::to_string(peer_ports_[i]);
    for (int i = 0; i < 3; i++) {
        std::string name = "m" + std::to_string(i);
        std::string client = endpoint(i);
        std::string peer = "http://127.0.0.1:" + std::to_string(peer_ports_[i]);
        std::vector<std::string> args = {"etcd",
                                         "--name", name,
                                         "--data-dir", dir_ + "/" + name,
                                         "--listen-client-urls", client,
                                         "--advertise-client-urls", client,
                                         "--listen-peer-urls", peer,
                                         "--initial-advertise-peer-urls", peer,
                                         "--initial-cluster", initial,
                                         "--initial-cluster-state", "new",
                                         "--initial-cluster-token", "t" + std::to_string(::getpid()),
                                         "--heartbeat-interval", "50",
                                         "--election-timeout", "500",
                                         "--pre-vote",
                                         "--experimental-watch-progress-notify-interval", "1s"};
        pid_t pid = ::fork();
        if (pid == 0) {
            int log = ::open((dir_ + "/" + name + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("etcd", argv.data());
            ::_exit(127);
        }
        pids_.push_back(pid);
    }
    settings_.endpoints = {endpoint(0), endpoint(1), endpoint(2)};
    client_ = std::make_unique<vexosync::EtcdClient>(settings_);
    // Serving means a linearizable read answers on every member.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 3; i++) {
        // Each member is asked through a client that knows only its endpoint; with all three
        // endpoints, another member could answer for one that is still starting. The 20 seconds
        // are shared by the three.
        vexosync::Settings one;
        one.endpoints = {endpoint(i)};
        vexosync::EtcdClient c(one);
        while (!c.call("/v3/kv/range", {{"key", vexosync::base64_encode("/")}}).ok) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "etcd member " << i << " does not serve";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (!auth)
        return;
    // etcd wants its root user before authentication is turned on.
    for (const auto &[path, body] : std::initializer_list<std::pair<const char *, json>>{
             {"/v3/auth/user/add", {{"name", "root"}, {"password", "root-secret"}}},
             {"/v3/auth/role/add", {{"name", "root"}}},
             {"/v3/auth/user/grant", {{"user", "root"}, {"role", "root"}}},
             {"/v3/auth/enable", json::object()}}) {
        vexosync::Answer a = client_->call(path, body);
        if (!a.ok) {
            ADD_FAILURE() << path << ": " << a.error();
            return;
        }
    }
    // From here on etcd refuses requests without a login, so the client made before is replaced by
    // one that logs in as root. add_node_user needs that client for its own calls.
    auth_ = true;
    settings_.username = "root";
    settings_.password = "root-secret";
    client_ = std::make_unique<vexosync::EtcdClient>(settings_);
}

// The node gets a role of its own name that reads the whole site but writes only below its own
// prefix: node B of site s reads /vexo/s/ and writes /vexo/s/nodes/B/. The result is the password,
// or an empty string after a recorded failure.
std::string Cluster::add_node_user(const std::string &site, const std::string &node)
{
    const std::string password = "pw-" + node + "-" + std::to_string(::getpid());
    const std::string all = "/vexo/" + site + "/", own = all + "nodes/" + node + "/";
    auto perm = [](const char *type, const std::string &prefix) {
        return json{{"permType", type},
                    {"key", vexosync::base64_encode(prefix)},
                    {"range_end", vexosync::base64_encode(vexosync::prefix_end(prefix))}};
    };
    for (const auto &[path, body] : std::initializer_list<std::pair<const char *, json>>{
             {"/v3/auth/role/add", {{"name", node}}},
             {"/v3/auth/role/grant", {{"name", node}, {"perm", perm("READ", all)}}},
             {"/v3/auth/role/grant", {{"name", node}, {"perm", perm("READWRITE", own)}}},
             {"/v3/auth/user/add", {{"name", node}, {"password", password}}},
             {"/v3/auth/user/grant", {{"user", node}, {"role", node}}}}) {
        vexosync::Answer a = client_->call(path, body);
        if (!a.ok) {
            ADD_FAILURE() << path << ": " << a.error();
            return {};
        }
    }
    return password;
}

Cluster::~Cluster()
{
    // Members ended by kill() are held as -1 and must be skipped, since signalling pid -1 would
    // reach every process this one may signal. The rest are reaped before the directory is
    // removed, so none still writes into it.
    for (pid_t pid : pids_)
        if (pid > 0) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string Cluster::endpoints() const { return endpoint(0) + "," + endpoint(1) + "," + endpoint(2); }
std::string Cluster::endpoint(int i) const { return "http://127.0.0.1:" + std::to_string(client_ports_[i]); }

// The leader is the member whose own id equals the leader id it reports. A member that knows no
// leader leaves the field out, hence the test against the empty string. During an election the
// result can be -1, so callers have to allow for it.
int Cluster::leader()
{
    for (int i = 0; i < 3; i++) {
        if (pids_[i] < 0)
            continue;
        vexosync::Settings one;
        one.endpoints = {endpoint(i)};
        vexosync::EtcdClient c(one);
        vexosync::Answer a = c.call("/v3/maintenance/status", json::object());
        if (a.ok && a.body.value("leader", "") != "" &&
            a.body.value("leader", "") == a.body["header"].value("member_id", ""))
            return i;
    }
    return -1;
}

void Cluster::kill(int i)
{
    ::kill(pids_[i], SIGKILL);
    ::waitpid(pids_[i], nullptr, 0);
    // The -1 tells leader() and the destructor that there is no process here any more.
    pids_[i] = -1;
}

Appliance::Appliance(const std::string &node, const std::string &site, const std::string &endpoints,
                     const std::string &moreSettings)
    : dir_(scratch(node)), node_(node)
{
    for (const char *d : {"/etc", "/tmp", "/var/log/vexo", "/usr/vexo/bin"})
        fs::create_directories(dir_ + d);
    fs::permissions(dir_ + "/tmp", fs::perms::all | fs::perms::sticky_bit);
    vexotest::write_file(dir_ + "/etc/vexoinfo.conf",
                         "autoblock_attempts=\"3\"\nautoblock_attempt_minutes=\"10\"\nautoblock_expire_days=\"1\"\n");
    vexotest::write_file(dir_ + "/etc/vexoautoblock-sync.conf",
                         "endpoints=\"" + endpoints + "\"\nsite=\"" + site + "\"\nnode=\"" + node + "\"\n" + moreSettings);
    // The name goes into the abstract namespace, not the file system, so the daemon can reach the
    // socket although its root directory is another.
    notifyName_ = "vexo-fleet-" + std::to_string(::getpid()) + "-" + node + "-" + std::to_string(now());
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Byte 0 of sun_path stays zero, which marks an abstract name. In such a name every byte
    // within the address length counts, so the length given to bind ends exactly at the name's
    // last character.
    std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "%s", notifyName_.c_str());
    ::bind(notify_, reinterpret_cast<sockaddr *>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + notifyName_.size()));
}

namespace {

// The settings lines that log node in to cluster, its password written to dir.
std::string login_settings(const std::string &node, const std::string &site, Cluster &cluster,
                           const std::string &dir)
{
    if (!cluster.auth())
        return {};
    const std::string password = cluster.add_node_user(site, node);
    fs::create_directories(dir + "/etc");
    vexotest::write_file(dir + "/etc/vexoautoblock-sync.password", password + "\n", 0600);
    // The file was written under dir, but the setting names it by the path the daemon sees once
    // dir is mounted over the root.
    return "username=\"" + node + "\"\npassword_file=\"" VEXO_ROOT_DIR "/etc/vexoautoblock-sync.password\"\n";
}

} // namespace

Appliance::Appliance(const std::string &node, const std::string &site, Cluster &cluster,
                     const std::string &moreSettings)
    : Appliance(node, site, cluster.endpoints(), moreSettings)
{
    // The delegated constructor has already made the directory and the settings file, so the login
    // lines are added to what is there. Without authentication they are empty and the file is left
    // as it is.
    std::string login = login_settings(node, site, cluster, dir_);
    if (!login.empty())
        vexotest::write_file(dir_ + "/etc/vexoautoblock-sync.conf",
                             vexotest::read_file(dir_ + "/etc/vexoautoblock-sync.conf") + login);
}

Appliance::~Appliance()
{
    // The daemon has to be gone before its directory is removed beneath it; with none running this
    // does nothing.
    kill9();
    ::close(notify_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// True means only that the fork worked. A daemon that could not start shows up in exited(): 126
// when its root could not be mounted, 127 when the program could not be executed.
bool Appliance::spawn()
{
    pid_ = ::fork();
    if (pid_ == 0) {
        // Appending keeps the lines of earlier runs, so after a kill and a restart log() still
        // shows what the killed daemon wrote.
        int log = ::open((dir_ + "/syncd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(log, 2);
        if (!enter(dir_))
            ::_exit(126);
        // The daemon gets exactly these variables and none of the test's own. The "@" is the usual
        // notation for an abstract socket name.
        std::vector<std::string> env = extra_;
        env.push_back("NOTIFY_SOCKET=@" + notifyName_);
        std::vector<char *> envp;
        for (std::string &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>("vexoautoblock-syncd"), nullptr};
        ::execve(VEXO_BUILD_DIR "/bin/vexoautoblock-syncd", argv, envp.data());
        ::_exit(127);
    }
    return pid_ > 0;
}

// Gives up after 20 seconds, and takes them all if the daemon dies first, because a datagram
// socket does not report a sender's end.
bool Appliance::wait_ready()
{
    // READY=1 arrives once the watch is open.
    pollfd p{notify_, POLLIN, 0};
    char buf[64] = {};
    if (::poll(&p, 1, 20000) != 1)
        return false;
    return ::recv(notify_, buf, sizeof buf - 1, 0) > 0 && std::string(buf) == "READY=1";
}

// Does not wait: -1 stands both for a daemon still running and for none at all. The exit is
// reported once, since reaping clears pid_, so the caller must keep the value. Death by a signal
// gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
int Appliance::exited()
{
    int status = 0;
    if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) != pid_)
        return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Appliance::exited_within(int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = exited();
    // Without the test of pid_ a call with no daemon would sleep through the whole timeout, as
    // exited() gives -1 there too.
    while (status < 0 && pid_ >= 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = exited();
    }
    return status;
}

// Only a daemon that ends by itself after SIGTERM yields its exit code; one ended by a signal
// gives -1, and -2 means none was running. The wait has no bound.
int Appliance::stop()
{
    if (pid_ < 0)
        return -2;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Appliance::kill9()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// The mount happens in a child, so the test process keeps its own view of the root. Only the
// integer comes back: what body assigns to captured variables is lost with the child. The -1000
// for a failed mount stays distinct from the -1 of wait_for.
int Appliance::run(const std::function<int()> &body) const
{
    return vexotest::run_in_child([&] { return enter(dir_) ? body() : -1000; });
}

// The caller must pass the pid to reap(). An exit status holds eight bits, so a body returning -1
// is reaped as 255, and 126 may also mean that the mount failed.
pid_t Appliance::run_async(const std::function<int()> &body) const
{
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(enter(dir_) ? body() & 0xff : 126);
    return pid;
}

int Appliance::reap(pid_t child)
{
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Appliance::wait_status(const std::string &ip, int want, int timeoutMs) const
{
    return wait_for([&] { return VEXOAutoBlockIpStatus(ip.c_str()) == want; }, timeoutMs);
}

int Appliance::wait_for(const std::function<bool()> &done, int timeoutMs) const
{
    return run([&] {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            // The time is taken before the check, so the result leaves out the last check's own
            // duration. The condition is tested before the timeout, so it is tried at least once,
            // even with a timeout of zero.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
            if (done())
                return static_cast<int>(ms);
            if (ms > timeoutMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

std::string Appliance::status() const
{
    int fds[2];
    // Both ends close on exec; the copy that dup2 puts on standard output does not inherit that
    // flag, so it is the only one the status command keeps.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        if (enter(dir_))
            ::execl(VEXO_BUILD_DIR "/bin/vexoautoblock-syncd", "vexoautoblock-syncd", "--status", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The loop ends when no write end is left open, which is why the parent closed its own first.
    // Reading comes before waitpid because a child with more output than the pipe holds would
    // block and never exit.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

std::string Appliance::journal(const std::string &sql) const
{
    return query(dir_ + "/var/lib/vexo/sync.db", sql);
}

std::string Appliance::lists(const std::string &sql) const { return query(dir_ + "/etc/vexoautoblock.db", sql); }

std::string Appliance::log() const { return vexotest::read_file(dir_ + "/syncd.log"); }

namespace {

int list_call(const char *ip, const std::function<int(VLIBCSzList *)> &call)
{
    VLIBCSzList *list = VLIBCSzListAlloc(1);
    VLIBCSzListPush(&list, ip);
    int rc = call(list);
    VLIBCSzListFree(list);
    return rc;
}

} // namespace

// An expiry of zero seconds is passed on as 0, not as the present second; 3600 becomes an absolute
// time one hour from now.
int add_deny(const char *ip, int seconds)
{
    return list_call(ip, [&](VLIBCSzList *l) {
        return VEXOAutoBlockIPListAdd(l, seconds == 0 ? 0 : static_cast<int>(now() + seconds), 1, 1);
    });
}

int add_allow(const char *ip)
{
    return list_call(ip, [](VLIBCSzList *l) { return VEXOAutoBlockIPListAdd(l, 0, 0, 1); });
}

int add_network(const char *net, int seconds)
{
    return list_call(net, [&](VLIBCSzList *l) {
        return VEXOAutoBlockNetListAdd(l, seconds == 0 ? 0 : static_cast<int32_t>(now() + seconds), 1);
    });
}

int del_network(const char *net)
{
    return list_call(net, [](VLIBCSzList *l) { return VEXOAutoBlockNetListDel(l); });
}

int del_entry(const char *ip)
{
    return list_call(ip, [](VLIBCSzList *l) { return VEXOAutoBlockIPListDel(l); });
}

// The value is stored byte for byte, whether or not it is a valid entry; base64 is only what
// etcd's JSON interface requires for keys and values.
bool put_raw(vexosync::EtcdClient &c, const std::string &key, const std::string &value)
{
    return c.call("/v3/kv/put", {{"key", vexosync::base64_encode(key)}, {"value", vexosync::base64_encode(value)}})
        .ok;
}

bool put_many(vexosync::EtcdClient &c, const std::vector<std::pair<std::string, std::string>> &keys)
{
    // etcd by default refuses a transaction of more than 128 operations. 2000 keys thus take 16
    // calls, the last with 80. The batches go in order, but a failure leaves the earlier ones
    // stored. A key must not occur twice within a batch, as etcd rejects that.
    for (size_t at = 0; at < keys.size(); at += 128) {
        json ops = json::array();
        for (size_t i = at; i < std::min(keys.size(), at + 128); i++)
            ops.push_back({{"request_put",
                            {{"key", vexosync::base64_encode(keys[i].first)},
                             {"value", vexosync::base64_encode(keys[i].second)}}}});
        if (!c.call("/v3/kv/txn", {{"success", ops}}).ok)
            return false;
    }
    return true;
}

// Returns the last answer read, equal to want or not, so that the caller's comparison can show
// what was there instead. An error from the query is retried like any other unequal answer, for up
// to 60 seconds.
std::string lists_when(const Appliance &x, const std::string &sql, const std::string &want)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string got;
    while ((got = x.lists(sql)) != want && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got;
}

// The layout has to agree with the prefixes granted in add_node_user, or a node's login could not
// write its own entries.
std::string site_key(const std::string &site, const std::string &node, const std::string &entry)
{
    return "/vexo/" + site + "/nodes/" + node + "/" + entry;
}

} // namespace fleettest
