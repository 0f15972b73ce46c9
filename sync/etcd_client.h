// etcd's JSON gateway over libcurl: one handle for plain requests and one
// streaming watch, each on an endpoint of its own. A failed request moves to
// the next endpoint; the caller decides when to try again.
//
// With a user name in the settings every request, the watch included,
// carries the token of /v3/auth/authenticate; a token that etcd no longer
// takes ("invalid auth token": unused for --auth-token-ttl, or issued by a
// member that failed) is fetched again and the request retried once. Neither
// the password nor the token is ever part of an error text.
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

// A 64-bit number of a gateway answer: a string, as the gateway writes them,
// or a number; 0 when missing, as the gateway leaves zero values out.
int64_t gateway_int(const nlohmann::json &j, const char *name);

// A gateway answer: HTTP 200 with its document, or the failure.
struct Answer {
    bool ok = false;          // HTTP 200 and a JSON object
    bool reached = false;     // a member answered at all
    bool timedOut = false;    // no member answered in time
    bool tooLarge = false;    // the answer outgrew the bound it was read with
    nlohmann::json body;      // the document (an error document when !ok)
    std::string error() const;
    // The error is etcd's refusal of the token.
    bool token_refused() const;
};

class EtcdClient {
public:
    explicit EtcdClient(const Settings &settings);
    ~EtcdClient();
    EtcdClient(const EtcdClient &) = delete;
    EtcdClient &operator=(const EtcdClient &) = delete;

    // POSTs body to path (e.g. "/v3/kv/range") on the current endpoint; a
    // member that cannot be reached is left for the next one, up to one
    // round of all endpoints. An answer longer than maxBytes is cut off and
    // refused (tooLarge), before more of it is read.
    static constexpr size_t kMaxAnswer = 8u << 20;
    Answer call(const char *path, const nlohmann::json &body, size_t maxBytes = kMaxAnswer);
    const std::string &endpoint() const { return endpoints_[current_]; }
    bool authenticating() const { return !settings_.username.empty(); }
    // The last failure to authenticate (etcd's message), empty after a success.
    const std::string &auth_error() const { return authError_; }
    // Drops the token, so the next request authenticates again (the watch
    // stream was refused with it).
    void forget_token();
    // True when the current endpoint serves a read of key made without a token:
    // anyone who reaches it may then read and write the store.
    bool answers_without_token(std::string_view key);

    // Opens a watch of [key, rangeEnd) from startRevision on the next
    // endpoint in turn. The stream counts as broken after 3 s without a byte.
    bool start_watch(std::string_view key, std::string_view rangeEnd, int64_t startRevision);
    void stop_watch();
    bool watching() const { return watch_ != nullptr; }
    const std::string &watch_endpoint() const { return endpoints_[watchEndpoint_]; }
    // Drives the transfers; waits up to timeoutMs or until fd (when >= 0) is readable.
    void poll(int timeoutMs, const std::vector<int> &fds);
    // Complete lines of the stream so far; false once the stream ended. A
    // line that outgrows kMaxAnswer ends the stream and marks it overflowed:
    // what it holds is then to be read in pages.
    bool take_lines(std::vector<std::string> &lines);
    bool overflowed() const { return watchOverflowed_; }
    // etcd's own message of the last request that failed ("mvcc: database
    // space exceeded"), or why no member answered.
    const std::string &last_error() const { return lastError_; }

private:
    void apply_common(CURL *h, const std::string &url, curl_slist *headers);
    // One POST of text to path on the current endpoint, with the token when
    // withToken; the next endpoint after a failure, up to one round.
    Answer post(const char *path, const std::string &text, bool withToken, size_t maxBytes = kMaxAnswer);
    Answer authenticate();
    Answer attempt(const char *path, const nlohmann::json &body, size_t maxBytes);
    static size_t on_body(char *data, size_t size, size_t n, void *self);
    static size_t on_watch(char *data, size_t size, size_t n, void *self);

    const Settings &settings_;
    std::vector<std::string> endpoints_;
    size_t current_ = 0;
    CURL *easy_ = nullptr;
    std::string response_;
    size_t responseCap_ = kMaxAnswer;
    bool cutOff_ = false; // the answer outgrew responseCap_
    curl_slist *headers_ = nullptr;      // without the token
    curl_slist *tokenHeaders_ = nullptr; // with it
    std::string token_;
    std::string authError_;

    CURLM *multi_ = nullptr;
    CURL *watch_ = nullptr;
    std::string watchBody_;
    curl_slist *watchHeaders_ = nullptr; // as the watch was opened with, kept while it runs
    std::string watchBuffer_;
    bool watchEnded_ = false;
    bool watchOverflowed_ = false;
    bool watchPaused_ = false; // held back until the lines read are taken
    size_t watchOpenLine_ = 0; // bytes of the stream after its last newline
    std::string lastError_;
    std::chrono::steady_clock::time_point watchHeard_{};
    size_t watchEndpoint_ = 0;
};

} // namespace vexosync

#endif
