// The definition an interposer in a test binary stands in front of: the next
// one in the lookup order after the binary (the real library's).
#ifndef VEXOTEST_INTERPOSE_H
#define VEXOTEST_INTERPOSE_H

#include <cstdlib>
#include <dlfcn.h>

namespace vexotest {

template <typename F> F next_definition(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr)
        abort();
    return reinterpret_cast<F>(sym);
}

} // namespace vexotest

#endif
