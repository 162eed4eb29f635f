/*
 * Carries one request and its reply over a socket, as length-prefixed frames. call runs the whole
 * exchange: encode, connect, optionally check the peer's user, send, receive and decode. One
 * absolute deadline is passed to each blocking step, so time spent in one leaves less for the
 * next.
 */
#include "vonelo/protocol/transport.hpp"

#include <algorithm>

namespace vonelo::protocol {

namespace {

std::unexpected<std::error_code> failure(std::errc error) {
    return std::unexpected(std::make_error_code(error));
}

} // namespace

std::expected<Socket, std::error_code> connectTo(const std::string& path, Clock::time_point deadline) {
    auto connected = platform::ipc::connect(path, deadline);
    if (!connected)
        return std::unexpected(connected.error());
    return Socket(std::move(*connected));
}

std::expected<void, std::error_code> sendFrame(int fd, std::string_view payload, Clock::time_point deadline) {
    if (payload.size() > kMaxFrameSize)
        return failure(std::errc::message_size);
    return platform::ipc::sendAll(fd, encodeFrame(payload), deadline);
}

std::expected<std::string, std::error_code> receiveFrame(int fd, std::size_t maxSize,
                                                         Clock::time_point deadline) {
    FrameDecoder frame(maxSize);
    char buffer[64 * 1024];
    while (frame.status() == FrameDecoder::Status::needMore) {
        // Never asks for more than the current frame lacks, so bytes after it stay in the socket.
        // The first read is for at most the 4 header bytes, and later ones for payload in pieces
        // of up to 64 KiB.
        auto n = platform::ipc::receiveSome(fd, buffer, std::min(sizeof buffer, frame.missing()), deadline);
        if (!n)
            return std::unexpected(n.error());
        // Zero bytes means the peer closed the connection before the frame was complete.
        if (*n == 0)
            return failure(std::errc::connection_reset);
        frame.feed(std::string_view(buffer, *n));
    }
    if (frame.status() == FrameDecoder::Status::tooLarge)
        return failure(std::errc::message_size);
    return frame.takePayload();
}

std::expected<Reply, std::error_code> call(const std::string& path, const Request& request,
                                           const CallOptions& options) {
    std::string payload = encodeRequest(request);
    // Checked before connecting, so an oversized request opens no connection.
    if (payload.size() > kMaxFrameSize)
        return failure(std::errc::message_size);
    auto socket = connectTo(path, options.deadline);
    if (!socket)
        return std::unexpected(socket.error());
    // Must come before sendFrame: a peer running as another user then receives nothing of the
    // request.
    if (options.peerUid) {
        auto uid = platform::ipc::peerUid(socket->fd());
        if (!uid)
            return std::unexpected(uid.error());
        if (*uid != *options.peerUid)
            return failure(std::errc::protocol_error);
    }
    if (auto sent = sendFrame(socket->fd(), payload, options.deadline); !sent)
        return std::unexpected(sent.error());
    auto reply = receiveFrame(socket->fd(), kMaxFrameSize, options.deadline);
    // A length no helper would send means the peer speaks something else.
    if (!reply && reply.error() == std::errc::message_size)
        return failure(std::errc::protocol_error);
    if (!reply)
        return std::unexpected(reply.error());
    // The request is needed here because a reply does not say which operation it answers.
    auto decoded = decodeReply(*reply, request);
    if (!decoded)
        return failure(std::errc::protocol_error);
    return std::move(*decoded);
}

} // namespace vonelo::protocol
