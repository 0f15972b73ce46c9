// etcd's JSON gateway over libcurl: one handle for plain requests and one
// streaming watch, each on an endpoint of its own. A failed request moves to
// the next endpoint; the caller decides when to try again.
#ifndef VEXO_SYNC_ETCD_CLIENT_H
#define VEXO_SYNC_ETCD_CLIENT_H

#include <chrono>
#include <curl/curl.h>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace vexosync {

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text); // invalid characters are dropped

// The first key after every key that begins with prefix.
std::string prefix_end(std::string prefix);

// A gateway answer: HTTP 200 with its document, or the failure.
struct Answer {
    bool ok = false;          // HTTP 200 and a JSON object
    bool reached = false;     // a member answered at all
    nlohmann::json body;      // the document (an error document when !ok)
    std::string error() const;
};

class EtcdClient {
public:
    explicit EtcdClient(const Settings &settings);
    ~EtcdClient();
    EtcdClient(const EtcdClient &) = delete;
    EtcdClient &operator=(const EtcdClient &) = delete;

    // POSTs body to path (e.g. "/v3/kv/range") on the current endpoint; a
    // member that cannot be reached is left for the next one, up to one
    // round of all endpoints.
    Answer call(const char *path, const nlohmann::json &body);
    const std::string &endpoint() const { return endpoints_[current_]; }

    // Opens a watch of [key, rangeEnd) from startRevision on the next
    // endpoint in turn. The stream counts as broken after 3 s without a byte.
    bool start_watch(std::string_view key, std::string_view rangeEnd, int64_t startRevision);
    void stop_watch();
    bool watching() const { return watch_ != nullptr; }
    const std::string &watch_endpoint() const { return endpoints_[watchEndpoint_]; }
    // Drives the transfers; waits up to timeoutMs or until fd (when >= 0) is readable.
    void poll(int timeoutMs, const std::vector<int> &fds);
    // Complete lines of the stream so far; false once the stream ended.
    bool take_lines(std::vector<std::string> &lines);

private:
    void apply_common(CURL *h, const std::string &url);
    static size_t on_body(char *data, size_t size, size_t n, void *self);
    static size_t on_watch(char *data, size_t size, size_t n, void *self);

    const Settings &settings_;
    std::vector<std::string> endpoints_;
    size_t current_ = 0;
    CURL *easy_ = nullptr;
    std::string response_;
    curl_slist *headers_ = nullptr;

    CURLM *multi_ = nullptr;
    CURL *watch_ = nullptr;
    std::string watchBody_;
    std::string watchBuffer_;
    bool watchEnded_ = false;
    std::chrono::steady_clock::time_point watchHeard_{};
    size_t watchEndpoint_ = 0;
};

} // namespace vexosync

#endif
