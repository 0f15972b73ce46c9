/*
 * Builds two network namespaces joined by a veth pair, runs the daemon in one and tries TCP
 * connections from the other. The constructor makes the links, listeners and notify socket and
 * starts a thread that drains accepted connections; start() then forks the daemon and waits for
 * its message on that socket. Code that needs a namespace either switches the calling thread for a
 * moment through enter_and() or switches a forked child, so the test itself stays in its home
 * namespace. The daemon's pid is shared state: whichever method reaps the child sets it back to
 * -1.
 */
#include "nft_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/paths.h"
#include "support/sandbox.h"

namespace nfttest {
namespace {

using Clock = std::chrono::steady_clock;

// A network namespace belongs to a thread, and setns() moves only the caller, hence thread-self
// and not self.
int open_ns() { return ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC); }

int elapsed_ms(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool loopback(const std::string &a) { return a.starts_with("127.") || a == "::1"; }

// A socket address of a numeric text and port.
socklen_t socket_address(const std::string &text, int port, sockaddr_storage *out)
{
    // Zeroing first leaves the fields not set below, such as the IPv6 scope and flow label, at 0.
    // The length returned is that of the family's own structure, as bind() and connect() take it.
    std::memset(out, 0, sizeof *out);
    if (text.find(':') != std::string::npos) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
    return sizeof *a;
}

// [first, last] of a prefix text.
std::pair<std::string, std::string> prefix_range(const std::string &addr, int len)
{
    const bool v6 = addr.find(':') != std::string::npos;
    unsigned char b[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), b);
    const int bits = v6 ? 128 : 32;
    for (int i = len; i < bits; i++)
        b[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, b, text, sizeof text);
    return {addr, text};
}

} // namespace

// Starts at .2 because .1 is the appliance; index 252 gives .254, the last usable address of the
// /24.
std::string client_address(int i) { return "192.0.2." + std::to_string(i + 2); }

NetLab::NetLab(int clients)
{
    // The home descriptor must be taken before the first unshare(), as it is the way back. Each
    // open descriptor keeps its namespace alive once the thread has moved on.
    home_ = open_ns();
    if (::unshare(CLONE_NEWNET) != 0)
        return;
    appliance_ = open_ns();
    ::unshare(CLONE_NEWNET);
    client_ = open_ns();
    ::setns(home_, CLONE_NEWNET);
    // Names this process by pid, since /proc/self in a child running ip or nsenter would be the
    // child, whose copies of these descriptors close on exec.
    const std::string clientNs = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(client_);
    // The chain stops at the first command that fails. The peer vc is created directly in the
    // client's namespace, and nodad makes the IPv6 addresses usable without waiting for duplicate
    // address detection.
    bool made = in_appliance({"ip", "link", "set", "lo", "up"}) == 0 &&
                in_appliance({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vc", "netns", clientNs}) == 0 &&
                in_appliance({"ip", "addr", "add", "192.0.2.1/24", "dev", "va"}) == 0 &&
                in_appliance({"ip", "-6", "addr", "add", "2001:db8::1/64", "dev", "va", "nodad"}) == 0 &&
                in_appliance({"ip", "link", "set", "va", "up"}) == 0;
    // The client's commands run in the client: nsenter by descriptor path.
    auto in_client = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"nsenter", "--net=" + clientNs});
        return in_appliance(argv);
    };
    made = made && in_client({"ip", "link", "set", "lo", "up"}) == 0;
    // Only the first eight clients get an IPv6 address. The number is written in decimal but read
    // as hex, which agrees up to i = 7, address 2001:db8::9.
    for (int i = 0; made && i < clients; i++)
        made = in_client({"ip", "addr", "add", client_address(i) + "/24", "dev", "vc"}) == 0 &&
               (i >= 8 || in_client({"ip", "-6", "addr", "add", "2001:db8::" + std::to_string(i + 2) + "/64", "dev",
                                     "vc", "nodad"}) == 0);
    made = made && in_client({"ip", "link", "set", "vc", "up"}) == 0;
    if (!made)
        return;
    // A socket keeps the namespace it was created in, so these are made inside the appliance and
    // can be used from home afterwards.
    enter_and(appliance_, [&] {
        for (int i = 0; i < 2; i++) {
            listeners_[i] = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // With IPV6_V6ONLY off, one socket bound to :: takes IPv4 connections as well.
            int off = 0, on = 1;
            ::setsockopt(listeners_[i], IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(listeners_[i], SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_storage a;
            socklen_t len = socket_address("::", i == 0 ? kPort : kOtherPort, &a);
            ::bind(listeners_[i], reinterpret_cast<sockaddr *>(&a), len);
            ::listen(listeners_[i], 4096);
        }
        // READY=1 reaches an abstract socket only in the sender's namespace.
        notifyName_ = "vexo-nft-" + std::to_string(::getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
        notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The first byte of sun_path stays zero, which marks an abstract name. The length passed
        // to bind() counts that byte and the name only, because trailing zeros would become part
        // of the name.
        std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "%s", notifyName_.c_str());
        return ::bind(notify_, reinterpret_cast<sockaddr *>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + notifyName_.size()));
    });
    // Started after the listeners exist, as it copies their descriptors once. The 50 ms poll limit
    // bounds how long the destructor waits for it to see stopping_.
    acceptor_ = std::thread([this] {
        pollfd fds[2] = {{listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}};
        while (!stopping_) {
            if (::poll(fds, 2, 50) <= 0)
                continue;
            // Every waiting connection at once: a full queue would drop
            // the next try as a deny set does.
            for (const pollfd &p : fds)
                for (int c; (p.revents & POLLIN) && (c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    ::close(c);
        }
    });
    logPath_ = vexotest::path("/nftd.log");
    ok_ = listeners_[0] >= 0 && listeners_[1] >= 0 && notify_ >= 0;
}

NetLab::~NetLab()
{
    if (daemon_ > 0)
        stop();
    // The thread is joined before the descriptors are closed, so it cannot poll or accept on a
    // closed or reused number.
    stopping_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    for (int fd : {listeners_[0], listeners_[1], notify_, appliance_, client_, home_})
        if (fd >= 0)
            ::close(fd);
}

// Runs body on the calling thread inside ns and gives back its result, or -1 without running it
// when the namespace cannot be entered.
int NetLab::enter_and(int ns, const std::function<int()> &body)
{
    if (::setns(ns, CLONE_NEWNET) != 0)
        return -1;
    const int rc = body();
    ::setns(home_, CLONE_NEWNET);
    return rc;
}

int NetLab::in_appliance(const std::vector<std::string> &argv, std::string *out)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    // The child enters the namespace, so the parent's threads stay where they are. Exit status 126
    // means it could not enter, 127 that the command could not be executed.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        if (::setns(appliance_, CLONE_NEWNET) != 0)
            ::_exit(126);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The output is read to its end before waiting: a listing larger than the pipe holds would
    // block the child, and waitpid() would never return. The end is seen only because the parent
    // closed its own write end.
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetLab::connects(const std::string &from, const std::string &to, int port, int timeoutMs)
{
    // Only the creation needs the namespace; bind() and connect() below act in the one the socket
    // belongs to.
    const int fd = enter_and(loopback(from) ? appliance_ : client_, [&] {
        return ::socket(from.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    });
    if (fd < 0)
        return false;
    sockaddr_storage src, dst;
    socklen_t srcLen = socket_address(from, 0, &src), dstLen = socket_address(to, port, &dst);
    bool open = false;
    // Binding to port 0 fixes the source address the filter sees and leaves the port to the
    // kernel.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&src), srcLen) == 0) {
        int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&dst), dstLen);
        if (rc == 0) {
            open = true;
        } else if (errno == EINPROGRESS) {
            // A refused connection also makes the socket writable, so SO_ERROR decides. A dropped
            // one makes poll() run out and return 0.
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            open = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                   err == 0;
        }
    }
    ::close(fd);
    return open;
}

int NetLab::wait_connects(const std::string &from, const std::string &to, bool want, int timeoutMs)
{
    const auto start = Clock::now();
    // The limit is checked before a try, and a try may take 300 ms: one begun at 14990 of 15000 ms
    // can still succeed at about 15290.
    while (elapsed_ms(start) <= timeoutMs) {
        if (connects(from, to, kPort, 300) == want)
            return elapsed_ms(start);
        if (!want)
            continue; // a refused try comes back at once only with reject
        ::usleep(20000);
    }
    return -1;
}

void NetLab::settings(const std::string &text) { vexotest::write_file(VEXO_NFT_CONF_PATH, text, 0644); }

bool NetLab::start(bool asNobody)
{
    daemon_ = ::fork();
    if (daemon_ == 0) {
        // Opened for appending, so the log of a second start() in the same test follows that of
        // the first.
        const int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (::setns(appliance_, CLONE_NEWNET) != 0)
            ::_exit(126);
        // The user id goes last, since changing groups needs the privilege that it gives up.
        // Entering the namespace needs privilege too and so comes before all three.
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(vexotest::kNobody) != 0 ||
                         ::setuid(vexotest::kNobody) != 0))
            ::_exit(125);
        // The @ stands for the leading zero byte of the abstract name. This is the daemon's whole
        // environment.
        std::string env = "NOTIFY_SOCKET=@" + notifyName_;
        char *envp[] = {env.data(), nullptr};
        char *argv[] = {const_cast<char *>("vexoautoblock-nftd"), nullptr};
        ::execve(VEXO_BUILD_DIR "/bin/vexoautoblock-nftd", argv, envp);
        ::_exit(127);
    }
    const auto start = Clock::now();
    // Waits in turns of up to 100 ms for the message, then looks whether the child has ended, so
    // an early exit is noticed without using up the 30 seconds. On timeout daemon_ stays set, and
    // stop() or the destructor still ends the child.
    while (elapsed_ms(start) < 30000) {
        pollfd p{notify_, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char buf[64] = {};
            return ::recv(notify_, buf, sizeof buf - 1, 0) > 0 && std::string(buf) == "READY=1";
        }
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            // Kept for wait_exit(), as the child can be reaped only once. An end by signal 9 reads
            // as 137.
            exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
    }
    return false;
}

int NetLab::wait_exit(int timeoutMs)
{
    if (daemon_ < 0)
        return exited_;
    const auto start = Clock::now();
    while (elapsed_ms(start) < timeoutMs) {
        int status = 0;
        if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            return exited_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        ::usleep(10000);
    }
    return -1;
}

int NetLab::stop()
{
    // Tells that no daemon was running, apart from -1, which means it ended by a signal and not by
    // an exit.
    if (daemon_ < 0)
        return -2;
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
    daemon_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGKILL leaves the daemon no chance to clean up, and the namespace stays open through
// appliance_, so its table remains in the kernel.
void NetLab::crash()
{
    if (daemon_ < 0)
        return;
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
}

std::string NetLab::log() const { return vexotest::read_file(logPath_); }

nlohmann::json NetLab::ruleset()
{
    std::string out;
    in_appliance({"nft", "-j", "list", "ruleset"}, &out);
    // Output that is not JSON gives a discarded value instead of an exception, and set_elements()
    // returns an empty list for it.
    return nlohmann::json::parse(out, nullptr, false);
}

std::string NetLab::status()
{
    std::string out;
    in_appliance({VEXO_BUILD_DIR "/bin/vexoautoblock-nftd", "--status"}, &out);
    return out;
}

std::vector<KernelElement> set_elements(const nlohmann::json &ruleset, bool ipv4)
{
    std::vector<KernelElement> out;
    if (!ruleset.is_object() || !ruleset.contains("nftables"))
        return out;
    for (const auto &item : ruleset["nftables"]) {
        if (!item.contains("set"))
            continue;
        const auto &set = item["set"];
        // A set without elements is listed without the elem key.
        if (!set.value("name", "").starts_with(ipv4 ? "deny4_" : "deny6_") || !set.contains("elem"))
            continue;
        for (const auto &e : set["elem"]) {
            // An element with attributes such as a timeout is wrapped in an elem object with its
            // value under val; a plain one is the value itself and counts as never expiring.
            const auto &val = e.contains("elem") ? e["elem"]["val"] : e;
            const int64_t expires = e.contains("elem") ? e["elem"].value("expires", int64_t{-1}) : -1;
            // The sets' keys are concatenations with the address as the first part; it can be a
            // single address, a range or a prefix, and all three come out as first and last.
            const auto &addr = val["concat"][0];
            if (addr.is_string())
                out.push_back({addr.get<std::string>(), addr.get<std::string>(), expires});
            else if (addr.contains("range"))
                out.push_back({addr["range"][0].get<std::string>(), addr["range"][1].get<std::string>(), expires});
            else if (addr.contains("prefix")) {
                auto [first, last] = prefix_range(addr["prefix"]["addr"].get<std::string>(),
                                                  addr["prefix"]["len"].get<int>());
                out.push_back({first, last, expires});
            }
        }
    }
    return out;
}

} // namespace nfttest
