/*
 * Answers requests for a digest on a background thread, with two counters tying each result to its
 * request. ask() raises question_; work() sleeps until that differs from answered_, reads without
 * holding the mutex, and keeps the result only if no newer request came meanwhile. The eventfd
 * then tells the caller to collect it with answer(). The mutex guards the counters, the result and
 * the stop flag.
 */
#include "digest_worker.h"

#include <cerrno>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "calls/coverage.h"
#include "core/paths.h"

namespace vexonft {

std::string open_lists(vexo::Connection &db)
{
    if (vexo::open_connection(VEXO_DB_PATH, SQLITE_OPEN_READWRITE, 3000, db) != SQLITE_OK)
        return std::string(VEXO_DB_PATH) + ": " + sqlite3_errmsg(db.get());
    sqlite3_busy_handler(
        db.get(), [](void *, int tries) { return tries < 3000 && ::usleep(1000) == 0 ? 1 : 0; }, nullptr);
    return {};
}

DigestWorker::~DigestWorker()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    asked_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

std::string DigestWorker::start()
{
    if (std::string why = open_lists(db_); !why.empty())
        return why;
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (wake_.get() < 0)
        return std::string("eventfd: ") + std::strerror(errno);
    try {
        // Started last, because work() uses db_ without the lock and signals through wake_.
        thread_ = std::thread([this] { work(); });
    } catch (const std::system_error &e) {
        return std::string("starting the digest's thread: ") + e.what();
    }
    return {};
}

void DigestWorker::ask()
{
    {
        const std::lock_guard lock(mutex_);
        question_++;
        answer_.reset();
    }
    asked_.notify_one();
}

std::optional<Digest> DigestWorker::answer()
{
    uint64_t count;
    // Drained before the answer is taken: draining afterwards, outside the lock, could swallow the
    // wake of a newer answer.
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    const std::lock_guard lock(mutex_);
    std::optional<Digest> out;
    if (answered_ == question_)
        out.swap(answer_);
    return out;
}

void DigestWorker::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        asked_.wait(lock, [this] { return stop_ || question_ != answered_; });
        if (stop_)
            return;
        // If question 5 is being read when ask() makes it 6, the result for 5 is dropped and the
        // next wait ends at once. Several requests during one read thus cost a single further
        // read.
        const uint64_t question = question_;
        lock.unlock();
        Digest d;
        std::optional<int64_t> last;
        std::optional<std::string> digest;
        try {
            if (vexo::run_sql(db_.get(), "BEGIN")) {
                (last = vexo::cover::last_change_id(db_.get())) && (digest = vexo::cover::lists_digest(db_.get()));
                // Fetched before COMMIT, which would replace the connection's error message with
                // its own outcome.
                if (!digest)
                    d.error = sqlite3_errmsg(db_.get());
                vexo::run_sql(db_.get(), "COMMIT");
            } else {
                d.error = sqlite3_errmsg(db_.get());
            }
            if (digest) {
                d.last = *last;
                d.value = *digest;
            }
        } catch (const std::bad_alloc &) {
            d.error = "out of memory";
        } catch (...) {
            d.error = "the digest failed";
        }
        lock.lock();
        answered_ = question;
        if (question == question_) {
            answer_ = std::move(d);
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }
}

} // namespace vexonft
