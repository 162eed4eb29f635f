/*
 * Runs two httplib servers on loopback, one over TLS and one plain, each on its own thread and
 * with the same routes registered. A test builds the object, points a downloader at url(path), and
 * may change the answer of /sub/<name> between downloads with serve(). Handlers run on the
 * servers' threads while the test reads counters and the last User-Agent, so that shared state
 * sits behind one mutex. Destruction first releases a handler waiting in /slow, then stops both
 * servers and joins their threads.
 */
#pragma once

// A subscription provider's server for tests: HTTPS on loopback with a leaf for 127.0.0.1 from a CA made
// here, plus a plain HTTP server for the redirect that must not be followed. Fixed paths serve the cases a
// downloader meets; /sub/<name> serves whatever the test set for it last.

#include "temp_dir.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vonelo::testing {

// /full sends this byte for byte, so tests can compare a downloaded body with it directly.
inline constexpr std::string_view kFullProfile =
    "mixed-port: 7890\n"
    "proxies:\n"
    "  - {name: 香港 01, type: ss, server: 192.0.2.1, port: 8388, cipher: "
    "aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, type: select, proxies: [香港 01, DIRECT]}\n"
    "rules:\n"
    "  - GEOSITE,cn,DIRECT\n"
    "  - MATCH,节点选择\n";
// One link per line. /links sends the text as it is and /base64 sends it encoded, so both must
// lead a downloader to the same result.
inline constexpr std::string_view kShareLinks = "ss://YWVzLTEyOC1nY206cHc@192.0.2.1:8388#HK%2001\n"
                                                "trojan://secret@192.0.2.2:443?sni=example.com#JP\n"
                                                "vmess://eyJhZGQiOiIxOTIuMC4yLjMifQ==\n";

// Standard alphabet with = padding: three bytes become four digits. "ss:" is 0x73733A, which
// splits into 28, 55, 12, 58 and gives "c3M6". Empty input gives empty output.
inline std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Adding to i rather than subtracting from the unsigned size avoids a wrap for inputs shorter
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the cast a byte of 0x80 or above would sign-extend where char is signed, and the
        // index would run past the table.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    // One byte left fills two digits, two bytes fill three: "s" gives "cw==" and "ss" gives
    // "c3M=".
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// A provider's server: HTTPS on loopback with a leaf for 127.0.0.1 from a CA made here, plus a plain HTTP
// server for the redirect that must not be followed.
class ProviderServer {
  public:
    struct Answer {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    // What /sub/<name> answers from now on.
    void serve(const std::string& name, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[name] = std::move(answer);
    }
    // A name nobody asked for reads as 0, because operator[] inserts it; that is also why the
    // method is not const.
    int requests(const std::string& name) {
        std::lock_guard lock(mutex_);
        return requests_[name];
    }

    // The key and certificate files must exist before the TLS server is built from them, hence
    // tls_ is a pointer filled in here and not in an initializer.
    ProviderServer() {
        const auto ca = makeCa(named("Subscription Test CA", "VoneloVPN Test", true));
        CertOptions leaf = named("127.0.0.1", "VoneloVPN Test");
        leaf.serverAuth = true;
        // Clients connect by address, so the name check needs an IP entry here; the common name
        // alone would not do.
        leaf.subjectAltName = "IP:127.0.0.1";
        // writeTo returns the key's path first and the certificate's second, while SSLServer takes
        // the certificate first.
        const auto [key, cert] = makeCert(ca, leaf).writeTo(dir_.path(), "server");
        caFile_ = ca.writeTo(dir_.path(), "ca").second;
        tls_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        EXPECT_TRUE(tls_->is_valid());
        route(*tls_);
        route(plain_);
        // Both ports are known before either thread starts. url() therefore works as soon as the
        // constructor returns, and /to-http can read plainPort_ without the lock.
        port_ = tls_->bind_to_any_port("127.0.0.1");
        plainPort_ = plain_.bind_to_any_port("127.0.0.1");
        tlsThread_ = std::thread([this] { tls_->listen_after_bind(); });
        plainThread_ = std::thread([this] { plain_.listen_after_bind(); });
        // Both sockets listen from their bind on: a request made before the loops run waits in the backlog.
    }
    ~ProviderServer() {
        {
            // Set under the mutex so that /slow cannot miss the wake between testing the flag and
            // going to sleep.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
        tls_->stop();
        plain_.stop();
        // The handlers use members of this object, so the threads must end before those are
        // destroyed.
        tlsThread_.join();
        plainThread_.join();
    }

    // The path is appended as given: it starts with a slash and may carry a query.
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    const std::filesystem::path& caFile() const { return caFile_; }
    std::string lastUserAgent() {
        std::lock_guard lock(mutex_);
        return userAgent_;
    }

  private:
    // Both servers get every route, so a downloader that did follow /to-http would receive a good
    // profile, and the test would notice.
    void route(httplib::Server& server) {
        server.Get("/full", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(mutex_);
                userAgent_ = request.get_header_value("User-Agent");
            }
            // The total is 10 GiB in bytes, which does not fit in 32 bits.
            response.set_header("Subscription-Userinfo",
                                "upload=1024; download=2048; total=10737418240; expire=1798761600");
            response.set_header("profile-update-interval", "12");
            response.set_content(std::string(kFullProfile), "text/yaml; charset=utf-8");
        });
        server.Get(R"(/sub/([a-z0-9-]+))",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       // Held to the end of the handler, so serve() cannot replace the answer
                       // while it is being copied out.
                       std::lock_guard lock(mutex_);
                       const std::string name = request.matches[1];
                       // Counted before the lookup, so requests answered with 404 count too.
                       ++requests_[name];
                       auto found = answers_.find(name);
                       if (found == answers_.end()) {
                           response.status = 404;
                           return;
                       }
                       response.status = found->second.status;
                       for (const auto& [key, value] : found->second.headers)
                           response.set_header(key, value);
                       response.set_content(found->second.body, "text/plain; charset=utf-8");
                   });
        server.Get("/links", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kShareLinks), "text/plain");
        });
        server.Get("/base64", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(base64(kShareLinks), "text/plain");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not found", "text/plain");
        });
        server.Get("/blank", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(" \n", "text/plain");
        });
        server.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
            // Answers only once the test is over: the client's time limit has to end the wait.
            std::unique_lock lock(mutex_);
            // The wait gives up the mutex, so other handlers and the test carry on meanwhile.
            wake_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
            response.set_content(std::string(kFullProfile), "text/yaml");
        });
        server.Get("/huge", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(1024 * 1024, '#'), "text/yaml");
        });
        // No length announced: the cap must stop the body as it arrives.
        server.Get("/huge-chunked", [](const httplib::Request&, httplib::Response& response) {
            // The offset is what has been sent so far: 64 chunks of 16 KiB reach 1 MiB, then
            // done() ends the body.
            response.set_chunked_content_provider("text/yaml",
                                                  [](std::size_t offset, httplib::DataSink& sink) {
                                                      if (offset >= 1024 * 1024) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      const std::string chunk(16 * 1024, '#');
                                                      return sink.write(chunk.data(), chunk.size());
                                                  });
        });
        // /hop/N takes N + 1 redirects to reach /full: /hop/2, /hop/1, /hop/0, /full is three. The
        // targets are bare paths, which the client resolves against the current host.
        server.Get(R"(/hop/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            const int left = std::stoi(request.matches[1]);
            response.set_redirect(left == 0 ? "/full" : "/hop/" + std::to_string(left - 1), 302);
        });
        server.Get("/to-http", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("http://127.0.0.1:" + std::to_string(plainPort_) + "/full", 302);
        });
    }

    TempDir dir_{"vonelo-subscription"};
    std::filesystem::path caFile_;
    std::unique_ptr<httplib::SSLServer> tls_;
    httplib::Server plain_;
    int port_ = 0;
    int plainPort_ = 0;
    std::thread tlsThread_;
    std::thread plainThread_;
    // Guards released_, userAgent_, answers_ and requests_. The ports and caFile_ are written only
    // in the constructor.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    std::string userAgent_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> requests_;
};

} // namespace vonelo::testing
