// The system event log and notifications, kept as JSON-lines files. Each line
// is written with one write() on an O_APPEND descriptor, so lines of
// concurrent writers never interleave.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/boundary.h"
#include "core/error.h"
#include "core/paths.h"

const std::vector<std::pair<std::string, std::string>> &vexocore_hash_entries(const VLIBCSzHash *hash);

namespace {

// Creates every missing directory above path.
void make_parents(const std::string &path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
            return;
    }
}

int append_line(const char *path, std::string line)
{
    line += '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ENOENT) {
        make_parents(path);
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    }
    if (fd < 0) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    // A full file system may take only part of the line: it is cut off
    // again, or the next line would be glued to it and neither would parse.
    struct stat st;
    const bool sized = fstat(fd, &st) == 0;
    ssize_t n = write(fd, line.data(), line.size());
    if (n > 0 && n != static_cast<ssize_t>(line.size()) && sized && ftruncate(fd, st.st_size) != 0)
        syslog(LOG_ERR, "%s: cannot cut off a partly written line: %m", path);
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        VEXO_SET_ERROR(ERR_OPERATION_FAILED);
        return -1;
    }
    return 0;
}

// A JSON string literal. Lines are assembled as text: a json array or object
// allocates while it is destroyed, which ends the process when memory runs
// out, and the library's callers must survive that. Invalid UTF-8 in a
// caller's text is replaced, never thrown.
std::string quoted(const char *s)
{
    if (s == nullptr)
        return "null";
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int VEXOLogSet1(int level, int category, unsigned int event, const char *a1, const char *a2,
                           const char *a3, const char *a4)
try {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", event);
    std::string line = "{\"args\":[" + quoted(a1) + "," + quoted(a2) + "," + quoted(a3) + "," + quoted(a4) +
                       "],\"category\":" + std::to_string(category) + ",\"event\":" + quoted(code) +
                       ",\"level\":" + std::to_string(level) +
                       ",\"time\":" + std::to_string(static_cast<long long>(std::time(nullptr))) + "}";
    vexo::log_line(LOG_NOTICE, "event %s [%s] [%s]", code, a1 != nullptr ? a1 : "", a2 != nullptr ? a2 : "");
    return append_line(VEXO_EVENTS_PATH, std::move(line));
}
VEXO_BOUNDARY_CATCH(-1)

extern "C" int VEXOSysNotifySendNotifiction(const char *name, VLIBCSzHash **hash)
try {
    if (name == nullptr || hash == nullptr || *hash == nullptr) {
        VEXO_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The keys in the order they were set.
    std::string values;
    for (const auto &[key, value] : vexocore_hash_entries(*hash))
        values += (values.empty() ? "" : ",") + quoted(key.c_str()) + ":" + quoted(value.c_str());
    std::string line = "{\"time\":" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                       ",\"name\":" + quoted(name) + ",\"values\":{" + values + "}}";
    return append_line(VEXO_NOTIFY_PATH, std::move(line));
}
VEXO_BOUNDARY_CATCH(-1)
