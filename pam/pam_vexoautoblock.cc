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
// denied address that logs in without auth (a key, say). An auth line
// without a mode word checks as preauth does. A refused user is told
// through the conversation until when the address is blocked, unless the
// line says silent or the service passes PAM_SILENT. service=NAME names the
// service in reports instead of PAM_SERVICE; debug logs every decision.
//
// A word the module does not know (a mistyped mode, say) is logged at error
// priority on every use, and the whole line then does nothing: PAM_IGNORE,
// never a guess at what was meant.
//
// Only a numeric PAM_RHOST is checked or reported; a link-local address
// keeps its zone ("fe80::1%eth0") out of both. A name there is the client's
// own reverse DNS: resolving it would let a client get any address blocked
// (an administrator's) and would hang logins on DNS. A name, or no remote
// host at all (a console login), is never refused: auth ignores it, and
// account, which has nothing to refuse, lets it through, so that the lines
// above work as the whole stack.
//
// A failure inside the library never refuses anybody: it is logged and the
// address counts as not denied. The module keeps nothing between calls; the
// library hands over to its setuid tool when the service is not root.
#include <cstdarg>
#include <cstring>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

#include "core/log_text.h"
#include "core/time_text.h"
#include "platform/vexocore.h"
#include "vexoautoblock.h"

#define VEXO_PAM_EXPORT __attribute__((visibility("default")))

namespace {

enum class Mode { Preauth, Authfail, Authsucc };

// Every line of the module goes out escaped and cut (core/log_text.h): the
// remote host is the client's own text, and a service passes any names.
[[gnu::format(printf, 3, 4)]] void module_log(pam_handle_t *pamh, int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const vexo::LogLine line(fmt, ap);
    va_end(ap);
    pam_syslog(pamh, priority, "%s", line.c_str());
}

struct Options {
    Mode mode = Mode::Preauth; // auth without a mode word only checks
    bool reset_on_success = false;
    bool debug = false;
    bool silent = false;           // the option silent, or PAM_SILENT
    bool unknown = false;          // a word none of the above: the line does nothing
    const char *service = nullptr; // from service=NAME, else PAM_SERVICE
};

Options parse_options(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    Options opt;
    opt.silent = (flags & PAM_SILENT) != 0;
    constexpr std::string_view service_key = "service=";
    for (int i = 0; i < argc; i++) {
        if (argv[i] == nullptr)
            continue;
        std::string_view arg(argv[i]);
        if (arg == "preauth") {
            opt.mode = Mode::Preauth;
        } else if (arg == "authfail") {
            opt.mode = Mode::Authfail;
        } else if (arg == "authsucc") {
            opt.mode = Mode::Authsucc;
        } else if (arg == "reset_on_success") {
            opt.reset_on_success = true;
        } else if (arg == "debug") {
            opt.debug = true;
        } else if (arg == "silent") {
            opt.silent = true;
        } else if (arg.starts_with(service_key) && arg.size() > service_key.size()) {
            opt.service = argv[i] + service_key.size();
        } else {
            opt.unknown = true;
            module_log(pamh, LOG_ERR, "unknown option [%s]: this line does nothing", argv[i]);
        }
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

// The client's address as checked and reported.
struct Client {
    char address[46] = {}; // as the service wrote it, without a zone
};

// The remote host when it is a numeric address, its zone ("%eth0" of a
// link-local address) left out; false for a missing or empty PAM_RHOST, or
// a name, which is logged and never resolved.
bool numeric_rhost(pam_handle_t *pamh, const Options &opt, const char *what, Client &client)
{
    const char *rhost = string_item(pamh, PAM_RHOST);
    if (rhost == nullptr || rhost[0] == '\0') {
        if (opt.debug)
            module_log(pamh, LOG_DEBUG, "%s: no remote host, ignored", what);
        return false;
    }
    std::string_view text(rhost);
    const size_t zone = text.find('%');
    if (zone != std::string_view::npos && text.substr(0, zone).find(':') != std::string_view::npos)
        text = text.substr(0, zone);
    if (text.size() < sizeof client.address) {
        std::memcpy(client.address, text.data(), text.size());
        client.address[text.size()] = '\0';
        if (BlVLIBIsIpAddr(client.address) != 0)
            return true;
    }
    module_log(pamh, LOG_WARNING, "%s: remote host [%s] is not a numeric address, ignored", what, rhost);
    return false;
}

// Whether the address is denied. CheckDenied answers 0 on failure as well, so
// the error slot is cleared first and read back to tell a failure apart.
bool denied(pam_handle_t *pamh, const char *rhost)
{
    VLIBCErrSetEx(0, "", 0);
    if (VEXOAutoBlockCheckDenied(rhost) == 1)
        return true;
    if (int code = VLIBCErrGet(); code != 0)
        module_log(pamh, LOG_ERR, "VEXOAutoBlockCheckDenied() failed for [%s], vexoerr=[0x%04X]; not denied", rhost,
                   static_cast<unsigned>(code));
    return false;
}

// "access from ADDRESS is blocked until TIME" to the refused user. The
// expiry is root's to read (the database is root's alone); an unprivileged
// service tells the block without it.
void tell_refused(pam_handle_t *pamh, const Options &opt, const Client &client)
{
    if (opt.silent)
        return;
    char present[46] = {};
    const char *shown = VEXOAutoBlockIPToPresentFormat(client.address, present, sizeof present) == 0 ? present
                                                                                                      : client.address;
    std::string message = std::string("access from ") + shown + " is blocked";
    int32_t status = 0, expires = 0, recorded = 0;
    if (geteuid() == 0 && VEXOAutoBlockIPStatusDate(shown, &status, &expires, &recorded) == 0 &&
        status == AUTOBLOCK_STATUS_DENY) {
        if (expires == 0)
            message += " until further notice";
        else if (const std::string until = vexo::local_time_text(expires); !until.empty())
            message += " until " + until;
    }
    // The conversation's answer changes nothing: the refusal stands.
    pam_error(pamh, "%s", message.c_str());
}

// preauth and account: refuse a denied address with the given code.
// Without a numeric remote host there is nothing to check: answer.
int refuse_denied(pam_handle_t *pamh, const Options &opt, const char *step, int refusal, int answer)
{
    Client client;
    if (!numeric_rhost(pamh, opt, step, client))
        return answer;
    bool refuse = denied(pamh, client.address);
    if (opt.debug)
        module_log(pamh, LOG_DEBUG, "%s [%s]: %s", step, client.address, refuse ? "denied" : "not denied");
    if (!refuse)
        return PAM_SUCCESS;
    tell_refused(pamh, opt, client);
    return refusal;
}

int preauth(pam_handle_t *pamh, const Options &opt)
{
    return refuse_denied(pamh, opt, "preauth", PAM_AUTH_ERR, PAM_IGNORE);
}

int authfail(pam_handle_t *pamh, const Options &opt)
{
    Client client;
    if (!numeric_rhost(pamh, opt, "authfail", client))
        return PAM_IGNORE;
    const char *service = opt.service != nullptr ? opt.service : string_item(pamh, PAM_SERVICE);
    if (VEXOAutoBlockFailLoginSetWithService(client.address, service) < 0)
        module_log(pamh, LOG_ERR, "VEXOAutoBlockFailLoginSetWithService() failed for [%s], vexoerr=[0x%04X]",
                   client.address, static_cast<unsigned>(VLIBCErrGet()));
    else if (opt.debug)
        module_log(pamh, LOG_DEBUG, "authfail [%s]: failure reported for service [%s]", client.address,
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
            module_log(pamh, LOG_DEBUG, "authsucc: success");
        return PAM_SUCCESS;
    }
    Client client;
    if (!numeric_rhost(pamh, opt, "authsucc", client))
        return PAM_SUCCESS;
    if (VEXOAutoBlockFailLoginReset(client.address) < 0)
        module_log(pamh, LOG_ERR, "VEXOAutoBlockFailLoginReset() failed for [%s], vexoerr=[0x%04X]", client.address,
                   static_cast<unsigned>(VLIBCErrGet()));
    else if (opt.debug)
        module_log(pamh, LOG_DEBUG, "authsucc [%s]: attempts cleared", client.address);
    return PAM_SUCCESS;
}

// With the README's account line as the whole account stack, PAM_IGNORE for
// a console login would fail it: no remote host is no refusal.
int account(pam_handle_t *pamh, const Options &opt)
{
    return refuse_denied(pamh, opt, "account", PAM_PERM_DENIED, PAM_SUCCESS);
}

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

extern "C" VEXO_PAM_EXPORT int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    return guarded(PAM_IGNORE, [&] {
        Options opt = parse_options(pamh, flags, argc, argv);
        if (opt.unknown)
            return PAM_IGNORE;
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
    });
}

extern "C" VEXO_PAM_EXPORT int pam_sm_setcred(pam_handle_t * /*pamh*/, int /*flags*/, int /*argc*/,
                                              const char ** /*argv*/)
{
    return PAM_SUCCESS;
}

extern "C" VEXO_PAM_EXPORT int pam_sm_acct_mgmt(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    return guarded(PAM_IGNORE, [&] {
        Options opt = parse_options(pamh, flags, argc, argv);
        return opt.unknown ? PAM_IGNORE : account(pamh, opt);
    });
}
