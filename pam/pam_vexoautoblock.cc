// pam_vexoautoblock: the auto-block library for every PAM-aware service.
//
// Written for a stack in the manner of pam_faillock:
//
//   auth     requisite                    pam_vexoautoblock.so preauth
//   auth     [success=1 default=bad]      pam_unix.so
//   auth     [default=die]                pam_vexoautoblock.so authfail
//   auth     sufficient                   pam_vexoautoblock.so authsucc
//   account  required                     pam_vexoautoblock.so
//
// preauth refuses a denied address before the password module is asked,
// authfail reports a failed password, authsucc ends a good one (and, with
// reset_on_success, clears the address's attempts), and account refuses a
// denied address that logs in without auth (a key, say). service=NAME names
// the service in reports instead of PAM_SERVICE; debug logs every decision.
//
// Only a numeric PAM_RHOST is checked or reported. A name there is the
// client's own reverse DNS: resolving it would let a client get any address
// blocked (an administrator's) and would hang logins on DNS. A name, or no
// remote host at all (a console login), is answered with PAM_IGNORE.
//
// A failure inside the library never refuses anybody: it is logged and the
// address counts as not denied. The module keeps nothing between calls; the
// library hands over to its setuid tool when the service is not root.
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <string_view>
#include <syslog.h>

#include "platform/vexocore.h"
#include "vexoautoblock.h"

#define VEXO_PAM_EXPORT __attribute__((visibility("default")))

namespace {

enum class Mode { Preauth, Authfail, Authsucc };

struct Options {
    Mode mode = Mode::Preauth; // auth without a mode word only checks
    bool reset_on_success = false;
    bool debug = false;
    const char *service = nullptr; // from service=NAME, else PAM_SERVICE
};

Options parse_options(pam_handle_t *pamh, int argc, const char **argv)
{
    Options opt;
    constexpr std::string_view service_key = "service=";
    for (int i = 0; i < argc; i++) {
        if (argv[i] == nullptr)
            continue;
        std::string_view arg(argv[i]);
        if (arg == "preauth")
            opt.mode = Mode::Preauth;
        else if (arg == "authfail")
            opt.mode = Mode::Authfail;
        else if (arg == "authsucc")
            opt.mode = Mode::Authsucc;
        else if (arg == "reset_on_success")
            opt.reset_on_success = true;
        else if (arg == "debug")
            opt.debug = true;
        else if (arg.starts_with(service_key) && arg.size() > service_key.size())
            opt.service = argv[i] + service_key.size();
        else
            pam_syslog(pamh, LOG_ERR, "unknown option [%s] ignored", argv[i]);
    }
    return opt;
}

const char *string_item(pam_handle_t *pamh, int type)
{
    const void *item = nullptr;
    if (pam_get_item(pamh, type, &item) != PAM_SUCCESS)
        return nullptr;
    return static_cast<const char *>(item);
}

// The remote host when it is a numeric address, else nullptr: a missing or
// empty PAM_RHOST, or a name, which is logged and never resolved.
const char *numeric_rhost(pam_handle_t *pamh, const Options &opt, const char *what)
{
    const char *rhost = string_item(pamh, PAM_RHOST);
    if (rhost == nullptr || rhost[0] == '\0') {
        if (opt.debug)
            pam_syslog(pamh, LOG_DEBUG, "%s: no remote host, ignored", what);
        return nullptr;
    }
    if (BlVLIBIsIpAddr(rhost) == 0) {
        pam_syslog(pamh, LOG_WARNING, "%s: remote host [%s] is not a numeric address, ignored", what, rhost);
        return nullptr;
    }
    return rhost;
}

// Whether the address is denied. CheckDenied answers 0 on failure as well, so
// the error slot is cleared first and read back to tell a failure apart.
bool denied(pam_handle_t *pamh, const char *rhost)
{
    VLIBCErrSetEx(0, "", 0);
    if (VEXOAutoBlockCheckDenied(rhost) == 1)
        return true;
    if (int code = VLIBCErrGet(); code != 0)
        pam_syslog(pamh, LOG_ERR, "VEXOAutoBlockCheckDenied() failed for [%s], vexoerr=[0x%04X]; not denied", rhost,
                   static_cast<unsigned>(code));
    return false;
}

// preauth and account: refuse a denied address with the given code.
int refuse_denied(pam_handle_t *pamh, const Options &opt, const char *step, int refusal)
{
    const char *rhost = numeric_rhost(pamh, opt, step);
    if (rhost == nullptr)
        return PAM_IGNORE;
    bool refuse = denied(pamh, rhost);
    if (opt.debug)
        pam_syslog(pamh, LOG_DEBUG, "%s [%s]: %s", step, rhost, refuse ? "denied" : "not denied");
    return refuse ? refusal : PAM_SUCCESS;
}

int preauth(pam_handle_t *pamh, const Options &opt) { return refuse_denied(pamh, opt, "preauth", PAM_AUTH_ERR); }

int authfail(pam_handle_t *pamh, const Options &opt)
{
    const char *rhost = numeric_rhost(pamh, opt, "authfail");
    if (rhost == nullptr)
        return PAM_IGNORE;
    const char *service = opt.service != nullptr ? opt.service : string_item(pamh, PAM_SERVICE);
    if (VEXOAutoBlockFailLoginSetWithService(rhost, service) < 0)
        pam_syslog(pamh, LOG_ERR, "VEXOAutoBlockFailLoginSetWithService() failed for [%s], vexoerr=[0x%04X]", rhost,
                   static_cast<unsigned>(VLIBCErrGet()));
    else if (opt.debug)
        pam_syslog(pamh, LOG_DEBUG, "authfail [%s]: failure reported for service [%s]", rhost,
                   service != nullptr ? service : "");
    return PAM_AUTH_ERR;
}

// Reached only after the password module succeeded. It answers PAM_SUCCESS
// even without a usable remote host: the jump over authfail records no
// result, so PAM_IGNORE here would fail every console login.
int authsucc(pam_handle_t *pamh, const Options &opt)
{
    if (!opt.reset_on_success) {
        if (opt.debug)
            pam_syslog(pamh, LOG_DEBUG, "authsucc: success");
        return PAM_SUCCESS;
    }
    const char *rhost = numeric_rhost(pamh, opt, "authsucc");
    if (rhost == nullptr)
        return PAM_SUCCESS;
    if (VEXOAutoBlockFailLoginReset(rhost) < 0)
        pam_syslog(pamh, LOG_ERR, "VEXOAutoBlockFailLoginReset() failed for [%s], vexoerr=[0x%04X]", rhost,
                   static_cast<unsigned>(VLIBCErrGet()));
    else if (opt.debug)
        pam_syslog(pamh, LOG_DEBUG, "authsucc [%s]: attempts cleared", rhost);
    return PAM_SUCCESS;
}

int account(pam_handle_t *pamh, const Options &opt) { return refuse_denied(pamh, opt, "account", PAM_PERM_DENIED); }

// Nothing here is expected to throw; should anything, the service still gets
// an answer that refuses nobody by mistake.
template <typename F> int guarded(int fallback, F &&body)
{
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

int fallback_for(Mode mode)
{
    switch (mode) {
    case Mode::Authfail:
        return PAM_AUTH_ERR;
    case Mode::Authsucc:
        return PAM_SUCCESS;
    case Mode::Preauth:
        break;
    }
    return PAM_IGNORE;
}

} // namespace

extern "C" VEXO_PAM_EXPORT int pam_sm_authenticate(pam_handle_t *pamh, int /*flags*/, int argc, const char **argv)
{
    Options opt = parse_options(pamh, argc, argv);
    return guarded(fallback_for(opt.mode), [&] {
        switch (opt.mode) {
        case Mode::Authfail:
            return authfail(pamh, opt);
        case Mode::Authsucc:
            return authsucc(pamh, opt);
        case Mode::Preauth:
            break;
        }
        return preauth(pamh, opt);
    });
}

extern "C" VEXO_PAM_EXPORT int pam_sm_setcred(pam_handle_t * /*pamh*/, int /*flags*/, int /*argc*/,
                                              const char ** /*argv*/)
{
    return PAM_SUCCESS;
}

extern "C" VEXO_PAM_EXPORT int pam_sm_acct_mgmt(pam_handle_t *pamh, int /*flags*/, int argc, const char **argv)
{
    return guarded(PAM_IGNORE, [&] { return account(pamh, parse_options(pamh, argc, argv)); });
}
