// Writing records back and the lock waits' pause: shared by the walker, the
// counting and the pending store.
#include "attempt/record_file.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace vexo {

void lock_wait_pause(Micros duration) noexcept
{
    struct timespec ts = {static_cast<time_t>(duration.count() / 1000000),
                          static_cast<long>(duration.count() % 1000000) * 1000L};
    ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

bool write_at(int fd, const void *bytes, size_t length, off_t offset) noexcept
{
    const auto *p = static_cast<const char *>(bytes);
    while (length > 0) {
        ssize_t n = ::pwrite(fd, p, length, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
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
