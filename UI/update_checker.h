#pragma once
// The update check: one HTTPS GET of the vendor's update endpoint, whose reply is plain text
// with the useful part between "J8_BEGIN" and "J8_END", tagged with bracketed keywords:
// "[version]" means a newer version exists, "[download]...[/download]" is its address.

#include <cstddef>
#include <string>

namespace vorlune {

struct update_endpoint {
    std::string scheme = "https";  // only "https", unless allow_plain_http_loopback
    std::string host;              // no default: no check until it is set (host[:port])
    // Test-only switch: lets "http" reach 127.0.0.1 so that tests can run a local server.
    bool allow_plain_http_loopback = false;
};

// A host setting the check accepts: one authority (name or address, optional ":port"), no
// path, query, user part or blanks riding along.
bool is_update_host(const std::string& host);

inline constexpr size_t kUpdateReplyLimit = 1048576;  // bytes, terminating zero included
inline constexpr long kUpdateTimeoutSeconds = 5;

// The verdict taken from a fetched reply (pure; no network).
struct update_verdict {
    std::string content;       // between the markers; empty when none
    bool update_valid = false;  // content holds "[version]"
    std::string download_url;  // only http:// or https:// addresses; else empty
};
update_verdict parse_update_reply(const std::string& reply);

// GET `url` (5 s in all, no cache, reply bounded at kUpdateReplyLimit): -1 when no data came
// back (or the reply was too long); 0 when it is not UTF-8 or lacks the markers or the
// content between them is empty; otherwise the content's length in UTF-16 code units, the
// content being copied to `dst` (room for kUpdateReplyLimit bytes) zero-terminated.
int GetRequestResult(const char* url, char* dst, const char* begin, const char* end);

class CUpdateChecker {
public:
    // Runs the check at once (blocking, at most 5 s). Without a host nothing is asked.
    CUpdateChecker(const std::string& product, const std::string& version,
                   const update_endpoint& endpoint);
    CUpdateChecker(const CUpdateChecker&) = delete;
    CUpdateChecker& operator=(const CUpdateChecker&) = delete;

    void intialize();
    bool isUpdateValid() const;
    std::string DownloadURL() const;
    // The query address sent (empty when no check could be made).
    const std::string& query() const { return query_; }
    const std::string& reply() const { return reply_; }

    // Text between the first `begin` and the first `end` of `text` (both searched from the
    // start); npos when either is missing or `end` starts before `begin` ends.
    static size_t substring(const std::string& text, const std::string& begin,
                            const std::string& end, std::string& out);

private:
    std::string product_;
    std::string version_;
    update_endpoint endpoint_;
    std::string query_;
    std::string reply_;
};

}  // namespace vorlune
