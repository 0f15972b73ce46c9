// The daemon's settings file: lines key="value" (quotes optional), '#'
// comments, as in the appliance settings file.
#ifndef VEXO_SYNC_SETTINGS_H
#define VEXO_SYNC_SETTINGS_H

#include <string>
#include <string_view>
#include <vector>

namespace vexosync {

struct Settings {
    std::vector<std::string> endpoints; // base URLs, no trailing '/'
    std::string site;
    std::string node;
    std::string caFile, certFile, keyFile;
    // etcd's user/password authentication: the password is read from
    // passwordFile (root's, no access for group or others) when the settings
    // are read, and is never logged.
    std::string username, passwordFile, password;
    int maxApplyPerMinute = 1000;
    int maxRemoteDays = 30;           // longest remote expiry taken, renewed while its owner keeps it
    bool publishUnprivileged = false; // publish automatic blocks that an unprivileged report triggered
};

// True when text may stand as one component of a key: 1-64 of [A-Za-z0-9._-],
// and not "." or "..".
bool safe_component(std::string_view text);

// True when the URL's host is a loopback address or "localhost".
bool loopback_url(std::string_view url);

// Reads the password from path: a regular file owned by root with no access
// for group or others, its first line. Empty on success, else the reason.
std::string read_password_file(const std::string &path, std::string &password);

// Parses and checks the settings text and reads the password file it names;
// hostName stands in for a missing node. An empty result means success;
// otherwise it is the message, which names the offending key.
std::string parse_settings(std::string_view text, std::string_view hostName, Settings &out);

} // namespace vexosync

#endif
