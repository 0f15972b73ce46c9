/*
 * Talks to etcd through its JSON gateway: single requests that block, and one watch stream beside
 * them. call hands a request to attempt, which adds a token and renews it when refused, and on to
 * post, which moves to the next endpoint when one does not serve. The watch has its own curl
 * handle, headers and endpoint and advances inside poll: start_watch first, then poll and
 * take_lines in turn until take_lines returns false. The callbacks and take_lines share
 * watchBuffer_ and its flags without a lock, so one thread at a time may use a client.
 */
#include "etcd_client.h"

#include <algorithm>
#include <cstring>

namespace vexosync {
namespace {

using nlohmann::json;

constexpr long kConnectTimeoutMs = 500;
constexpr long kRequestTimeoutMs = 1500;
// A watch silent for this long counts as ended, so a quiet one lasts only if the member sends its
// progress notices more often.
constexpr auto kSilentStream = std::chrono::seconds(3);
constexpr size_t kWatchHeld = 1u << 20; // bytes of complete lines read ahead, at most

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    // One byte left gives two characters and two '=', two bytes give three and one: "a" (0x61)
    // splits into 24 and 16 and becomes YQ==.
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(std::string_view text)
{
    std::string out;
    uint32_t v = 0;
    int bits = 0;
    for (char c : text) {
        // strchr would match a NUL with the alphabet's own terminator, hence the test. Padding,
        // line breaks and other foreign characters are passed over without an error.
        const char *p = c != '\0' ? std::strchr(kAlphabet, c) : nullptr;
        if (p == nullptr)
            continue;
        v = (v << 6) | uint32_t(p - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xff);
        }
    }
    return out;
}

// The exclusive end of the range of keys with this prefix: "ab" gives "ac", and "a" followed by
// 0xff gives "b", since 0xff cannot be raised and is dropped. An empty prefix, or one of 0xff
// alone, gives a single zero byte, which etcd reads as no upper end.
std::string prefix_end(std::string prefix)
{
    while (!prefix.empty()) {
        if (uint8_t(prefix.back()) < 0xff) {
            prefix.back() = char(uint8_t(prefix.back()) + 1);
            return prefix;
        }
        prefix.pop_back();
    }
    return std::string(1, '\0');
}

// The gateway writes 64-bit integers as strings and leaves out fields that are zero, so an absent
// field is 0. So is one of another type, or text that is no number.
int64_t gateway_int(const json &j, const char *name)
{
    auto it = j.find(name);
    if (it == j.end())
        return 0;
    if (it->is_string())
        return std::strtoll(it->get_ref<const std::string &>().c_str(), nullptr, 10);
    return it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string Answer::error() const
{
    if (!reached)
        return "no member reachable";
    if (body.is_object()) {
        for (const char *k : {"message", "error"}) {
            auto it = body.find(k);
            if (it != body.end() && it->is_string())
                return it->get<std::string>();
        }
    }
    return "unexpected answer";
}

bool Answer::token_refused() const
{
    if (!reached || ok)
        return false;
    std::string e = error();
    // The second: a request that reached a member without its token.
    return e.find("invalid auth token") != std::string::npos || e.find("user name is empty") != std::string::npos;
}

// settings must name at least one endpoint: start_watch takes a remainder by their number.
EtcdClient::EtcdClient(const Settings &settings) : settings_(settings), endpoints_(settings.endpoints)
{
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    watchEndpoint_ = endpoints_.size() - 1; // the first watch opens on the first endpoint
}

EtcdClient::~EtcdClient()
{
    stop_watch();
    curl_multi_cleanup(multi_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
    forget_token();
}

// A null tokenHeaders_ is what makes attempt and start_watch log in again. easy_ may still point
// at the freed list; post resets it before the next transfer.
void EtcdClient::forget_token()
{
    curl_slist_free_all(tokenHeaders_);
    tokenHeaders_ = nullptr;
    std::fill(token_.begin(), token_.end(), '\0');
    token_.clear();
}

// Sets no limit on the whole transfer, because the watch stays open; post adds its own. libcurl
// copies the URL but not the header list, which must outlive the transfer.
void EtcdClient::apply_common(CURL *h, const std::string &url, curl_slist *headers)
{
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    if (!settings_.caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, settings_.caFile.c_str());
    if (!settings_.certFile.empty())
        curl_easy_setopt(h, CURLOPT_SSLCERT, settings_.certFile.c_str());
    if (!settings_.keyFile.empty())
        curl_easy_setopt(h, CURLOPT_SSLKEY, settings_.keyFile.c_str());
}

// libcurl is C, so no exception may leave this callback. Returning 0 for data fails the transfer;
// only cutOff_ tells post that the size bound ended it.
size_t EtcdClient::on_body(char *data, size_t size, size_t n, void *self)
{
    try {
        auto *client = static_cast<EtcdClient *>(self);
        if (client->response_.size() + size * n > client->responseCap_) {
            client->cutOff_ = true;
            return 0; // ends the transfer
        }
        client->response_.append(data, size * n);
        return size * n;
    } catch (...) {
        return 0;
    }
}

// Tries each endpoint at most once, starting with current_, which stays on the one that answered
// for the next call. Three endpoints that all time out block for 3 * 1500 ms. If none serves, the
// answer keeps the body of the last member reached.
Answer EtcdClient::post(const char *path, const std::string &text, bool withToken, size_t maxBytes)
{
    Answer answer;
    if (easy_ == nullptr)
        return answer;
    for (size_t tries = 0; tries < endpoints_.size(); tries++) {
        curl_easy_reset(easy_);
        apply_common(easy_, endpoints_[current_] + path, withToken ? tokenHeaders_ : headers_);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &EtcdClient::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        response_.clear();
        responseCap_ = maxBytes;
        cutOff_ = false;
        long status = 0;
        const CURLcode rc = curl_easy_perform(easy_);
        if (cutOff_) {
            // Cut off by its bound: another member would answer the same.
            answer.reached = answer.tooLarge = true;
            answer.body = {{"error", "answer over " + std::to_string(maxBytes) + " bytes"}};
            response_.clear();
            return answer;
        }
        answer.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        if (rc == CURLE_OK && curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
            answer.reached = true;
            answer.timedOut = false;
            // Parsed without exceptions: text that is no JSON gives a discarded value, which is no
            // object, so even status 200 then leaves ok false.
            answer.body = json::parse(response_, nullptr, false);
            response_.clear();
            response_.shrink_to_fit();
            answer.ok = status == 200 && answer.body.is_object();
            // A member without a leader answers, but cannot serve: try the next.
            if (answer.ok || status < 500)
                return answer;
        }
        current_ = (current_ + 1) % endpoints_.size();
    }
    return answer;
}

// Replaces the token by a fresh login. On failure the body is rewritten to hold authError_, so
// error() returns that text; on success it is emptied, and the token stays in token_ and
// tokenHeaders_.
Answer EtcdClient::authenticate()
{
    forget_token();
    json login = {{"name", settings_.username}, {"password", settings_.password}};
    std::string text = login.dump(-1, ' ', false, json::error_handler_t::replace);
    Answer a = post("/v3/auth/authenticate", text, false);
    std::fill(text.begin(), text.end(), '\0');
    auto token = a.ok ? a.body.find("token") : a.body.end();
    if (!a.ok || token == a.body.end() || !token->is_string() || token->get_ref<const std::string &>().empty()) {
        a.ok = false;
        authError_ = a.reached ? "authentication as \"" + settings_.username + "\" refused: " + a.error() : a.error();
        a.body = {{"error", authError_}};
        return a;
    }
    token_ = token->get<std::string>();
    a.body = json::object();
    authError_.clear();
    tokenHeaders_ = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string line = "Authorization: " + token_;
    if (tokenHeaders_ != nullptr)
        tokenHeaders_ = curl_slist_append(tokenHeaders_, line.c_str());
    std::fill(line.begin(), line.end(), '\0');
    return a;
}

// Only a refusal of the token itself leads to a login and one more try; a request refused for
// another reason comes back as it is. If the login fails, its answer takes the place of the
// request's.
Answer EtcdClient::attempt(const char *path, const json &body, size_t maxBytes)
{
    std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!authenticating())
        return post(path, text, false, maxBytes);
    Answer answer;
    if (tokenHeaders_ != nullptr) {
        answer = post(path, text, true, maxBytes);
        if (!answer.token_refused())
            return answer;
    }
    Answer login = authenticate();
    if (login.ok)
        return post(path, text, true, maxBytes);
    // A store with authentication turned off takes no token, and needs none.
    if (login.reached && authError_.find("authentication is not enabled") != std::string::npos)
        return post(path, text, false, maxBytes);
    return login;
}

Answer EtcdClient::call(const char *path, const json &body, size_t maxBytes)
{
    Answer a = attempt(path, body, maxBytes);
    if (!a.ok)
        lastError_ = a.error();
    return a;
}

// Goes straight to post, past the login and lastError_. True means the store serves this read to a
// client that shows no token; one key without its value is enough to tell.
bool EtcdClient::answers_without_token(std::string_view key)
{
    json probe = {{"key", base64_encode(key)}, {"limit", 1}, {"keys_only", true}};
    return post("/v3/kv/range", probe.dump(), false).ok;
}

size_t EtcdClient::on_watch(char *data, size_t size, size_t n, void *self)
{
    try {
        auto *client = static_cast<EtcdClient *>(self);
        // Complete lines not yet taken hold the rest in the socket: a backlog
        // arrives no faster than it is taken (take_lines goes on with it).
        if (client->watchBuffer_.size() - client->watchOpenLine_ > kWatchHeld) {
            // libcurl hands over the same bytes again after the pause, so none may be stored here.
            client->watchPaused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Only a line still open counts: complete ones are taken at the next poll.
        const std::string_view chunk(data, size * n);
        const size_t nl = chunk.rfind('\n');
        // Length of the line still open: a chunk of "x", a newline and "abc" leaves 5 - 1 - 1 = 3,
        // and a chunk without a newline adds its whole size.
        client->watchOpenLine_ = nl == std::string_view::npos ? client->watchOpenLine_ + chunk.size() : chunk.size() - nl - 1;
        if (client->watchOpenLine_ > kMaxAnswer) {
            client->watchOverflowed_ = true;
            return 0; // ends the stream
        }
        client->watchBuffer_.append(chunk);
        client->watchHeard_ = std::chrono::steady_clock::now();
        return size * n;
    } catch (...) {
        return 0;
    }
}

// Takes the endpoint after the last one used, so a restart tries another member where there is
// one. True means only that the stream was set up: the watch request goes out in poll.
bool EtcdClient::start_watch(std::string_view key, std::string_view rangeEnd, int64_t startRevision)
{
    stop_watch();
    watchEndpoint_ = (watchEndpoint_ + 1) % endpoints_.size();
    if (authenticating() && tokenHeaders_ == nullptr && !authenticate().ok)
        return false;
    // Its own copy of the headers: the token may be renewed while it runs.
    for (curl_slist *h = authenticating() ? tokenHeaders_ : headers_; h != nullptr; h = h->next)
        if ((watchHeaders_ = curl_slist_append(watchHeaders_, h->data)) == nullptr)
            return false;
    watch_ = curl_easy_init();
    if (watch_ == nullptr)
        return false;
    json request = {{"create_request",
                     {{"key", base64_encode(key)},
                      {"range_end", base64_encode(rangeEnd)},
                      {"start_revision", std::to_string(startRevision)},
                      {"progress_notify", true},
                      // A backlog of large transactions comes in answers of
                      // etcd's request size, not a thousand revisions at once.
                      {"fragment", true}}}};
    // Kept in a member because libcurl does not copy it and reads it after this method has
    // returned.
    watchBody_ = request.dump();
    watchBuffer_.clear();
    watchBuffer_.shrink_to_fit();
    watchEnded_ = watchOverflowed_ = watchPaused_ = false;
    watchOpenLine_ = 0;
    watchHeard_ = std::chrono::steady_clock::now();
    apply_common(watch_, endpoints_[watchEndpoint_] + "/v3/watch", watchHeaders_);
    curl_easy_setopt(watch_, CURLOPT_POSTFIELDS, watchBody_.c_str());
    curl_easy_setopt(watch_, CURLOPT_POSTFIELDSIZE, static_cast<long>(watchBody_.size()));
    curl_easy_setopt(watch_, CURLOPT_WRITEFUNCTION, &EtcdClient::on_watch);
    curl_easy_setopt(watch_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, watch_) != CURLM_OK) {
        curl_easy_cleanup(watch_);
        watch_ = nullptr;
        return false;
    }
    return true;
}

void EtcdClient::stop_watch()
{
    if (watch_ != nullptr) {
        curl_multi_remove_handle(multi_, watch_);
        curl_easy_cleanup(watch_);
        watch_ = nullptr;
    }
    curl_slist_free_all(watchHeaders_);
    watchHeaders_ = nullptr;
}

// Waits at most timeoutMs for the watch or one of fds, then moves the stream on. Which descriptor
// woke it is not reported, so the caller has to look at its own.
void EtcdClient::poll(int timeoutMs, const std::vector<int> &fds)
{
    std::vector<curl_waitfd> extra;
    for (int fd : fds)
        extra.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
    curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), timeoutMs, nullptr);
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == watch_)
            watchEnded_ = true;
}

// Appends the complete lines to lines and keeps the open one in the buffer for the next call.
// False means the stream is over, though lines may still have received its last ones.
bool EtcdClient::take_lines(std::vector<std::string> &lines)
{
    size_t start = 0;
    for (size_t nl; (nl = watchBuffer_.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.emplace_back(watchBuffer_, start, nl - start);
    // Must come before the unpausing below: with the old lines still held, on_watch would pause
    // again at once.
    watchBuffer_.erase(0, start);
    if (watchPaused_ && watch_ != nullptr) {
        // Cleared before curl_easy_pause, which may call on_watch from within; a pause set there
        // would be lost if the flag were cleared afterwards.
        watchPaused_ = false;
        watchHeard_ = std::chrono::steady_clock::now(); // held back by us, not silent
        curl_easy_pause(watch_, CURLPAUSE_CONT);
    }
    // A member that stopped or lost its network sends nothing, not even the
    // progress notices, and the connection stays up: silence ends the stream.
    if (std::chrono::steady_clock::now() - watchHeard_ > kSilentStream)
        watchEnded_ = true;
    if (watchOverflowed_)
        watchEnded_ = true;
    // The line left open may have been cut short, so its reader must expect one that does not
    // parse. After an overflow it is dropped.
    if (watchEnded_ && !watchBuffer_.empty()) {
        if (!watchOverflowed_)
            lines.push_back(watchBuffer_); // a last document without its newline
        watchBuffer_.clear();
    }
    return !watchEnded_;
}

} // namespace vexosync
