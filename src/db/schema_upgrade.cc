// The list of upgrade steps and the one function that runs the missing ones.
#include "db/schema_upgrade.h"

#include <array>
#include <cstring>

#include "core/error.h"
#include "core/guards.h"
#include "db/statement.h"

namespace vexo {

namespace {

// Every step, in the order they run. Append new steps at the end; the
// position of a step is its bit in SchemaState.
constexpr std::array<const SchemaStep *, 5> kSteps = {
    &kListOrderIndexes,
    &kListCounts,
    &kNetworkTables,
    &kOrigins,
    &kSnapshotLog,
};
static_assert(kSteps.size() <= 32, "SchemaState holds one bit per step");

int index_of(const SchemaStep &step) noexcept
{
    for (size_t i = 0; i < kSteps.size(); i++)
        if (kSteps[i] == &step)
            return static_cast<int>(i);
    return -1;
}

// Counts, per step, how many of its objects sqlite_master holds. Names are
// unique there, so a step is complete when its count equals its list.
bool count_present(sqlite3 *db, std::array<size_t, kSteps.size()> &found)
{
    return for_each_row(db, "SELECT name FROM sqlite_master;", [&](sqlite3_stmt *stmt) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        for (size_t i = 0; i < kSteps.size() && name != nullptr; i++)
            for (const char *object : kSteps[i]->objects)
                if (std::strcmp(object, name) == 0)
                    found[i]++;
        return true;
    });
}

} // namespace

bool SchemaState::has(const SchemaStep &step) const noexcept
{
    int i = index_of(step);
    return i >= 0 && (present_ & (1u << i)) != 0;
}

void SchemaState::set(const SchemaStep &step) noexcept
{
    int i = index_of(step);
    if (i >= 0)
        present_ |= 1u << i;
}

// Marks the steps whose objects are all there; true when none is missing.
static bool mark_complete(const std::array<size_t, kSteps.size()> &found, SchemaState &state)
{
    bool all = true;
    for (size_t i = 0; i < kSteps.size(); i++) {
        if (found[i] == kSteps[i]->objects.size())
            state.set(*kSteps[i]);
        else
            all = false;
    }
    return all;
}

static void log_failure(sqlite3 *db, const char *what)
{
    VEXO_LOG("%s:%d Cannot add %s to the database: %s.\n", what, sqlite3_errmsg(db));
}

SchemaState upgrade_schema(sqlite3 *db)
{
    SchemaState before;
    std::array<size_t, kSteps.size()> found{};
    if (db == nullptr || !count_present(db, found) || mark_complete(found, before))
        return before;
    if (!run_sql(db, "BEGIN IMMEDIATE")) {
        log_failure(db, "the missing schema");
        return before;
    }
    // Counted again under the write lock: another process may have added
    // some meanwhile.
    found.fill(0);
    SchemaState after;
    if (!count_present(db, found)) {
        run_sql(db, "ROLLBACK");
        return before;
    }
    mark_complete(found, after);
    for (const SchemaStep *step : kSteps) {
        if (after.has(*step))
            continue;
        if (!run_sql(db, "SAVEPOINT schema_upgrade")) {
            log_failure(db, step->what);
            continue;
        }
        if (step->add(db) && run_sql(db, "RELEASE schema_upgrade")) {
            after.set(*step);
            continue;
        }
        log_failure(db, step->what);
        run_sql(db, "ROLLBACK TO schema_upgrade");
        run_sql(db, "RELEASE schema_upgrade");
    }
    if (!run_sql(db, "COMMIT")) {
        log_failure(db, "the missing schema");
        run_sql(db, "ROLLBACK");
        return before;
    }
    return after;
}

} // namespace vexo
