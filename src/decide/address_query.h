// The frame of both address queries: a missing text answers no; without
// root the privileged tool answers by its exit status, since the block
// database is root's alone; root decides itself.
#ifndef VEXO_DECIDE_ADDRESS_QUERY_H
#define VEXO_DECIDE_ADDRESS_QUERY_H

#include <unistd.h>

#include "core/error.h"
#include "core/hand_over.h"
#include "vexoautoblock.h"

namespace vexo {

// 1 or 0 as the answer; tool_yes is the tool's exit status that means yes.
// Failures record their code at here and answer no.
template <typename AsRoot>
int answer_address_query(const char *address, const char *tool_option, int tool_yes, AsRoot as_root,
                         ErrorSite here)
{
    if (address == nullptr) {
        here.record(ERR_BAD_PARAMETERS);
        return 0;
    }
    if (::geteuid() != 0) {
        // The caller's text goes on unchanged as the one argument after
        // the option; the tool takes it as data, never as an option.
        return hand_over(tool_option, address, nullptr, here) == tool_yes ? 1 : 0;
    }
    return as_root(address);
}

} // namespace vexo

#endif
