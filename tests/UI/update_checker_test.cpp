// The update check against a small HTTP server on 127.0.0.1 started by the test (plain
// http is allowed for loopback only through the endpoint's test-only switch).

#include "UI/update_checker.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/loopback_http_server.h"

namespace {

using namespace vorlune;
using vt::canned_reply;
using vt::loopback;
using vt::loopback_server;

TEST(update_checker, verdict_and_address_per_server_reply) {
    loopback_server server;
    ASSERT_NE(server.port(), 0) << "could not listen on 127.0.0.1";
    // The reply itself is well formed and would announce an update. The padding alone is as long
    // as the limit, so the whole is longer, and only its size can be the reason for the refusal.
    std::string big = "J8_BEGIN[version]9[download]https://big.example/[/download]J8_END" +
                      std::string(kUpdateReplyLimit, 'x');
    struct row {
        const char* name;
        // Status and body, and in the slow row a delay of 7, which is past the 5 s the row names.
        canned_reply reply;
        bool valid;
        const char* url;
    };
    // An update counts as valid when [version] stands between J8_BEGIN and J8_END. The address is
    // judged separately: a file: address or swapped download tags leave it empty while the verdict
    // stays true. Tags outside the two markers are ignored, so the second [download] in the row
    // with surrounding text does not replace the first.
    const row rows[] = {
        {"empty content", {200, "J8_BEGINJ8_END"}, false, ""},
        {"version with address",
         {200, "J8_BEGIN[version]6.0[download]https://dl.example/v6.zip[/download]J8_END"},
         true, "https://dl.example/v6.zip"},
        {"[/download] before [download]",
         {200, "J8_BEGIN[version]6.0[/download]https://dl.example/x[download]J8_END"}, true, ""},
        {"text around the markers",
         {200, "<html>[version] J8_BEGIN[content]notes[version]6.1[download]http://dl.example/"
               "a b[/download]J8_END [download]https://other/[/download]</html>"},
         true, "http://dl.example/a b"},
        {"address not a web address",
         {200, "J8_BEGIN[version]6.0[download]file:///etc/passwd[/download]J8_END"}, true, ""},
        {"end marker before begin", {200, "J8_END[version]J8_BEGIN"}, false, ""},
        {"slow reply past 5 s",
         {200, "J8_BEGIN[version]7[download]https://slow.example/[/download]J8_END", 7}, false,
         ""},
        {"404", {404, "J8_BEGIN[version]8[download]https://nf.example/[/download]J8_END"}, false,
         ""},
        {"reply over 1 MiB", {200, big}, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The reply must be set before the checker is built, because building it already sends the
        // request.
        server.set(r.reply);
        CUpdateChecker checker("brellan", "5.0", loopback(server.port()));
        EXPECT_EQ(checker.isUpdateValid(), r.valid);
        EXPECT_EQ(checker.DownloadURL(), r.url);
        // The request line is checked for the refused rows as well. It proves that the server was
        // reached, so a false verdict there comes from the reply and not from a failed connection.
        EXPECT_EQ(server.last_request(), "GET /update/check.php?product=brellan&ver=5.0 HTTP/1.1");
    }
}

TEST(update_checker, asks_nothing_without_a_host_or_over_plain_http) {
    loopback_server server;
    ASSERT_NE(server.port(), 0);
    // The waiting reply announces a valid update, so a request that got through would also show up
    // as a true verdict.
    server.set({200, "J8_BEGIN[version]6[download]https://x/[/download]J8_END"});
    update_endpoint no_host;
    update_endpoint plain = loopback(server.port());
    // This endpoint differs from a working one in this switch alone.
    plain.allow_plain_http_loopback = false;
    update_endpoint bad_host = loopback(server.port());
    // The added slash and question mark would move the end of the host text into the path and
    // query of the request.
    bad_host.host += "/evil?";
    for (const auto& ep : {no_host, plain, bad_host}) {
        CUpdateChecker checker("brellan", "5.0", ep);
        // The explicit query is refused too, not just the one made while the checker is built.
        EXPECT_EQ(checker.query(), "");
        EXPECT_FALSE(checker.isUpdateValid());
    }
    EXPECT_EQ(server.last_request(), "") << "no request may reach the server";
    // Blanks in the query become "-".
    CUpdateChecker spaced("my product", "5.0 beta", loopback(server.port()));
    // No method of spaced has been called, so this request comes from its constructor, which has
    // finished the exchange by the time it returns.
    EXPECT_EQ(server.last_request(),
              "GET /update/check.php?product=my-product&ver=5.0-beta HTTP/1.1");
}

TEST(update_checker, reply_parser) {
    struct row {
        const char* reply;
        bool valid;
        const char* url;
    };
    const row rows[] = {
        {"", false, ""},
        {"J8_BEGIN[version]J8_END", true, ""},
        {"J8_BEGIN[download][/download][version]J8_END", true, ""},
        {"J8_BEGIN[version][download]https://a/[/download]", false, ""},
        {"J8_BEGIN\xff[version]J8_END", false, ""},
        {"J8_BEGINno news[download]https://a/[/download]J8_END", false, "https://a/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply);
        auto v = parse_update_reply(r.reply);
        EXPECT_EQ(v.update_valid, r.valid);
        EXPECT_EQ(v.download_url, r.url);
    }
}

}  // namespace
