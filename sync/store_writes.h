// This node's writes to its own subtree, sent to etcd in transactions of
// many operations: a node owns its keys, so a write needs no compare and a
// thousand of them cost a handful of requests. A transaction holds at most
// etcd's --max-txn-ops operations (128 unless the members are started with
// more); a smaller limit of the members is found by halving.
#ifndef VEXO_SYNC_STORE_WRITES_H
#define VEXO_SYNC_STORE_WRITES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "etcd_client.h"

namespace vexosync {

class StoreWrites {
public:
    // leaseFor(expires) gives the clean-up lease of a key expiring then (0:
    // none, -1: none to be had now); leasesGone() forgets the leases known,
    // when etcd no longer knows one of them.
    StoreWrites(EtcdClient &etcd, std::function<int64_t(int64_t)> leaseFor, std::function<void()> leasesGone)
        : etcd_(etcd), leaseFor_(std::move(leaseFor)), leasesGone_(std::move(leasesGone))
    {
    }

    void put(const std::string &key, const std::string &value, int64_t expires);
    void remove(const std::string &key);
    size_t queued() const { return ops_.size(); }
    void drop() { ops_.clear(); }
    bool full() const { return ops_.size() >= limit_; }

    // Sends what is queued, in as many transactions as it takes. False when
    // one failed (etcd's message in the client's last_error()): what it held
    // and what follows stay queued. each(revision, ops) is called for each
    // transaction that went through, with its revision and the writes in it
    // (deletes of keys that were not there count as none).
    bool flush(const std::function<void(int64_t revision, int64_t ops)> &each);

    static constexpr size_t kMaxOps = 128;

private:
    struct Op {
        std::string key, value;
        int64_t expires;
        bool remove;
    };
    bool send(size_t n, const std::function<void(int64_t, int64_t)> &each);

    EtcdClient &etcd_;
    std::function<int64_t(int64_t)> leaseFor_;
    std::function<void()> leasesGone_;
    std::vector<Op> ops_;
    size_t limit_ = kMaxOps;
};

} // namespace vexosync

#endif
