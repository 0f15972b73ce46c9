/*
 * Reads the settings text into a Settings and refuses it with a message at the first problem.
 * parse_settings first collects the lines into a Written without judging how they fit together,
 * then checks endpoints with their TLS files, the login, the site and the node, in that order. The
 * password file is opened during the login check, so a bad endpoint is reported before it is
 * touched. The caller's Settings is filled only when all of this has passed.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/guards.h"

#include "core/key_value.h"
#include "core/node_name.h"

namespace vexosync {
namespace {

using vexo::trim;

// The host of scheme://host[:port][/...], brackets of an IPv6 literal removed.
std::string_view url_host(std::string_view url)
{
    size_t start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find('/'));
    if (rest.starts_with('[')) {
        size_t close = rest.find(']');
        return close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
    }
    return rest.substr(0, rest.find(':'));
}

} // namespace

bool safe_component(std::string_view text) { return vexo::is_node_name(text); }

bool loopback_url(std::string_view url)
{
    // inet_pton needs a terminated string, hence the copy of the view.
    std::string host(url_host(url));
    in_addr v4{};
    in6_addr v6{};
    if (host == "localhost")
        return true;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

// The endpoint URLs into s, and the TLS files they need; the reason when
// they are not fit.
std::string parse_endpoints(std::string_view rest, Settings &s)
{
    // Set by a single endpoint off loopback, which then makes all three TLS files required for the
    // whole list.
    bool remote = false;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string url(trim(rest.substr(0, comma)));
        // A comma at the very end leaves nothing to parse and is accepted, while "a,,b" produces
        // an empty URL that is refused below.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (url.ends_with('/'))
            url.pop_back();
        bool http = url.starts_with("http://"), https = url.starts_with("https://");
        if ((!http && !https) || url_host(url).empty())
            return "endpoints: not an http:// or https:// URL: \"" + url + "\"";
        if (!loopback_url(url)) {
            if (http)
                return "endpoints: plain http:// is refused for an endpoint not on loopback: \"" + url + "\"";
            remote = true;
        }
        s.endpoints.push_back(url);
    }
    if (remote) {
        for (auto [key, file] : {std::pair{"ca_file", &s.caFile}, {"cert_file", &s.certFile}, {"key_file", &s.keyFile}})
            if (file->empty())
                return std::string(key) + ": required for an endpoint not on loopback";
    }
    // Files that are named must be readable even when every endpoint is on loopback, so a wrong
    // path shows up now and not at the first connection.
    for (auto [key, file] : {std::pair{"ca_file", &s.caFile}, {"cert_file", &s.certFile}, {"key_file", &s.keyFile}})
        if (!file->empty() && ::access(file->c_str(), R_OK) != 0)
            return std::string(key) + ": cannot read \"" + *file + "\"";
    // A client certificate is of no use without its key, nor the key without it; a ca_file may
    // stand alone.
    if (s.certFile.empty() != s.keyFile.empty())
        return s.certFile.empty() ? "cert_file: required with key_file" : "key_file: required with cert_file";
    return {};
}

// The user name and the password of its file, both or neither.
std::string check_login(Settings &s)
{
    if (s.username.empty() && s.passwordFile.empty())
        return {};
    if (s.username.empty())
        return "username: required with password_file";
    if (s.passwordFile.empty())
        return "password_file: required with username";
    if (s.username.size() > 128)
        return "username: longer than 128 characters";
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
    // taken for control characters.
    for (char c : s.username)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "username: a control character";
    if (std::string why = read_password_file(s.passwordFile, s.password); !why.empty())
        return "password_file: " + why;
    return {};
}

// The settings as written: the keys seen, the values not yet checked.
struct Written {
    Settings s;
    std::string endpoints;
    // These tell a key that was written from one left out: node="" is refused, while a missing
    // node falls back to the host name.
    bool haveEndpoints = false, haveSite = false, haveNode = false;
};

// Takes one key="value" line into w; the reason when it is not one.
std::string take_line(std::string_view line, Written &w)
{
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return "a line without '=': " + std::string(line.substr(0, 64));
    // Only the first '=' separates, so a value may contain more of them.
    std::string key(trim(line.substr(0, eq)));
    std::string value(vexo::strip_quotes(trim(line.substr(eq + 1))));
    const struct {
        const char *key;
        std::string *field;
        bool *seen;
    } texts[] = {
        {"endpoints", &w.endpoints, &w.haveEndpoints},
        {"site", &w.s.site, &w.haveSite},
        {"node", &w.s.node, &w.haveNode},
        {"ca_file", &w.s.caFile, nullptr},
        {"cert_file", &w.s.certFile, nullptr},
        {"key_file", &w.s.keyFile, nullptr},
        {"username", &w.s.username, nullptr},
        {"password_file", &w.s.passwordFile, nullptr},
    };
    // A key given twice is not an error; the later line overwrites the earlier one.
    for (const auto &t : texts) {
        if (key != t.key)
            continue;
        *t.field = value;
        if (t.seen != nullptr)
            *t.seen = true;
        return {};
    }
    if (key == "publish_unprivileged") {
        if (value != "yes" && value != "no")
            return "publish_unprivileged: not \"yes\" or \"no\": \"" + value.substr(0, 64) + "\"";
        w.s.publishUnprivileged = value == "yes";
        return {};
    }
    const struct {
        const char *key;
        int *field;
        int most;
    } numbers[] = {
        {"max_apply_per_minute", &w.s.maxApplyPerMinute, 1000000},
        {"max_remote_days", &w.s.maxRemoteDays, 365},
    };
    for (const auto &k : numbers) {
        if (key != k.key)
            continue;
        int n = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
        // Comparing p with the end refuses trailing text such as "10x", and ec catches both an
        // empty value and one too large for int. The default stays in place unless the number
        // passes.
        if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > k.most)
            return key + ": not a number from 1 to " + std::to_string(k.most) + ": \"" + value.substr(0, 64) + "\"";
        *k.field = n;
        return {};
    }
    return "unknown key: " + key.substr(0, 64);
}

} // namespace

std::string read_password_file(const std::string &path, std::string &password)
{
    // Without O_NONBLOCK, opening a FIFO would hang until a writer came; with it the open returns
    // and the file type check refuses it. Checking the descriptor instead of the path ensures that
    // the file checked is the file read.
    const vexo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st{};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return "cannot read \"" + path + "\": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "\"" + path + "\" is not a regular file";
    // Anyone else who can read it can be this node in the store.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0)
        return "\"" + path + "\" must be root's with mode 0600";
    std::string text;
    if (!vexo::read_to_end(fd.get(), text, 4096))
        return "cannot read \"" + path + "\": " + std::strerror(errno);
    // Later lines are ignored, and blanks around the password are not part of it.
    std::string first(trim(text.substr(0, text.find('\n'))));
    if (first.empty())
        return "\"" + path + "\" holds no password";
    password = std::move(first);
    return {};
}

std::string parse_settings(std::string_view text, std::string_view hostName, Settings &out)
{
    Written w;
    std::string error;
    // The callback returns false as soon as take_line gives a reason, and error keeps that reason
    // for the caller.
    vexo::each_line(text, [&](std::string_view line) { return (error = take_line(line, w)).empty(); });
    if (!error.empty())
        return error;
    Settings &s = w.s;

    if (!w.haveEndpoints || trim(w.endpoints).empty())
        return "endpoints: missing (comma-separated etcd client URLs)";
    if (std::string why = parse_endpoints(w.endpoints, s); !why.empty())
        return why;
    if (std::string why = check_login(s); !why.empty())
        return why;

    if (!w.haveSite)
        return "site: missing";
    if (!safe_component(s.site))
        return "site: not 1-64 of letters, digits, '.', '_', '-': \"" + s.site.substr(0, 64) + "\"";
    // Only the first label of the host name is used: "gate1.example.org" becomes "gate1". It must
    // still pass the check below, whose message says where the name came from.
    if (!w.haveNode)
        s.node = std::string(hostName.substr(0, hostName.find('.')));
    if (!safe_component(s.node))
        return std::string(w.haveNode ? "node" : "node (from the host name)") +
               ": not 1-64 of letters, digits, '.', '_', '-': \"" + s.node.substr(0, 64) + "\"";
    // Moved only now, so a refused text leaves the caller's previous settings as they were.
    out = std::move(s);
    return {};
}

} // namespace vexosync
