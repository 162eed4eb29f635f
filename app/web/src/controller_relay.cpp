/*
 * Carries one HTTP/1.1 exchange with a listener on a loopback port. A connection is opened and its
 * far end checked before the request text, which holds the bearer secret, is built and sent. The
 * reply is read in two steps: the head is parsed first, and body bytes that arrived with it travel
 * on as `rest`, which must reach the body reader before anything more is received. The decoder
 * strips the framing, and the plain bytes go to a sink, a descriptor or a capped string. Opening
 * hands the descriptor to the caller; reading a head or relaying a body leaves it open, while
 * collecting a whole answer closes it.
 */
#include "vonelo/app/controller_relay.hpp"

#include "vonelo/app/bridge.hpp"

#include "vonelo/platform/net.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>

namespace vonelo::app::relay {

namespace {

// Tested before each further read, so the buffer can pass this by at most one read of 8192 bytes.
// A head that is already complete is parsed whatever its size.
constexpr std::size_t kMaxHead = 64 * 1024;
// Counts a line gathered over several pushes, including its '\r', so a peer that sends no newline
// cannot make the decoder store without end.
constexpr std::size_t kMaxChunkLine = 4096;

std::string lower(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can be.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

using platform::net::sendAll;

} // namespace

// Builds the complete request, or nothing when the method is not in the list or the target is
// unacceptable. open() reports nothing as a refusal, and no byte has been sent by then.
std::optional<std::string> requestText(const Request& request, const ControllerAccess& access) {
    static constexpr std::string_view methods[] = {"GET", "PUT", "PATCH", "DELETE", "POST"};
    if (std::ranges::find(methods, request.method) == std::end(methods))
        return std::nullopt;
    // Origin-form only, in URI characters: nothing that could end the request line or add a header.
    if (!request.target.starts_with("/") || !bridge::parseUrlReference(request.target) ||
        request.target.find_first_of(" \r\n") != std::string::npos)
        return std::nullopt;
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    text += "Host: " + access.host + "\r\n";
    text += "Authorization: Bearer " + access.secret + "\r\n";
    // A user agent holding a line break is left out rather than failing the request, since the
    // header is optional.
    if (!request.userAgent.empty() && request.userAgent.find_first_of("\r\n") == std::string::npos)
        text += "User-Agent: " + request.userAgent + "\r\n";
    // One request per connection: each one's far end is checked before it is sent.
    text += "Connection: close\r\n";
    // These three methods announce a length even without a body: an empty POST sends
    // "Content-Length: 0" and no Content-Type. A GET or DELETE gets these headers only when it has
    // a body.
    if (!request.body.empty() || request.method == "PUT" || request.method == "PATCH" ||
        request.method == "POST") {
        if (!request.body.empty())
            text += "Content-Type: application/json\r\n";
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    text += "\r\n";
    text += request.body;
    return text;
}

// Compares exactly, so `name` must be given in lower case, the form parseHead stores. When a
// header is repeated, the first one is returned.
std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return std::nullopt;
}

// The length includes the closing blank line: in "HTTP/1.1 200 OK\r\n\r\n" the match is at 15, so
// the result is 19 and the body starts there.
std::optional<std::size_t> headLength(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    return end + 4;
}

std::optional<Head> parseHead(std::string_view head) {
    Head out;
    auto lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos)
        return std::nullopt;
    // Fixed offsets are used below: the space at 8, the code at 9 to 11, an optional space at 12
    // and the reason from 13. A bare "HTTP/1.1 204" is exactly 12 long and gives an empty reason.
    const auto status = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (status.size() < 12 || !status.starts_with("HTTP/1.") || status[8] != ' ' ||
        (status.size() > 12 && status[12] != ' '))
        return std::nullopt;
    const auto code = status.substr(9, 3);
    // Checking the end pointer demands three digits; "20x" parses as 20 but stops one character
    // early and is rejected.
    if (std::from_chars(code.data(), code.data() + 3, out.status).ptr != code.data() + 3 ||
        out.status < 100 || out.status > 599)
        return std::nullopt;
    out.reason = status.size() > 13 ? std::string(status.substr(13)) : std::string();
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        const auto line = head.substr(0, lineEnd);
        // The last line may lack its "\r\n"; then the whole remainder is consumed, which also ends
        // the loop.
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return std::nullopt;
        out.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    if (auto encoding = out.header("transfer-encoding"))
        out.chunked = lower(*encoding).find("chunked") != std::string::npos;
    // Chunked framing wins: a Content-Length beside it is not even parsed, so `length` stays
    // unset. Otherwise the whole value must be a number, and "12a", an empty value or one too
    // large for 64 bits rejects the head.
    if (auto length = out.header("content-length"); length && !out.chunked) {
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
        if (error != std::errc() || end != length->data() + length->size())
            return std::nullopt;
        out.length = value;
    }
    return out;
}

// Picks the framing: chunked starts at a size line, a known length counts down, and with neither
// the body runs until the connection closes, so done() does not turn true by itself. A length of 0
// is done at once.
BodyDecoder::BodyDecoder(const Head& head) {
    if (head.chunked) {
        stage_ = Stage::size;
    } else if (head.length) {
        left_ = *head.length;
        counted_ = true;
        done_ = left_ == 0;
    }
    // No body for these, whatever the head says.
    if (head.status == 204 || head.status == 304 || head.status < 200)
        done_ = true;
}

// Accepts input cut at any point, because `stage_`, `left_` and `line_` carry the position over to
// the next call. "5\r\nhello\r\n0\r\n\r\n" goes size, data (5 left), dataEnd, size, trailer, done,
// and appends "hello". Bytes after the end or after a failure are ignored.
void BodyDecoder::push(std::string_view received, std::string& out) {
    while (!received.empty() && !done_ && !failed_) {
        switch (stage_) {
        case Stage::plain: {
            if (!counted_) {
                out.append(received);
                return;
            }
            // The minimum is taken in 64 bits before narrowing, so a length beyond size_t cannot
            // be truncated first.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, received.size()));
            out.append(received.substr(0, take));
            received.remove_prefix(take);
            left_ -= take;
            done_ = left_ == 0;
            break;
        }
        case Stage::size:
        case Stage::dataEnd:
        case Stage::trailer: {
            const auto newline = received.find('\n');
            // Without a newline, substr takes everything, and the partial line waits in `line_`
            // for the next push.
            line_.append(received.substr(0, newline));
            if (line_.size() > kMaxChunkLine) {
                failed_ = true;
                return;
            }
            if (newline == std::string_view::npos)
                return;
            received.remove_prefix(newline + 1);
            // Emptying `line_` here lets the next size or trailer line start afresh.
            std::string line = std::exchange(line_, {});
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // Chunk data must be followed directly by a line end; anything else means the
            // announced size was wrong.
            if (stage_ == Stage::dataEnd) {
                if (!line.empty())
                    failed_ = true;
                stage_ = Stage::size;
            } else if (stage_ == Stage::trailer) {
                // Trailer fields are dropped; only the empty line after them completes the body.
                done_ = line.empty();
            } else {
                // Anything from ';' on is a chunk extension and is ignored: "1a;x=1" gives 0x1a,
                // 26 bytes.
                const auto digits = std::string_view(line).substr(0, line.find(';'));
                const auto size = trim(digits);
                std::uint64_t value = 0;
                auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
                if (size.empty() || error != std::errc() || end != size.data() + size.size()) {
                    failed_ = true;
                    return;
                }
                left_ = value;
                stage_ = value == 0 ? Stage::trailer : Stage::data;
            }
            break;
        }
        case Stage::data: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, received.size()));
            out.append(received.substr(0, take));
            received.remove_prefix(take);
            left_ -= take;
            if (left_ == 0)
                stage_ = Stage::dataEnd;
            break;
        }
        }
    }
}

// On success the caller owns the descriptor and must close it; on failure it is already closed.
// `broken` means connecting or sending failed, `refused` that the check gave no access or the
// request could not be written.
std::expected<int, Failure> open(std::uint16_t port, const Request& request, const AccessCheck& check,
                                 const PeerOwner& peerOwner) {
    // A loopback connect is answered at once; the bound only matters for a listener whose queue is full.
    const auto connected = platform::net::connectLoopback(port, std::chrono::seconds(3));
    if (!connected)
        return std::unexpected(Failure::broken);
    const int fd = *connected;
    // Who took this connection is asked only now that it exists: a listener that took the port after
    // any earlier look is the one seen here, before a byte is sent.
    const auto access = check(peerOwner(fd));
    const auto text = access ? requestText(request, *access) : std::nullopt;
    if (!text) {
        platform::net::closeConnection(fd);
        return std::unexpected(Failure::refused);
    }
    if (!sendAll(fd, *text)) {
        platform::net::closeConnection(fd);
        return std::unexpected(Failure::broken);
    }
    return fd;
}

// Leaves the connection open in every case. `rest` is set only on success, to whatever followed
// the head in the same reads.
std::expected<Head, Failure> readHead(int connection, std::string& rest) {
    std::string received;
    char buffer[8192];
    for (;;) {
        // The whole buffer is searched again after each read, so a blank line split between two
        // reads is still found.
        if (auto length = headLength(received)) {
            auto head = parseHead(std::string_view(received).substr(0, *length));
            if (!head)
                return std::unexpected(Failure::badReply);
            rest = received.substr(*length);
            return *head;
        }
        if (received.size() > kMaxHead)
            return std::unexpected(Failure::badReply);
        const auto got = platform::net::receiveSome(connection, buffer);
        // A close or error before the first byte counts as a broken connection; after some bytes
        // it is a malformed reply.
        if (!got || *got == 0)
            return std::unexpected(received.empty() ? Failure::broken : Failure::badReply);
        received.append(buffer, *got);
    }
}

namespace {

// The body handed to `sink` piece by piece; true when it ended by its own framing (or, unframed, by the
// close), false when the connection broke first, the framing is broken or the sink stopped.
bool relayFramed(int connection, const Head& head, std::string rest,
                 const std::function<bool(std::string_view)>& sink) {
    BodyDecoder decoder(head);
    std::string decoded;
    // The entire body may have come with the head, so it is decoded before the first receive,
    // which could otherwise wait for bytes that never come.
    decoder.push(rest, decoded);
    char buffer[16384];
    const bool closeEnds = !head.chunked && !head.length;
    for (;;) {
        // Delivery comes before the done and failed tests, so the last piece, or what was decoded
        // ahead of a framing error, still reaches the sink.
        if (!decoded.empty() && !sink(decoded))
            return false; // the reader stopped taking it
        decoded.clear();
        if (decoder.done() || decoder.failed())
            return decoder.done();
        const auto got = platform::net::receiveSome(connection, buffer);
        if (!got)
            return false;
        // A close is a proper end only for a body with neither chunks nor a length; in the other
        // cases bytes are still owed.
        if (*got == 0)
            return closeEnds;
        decoder.push(std::string_view(buffer, *got), decoded);
    }
}

} // namespace

// Returns the same way whether the body was complete or cut short; a caller that needs to know
// uses wholeBody.
void relayBody(int connection, const Head& head, std::string rest,
               const std::function<bool(std::string_view)>& sink) {
    relayFramed(connection, head, std::move(rest), sink);
}

// Writes decoded bytes, without chunk sizes, so a head sent to `out` must not announce chunked
// framing. A failed send stops the relay.
void relayBody(int connection, const Head& head, std::string rest, int out) {
    relayBody(connection, head, std::move(rest),
              [out](std::string_view piece) { return sendAll(out, piece); });
}

// A body of exactly `cap` bytes is accepted; one byte more stops the reading and gives nothing,
// just like a cut connection.
std::optional<std::string> wholeBody(int connection, const Head& head, std::string rest, std::size_t cap) {
    std::string body;
    const bool whole = relayFramed(connection, head, std::move(rest), [&](std::string_view piece) {
        if (body.size() + piece.size() > cap)
            return false;
        body.append(piece);
        return true;
    });
    // A body cut short by a core that went away is not an answer.
    if (!whole)
        return std::nullopt;
    return body;
}

// Takes over `connection` and closes it on success and failure alike, so the caller must not use
// it again.
std::expected<Answer, Failure> answer(int connection, std::chrono::milliseconds bound, std::size_t cap) {
    platform::net::boundReceive(connection, bound);
    std::string rest;
    auto head = readHead(connection, rest);
    // Starts as the failure and is replaced only once head and body are both there. A good head
    // with an incomplete or oversized body therefore reports `broken`.
    std::expected<Answer, Failure> result = std::unexpected(head ? Failure::broken : head.error());
    if (head)
        if (auto body = wholeBody(connection, *head, std::move(rest), cap))
            result = Answer{std::move(*head), std::move(*body)};
    platform::net::closeConnection(connection);
    return result;
}

// Nothing needs closing here: a failed open() has cleaned up after itself, and answer() closes the
// connection it is given.
std::expected<Answer, Failure> call(std::uint16_t port, const Request& request, const AccessCheck& check,
                                    const PeerOwner& peerOwner, std::chrono::milliseconds bound,
                                    std::size_t cap) {
    auto connection = open(port, request, check, peerOwner);
    if (!connection)
        return std::unexpected(connection.error());
    return answer(*connection, bound, cap);
}

} // namespace vonelo::app::relay
