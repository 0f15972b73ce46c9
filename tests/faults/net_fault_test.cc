// Network writes under the fault driver: a list of nested networks is stored
// whole or not at all, and the checks then read what was stored, so the
// flattened coverage never goes out of step with the entries.
#include <ctime>

#include "faults/driver.h"

namespace {

VLIBCSzList *networks(std::initializer_list<const char *> items)
{
    VLIBCSzList *list = VLIBCSzListAlloc(4);
    for (const char *i : items)
        VLIBCSzListPush(&list, i);
    return list;
}

int32_t live_networks()
{
    AutoBlockNetInfo *list = nullptr;
    int32_t count = 0, total = -1, allow = -1;
    VEXOAutoBlockNetListGet(1, 0, 0, &list, &count, &total);
    VEXOAutoBlockNetListGet(0, 0, 0, &list, &count, &allow);
    return total < 0 || allow < 0 ? -1 : total + allow;
}

class NetFaultDriver : public vexotest::SandboxTest {};

TEST_F(NetFaultDriver, NestedNetworksAreStoredWholeOrNotAtAll)
{
    // An outer deny network is there before; two nested allow networks inside
    // it change the answers of its middle.
    VLIBCSzList *first = networks({"2001:db8::/32"});
    ASSERT_EQ(VEXOAutoBlockNetListAdd(first, 0, 1), 0);
    VLIBCSzListFree(first);
    VLIBCSzList *allow = nullptr;
    faults::Op op;
    op.before = [&] { allow = networks({"2001:db8:1::/48", "2001:db8:1:2::/64"}); };
    op.call = [&] { return VEXOAutoBlockNetListAdd(allow, 0, 0); };
    op.after = [&] { VLIBCSzListFree(allow); };
    op.check = [](const faults::Run &run) {
        const int32_t stored = live_networks();
        const int inner = VEXOAutoBlockCheckDenied("2001:db8:1:2::7");
        const int outer = VEXOAutoBlockCheckDenied("2001:db8:2::7");
        if (run.result == 0) {
            EXPECT_EQ(stored, 3);
            EXPECT_EQ(inner, 0) << "the allow network is stored but not read";
        } else {
            EXPECT_EQ(run.result, -1);
            EXPECT_EQ(stored, 1) << "a failed list left part of its networks";
            EXPECT_EQ(inner, 1) << "the coverage changed although the list failed";
            faults::expect_code_in(run, {ERR_DB_ACCESS, ERR_OPERATION_FAILED, ERR_NO_MEMORY});
        }
        EXPECT_EQ(outer, 1);
    };
    // SQLite's own failures: they are what a transaction must undo (a failed
    // allocation of ours throws, and the closed handle rolls back the same).
    op.faults = {faults::Fault::Sqlite};
    faults::drive("VEXOAutoBlockNetListAdd", op);
}

} // namespace
