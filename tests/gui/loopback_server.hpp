#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 for pages the app's views load: it serves fixed bodies by path and
// records every request it saw (path and headers) with the moment it answered, so a test can wait for a
// request and compare what the view sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vonelo::testing::gui {

struct SeenRequest {
    std::string method;
    std::string path;                           // as sent, query included
    std::map<std::string, std::string> headers; // names in lower case
    std::chrono::steady_clock::time_point answeredAt;
};

class LoopbackServer {
  public:
    // Listens on 127.0.0.1:port; 0 picks a free port.
    explicit LoopbackServer(std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

    // Serves `body` with `contentType` at `path` (query ignored); every other path gets 404. `onServe`
    // runs on the server's thread just before the answer goes out, so it sees the world as it was
    // when the page was served.
    void serve(const std::string& path, const std::string& contentType, const std::string& body,
               std::function<void()> onServe = {});

    std::vector<SeenRequest> requests() const;
    // The first request that satisfies `match`, waited for up to `limit`.
    std::optional<SeenRequest> waitFor(const std::function<bool(const SeenRequest&)>& match,
                                       std::chrono::milliseconds limit);

  private:
    void run();
    void answer(int fd);

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable seen_;
    struct Route {
        std::string contentType;
        std::string body;
        std::function<void()> onServe;
    };
    std::map<std::string, Route> routes_;
    std::vector<SeenRequest> requests_;
    std::thread thread_;
    std::vector<std::thread> connections_; // touched by thread_ only until it is joined
};

} // namespace vonelo::testing::gui
