// The digest of the lists (db/coverage.h), read on a thread and a
// connection of its own: it reads every row, tens of milliseconds at a large
// table, and a block that commits meanwhile must not wait behind it.
//
// The daemon asks; the thread reads the change log's last id and the digest
// in one read transaction and makes wake_fd() readable. Only the answer to
// the latest question counts: an earlier one still in work is dropped.
#ifndef VEXO_NFT_DIGEST_WORKER_H
#define VEXO_NFT_DIGEST_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "calls/sqlite.h"
#include "core/guards.h"

namespace vexonft {

// A connection to the library's database as the daemon reads it. Read-write
// although it only reads: a writer killed inside a transaction leaves a hot
// journal, which only a connection that may write rolls back. Its busy wait
// looks every millisecond (up to the library's 3 s): the wake comes while
// the writer still commits, and SQLite's own waits grow to 100 ms. Empty, or
// why it failed.
std::string open_lists(vexo::Connection &db);

struct Digest {
    int64_t last = 0;  // the change log's last id at that moment
    std::string value; // empty: the read failed, error says why
    std::string error;
};

class DigestWorker {
public:
    DigestWorker() = default;
    ~DigestWorker();
    DigestWorker(const DigestWorker &) = delete;
    DigestWorker &operator=(const DigestWorker &) = delete;

    // Opens the connection and starts the thread; empty, or why not.
    std::string start();
    int wake_fd() const { return wake_.get(); }
    // Asks for the digest of the lists as they are from now on.
    void ask();
    // Drains wake_fd(); the answer to the latest question once there.
    std::optional<Digest> answer();

private:
    void work();

    vexo::Connection db_;
    vexo::UniqueFd wake_;
    std::mutex mutex_;
    std::condition_variable asked_;
    uint64_t question_ = 0, answered_ = 0;
    std::optional<Digest> answer_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace vexonft

#endif
