// No exception may leave an exported function: a host daemon would die of it.
// Each export runs its body through vexo::guarded, which turns an escaping
// exception into the documented failure value with the reason recorded.
#ifndef VEXO_CORE_BOUNDARY_H
#define VEXO_CORE_BOUNDARY_H

#include <new>
#include <utility>

#include "platform/vexocore.h"

namespace vexo {

template <typename R, typename F>
R guarded(const char *file, int line, R failure, F &&body) noexcept
{
    try {
        return std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NO_MEMORY, file, line);
    } catch (...) {
        VLIBCErrSetEx(ERR_OPERATION_FAILED, file, line);
    }
    return failure;
}

template <typename F>
void guarded_void(const char *file, int line, F &&body) noexcept
{
    try {
        std::forward<F>(body)();
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NO_MEMORY, file, line);
    } catch (...) {
        VLIBCErrSetEx(ERR_OPERATION_FAILED, file, line);
    }
}

} // namespace vexo

#define VEXO_GUARDED(failure, body) ::vexo::guarded(__FILE_NAME__, __LINE__, (failure), (body))
#define VEXO_GUARDED_VOID(body) ::vexo::guarded_void(__FILE_NAME__, __LINE__, (body))

#endif
