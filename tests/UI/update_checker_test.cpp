// The update check against a small HTTP server on 127.0.0.1 started by the test (plain
// http is allowed for loopback only through the endpoint's test-only switch).

#include "UI/update_checker.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace vorlune;

struct canned_reply {
    int status = 200;
    std::string body;
    int delay_seconds = 0;  // after the headers, before the body
};

// Serves one canned reply per connection until stopped; every wait is bounded.
class loopback_server {
public:
    loopback_server() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0)
            return;
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~loopback_server() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    void set(const canned_reply& reply) {
        std::lock_guard lock(mutex_);
        reply_ = reply;
    }
    std::string last_request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            answer(client);
            close(client);
        }
    }
    void answer(int client) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd p{client, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                return;
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
        canned_reply reply;
        {
            std::lock_guard lock(mutex_);
            request_ = request.substr(0, request.find("\r\n"));
            reply = reply_;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           (reply.status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        send_all(client, head);
        for (int i = 0; i < reply.delay_seconds * 10 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send_all(client, reply.body);
    }
    static void send_all(int client, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n = send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    canned_reply reply_;
    std::string request_;
    std::thread thread_;
};

update_endpoint loopback(int port) {
    update_endpoint ep;
    ep.scheme = "http";
    ep.host = "127.0.0.1:" + std::to_string(port);
    ep.allow_plain_http_loopback = true;
    return ep;
}

TEST(update_checker, verdict_and_address_per_server_reply) {
    loopback_server server;
    ASSERT_NE(server.port(), 0) << "could not listen on 127.0.0.1";
    std::string big = "J8_BEGIN[version]9[download]https://big.example/[/download]J8_END" +
                      std::string(kUpdateReplyLimit, 'x');
    struct row {
        const char* name;
        canned_reply reply;
        bool valid;
        const char* url;
    };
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
        server.set(r.reply);
        CUpdateChecker checker("brellan", "5.0", loopback(server.port()));
        EXPECT_EQ(checker.isUpdateValid(), r.valid);
        EXPECT_EQ(checker.DownloadURL(), r.url);
        EXPECT_EQ(server.last_request(), "GET /update/check.php?product=brellan&ver=5.0 HTTP/1.1");
    }
}

TEST(update_checker, asks_nothing_without_a_host_or_over_plain_http) {
    loopback_server server;
    ASSERT_NE(server.port(), 0);
    server.set({200, "J8_BEGIN[version]6[download]https://x/[/download]J8_END"});
    update_endpoint no_host;
    update_endpoint plain = loopback(server.port());
    plain.allow_plain_http_loopback = false;
    update_endpoint bad_host = loopback(server.port());
    bad_host.host += "/evil?";
    for (const auto& ep : {no_host, plain, bad_host}) {
        CUpdateChecker checker("brellan", "5.0", ep);
        EXPECT_EQ(checker.query(), "");
        EXPECT_FALSE(checker.isUpdateValid());
    }
    EXPECT_EQ(server.last_request(), "") << "no request may reach the server";
    // Blanks in the query become "-".
    CUpdateChecker spaced("my product", "5.0 beta", loopback(server.port()));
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
