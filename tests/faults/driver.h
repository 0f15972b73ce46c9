// The fault-injection driver: runs one exported operation again and again
// with the Nth call of one kind failing, N = 1, 2, ... until the operation no
// longer reaches the fault, and after every run checks that nothing was left
// behind (descriptors, mappings, locks, SQLite memory, heap blocks, the
// umask) and nothing half-written (attempt file, JSON lines, database).
#ifndef VEXOTEST_FAULT_DRIVER_H
#define VEXOTEST_FAULT_DRIVER_H

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/db_rows.h"
#include "support/sandbox.h"

namespace faults {

enum class Fault { Lookup, Hostname, Settings, Exec, ListPush, HashAlloc, HashSet, Trim, FileLock, FileUnlock, Malloc, Sqlite };

const char *name(Fault f);
// Every kind a root caller can reach: the platform calls but the program
// execution, SQLite's allocator, and malloc where the interposer is built in.
std::vector<Fault> root_faults();

// One run's outcome. reached: the nth call of the kind happened.
struct Run {
    Fault fault;
    int n;
    bool reached;
    int result;
    int code; // the error slot right after the call
};

struct Op {
    std::function<void()> before;        // each run, not armed: handles, inputs
    std::function<int()> call;           // armed: the call under test
    std::function<void()> after;         // each run, not armed: releases outputs
    std::function<void(const Run &)> check; // the documented outcome
    std::vector<Fault> faults = root_faults();
};

struct Tally {
    int points = 0; // runs whose fault was reached
    int passed = 0; // of those, runs without a failed expectation
};

// Runs op against the sandbox as it stands now (its files are the starting
// state of every run) and prints the fault points per kind.
std::map<Fault, Tally> drive(const std::string &operation, const Op &op);

// Runs body and checks, as after every run of drive(), that it left nothing
// behind and nothing half-written.
void expect_clean(const std::function<void()> &body);

// ---- Helpers for checks ----

// The error slot holds one of codes.
void expect_code_in(const Run &run, std::initializer_list<int> codes);
// Row of a present form, if any.
std::optional<vexotest::DbRow> row(const std::string &ip);
// Live records of one address text in the attempt file.
int live_records(const std::string &ip);
// Number of events and notifications written so far.
size_t events();
std::vector<nlohmann::json> notifications();

} // namespace faults

#endif
