// Reading a small text file (settings) whole through its descriptor.
#ifndef VEXO_CORE_FILE_TEXT_H
#define VEXO_CORE_FILE_TEXT_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

namespace vexo {

// Appends what is left to read of fd to text, until its end or until text
// holds limit bytes or more; a read a signal interrupts is repeated. False,
// with errno, when a read fails. Appending may throw std::bad_alloc.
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
