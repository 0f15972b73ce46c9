/*
 * Queues puts and deletes in order and sends them to etcd in transactions of at most limit_
 * operations, which flush takes from the front and send builds. An operation sent leaves the queue
 * only when its transaction has gone through, so flush can try the same ones again with new leases
 * or fewer at a time.
 */
#include "store_writes.h"

#include <algorithm>

namespace vexosync {

using nlohmann::json;

void StoreWrites::put(const std::string &key, const std::string &value, int64_t expires)
{
    ops_.push_back({key, value, expires, false});
}

void StoreWrites::remove(const std::string &key) { ops_.push_back({key, {}, 0, true}); }

bool StoreWrites::send(size_t n, const std::function<void(int64_t, int64_t)> &each)
{
    json success = json::array();
    for (size_t i = 0; i < n; i++) {
        const Op &op = ops_[i];
        if (op.remove) {
            success.push_back({{"request_delete_range", {{"key", base64_encode(op.key)}}}});
            continue;
        }
        // The lease is asked for only now, not in put, so a second try after leasesGone_ asks for
        // it anew.
        const int64_t lease = leaseFor_(op.expires);
        if (lease < 0)
            return false;
        json put = {{"key", base64_encode(op.key)}, {"value", base64_encode(op.value)}};
        if (lease > 0)
            put["lease"] = std::to_string(lease);
        success.push_back({{"request_put", put}});
    }
    Answer a = etcd_.call("/v3/kv/txn", {{"success", success}});
    if (!a.ok)
        return false;
    // Deletes of keys that were not there changed nothing.
    int64_t written = 0;
    // Answers stand in the order of the requests. Two puts and a delete of an absent key make
    // written 2.
    const json &responses = a.body.value("responses", json::array());
    for (size_t i = 0; i < n; i++) {
        if (!ops_[i].remove) {
            written++;
            continue;
        }
        if (i < responses.size() && responses[i].is_object())
            written += gateway_int(responses[i].value("response_delete_range", json::object()), "deleted") > 0;
    }
    // Called before the erase: queued() still counts these operations, and the callback must not
    // change the queue.
    each(gateway_int(a.body.value("header", json::object()), "revision"), written);
    ops_.erase(ops_.begin(), ops_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

bool StoreWrites::flush(const std::function<void(int64_t revision, int64_t ops)> &each)
{
    while (!ops_.empty()) {
        const size_t n = std::min(ops_.size(), limit_);
        if (send(n, each))
            continue;
        const std::string &why = etcd_.last_error();
        if (why.find("lease not found") != std::string::npos) {
            leasesGone_();
            if (send(n, each))
                continue;
        } else if (why.find("too many operations in txn request") != std::string::npos && limit_ > 1) {
            // 128 becomes 64, then 32, and stays lowered for later flushes.
            limit_ /= 2; // the members take fewer
            continue;
        }
        return false;
    }
    return true;
}

} // namespace vexosync
