// Owner types: every resource the library acquires is released by the
// destructor of one of these, so no failure path repeats cleanup code.
#ifndef VEXO_CORE_GUARDS_H
#define VEXO_CORE_GUARDS_H

#include <cerrno>
#include <cstddef>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/vexocore.h"
#include "vexoautoblock.h"

namespace vexo {

// A plain descriptor; closing ignores -1 and keeps errno for the caller's message.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A record file opened and locked by VEXOAutoBlockFileOpen; unlocked and
// closed through VEXOAutoBlockFileClose.
class RecordFile {
public:
    explicit RecordFile(int fd) noexcept : fd_(fd) {}
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;
    ~RecordFile() { close(); }
    int get() const noexcept { return fd_; }
    void close() noexcept
    {
        if (fd_ >= 0) {
            int saved = errno;
            VEXOAutoBlockFileClose(fd_);
            errno = saved;
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Sets the process umask for as long as it lives.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) noexcept : old_(::umask(mask)) {}
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

// A platform string map. Setting a value may move the map, so the setters get
// the address of the owned pointer (address()).
class StringMap {
public:
    explicit StringMap(VLIBCSzHash *map) noexcept : map_(map) {}
    StringMap(const StringMap &) = delete;
    StringMap &operator=(const StringMap &) = delete;
    ~StringMap()
    {
        if (map_ != nullptr)
            VLIBCSzHashFree(map_);
    }
    VLIBCSzHash *get() const noexcept { return map_; }
    VLIBCSzHash **address() noexcept { return &map_; }

private:
    VLIBCSzHash *map_;
};

// Memory a C interface hands out with its own release call (a list the
// platform allocates, rows the library returns): Owned<T, Release>.
template <auto Release> struct ReleaseWith {
    template <typename T> void operator()(T *p) const noexcept { Release(p); }
};
template <typename T, auto Release> using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

} // namespace vexo

#endif
