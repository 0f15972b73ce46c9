// Running a program with an exact argument vector and environment and
// collecting its exit status, stdout and stderr (for the privileged tool).
#ifndef VEXOTEST_PROGRAM_H
#define VEXOTEST_PROGRAM_H

#include <string>
#include <vector>

namespace vexotest {

struct ProgramRun {
    int status = -2; // exit status; -1 killed by a signal, -2 not started
    std::string out;
    std::string err;
};

struct ProgramCall {
    std::string program{};
    std::vector<std::string> args{};       // after argv[0], which is the program
    const std::vector<std::string> *env{}; // "NAME=value" entries; null: this process's environment
    bool closed_std = false;               // descriptors 0-2 closed in the child (nothing is collected)
    bool no_argv = false;                  // an argument vector without even argv[0]
};

// Runs the program and waits for it. The caller's umask and user are the child's.
ProgramRun run_program(const ProgramCall &call);

} // namespace vexotest

#endif
