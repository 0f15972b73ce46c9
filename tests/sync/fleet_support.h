// The fleet tests' world: three etcd members on free loopback ports, and
// appliances that each run in a private mount namespace with a directory of
// their own bound over the build's root.
#ifndef VEXOTEST_FLEET_SUPPORT_H
#define VEXOTEST_FLEET_SUPPORT_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "etcd_client.h"

namespace fleettest {

class Cluster {
public:
    // Starts the members (on these six ports, client ports first, when given)
    // and waits until they serve (fails the test otherwise). With auth,
    // etcd's authentication is turned on with a root user, whom client()
    // then logs in as.
    explicit Cluster(std::vector<int> ports = {}, bool auth = false);
    ~Cluster(); // SIGKILL by PID
    std::string endpoints() const; // comma-separated client URLs
    std::string endpoint(int i) const;
    pid_t pid(int i) const { return pids_[i]; }
    int leader();     // index of the member that leads now, -1 when none answers
    void kill(int i); // SIGKILL and reap
    // A client of the gateway for the tests' own reads and writes.
    vexosync::EtcdClient &client() { return *client_; }
    bool auth() const { return auth_; }
    // The user and role of node in site, as an operator sets them up: read on
    // /vexo/<site>/, readwrite on /vexo/<site>/nodes/<node>/ only. Its
    // password; empty (and a test failure) when etcd refused.
    std::string add_node_user(const std::string &site, const std::string &node);

private:
    std::string dir_;
    std::vector<int> client_ports_, peer_ports_;
    std::vector<pid_t> pids_;
    bool auth_ = false;
    vexosync::Settings settings_;
    std::unique_ptr<vexosync::EtcdClient> client_;
};

class Appliance {
public:
    // A fresh directory laid out as a root, with the settings of node in site.
    Appliance(const std::string &node, const std::string &site, const std::string &endpoints,
              const std::string &moreSettings = "");
    // The same on cluster, with a user and role of its own when the cluster
    // authenticates (its password file root's 0600 in the appliance's etc/).
    Appliance(const std::string &node, const std::string &site, Cluster &cluster, const std::string &moreSettings = "");
    ~Appliance(); // SIGKILL of a daemon still running
    const std::string &dir() const { return dir_; }

    // Starts the daemon and waits until its watch is open (false on timeout).
    bool start() { return spawn() && wait_ready(); }
    bool spawn();
    bool wait_ready();
    // Variables added to the daemon's environment from the next start on
    // (NAME=value each); none by default.
    void set_environment(std::vector<std::string> extra) { extra_ = std::move(extra); }
    // The daemon's exit status when it ended by itself (128 + the signal
    // that ended it), else -1 (still running).
    int exited();
    // The same, waiting up to timeoutMs for the end.
    int exited_within(int timeoutMs);
    // SIGTERM and the exit status, or SIGKILL (-1).
    int stop();
    void kill9();
    pid_t daemon() const { return pid_; }

    // Runs body as this appliance (in a forked child in its namespace) and
    // returns body's result.
    int run(const std::function<int()> &body) const;
    // The same without waiting: the child's PID, for reap() (its exit status).
    pid_t run_async(const std::function<int()> &body) const;
    static int reap(pid_t child);
    // Waits as this appliance until status(ip) == want; the milliseconds it
    // took or -1 after timeoutMs.
    int wait_status(const std::string &ip, int want, int timeoutMs) const;
    // The same for any condition checked as this appliance.
    int wait_for(const std::function<bool()> &done, int timeoutMs) const;
    // The daemon's --status document, run as this appliance.
    std::string status() const;
    // A SQL query of the appliance's journal or block database, rows joined by
    // '\n', columns by '|'.
    std::string journal(const std::string &sql) const;
    std::string lists(const std::string &sql) const;
    std::string log() const; // the daemon's stderr so far

private:
    std::string dir_, node_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
    int notify_ = -1;
    std::string notifyName_;
};

// Awaits a query of x's block database giving want, with a bound generous
// enough for a loaded machine; the last answer is returned.
std::string lists_when(const Appliance &x, const std::string &sql, const std::string &want);

// The running test's name, which each test takes as its site.
std::string site();
// The daemon's --status document of a.
nlohmann::json status_of(const Appliance &a);

// Free loopback TCP ports.
std::vector<int> free_ports(int n);
int64_t now();
// A deny entry, as an administrator adds it (replace), expiring after seconds (0 never).
int add_deny(const char *ip, int seconds);
int add_allow(const char *ip);
int add_network(const char *net, int seconds); // deny
int del_network(const char *net);
int del_entry(const char *ip);
// Writes a raw value under a key through the gateway.
bool put_raw(vexosync::EtcdClient &c, const std::string &key, const std::string &value);
// Writes each of keys with its value in transactions of up to 128 puts.
bool put_many(vexosync::EtcdClient &c, const std::vector<std::pair<std::string, std::string>> &keys);
// The key under which node publishes entry in site.
std::string site_key(const std::string &site, const std::string &node, const std::string &entry);

} // namespace fleettest

#endif
