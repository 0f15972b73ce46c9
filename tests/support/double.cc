// The platform double: defined in the test binary, so the library's calls
// reach these first; whatever is not faked goes on to the real stand-in.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/interpose.h"
#include "support/sandbox.h"

namespace vexotest::fake {
namespace {
// Everything the fakes can be told and everything they record sits in this one object, so reset()
// can put it all back by assigning a fresh one.
struct State {
    std::map<std::string, std::vector<ResolvedAddress>> lookups;
    std::map<std::string, bool> lookup_failures;
    bool hostname_fails = false;
    int settings_code = 0;
    std::optional<AutoBlockConf> settings;
    // The armed call number for each kind, compared in tick() with the running number in counts. A
    // missing entry or 0 matches no call.
    std::map<Kind, int> fail_at;
    std::map<Kind, int> counts;
    std::vector<std::vector<std::string>> execs;
    std::map<Kind, std::function<void()>> hooks;
};
// Guards the State. state() takes no lock itself, so its callers hold mu while they use what it
// returns.
std::recursive_mutex mu;
State &state()
{
    // Built on first use, so it does not depend on the order in which static initializers run.
    static State s;
    return s;
}

// Counts a call of kind; true when it is armed to fail now.
bool tick(Kind kind)
{
    // Copied out under the lock and run after it is released, so a hook can change or remove its
    // own entry without destroying the function that is running.
    std::function<void()> hook;
    bool fails;
    {
        std::lock_guard<std::recursive_mutex> lock(mu);
        State &s = state();
        // The count goes up before the comparison. After fail_nth(kind, 2) the first call gives n
        // = 1 and passes, the second gives n = 2 and fails, and the third passes again.
        int n = ++s.counts[kind];
        auto it = s.fail_at.find(kind);
        fails = it != s.fail_at.end() && it->second > 0 && n == it->second;
        auto h = s.hooks.find(kind);
        if (h != s.hooks.end())
            hook = h->second;
    }
    if (hook)
        hook();
    // Decided before the hook ran, so a hook that calls fail_nth changes later calls and not this
    // one.
    return fails;
}

} // namespace

void reset()
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    // This also drops counts, recorded argument vectors and hooks, so a test that wants them must
    // read them first.
    state() = State{};
}
void set_lookup(const std::string &text, const std::vector<ResolvedAddress> &results)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    state().lookups[text] = results;
}
void set_lookup_failure(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    state().lookup_failures[text] = true;
}
void fail_hostname(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    state().hostname_fails = on;
}
void fail_settings(int code)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    state().settings_code = code;
}
void set_settings(const AutoBlockConf &conf)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    state().settings = conf;
}
void fail_nth(Kind kind, int n)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    state().fail_at[kind] = n;
    // Counting starts again here, so n is relative to the arming, and calls(kind) from now on
    // leaves out what came before it.
    state().counts[kind] = 0;
}
int calls(Kind kind)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    return state().counts[kind];
}
void on_call(Kind kind, std::function<void()> hook)
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (hook)
        state().hooks[kind] = std::move(hook);
    else
        state().hooks.erase(kind);
}
std::vector<std::vector<std::string>> exec_calls()
{
    std::lock_guard<std::recursive_mutex> lock(mu);
    return state().execs;
}
} // namespace vexotest::fake

namespace vexotest {
ResolvedAddress resolved(const char *text, int family)
{
    ResolvedAddress r{};
    // Text longer than the field is cut, and the result still ends in a NUL.
    std::snprintf(r.addr, sizeof r.addr, "%s", text);
    r.family = family;
    return r;
}
} // namespace vexotest

using vexotest::next_definition;
using vexotest::fake::Kind;
using vexotest::fake::state;
using vexotest::fake::tick;

extern "C" {

int VEXONetLookupIP(const char *text, ResolvedAddress *out, int max, int flags)
{
    // Comes first, so a call is counted and its hook run even for a text with a set answer. The
    // hook can still change the answer to this very call, because the tables are read afterwards.
    if (tick(Kind::Lookup)) {
        VLIBCErrSetEx(ERR_BAD_ADDRESS, "double.cc", __LINE__);
        return -1;
    }
    if (text != nullptr && out != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(vexotest::fake::mu);
        // A set failure wins over set_lookup for the same text.
        if (state().lookup_failures.count(text) != 0) {
            VLIBCErrSetEx(ERR_BAD_ADDRESS, "double.cc", __LINE__);
            return -1;
        }
        auto it = state().lookups.find(text);
        if (it != state().lookups.end()) {
            int n = 0;
            for (const auto &r : it->second) {
                // Copies no more than max and returns the number copied: three set results with
                // max 2 return 2. An empty set list returns 0 without asking the real lookup.
                if (n >= max)
                    break;
                out[n++] = r;
            }
            return n;
        }
    }
    return next_definition<int (*)(const char *, ResolvedAddress *, int, int)>("VEXONetLookupIP")(text, out, max, flags);
}

int VEXOLnxGetHostname(char *buf)
{
    bool fails;
    {
        std::lock_guard<std::recursive_mutex> lock(vexotest::fake::mu);
        // Read before tick(), so a hook that calls fail_hostname takes effect from the next call
        // on.
        fails = state().hostname_fails;
    }
    // tick() stands first in the condition, so the call is counted even when the flag alone makes
    // it fail.
    if (tick(Kind::Hostname) || fails) {
        VLIBCErrSetEx(ERR_HOSTNAME_FAILED, "double.cc", __LINE__);
        return -1;
    }
    return next_definition<int (*)(char *)>("VEXOLnxGetHostname")(buf);
}

int VEXOAutoBlockConfGet(AutoBlockConf *conf)
{
    int code;
    std::optional<AutoBlockConf> fixed;
    {
        std::lock_guard<std::recursive_mutex> lock(vexotest::fake::mu);
        code = state().settings_code;
        fixed = state().settings;
    }
    // The armed nth failure is looked at first, then the code from fail_settings, then the fixed
    // values. Code and values were copied above, so a hook that changes them acts on the next
    // call.
    if (tick(Kind::Settings)) {
        VLIBCErrSetEx(ERR_FILE_NOT_FOUND, "double.cc", __LINE__);
        return -1;
    }
    if (code != 0) {
        VLIBCErrSetEx(code, "double.cc", __LINE__);
        return -1;
    }
    // A null conf goes on to the real function even when values are fixed.
    if (fixed && conf != nullptr) {
        *conf = *fixed;
        return 0;
    }
    return next_definition<int (*)(AutoBlockConf *)>("VEXOAutoBlockConfGet")(conf);
}

int VLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    {
        std::lock_guard<std::recursive_mutex> lock(vexotest::fake::mu);
        std::vector<std::string> argv;
        // The vector ends at the first null: a path, one argument, a null and another argument are
        // recorded as two strings.
        const char *all[5] = {path, a1, a2, a3, a4};
        for (const char *a : all) {
            if (a == nullptr)
                break;
            argv.emplace_back(a);
        }
        // Recorded before tick(), so a call that is made to fail shows up in exec_calls() too.
        state().execs.push_back(argv);
    }
    if (tick(Kind::Exec)) {
        VLIBCErrSetEx(ERR_OPERATION_FAILED, "double.cc", __LINE__);
        return -1;
    }
    return next_definition<int (*)(const char *, const char *, const char *, const char *, const char *)>("VLIBCExec")(
        path, a1, a2, a3, a4);
}

int VLIBCSzListPush(VLIBCSzList **list, const char *text)
{
    // An armed failure returns before the real push is reached, so the list stays as it was.
    if (tick(Kind::ListPush)) {
        VLIBCErrSetEx(ERR_NO_MEMORY, "double.cc", __LINE__);
        return -1;
    }
    return next_definition<int (*)(VLIBCSzList **, const char *)>("VLIBCSzListPush")(list, text);
}

VLIBCSzHash *VLIBCSzHashAlloc(int size)
{
    if (tick(Kind::HashAlloc)) {
        VLIBCErrSetEx(ERR_NO_MEMORY, "double.cc", __LINE__);
        return nullptr;
    }
    return next_definition<VLIBCSzHash *(*)(int)>("VLIBCSzHashAlloc")(size);
}

int VLIBCSzHashSetValue(VLIBCSzHash **hash, const char *key, const char *value)
{
    if (tick(Kind::HashSet)) {
        VLIBCErrSetEx(ERR_NO_MEMORY, "double.cc", __LINE__);
        return -1;
    }
    return next_definition<int (*)(VLIBCSzHash **, const char *, const char *)>("VLIBCSzHashSetValue")(hash, key, value);
}

int VLIBCStrTrimSpace(char *text, int flags)
{
    if (tick(Kind::Trim)) {
        VLIBCErrSetEx(ERR_BAD_PARAMETERS, "double.cc", __LINE__);
        return -1;
    }
    return next_definition<int (*)(char *, int)>("VLIBCStrTrimSpace")(text, flags);
}

int VLIBCFileLock(int id, int seconds)
{
    if (tick(Kind::FileLock)) {
        VLIBCErrSetEx(ERR_LOCK_RETRY_EXCEEDED, "double.cc", __LINE__);
        return -1;
    }
    return next_definition<int (*)(int, int)>("VLIBCFileLock")(id, seconds);
}

int VLIBCFileUnlock(int id)
{
    // The real unlock always runs, so the lock is never left behind.
    int rc = next_definition<int (*)(int)>("VLIBCFileUnlock")(id);
    // Counting and the hook come after the real unlock here, so a FileUnlock hook runs once that
    // has returned. An armed failure replaces rc.
    if (tick(Kind::FileUnlock)) {
        VLIBCErrSetEx(ERR_OPERATION_FAILED, "double.cc", __LINE__);
        return -1;
    }
    return rc;
}

} // extern "C"
