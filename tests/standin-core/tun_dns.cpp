/*
 * Turns raw IPv4/UDP packets holding DNS queries into complete reply packets. answerTunPacket
 * checks and strips the IP and UDP layers, answerDnsQuery builds the DNS message, and
 * makeUdpPacket wraps it with the two endpoints swapped. Addresses for A answers come from a
 * FakeIpPool, which locks itself; the other state that changes between calls is an atomic packet
 * counter. The byte readers do no bounds checks, so each parsing step proves the length before it
 * reads.
 */
#include "tun_dns.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>

namespace standin {

namespace {

constexpr std::size_t kDnsHeader = 12;
constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint16_t kDnsPort = 53;
// However large the range, the pool remembers at most this many names, so a flood of distinct names
// cannot grow it without end.
constexpr std::uint64_t kMaxRemembered = 65536;

// Reads network byte order. The caller must know that at + 1 is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// Overwrites two bytes already in place; used to fill in checksums once the bytes they cover are
// written.
void set16(Bytes& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

// Prefix 0 is a case of its own because shifting a 32-bit value by 32 is undefined. Prefix 16
// gives 0xFFFF0000.
std::uint32_t maskOf(std::uint32_t prefixLength) {
    return prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
}

bool inTunSubnet(std::uint32_t address) {
    return (address & maskOf(kTunPrefixLength)) == (kTunAddress & maskOf(kTunPrefixLength));
}

// Whether the pool may hand out `address` of `range`.
bool assignable(const FakeIpRange& range, std::uint32_t address) {
    const std::uint32_t broadcast = range.network | ~maskOf(range.prefixLength);
    return address - range.network >= 3 && address != broadcast && !inTunSubnet(address);
}

// The question of a query: its name in wire form (labels as sent), where the section ends.
struct ParsedQuestion {
    DnsQuestion question;
    std::string key; // the wire-form name in lower case: one key per name, whatever its case
    // Offset from the start of the message, not of the question, just past the class field.
    std::size_t end = 0;
};

// Escapes a dot or backslash inside a label, so it cannot be taken for a separator, and writes
// bytes outside printable ASCII as three decimal digits: a space becomes \032. This also keeps
// control characters out of the log.
void appendLabelText(std::string& out, std::span<const std::uint8_t> label) {
    for (std::uint8_t c : label) {
        if (c == '.' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x21 || c > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::optional<ParsedQuestion> parseQuestion(std::span<const std::uint8_t> m, std::size_t at) {
    ParsedQuestion q;
    std::size_t wireLength = 0;
    for (;;) {
        if (at >= m.size())
            return std::nullopt;
        const std::uint8_t length = m[at];
        // Compression pointers (and the reserved 0x40/0x80 forms) have no place in a query's only question.
        if (length & 0xC0)
            return std::nullopt;
        // Counts each length byte with its label, the closing zero included, against the DNS limit
        // of 255 bytes for a name.
        wireLength += 1u + length;
        if (wireLength > 255)
            return std::nullopt;
        // Length bytes stay in the key so that one label containing a dot differs from two labels:
        // "a.b" starts with 3, a then b with 1.
        q.key += static_cast<char>(length);
        ++at;
        if (length == 0)
            break;
        // Written as a subtraction because at never exceeds the size here, so it cannot wrap.
        if (m.size() - at < length)
            return std::nullopt;
        auto label = m.subspan(at, length);
        if (!q.question.name.empty())
            q.question.name += '.';
        appendLabelText(q.question.name, label);
        for (std::uint8_t c : label)
            q.key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        at += length;
    }
    // No label was read, so this is the root; answerDnsQuery compares with this text to withhold
    // an address.
    if (q.question.name.empty())
        q.question.name = ".";
    if (m.size() - at < 4)
        return std::nullopt;
    q.question.type = be16(m, at);
    q.question.klass = be16(m, at + 2);
    q.end = at + 4;
    return q;
}

// An EDNS OPT record as the query's only extra record, right after the question.
bool carriesOpt(std::span<const std::uint8_t> m, std::size_t at) {
    // The counts of answer, authority and additional records. A false result does not refuse the
    // query; its answer merely goes out without an OPT record.
    if (be16(m, 6) != 0 || be16(m, 8) != 0 || be16(m, 10) != 1)
        return false;
    // Root name (one zero byte), type, class, TTL, data length, then the data it announces.
    if (m.size() - at < 11 || m[at] != 0 || be16(m, at + 1) != dns::kTypeOpt)
        return false;
    return m.size() - (at + 11) >= be16(m, at + 9);
}

// Writes the 12-byte DNS header. The id is copied so the client can match the reply. The counts
// must agree with the records the caller appends afterwards. A plain query with only RD set has
// 0x01 in its third byte, which becomes 0x81.
Bytes header(std::span<const std::uint8_t> query, std::uint8_t rcode, std::uint16_t questions,
             std::uint16_t answers, std::uint16_t extras) {
    Bytes out;
    out.reserve(512);
    out.push_back(query[0]);
    out.push_back(query[1]);
    // QR, the query's opcode and RD, RA; AA, TC, Z, AD and CD clear.
    out.push_back(static_cast<std::uint8_t>(0x80 | (query[2] & 0x79)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)));
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, extras);
    return out;
}

// Concurrent callers each draw a different value until the counter wraps. Relaxed order is enough,
// as no other data depends on it.
std::atomic<std::uint16_t> nextPacketId{1};

} // namespace

std::string formatAddress(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Shifts four parts into one host-order value and accepts nothing after the last. "0" is a valid
// part, "01" is not, and a part above 255 or too large for unsigned fails.
std::optional<std::uint32_t> parseAddress(std::string_view text) {
    std::uint32_t address = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (p == end || *p != '.')
                return std::nullopt;
            ++p;
        }
        // Decimal only, no leading zeros (which some parsers read as octal), no sign.
        if (p == end || *p < '0' || *p > '9' || (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9'))
            return std::nullopt;
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || value > 255)
            return std::nullopt;
        p = next;
        address = address << 8 | value;
    }
    if (p != end)
        return std::nullopt;
    return address;
}

std::optional<FakeIpRange> parseFakeIpRange(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    auto address = parseAddress(text.substr(0, slash));
    std::string_view lengthText = text.substr(slash + 1);
    unsigned length = 0;
    auto [next, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
    if (!address || lengthText.empty() || ec != std::errc() ||
        next != lengthText.data() + lengthText.size() || length < 1 || length > 29)
        return std::nullopt;
    FakeIpRange range{*address & maskOf(length), length};
    const std::uint32_t broadcast = range.network | ~maskOf(length);
    for (std::uint32_t a = range.network + 3; a < broadcast; ++a)
        if (assignable(range, a))
            return range;
    return std::nullopt;
}

FakeIpPool::FakeIpPool(FakeIpRange range) {
    const std::uint32_t broadcast = range.network | ~maskOf(range.prefixLength);
    for (std::uint64_t a = std::uint64_t{range.network} + 3;
         a < broadcast && candidates_.size() < kMaxRemembered; ++a)
        if (assignable(range, static_cast<std::uint32_t>(a)))
            candidates_.push_back(static_cast<std::uint32_t>(a));
}

std::uint32_t FakeIpPool::addressFor(std::string_view name) {
    std::string key(name);
    // Harmless to wire-form keys: their length bytes are at most 63, below 'A' at 65.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    // Held across lookup and insertion, so two threads asking for the same new name get one
    // address. Finding a known name does not renew its place in order_.
    std::lock_guard lock(mutex_);
    if (auto found = byName_.find(key); found != byName_.end())
        return found->second;
    std::uint32_t address = 0;
    // Unused addresses go first. With three candidates, a fourth name takes the address of the
    // first, which would get another one if asked for again.
    if (next_ < candidates_.size()) {
        address = candidates_[next_++];
    } else {
        // Full: the oldest name gives its address up.
        auto oldest = byName_.find(order_.front());
        // byName_ and order_ hold the same names, so this lookup always succeeds. The address must
        // be read before the erase invalidates the iterator.
        address = oldest->second;
        byName_.erase(oldest);
        order_.pop_front();
    }
    // The map copies the key before the next line moves it away.
    byName_.emplace(key, address);
    order_.push_back(std::move(key));
    return address;
}

std::optional<DnsAnswer> answerDnsQuery(std::span<const std::uint8_t> query, FakeIpPool& pool) {
    // Bit 0x80 marks a response. Leaving those unanswered keeps two servers from replying to each
    // other endlessly.
    if (query.size() < kDnsHeader || (query[2] & 0x80))
        return std::nullopt;
    DnsAnswer answer;
    const std::uint8_t opcode = (query[2] >> 3) & 0x0F;
    if (opcode != 0) {
        answer.message = header(query, dns::kNotImp, 0, 0, 0);
        return answer;
    }
    std::optional<ParsedQuestion> parsed;
    // Any question count but one leaves parsed empty and ends in a format error.
    if (be16(query, 4) == 1)
        parsed = parseQuestion(query, kDnsHeader);
    if (!parsed) {
        answer.message = header(query, dns::kFormErr, 0, 0, 0);
        return answer;
    }
    answer.question = parsed->question;
    const bool opt = carriesOpt(query, parsed->end);
    const auto questionBytes = query.subspan(kDnsHeader, parsed->end - kDnsHeader);
    const bool inClass = parsed->question.klass == dns::kClassIn;
    // The root name gets an empty answer even for type A.
    const bool fake = inClass && parsed->question.type == dns::kTypeA && parsed->question.name != ".";

    answer.message = header(query, inClass ? dns::kNoError : dns::kNotImp, 1, fake ? 1 : 0, opt ? 1 : 0);
    // Copied byte for byte, so the client sees its own spelling and case again. It has to follow
    // the header directly, because the answer's name points to offset 12.
    answer.message.insert(answer.message.end(), questionBytes.begin(), questionBytes.end());
    if (fake) {
        // The key is in wire form, so a caller passing the dotted text to the same pool would get
        // a separate entry.
        answer.address = pool.addressFor(parsed->key);
        put16(answer.message, 0xC000 | kDnsHeader); // the name: a pointer to the question's
        put16(answer.message, dns::kTypeA);
        put16(answer.message, dns::kClassIn);
        put32(answer.message, dns::kFakeIpTtl);
        // Length of the data that follows: one IPv4 address.
        put16(answer.message, 4);
        put32(answer.message, *answer.address);
    }
    if (opt) {
        answer.message.push_back(0); // root
        put16(answer.message, dns::kTypeOpt);
        // In an OPT record the class field carries the UDP payload size, and the TTL field the
        // extended code, version and flags.
        put16(answer.message, dns::kUdpPayloadSize);
        put32(answer.message, 0); // extended rcode 0, version 0, no flags
        put16(answer.message, 0);
    }
    return answer;
}

// Sums big-endian 16-bit words. An odd last byte counts as the high half of a word, so when data
// is summed in pieces only the last piece may have an odd length.
std::uint32_t checksumAdd(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += be16(bytes, i);
    if (i < bytes.size())
        sum += static_cast<std::uint32_t>(bytes[i]) << 8;
    // One fold can carry again: 0x2FFFF becomes 0x10001, then 0x0002.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Summing received data with its checksum field included gives 0xFFFF when intact, which comes out
// here as 0. That is the test answerTunPacket makes.
std::uint16_t checksumFinish(std::uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

namespace {

// These 12 bytes are covered by the UDP checksum but not sent. put16 supplies the zero byte before
// the protocol number, and the even length lets the datagram's sum follow on.
std::uint32_t udpPseudoHeaderSum(std::uint32_t source, std::uint32_t destination, std::uint16_t udpLength) {
    Bytes pseudo;
    put32(pseudo, source);
    put32(pseudo, destination);
    put16(pseudo, kProtocolUdp);
    put16(pseudo, udpLength);
    return checksumAdd(0, pseudo);
}

} // namespace

Bytes makeUdpPacket(std::uint32_t source, std::uint16_t sourcePort, std::uint32_t destination,
                    std::uint16_t destinationPort, std::span<const std::uint8_t> payload, std::uint16_t id) {
    const std::size_t udpLength = kUdpHeader + payload.size();
    const std::size_t total = kIpHeader + udpLength;
    // The IP length field has 16 bits, so a payload above 65507 bytes yields an empty result.
    if (total > 0xFFFF)
        return {};
    Bytes p;
    p.reserve(total);
    p.push_back(0x45); // IPv4, five-word header
    p.push_back(0);
    put16(p, static_cast<std::uint16_t>(total));
    put16(p, id);
    put16(p, 0x4000); // don't fragment
    p.push_back(64);  // TTL
    p.push_back(kProtocolUdp);
    put16(p, 0); // header checksum, below
    put32(p, source);
    put32(p, destination);
    // Must run now, while p holds just the 20 header bytes with a zero checksum field; the IP
    // checksum does not cover what follows.
    set16(p, 10, checksumFinish(checksumAdd(0, p)));

    put16(p, sourcePort);
    put16(p, destinationPort);
    put16(p, static_cast<std::uint16_t>(udpLength));
    put16(p, 0); // UDP checksum, below
    p.insert(p.end(), payload.begin(), payload.end());
    std::uint32_t sum = udpPseudoHeaderSum(source, destination, static_cast<std::uint16_t>(udpLength));
    std::uint16_t udpSum = checksumFinish(checksumAdd(sum, std::span(p).subspan(kIpHeader)));
    // Zero means "no checksum" in UDP over IPv4; a computed zero is sent as its other form.
    set16(p, kIpHeader + 6, udpSum == 0 ? 0xFFFF : udpSum);
    return p;
}

std::optional<TunReply> answerTunPacket(std::span<const std::uint8_t> packet, FakeIpPool& pool,
                                        std::uint32_t dnsAddress) {
    if (packet.size() < kIpHeader || (packet[0] >> 4) != 4)
        return std::nullopt;
    // The low four bits count 32-bit words: 5 gives 20 bytes, 6 gives 24 with options, which are
    // skipped.
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (headerLength < kIpHeader || headerLength > packet.size())
        return std::nullopt;
    const std::size_t total = be16(packet, 2);
    if (total < headerLength || total > packet.size())
        return std::nullopt;
    // Drops bytes beyond the declared length, so the later checks see only the datagram itself.
    packet = packet.first(total);
    if (checksumFinish(checksumAdd(0, packet.first(headerLength))) != 0)
        return std::nullopt;
    // A fragment (more to come, or not the first) is not a whole datagram; the stand-in reassembles none.
    if ((be16(packet, 6) & 0x3FFF) != 0 || packet[9] != kProtocolUdp)
        return std::nullopt;
    const std::uint32_t source = be32(packet, 12);
    const std::uint32_t destination = be32(packet, 16);
    if (destination != dnsAddress)
        return std::nullopt;

    auto udp = packet.subspan(headerLength);
    if (udp.size() < kUdpHeader)
        return std::nullopt;
    const std::size_t udpLength = be16(udp, 4);
    if (udpLength < kUdpHeader || udpLength > udp.size())
        return std::nullopt;
    udp = udp.first(udpLength);
    if (be16(udp, 2) != kDnsPort)
        return std::nullopt;
    // A zero field means the sender computed no checksum, which UDP over IPv4 permits.
    if (be16(udp, 6) != 0 &&
        checksumFinish(checksumAdd(
            udpPseudoHeaderSum(source, destination, static_cast<std::uint16_t>(udpLength)), udp)) != 0)
        return std::nullopt;

    auto dns = answerDnsQuery(udp.subspan(kUdpHeader), pool);
    if (!dns)
        return std::nullopt;
    TunReply reply;
    // An answer is at most 298 bytes: 12 of header, 259 of question, 16 of A record and 11 of OPT.
    // It therefore always fits a packet. The message is read here before the next statement moves
    // it.
    reply.packet = makeUdpPacket(destination, kDnsPort, source, be16(udp, 0), dns->message,
                                 nextPacketId.fetch_add(1, std::memory_order_relaxed));
    reply.dns = std::move(*dns);
    return reply;
}

} // namespace standin
