// The stand-in core's DNS on its TUN device: IPv4/UDP packets to the core's DNS address in, answers out.
//
// Like the core in fake-ip mode, every A query is answered with an address from the fake-ip range, one per
// name for the life of the process; AAAA and the other types of class IN get an empty NOERROR answer (the
// core has no fake IPv6 range here), other classes and opcodes NOTIMP. There is no upstream: the stand-in
// never resolves a name for real.
//
// Everything here parses what other programs sent, so every length and offset is checked against the bytes
// actually there; anything malformed is dropped (packets) or refused (DNS messages), never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

using Bytes = std::vector<std::uint8_t>;

// IPv4 addresses in host byte order.
inline constexpr std::uint32_t kTunAddress = 0xC6120001;     // 198.18.0.1, the device's own
inline constexpr std::uint32_t kTunPrefixLength = 30;        // 198.18.0.1/30, as the core's
inline constexpr std::uint32_t kCoreDnsAddress = 0xC6120002; // 198.18.0.2, where the core's DNS answers
inline constexpr std::string_view kDefaultFakeIpRange = "198.18.0.1/16";

std::string formatAddress(std::uint32_t address);
std::optional<std::uint32_t> parseAddress(std::string_view text);

// The fake-ip range, "a.b.c.d/n". Its network, network+1 and network+2 (the core's gateway and DNS in the
// default range), its broadcast address and the TUN device's own /30 are never handed out. Nothing when the
// text is not an IPv4 prefix or leaves no address to hand out.
struct FakeIpRange {
    std::uint32_t network = 0;
    std::uint32_t prefixLength = 0;
};
std::optional<FakeIpRange> parseFakeIpRange(std::string_view text);

// Name → address, stable for the pool's life; names compare without regard to ASCII case, as DNS names do.
// When every address is taken, the one given out longest ago goes to the new name, as the core's pool
// recycles its oldest entry. Safe to use from several threads.
class FakeIpPool {
  public:
    explicit FakeIpPool(FakeIpRange range);
    std::uint32_t addressFor(std::string_view name);
    std::size_t capacity() const { return candidates_.size(); }

  private:
    std::mutex mutex_;
    std::vector<std::uint32_t> candidates_;
    std::size_t next_ = 0;
    std::map<std::string, std::uint32_t> byName_;
    std::deque<std::string> order_; // names in the order they got their address
};

namespace dns {
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint8_t kNoError = 0;
inline constexpr std::uint8_t kFormErr = 1;
inline constexpr std::uint8_t kNotImp = 4;
inline constexpr std::uint32_t kFakeIpTtl = 1; // the core's fake-ip answers live one second
inline constexpr std::uint16_t kUdpPayloadSize = 1232;
} // namespace dns

// What a query asked, for the log.
struct DnsQuestion {
    std::string name; // dotted, as sent; "." for the root
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
};

struct DnsAnswer {
    Bytes message;
    std::optional<DnsQuestion> question;
    std::optional<std::uint32_t> address; // the A record's, when there is one
};

// The answer to one DNS message, or nothing when it gets none (too short to carry an id, or itself a
// response). A query that echoes an EDNS OPT record gets one back.
std::optional<DnsAnswer> answerDnsQuery(std::span<const std::uint8_t> query, FakeIpPool& pool);

// The Internet checksum (RFC 1071) of `bytes`, folded, not yet complemented, added to `sum`.
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksumFinish(std::uint32_t sum);

// The reply packet to one packet read from the TUN device: only an unfragmented IPv4/UDP datagram with
// valid checksums to `dnsAddress`:53 gets one (from there, back to its sender's address and port).
struct TunReply {
    Bytes packet;
    DnsAnswer dns;
};
std::optional<TunReply> answerTunPacket(std::span<const std::uint8_t> packet, FakeIpPool& pool,
                                        std::uint32_t dnsAddress = kCoreDnsAddress);

// An IPv4/UDP packet as a sender's kernel makes it (no options, checksums filled), for tests and tools.
Bytes makeUdpPacket(std::uint32_t source, std::uint16_t sourcePort, std::uint32_t destination,
                    std::uint16_t destinationPort, std::span<const std::uint8_t> payload,
                    std::uint16_t id = 0);

} // namespace standin
