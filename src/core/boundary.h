// No exception may leave an exported function: a host daemon would die of it.
//
// The one policy: the body of every function the library exports
// (VEXO_AUTOBLOCK_EXPORT; the platform's functions the header also declares
// are the platform's own) is a function-try-block closed by
// VEXO_BOUNDARY_CATCH with the failure value the header documents for it
// (nothing for a void function):
//
//     extern "C" VEXO_AUTOBLOCK_EXPORT int VEXOAutoBlockSomething(const char *address)
//     try {
//         ...
//     }
//     VEXO_BOUNDARY_CATCH(-1)
//
// An escaping std::bad_alloc records ERR_NO_MEMORY, any other exception
// ERR_OPERATION_FAILED, with the export's file and the handler's line; then
// the export returns the failure value. Code inside may throw freely; the
// exports are the only place that catches everything.
#ifndef VEXO_CORE_BOUNDARY_H
#define VEXO_CORE_BOUNDARY_H

#include <new>

#include "core/error.h"

namespace vexo {

// Records the exception being handled; called only from a catch handler.
inline void record_escaped_exception(const char *file, int line) noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        VLIBCErrSetEx(ERR_NO_MEMORY, file, line);
    } catch (...) {
        VLIBCErrSetEx(ERR_OPERATION_FAILED, file, line);
    }
}

} // namespace vexo

#define VEXO_BOUNDARY_CATCH(...)                                                                                       \
    catch (...)                                                                                                        \
    {                                                                                                                  \
        ::vexo::record_escaped_exception(__FILE_NAME__, __LINE__);                                                     \
        return __VA_ARGS__;                                                                                            \
    }

#endif
