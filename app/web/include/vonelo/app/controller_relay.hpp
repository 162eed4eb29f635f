#pragma once

// The app's side of the page's controller requests. The page holds no secret: for each request it
// makes to vone://app/controller/<target> the app connects to the core's controller itself, asks
// who owns the socket at the far end of that very connection, and only when the core manager agrees
// (voneMger::controllerAccess with that owner) sends the request with the secret. The answer's
// status and type go back to the page, and its body is relayed as it arrives (the core's /traffic,
// /memory and /logs answers last as long as the connection).
//
// The core answers HTTP/1.1 requests with a chunked body whenever it streams, so the body is
// always decoded here: chunked, Content-Length or until the connection closes.

#include "vonelo/app/core_manager.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vonelo::app::relay {

struct Request {
    std::string method; // GET, PUT, PATCH, DELETE or POST
    std::string target; // "/proxies/a%2Fb", as the page wrote it
    std::string body;   // sent as JSON when not empty
    std::string userAgent;
};

// Why a request got no answer from the core; the page sees each as a failed fetch.
enum class Failure {
    refused,  // not sent: no core of ours behind the connection, or the method is not one the page uses
    broken,   // the connection could not be made or broke before the answer's head
    badReply, // the answer's head is not HTTP
};

// The request's bytes, secret included; nothing for a method the page never uses or a target
// that is not an origin-form path.
std::optional<std::string> requestText(const Request& request, const ControllerAccess& access);

struct Head {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    bool chunked = false;
    std::optional<std::uint64_t> length;

    // The value of the first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
};

// Where the head ends in what has been read so far (just past its empty line), if it has.
std::optional<std::size_t> headLength(std::string_view received);
// The status line and headers; nothing when they are not an HTTP/1.x answer's.
std::optional<Head> parseHead(std::string_view head);

// Undoes the answer's framing piece by piece as the bytes come.
class BodyDecoder {
  public:
    explicit BodyDecoder(const Head& head);
    // The body bytes in `received`, appended to `out`.
    void push(std::string_view received, std::string& out);
    // The body ended by its own framing (the last chunk, or Content-Length bytes).
    bool done() const { return done_; }
    // The framing is broken; nothing more is taken.
    bool failed() const { return failed_; }

  private:
    enum class Stage { size, data, dataEnd, trailer, plain };
    Stage stage_ = Stage::plain;
    std::string line_;
    std::uint64_t left_ = 0;
    bool counted_ = false;
    bool done_ = false;
    bool failed_ = false;
};

// Who owns the socket at the far end of a connected socket (platform::net::connectionPeerOwner).
using PeerOwner = std::function<std::optional<std::uint32_t>(int fd)>;
// The core manager's consent for one connection: its address and secret, given the far end's owner.
using AccessCheck = std::function<std::optional<ControllerAccess>(std::optional<std::uint32_t> peerOwner)>;

// Connects to 127.0.0.1:`port`, asks `check` with the far end's owner of this connection, and
// sends the request only when it consents; nothing at all is sent otherwise. Returns the
// connection (the caller owns it). Runs where the core manager lives.
std::expected<int, Failure> open(std::uint16_t port, const Request& request, const AccessCheck& check,
                                 const PeerOwner& peerOwner);

// Reads the answer's head from the connection; the body bytes read with it are left in `rest`.
// Blocks until the head has come (the core holds /logs' head until its first line).
std::expected<Head, Failure> readHead(int connection, std::string& rest);

// Writes the decoded body (starting with `rest`) to `out` until the body or the connection ends or
// `out` is closed by its reader. Closes neither.
void relayBody(int connection, const Head& head, std::string rest, int out);
// The same, handing each decoded piece to `sink` until it returns false.
void relayBody(int connection, const Head& head, std::string rest,
               const std::function<bool(std::string_view)>& sink);
// The whole decoded body of an answer that ends, or nothing if it grows past `cap` bytes or the
// connection breaks before the body's framing says it is complete.
std::optional<std::string> wholeBody(int connection, const Head& head, std::string rest, std::size_t cap);

struct Answer {
    Head head;
    std::string body; // decoded
};

// The whole answer on a connection open() made, each read waiting at most `bound`; closes it. A body
// past `cap` bytes or cut short is `broken`.
std::expected<Answer, Failure> answer(int connection, std::chrono::milliseconds bound, std::size_t cap);

// open() and answer() in one, for a client that waits (the terminal's commands). Runs where the core
// manager lives, as open() does.
std::expected<Answer, Failure> call(std::uint16_t port, const Request& request, const AccessCheck& check,
                                    const PeerOwner& peerOwner, std::chrono::milliseconds bound,
                                    std::size_t cap);

} // namespace vonelo::app::relay
