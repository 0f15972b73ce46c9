// Running the tool as built, for the tests of its commands.
#ifndef VEXOTEST_TOOL_RUN_H
#define VEXOTEST_TOOL_RUN_H

#include <string>
#include <string_view>
#include <vector>

#include "support/program.h"

namespace tooltest {

using Args = std::vector<std::string>;

// The tool with args, and env as its whole environment when given.
inline vexotest::ProgramRun tool(const Args &args, const std::vector<std::string> *env = nullptr)
{
    return vexotest::run_program({.program = VEXOTEST_TOOL, .args = args, .env = env});
}

inline bool has(const std::string &text, std::string_view needle) { return text.find(needle) != std::string::npos; }

} // namespace tooltest

#endif
