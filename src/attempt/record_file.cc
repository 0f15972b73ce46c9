// Writing records back and the lock waits' pause: shared by the walker, the
// counting and the pending store.
#include "attempt/record_file.h"

#include <ctime>

namespace vexo {

void lock_wait_pause(Micros duration) noexcept
{
    struct timespec ts = {static_cast<time_t>(duration.count() / 1000000),
                          static_cast<long>(duration.count() % 1000000) * 1000L};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

bool ChangedRecords::flush() noexcept
{
    for (size_t i = 0; i < count_; i++) {
        const auto [begin, end] = runs_[i];
        ok_ = write_at(fd_, chunk_.data() + begin, (end - begin) * sizeof(AutoBlockEntry),
                       offset_ + static_cast<off_t>(begin) * kRecordBytes) &&
              ok_;
    }
    count_ = 0;
    return ok_;
}

} // namespace vexo
