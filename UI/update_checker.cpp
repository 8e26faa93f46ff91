/*
 * Builds the update query address, fetches it with libcurl and cuts the marked part out of the
 * reply. Constructing a CUpdateChecker runs intialize(), which checks the endpoint, fills query_
 * and calls GetRequestResult(); the content lands in reply_, which isUpdateValid() and
 * DownloadURL() then search without touching the network. A failure on the way leaves reply_
 * empty, so it looks the same as a reply without news. parse_update_reply() applies the same
 * marker and UTF-8 tests to text already in memory.
 */
#include "UI/update_checker.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace vorlune {

namespace {

// Length in UTF-16 code units of well-formed UTF-8, or -1 when it is not well-formed.
long utf16_length(const std::string& text) {
    long units = 0;
    size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (i < text.size()) {
        unsigned char c = s[i];
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The lead byte announces len bytes; testing that they all fit keeps s[i + k] below inside
        // the text.
        if (len == 0 || i + len > text.size())
            return -1;
        // Keeps the lead byte's payload bits. For C3 A9: 0xC3 & 0x1F is 3, then (3 << 6) | 0x29
        // gives 0xE9, one unit.
        unsigned cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return -1;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values beyond Unicode. C0 80 decodes to 0, below
        // the 0x80 that a two-byte form must reach.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return -1;
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

struct bounded_body {
    std::string data;
    bool overflow = false;
};

size_t collect(char* ptr, size_t size, size_t count, void* user) {
    auto* body = static_cast<bounded_body*>(user);
    size_t bytes = size * count;
    // Using >= keeps one byte free for the terminating zero, so at most 1048575 bytes are
    // collected.
    if (body->data.size() + bytes >= kUpdateReplyLimit) {
        body->overflow = true;
        return 0;  // aborts the transfer
    }
    body->data.append(ptr, bytes);
    return bytes;
}

bool is_web_address(const std::string& url) {
    return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace

// The host is pasted unescaped into the query address, so characters that could end the authority
// or begin another part of the address are refused.
bool is_update_host(const std::string& host) {
    if (host.empty() || host.size() > 200 || host[0] == ':' || host[0] == '-')
        return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c >= 0x7F || std::strchr("/?#@\\%", c))
            return false;
    return true;
}

size_t CUpdateChecker::substring(const std::string& text, const std::string& begin,
                                 const std::string& end, std::string& out) {
    out.clear();
    size_t b = text.find(begin);
    if (b == std::string::npos)
        return std::string::npos;
    size_t e = text.find(end);
    size_t after_begin = b + begin.size();
    if (e == std::string::npos || e < after_begin)
        return std::string::npos;
    out = text.substr(after_begin, e - after_begin);
    // A found result is one past the start of the end marker; callers here only compare it with
    // npos. "J8_BEGINabcJ8_END" has its end marker at 11, so out is "abc" and 12 is returned.
    return e + 1;
}

update_verdict parse_update_reply(const std::string& reply) {
    update_verdict verdict;
    std::string content;
    if (CUpdateChecker::substring(reply, "J8_BEGIN", "J8_END", content) == std::string::npos ||
        content.empty() || utf16_length(content) < 0)
        return verdict;
    verdict.content = content;
    verdict.update_valid = content.find("[version]") != std::string::npos;
    std::string url;
    CUpdateChecker::substring(content, "[download]", "[/download]", url);
    // A missing tag leaves url empty, which fails this test as well.
    if (is_web_address(url))
        verdict.download_url = url;
    return verdict;
}

int GetRequestResult(const char* url, char* dst, const char* begin, const char* end) {
    if (!url || !dst)
        return -1;
    // Set before anything can fail, so dst is a valid empty string on every later return without
    // content.
    dst[0] = '\0';
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return -1;
    bounded_body body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, kUpdateTimeoutSeconds);
    // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // Stops early when the server announces too large a size; collect() enforces the limit when no
    // size is announced.
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(kUpdateReplyLimit - 1));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    struct curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl.get());
    // libcurl does not copy the header list, so it must live until the transfer has ended.
    curl_slist_free_all(headers);
    // A reply that did not come back in full (time-out, error status, too long) is no reply.
    if (rc != CURLE_OK || body.overflow || body.data.empty())
        return -1;
    std::string content;
    if (CUpdateChecker::substring(body.data, begin, end, content) == std::string::npos ||
        content.empty())
        return 0;
    long units = utf16_length(content);
    if (units <= 0)
        return 0;
    // Fits with its zero, since content is shorter than the body, which collect() keeps below
    // kUpdateReplyLimit.
    std::memcpy(dst, content.data(), content.size());
    dst[content.size()] = '\0';
    return static_cast<int>(units);
}

CUpdateChecker::CUpdateChecker(const std::string& product, const std::string& version,
                               const update_endpoint& endpoint)
    : product_(product), version_(version), endpoint_(endpoint) {
    intialize();
}

void CUpdateChecker::intialize() {
    query_.clear();
    reply_.clear();
    const update_endpoint& ep = endpoint_;
    bool loopback = ep.host == "127.0.0.1" || ep.host.rfind("127.0.0.1:", 0) == 0;
    bool scheme_ok = ep.scheme == "https" ||
                     (ep.scheme == "http" && ep.allow_plain_http_loopback && loopback);
    bool host_ok = is_update_host(ep.host);
    if (!scheme_ok || !host_ok)
        return;
    char query[256];
    int n = std::snprintf(query, sizeof query, "%s://%s/update/check.php?product=%s&ver=%s",
                          ep.scheme.c_str(), ep.host.c_str(), product_.c_str(), version_.c_str());
    // A cut-off address is never sent. The fixed text with "https" takes 39 of the 255 usable
    // characters, leaving 216 for host, product and version together.
    if (n < 0 || static_cast<size_t>(n) >= sizeof query)
        return;
    query_ = query;
    for (char& c : query_)
        if (c == ' ')
            c = '-';
    // On the heap because a buffer of 1 MiB could exhaust a thread's stack. query_ stays set even
    // when the request fails.
    auto buffer = std::make_unique<char[]>(kUpdateReplyLimit);
    if (GetRequestResult(query_.c_str(), buffer.get(), "J8_BEGIN", "J8_END") > 0)
        reply_ = buffer.get();
}

bool CUpdateChecker::isUpdateValid() const {
    return reply_.find("[version]") != std::string::npos;
}

std::string CUpdateChecker::DownloadURL() const {
    std::string url;
    substring(reply_, "[download]", "[/download]", url);
    return is_web_address(url) ? url : std::string();
}

}  // namespace vorlune
