// The packet filter tests' world: an appliance and a client, each a network
// namespace of this test's own, joined by a veth pair on documentation
// addresses (appliance 192.0.2.1 and 2001:db8::1, clients 192.0.2.2-9 and
// 2001:db8::2-9; as many IPv4 clients as asked for, up to 192.0.2.254). The appliance side runs a TCP listener on two ports and,
// when started, the daemon. The namespaces live as long as the lab holds
// their descriptors: the table the daemon made goes with them.
#ifndef VEXOTEST_NFT_SUPPORT_H
#define VEXOTEST_NFT_SUPPORT_H

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace nfttest {

constexpr int kPort = 8022, kOtherPort = 2049;

// The i-th client address (from 0): 192.0.2.2 on.
std::string client_address(int i);

class NetLab {
public:
    explicit NetLab(int clients = 8);
    ~NetLab();
    bool ok() const { return ok_; }

    // Whether a TCP connection from the client address to the appliance
    // address and port opens within timeoutMs (long enough for a first
    // neighbour discovery and a lost try on a loaded machine). A loopback address as from
    // connects inside the appliance itself.
    bool connects(const std::string &from, const std::string &to, int port = kPort, int timeoutMs = 3000);
    // Whether a try within a short bound fails (a dropped try only runs out).
    bool closed(const std::string &from, const std::string &to, int port = kPort)
    {
        return !connects(from, to, port, 500);
    }
    // Waits until connects() gives want, up to timeoutMs; the milliseconds it
    // took, or -1.
    int wait_connects(const std::string &from, const std::string &to, bool want, int timeoutMs = 15000);

    // Writes ${VEXO_ROOT}/etc/vexoautoblock-nft.conf.
    void settings(const std::string &text);
    // Starts the daemon in the appliance and waits for READY=1 (false on
    // timeout or an early exit). asNobody: as user 65534 without capabilities.
    bool start(bool asNobody = false);
    // The exit status once it ended by itself within timeoutMs, else -1.
    int wait_exit(int timeoutMs);
    int stop(); // SIGTERM and the exit status
    void crash(); // SIGKILL
    std::string log() const;
    pid_t daemon() const { return daemon_; }

    // The appliance's ruleset listing in JSON (nft -j), and a command run
    // there: its exit status, stdout in *out.
    nlohmann::json ruleset();
    int in_appliance(const std::vector<std::string> &argv, std::string *out = nullptr);
    std::string status(); // the daemon's --status

private:
    int enter_and(int ns, const std::function<int()> &body);
    bool ok_ = false;
    int home_ = -1, appliance_ = -1, client_ = -1, notify_ = -1, listeners_[2] = {-1, -1};
    std::string logPath_, notifyName_;
    pid_t daemon_ = -1;
    int exited_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

// The addresses a set of the ruleset holds: [first, last] ranges as text
// pairs with seconds to expiry (-1 never), in the set's order.
struct KernelElement {
    std::string first, last;
    int64_t expires;
};
std::vector<KernelElement> set_elements(const nlohmann::json &ruleset, bool ipv4);

} // namespace nfttest

#endif
