// Whole transfers on a descriptor: each call moves all of its bytes (or, for
// read_to_end, all that is left up to a bound) or fails, going on after a
// short transfer and after EINTR (a signal handler of the host process may
// interrupt any call of the library).
#ifndef VEXO_CORE_FILE_IO_H
#define VEXO_CORE_FILE_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace vexo {

// The loop of every whole transfer: step(done, left) moves up to left bytes
// from done on and returns what it moved, 0 at the end, or -1 with errno.
// False on a failure or an end before length bytes.
template <typename Step> bool transfer_all(size_t length, Step &&step) noexcept
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = step(done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads length bytes at offset; false on a failure or a file that ends first.
inline bool read_at(int fd, void *bytes, size_t length, off_t offset) noexcept
{
    auto *to = static_cast<char *>(bytes);
    return transfer_all(length, [&](size_t done, size_t left) {
        return ::pread(fd, to + done, left, offset + static_cast<off_t>(done));
    });
}

// Writes length bytes at offset; false on a failure or a short write.
inline bool write_at(int fd, const void *bytes, size_t length, off_t offset) noexcept
{
    const auto *from = static_cast<const char *>(bytes);
    return transfer_all(length, [&](size_t done, size_t left) {
        return ::pwrite(fd, from + done, left, offset + static_cast<off_t>(done));
    });
}

// Writes length bytes at the descriptor's position; false as write_at.
inline bool write_all(int fd, const void *bytes, size_t length) noexcept
{
    const auto *from = static_cast<const char *>(bytes);
    return transfer_all(length, [&](size_t done, size_t left) { return ::write(fd, from + done, left); });
}

// Appends what is left to read of fd to text (a small file: settings),
// until its end or until text holds limit bytes or more. False, with errno,
// when a read fails. Appending may throw std::bad_alloc.
inline bool read_to_end(int fd, std::string &text, size_t limit = SIZE_MAX)
{
    char buf[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

} // namespace vexo

#endif
