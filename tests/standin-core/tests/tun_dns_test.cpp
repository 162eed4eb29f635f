// The stand-in core's DNS answers and the packets that carry them: a table of queries, well-formed and
// not, and every way a packet read from the device can be wrong.

#include "tun_dns.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace standin;

constexpr std::uint32_t kClient = 0xC6120001; // 198.18.0.1, where the kernel sends from

// Reads two bytes in network order. The reads go through at(), which throws when the offset is
// past the end, so a message shorter than expected fails the test instead of reading outside the
// vector. be32 builds on this and has the same bound.
std::uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Turns dotted text into DNS wire form: each label behind a length byte, then a zero byte for the
// root. "x" gives 1, 'x', 0, and empty text gives just the root's zero. Label length is not
// checked here, so the cases for over-long labels and names build their bytes by hand.
Bytes wireName(const std::string& dotted) {
    Bytes out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(static_cast<std::uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + static_cast<long>(start),
                   dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The defaults make a well-formed query for one address record, so a case changes only the part it
// is about. The counts are independent of the bytes: a case that fills tail must set extras too,
// and a case may claim questions that are not there.
struct QueryParts {
    std::uint16_t id = 0x1234;
    std::uint8_t flags = 0x01; // RD, as stub resolvers send
    std::uint16_t questions = 1;
    std::uint16_t extras = 0;
    Bytes name = wireName("portal.example.test");
    std::uint16_t type = 1;
    std::uint16_t klass = 1;
    Bytes tail; // after the question
};

// The edit runs before anything is written, so it works on fields rather than byte offsets.
// Unedited, the result is 37 bytes: a 12-byte header, 21 for the name and 4 for type and class.
Bytes query(const std::function<void(QueryParts&)>& edit = nullptr) {
    QueryParts q;
    if (edit)
        edit(q);
    Bytes m;
    put16(m, q.id);
    m.push_back(q.flags);
    m.push_back(0);
    put16(m, q.questions);
    // The answer and authority counts, which a query leaves at zero.
    put16(m, 0);
    put16(m, 0);
    put16(m, q.extras);
    m.insert(m.end(), q.name.begin(), q.name.end());
    put16(m, q.type);
    put16(m, q.klass);
    m.insert(m.end(), q.tail.begin(), q.tail.end());
    return m;
}

// An EDNS record is laid out like other records but reuses their fields: the root as its name,
// type 41, the sender's UDP payload size where a class would be, and flags where a TTL would be.
// That makes 11 bytes plus dataLength zero bytes of data.
Bytes optRecord(std::uint16_t dataLength = 0) {
    Bytes r = {0};
    put16(r, 41);
    put16(r, 4096);
    r.insert(r.end(), {0, 0, 0x80, 0}); // DO set
    put16(r, dataLength);
    r.insert(r.end(), dataLength, 0);
    return r;
}

// Dereferences the parsed range without a check, so these tests depend on the default range text
// being one the parser accepts.
FakeIpPool defaultPool() {
    return FakeIpPool(*parseFakeIpRange(kDefaultFakeIpRange));
}

// ----- DNS messages ------------------------------------------------------------------

struct DnsCase {
    // Also the generated test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string name;
    Bytes message;
    // Whether there is any reply at all. When false, the fields below are not looked at.
    bool answered = true;
    std::uint8_t rcode = dns::kNoError;
    bool echoesQuestion = true;
    // Either 0 or 1: the test walks over at most one answer record before it expects the end or
    // the OPT record.
    std::uint16_t answers = 0;
    bool opt = false;
};

// GoogleTest finds this by argument type when it prints a parameter, so a failure shows the case's
// name rather than its bytes.
void PrintTo(const DnsCase& c, std::ostream* os) {
    *os << c.name;
}

// Every label is at the legal limit of 63, so only the total, 5 × 64 + 1 = 321 bytes, is wrong
// with this name.
Bytes longName() {
    Bytes name;
    for (int i = 0; i < 5; ++i) { // 5 × 64 bytes: past the 255 a name may have
        name.push_back(63);
        name.insert(name.end(), 63, 'a');
    }
    name.push_back(0);
    return name;
}

std::vector<DnsCase> dnsCases() {
    Bytes shortHeader = query();
    // One byte less than a DNS header.
    shortHeader.resize(11);
    Bytes truncatedName = query();
    // Leaves the length byte 6 and only "port" of "portal", so the label claims two more bytes
    // than there are.
    truncatedName.resize(12 + 5);
    Bytes missingClass = query();
    // The name and type stay whole and only the two class bytes go.
    missingClass.resize(missingClass.size() - 2);
    Bytes labelTooLong = wireName("x");
    // Starts from the bytes 1, 'x', 0 and makes the label really 64 bytes long, so its length byte
    // agrees with what follows and only the limit of 63 is broken.
    labelTooLong[0] = 64;
    labelTooLong.insert(labelTooLong.begin() + 1, 63, 'y');
    // A compression pointer to offset 12, which is where the question's own name starts, so it
    // points at itself. A parser that followed it without a limit would never finish.
    Bytes pointer = {0xC0, 12};

    // Columns follow DnsCase, and a row that ends early takes the defaults for the rest. Three
    // outcomes are told apart: a question that can be read is echoed, a malformed one gets FormErr
    // with no question, and a response or a message without a full header gets silence.
    return {
        {"A", query(), true, dns::kNoError, true, 1},
        {"AMixedCase", query([&](QueryParts& q) { q.name = wireName("Portal.EXAMPLE.test"); }), true,
         dns::kNoError, true, 1},
        {"AAAA", query([&](QueryParts& q) { q.type = dns::kTypeAAAA; }), true, dns::kNoError, true, 0},
        {"MX", query([&](QueryParts& q) { q.type = 15; }), true, dns::kNoError, true, 0},
        {"HTTPS", query([&](QueryParts& q) { q.type = 65; }), true, dns::kNoError, true, 0},
        {"RootA", query([&](QueryParts& q) { q.name = {0}; }), true, dns::kNoError, true, 0},
        {"ChaosClass", query([&](QueryParts& q) {
             // This question parses, so it comes back with the NotImp. The unsupported opcode in
             // the next row gets the same rcode but no question.
             q.type = 16;
             q.klass = 3;
         }),
         true, dns::kNotImp, true, 0},
        {"StatusOpcode", query([&](QueryParts& q) { q.flags = 0x10; }), true, dns::kNotImp, false, 0},
        {"ARecordWithOpt", query([&](QueryParts& q) {
             q.extras = 1;
             q.tail = optRecord();
         }),
         true, dns::kNoError, true, 1, true},
        {"AAAAWithOptData", query([&](QueryParts& q) {
             q.extras = 1;
             q.type = dns::kTypeAAAA;
             // The data in the query's OPT is not copied: the reply's OPT must still be the bare
             // 11 bytes.
             q.tail = optRecord(4);
         }),
         true, dns::kNoError, true, 0, true},
        {"OptCutShort", query([&](QueryParts& q) {
             q.extras = 1;
             q.tail = optRecord(4);
             // A damaged extra record does not spoil the query. The address is still given, and
             // the reply merely carries no OPT.
             q.tail.pop_back(); // its data one byte short
         }),
         true, dns::kNoError, true, 1, false},
        {"ExtraThatIsNoOpt", query([&](QueryParts& q) {
             q.extras = 1;
             // Just a name, with no type or class behind it. The question before it is answered as
             // if the extra were absent.
             q.tail = wireName("x");
         }),
         true, dns::kNoError, true, 1, false},
        {"NoQuestion", query([&](QueryParts& q) { q.questions = 0; }), true, dns::kFormErr, false},
        {"TwoQuestions", query([&](QueryParts& q) { q.questions = 2; }), true, dns::kFormErr, false},
        {"TruncatedName", truncatedName, true, dns::kFormErr, false},
        {"MissingClass", missingClass, true, dns::kFormErr, false},
        {"LabelTooLong", query([&](QueryParts& q) { q.name = labelTooLong; }), true, dns::kFormErr, false},
        {"NameTooLong", query([&](QueryParts& q) { q.name = longName(); }), true, dns::kFormErr, false},
        {"CompressionPointer", query([&](QueryParts& q) { q.name = pointer; }), true, dns::kFormErr, false},
        {"AResponse", query([&](QueryParts& q) { q.flags = 0x81; }), false},
        {"ShortHeader", shortHeader, false},
        {"Empty", {}, false},
    };
}

class DnsQuery : public ::testing::TestWithParam<DnsCase> {};

// Walks the reply front to back with one offset, at, which moves past each section only after that
// section is checked. The last check compares it with the size, so stray bytes after the last
// record fail. The pool is new for each case, so no case sees addresses given out by another.
TEST_P(DnsQuery, AnswersAsTheCoreInFakeIpMode) {
    const DnsCase& c = GetParam();
    FakeIpPool pool = defaultPool();
    auto answer = answerDnsQuery(c.message, pool);
    // Has to be an ASSERT: the code below dereferences the answer whenever the case expects one.
    ASSERT_EQ(answer.has_value(), c.answered);
    if (!c.answered)
        return;
    const Bytes& m = answer->message;
    ASSERT_GE(m.size(), 12u);
    EXPECT_EQ(be16(m, 0), be16(c.message, 0)) << "the id is the query's";
    EXPECT_TRUE(m[2] & 0x80) << "QR";
    // 0x79 keeps the four opcode bits (0x78) and RD (0x01). AA and TC fall outside the mask, so
    // this test says nothing about them.
    EXPECT_EQ(m[2] & 0x79, c.message[2] & 0x79) << "the opcode and RD are the query's";
    EXPECT_EQ(m[3], 0x80 | c.rcode) << "RA and the rcode";
    EXPECT_EQ(be16(m, 4), c.echoesQuestion ? 1 : 0);
    EXPECT_EQ(be16(m, 6), c.answers);
    EXPECT_EQ(be16(m, 8), 0);
    EXPECT_EQ(be16(m, 10), c.opt ? 1 : 0);

    std::size_t at = 12;
    if (c.echoesQuestion) {
        // The question exactly as sent, case and all.
        std::size_t questionEnd = 12;
        // Steps from length byte to length byte: "portal" at 12 leads to 12 + 1 + 6 = 19. The walk
        // ends only at a root label, so a case may set echoesQuestion only if its name is well
        // formed. For the default name the root is at 32, and the question ends at 37.
        while (c.message.at(questionEnd) != 0)
            questionEnd += 1 + c.message[questionEnd];
        questionEnd += 5; // the root label, type and class
        ASSERT_LE(questionEnd, c.message.size());
        ASSERT_GE(m.size(), questionEnd);
        EXPECT_EQ(Bytes(m.begin() + 12, m.begin() + static_cast<long>(questionEnd)),
                  Bytes(c.message.begin() + 12, c.message.begin() + static_cast<long>(questionEnd)));
        ASSERT_TRUE(answer->question);
        at = questionEnd;
    }
    if (c.answers == 1) {
        // One answer record is 16 bytes: 2 for the name pointer, 2 type, 2 class, 4 TTL, 2 data
        // length and 4 for the address.
        ASSERT_GE(m.size(), at + 16);
        // The two top bits mark a pointer and the rest is the offset, 12, the first byte after the
        // header.
        EXPECT_EQ(be16(m, at), 0xC00C) << "the name points at the question's";
        EXPECT_EQ(be16(m, at + 2), dns::kTypeA);
        EXPECT_EQ(be16(m, at + 4), dns::kClassIn);
        EXPECT_EQ(be32(m, at + 6), dns::kFakeIpTtl);
        EXPECT_EQ(be16(m, at + 10), 4);
        const std::uint32_t address = be32(m, at + 12);
        ASSERT_TRUE(answer->address);
        EXPECT_EQ(address, *answer->address);
        EXPECT_EQ(address >> 16, 0xC612u) << formatAddress(address) << " is not in 198.18.0.0/16";
        EXPECT_GE(address & 0xFFFF, 4u) << formatAddress(address) << " is the device's or the DNS's";
        at += 16;
    } else {
        // Nor may an address be reported beside a message that holds none, as for AAAA, the root
        // name or an error.
        EXPECT_FALSE(answer->address);
    }
    if (c.opt) {
        ASSERT_EQ(m.size(), at + 11);
        EXPECT_EQ(m[at], 0);
        EXPECT_EQ(be16(m, at + 1), dns::kTypeOpt);
        EXPECT_EQ(be16(m, at + 3), dns::kUdpPayloadSize);
        // optRecord sets DO in the query, so a zero here also shows that the query's flags are not
        // copied into the reply.
        EXPECT_EQ(be32(m, at + 5), 0u) << "no extended rcode, version 0, no DNSSEC";
        EXPECT_EQ(be16(m, at + 9), 0);
        at += 11;
    }
    EXPECT_EQ(m.size(), at) << "nothing after the records the header counts";
}

INSTANTIATE_TEST_SUITE_P(Messages, DnsQuery, ::testing::ValuesIn(dnsCases()),
                         [](const auto& test) { return test.param.name; });

TEST(DnsQuestionText, EscapesWhatIsNotPrintable) {
    FakeIpPool pool = defaultPool();
    // Two labels, "a.b " and "WWW". The dot inside the first must come out escaped, or the text
    // would read as three labels. The space becomes its decimal code, 032, and the case is kept.
    Bytes name = {4, 'a', '.', 'b', ' ', 3, 'W', 'W', 'W', 0};
    auto answer = answerDnsQuery(query([&](QueryParts& q) {
                                     q.name = name;
                                     q.type = 28;
                                 }),
                                 pool);
    ASSERT_TRUE(answer && answer->question);
    EXPECT_EQ(answer->question->name, "a\\.b\\032.WWW");
    EXPECT_EQ(answer->question->type, 28);
    EXPECT_EQ(answer->question->klass, 1);
}

// ----- Fake-ip pool ------------------------------------------------------------------

TEST(FakeIpPool, OneStableAddressPerNameWhateverItsCase) {
    FakeIpPool pool = defaultPool();
    // Goes through a whole query, so it tests the name handling as well as the pool. It uses
    // EXPECT because ASSERT cannot be used in a function that returns a value. A missing address
    // becomes 0, which the range checks below refuse.
    auto addressOf = [&](const std::string& name) {
        auto answer = answerDnsQuery(query([&](QueryParts& q) { q.name = wireName(name); }), pool);
        EXPECT_TRUE(answer && answer->address) << name;
        return answer && answer->address ? *answer->address : 0;
    };
    const std::uint32_t portal = addressOf("portal.example.test");
    std::set<std::uint32_t> seen = {portal};
    // With the first name this makes 301 addresses, more than one byte can number. The insert
    // reports false for an address already given to another name.
    for (int i = 0; i < 300; ++i)
        EXPECT_TRUE(seen.insert(addressOf("host" + std::to_string(i) + ".example.test")).second) << i;
    // Asked again after the 300 others, so this also shows that new names do not displace an old
    // one while the pool has room.
    EXPECT_EQ(addressOf("PORTAL.Example.Test"), portal);
    EXPECT_EQ(addressOf("portal.example.test"), portal);
    // A name is not its dotted text: the label "a.b" is not the labels "a" and "b".
    EXPECT_NE(pool.addressFor(std::string("\x03"
                                          "a.b\x00",
                                          5)),
              pool.addressFor(std::string("\x01"
                                          "a\x01"
                                          "b\x00",
                                          6)));
    for (std::uint32_t a : seen) {
        EXPECT_EQ(a >> 16, 0xC612u) << formatAddress(a);
        EXPECT_GE(a & 0xFFFF, 4u) << formatAddress(a);
        EXPECT_NE(a & 0xFFFF, 0xFFFFu) << formatAddress(a);
    }
}

TEST(FakeIpPool, AFullPoolGivesTheOldestAddressToTheNewName) {
    FakeIpPool pool(*parseFakeIpRange("10.9.8.0/29"));
    // .0 the network, .1 and .2 the core's own, .7 the broadcast.
    ASSERT_EQ(pool.capacity(), 4u);
    std::vector<std::uint32_t> first;
    // Plain keys rather than wire names: here it matters only that they differ.
    for (std::string name : {"a", "b", "c", "d"})
        first.push_back(pool.addressFor(name));
    EXPECT_EQ(first, (std::vector<std::uint32_t>{0x0A090803, 0x0A090804, 0x0A090805, 0x0A090806}));
    // The pool is full, so e takes .3 from a, the first name to get an address.
    EXPECT_EQ(pool.addressFor("e"), first[0]);
    EXPECT_EQ(pool.addressFor("b"), first[1]) << "a remembered name keeps its address";
    // Now a is a new name again. It takes .4 from b although b was looked up just before, so age
    // counts from when a name got its address, not from its last use.
    EXPECT_EQ(pool.addressFor("a"), first[1]) << "the oldest left, b, gives its address up";
}

struct RangeCase {
    std::string text;
    // Empty when the text must be refused.
    std::optional<FakeIpRange> range;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class FakeIpRangeText : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FakeIpRangeText, ParsesOnlyIpv4RangesWithRoom) {
    auto range = parseFakeIpRange(GetParam().text);
    // An ASSERT, so that past this point either both ranges exist or neither does and both can be
    // dereferenced.
    ASSERT_EQ(range.has_value(), GetParam().range.has_value());
    if (range) {
        EXPECT_EQ(formatAddress(range->network), formatAddress(GetParam().range->network));
        EXPECT_EQ(range->prefixLength, GetParam().range->prefixLength);
    }
}

// The refused texts cover prefixes that are too long or zero, missing halves, an octet above 255
// or with a leading zero, too few octets, stray characters, a sign before the prefix and IPv6. No
// name generator is given, so the cases are numbered and PrintTo shows the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, FakeIpRangeText,
    ::testing::Values(RangeCase{"198.18.0.1/16", FakeIpRange{0xC6120000, 16}},
                      RangeCase{"10.77.3.9/24", FakeIpRange{0x0A4D0300, 24}},
                      RangeCase{"10.0.0.0/8", FakeIpRange{0x0A000000, 8}},
                      RangeCase{"10.9.8.0/29", FakeIpRange{0x0A090800, 29}},
                      // The device's own /30 leaves this /29 nothing but the broadcast.
                      RangeCase{"198.18.0.0/29", FakeIpRange{0xC6120000, 29}},
                      RangeCase{"10.9.8.0/30", std::nullopt}, RangeCase{"10.9.8.0/32", std::nullopt},
                      RangeCase{"10.9.8.0/0", std::nullopt}, RangeCase{"198.18.0.1", std::nullopt},
                      RangeCase{"198.18.0.1/", std::nullopt}, RangeCase{"/16", std::nullopt},
                      RangeCase{"", std::nullopt}, RangeCase{"198.18.0.256/16", std::nullopt},
                      RangeCase{"198.18.0/16", std::nullopt}, RangeCase{"198.018.0.1/16", std::nullopt},
                      RangeCase{"198.18.0.1/16x", std::nullopt}, RangeCase{" 198.18.0.1/16", std::nullopt},
                      RangeCase{"198.18.0.1/+16", std::nullopt}, RangeCase{"fc00::/18", std::nullopt}));

// ----- Packets -----------------------------------------------------------------------

TEST(Checksum, MatchesAKnownHeader) {
    // A captured IPv4 header whose checksum field holds 0xB861.
    const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    // The words add up to 0x2479C. Folding the carry back in gives 0x479E, and its complement is
    // 0xB861.
    EXPECT_EQ(checksumFinish(checksumAdd(0, header)), 0xB861);
    Bytes filled = header;
    filled[10] = 0xB8;
    filled[11] = 0x61;
    // A receiver's check: with the right checksum in place the sum is 0xFFFF, whose complement is
    // 0. The packet tests below rely on this.
    EXPECT_EQ(checksumFinish(checksumAdd(0, filled)), 0);
    // An odd length counts its last byte as the high half of a word.
    EXPECT_EQ(checksumFinish(checksumAdd(0, Bytes{0x12, 0x34, 0x56})), static_cast<std::uint16_t>(~0x6834));
}

// With the defaults the packet is 65 bytes: the IP header at 0, UDP at 20 and the DNS message at
// 28. The cases that edit bytes by index depend on these offsets.
Bytes queryPacket(const Bytes& payload = query(), std::uint16_t sourcePort = 40000) {
    return makeUdpPacket(kClient, sourcePort, kCoreDnsAddress, 53, payload, 77);
}

// A UDP checksum over the pseudo-header, computed here from the RFC's definition, not the code's.
std::uint16_t udpChecksum(const Bytes& packet) {
    // The result is 0 when the packet already holds a right checksum, and the value to store when
    // the field is zero. Everything up to the packet's end is summed, so the packet must not carry
    // padding after its datagram.
    const std::size_t ip = (packet[0] & 0x0F) * 4u;
    std::uint32_t sum = 0;
    for (std::size_t i = 12; i < 20; i += 2)
        sum += be16(packet, i);
    // The rest of the pseudo-header: the protocol number for UDP, and the length as the UDP header
    // states it.
    sum += 17;
    sum += be16(packet, ip + 4);
    // The unedited query makes an odd-length datagram, so its last byte is counted as the high
    // half of a word.
    for (std::size_t i = ip; i < packet.size(); i += 2)
        sum += i + 1 < packet.size() ? be16(packet, i) : static_cast<std::uint32_t>(packet[i]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

TEST(TunPacket, AQueryToTheCoresDnsGetsItsAnswerBackToTheSender) {
    FakeIpPool pool = defaultPool();
    // Answering gives out an address and so changes the pool. A second, equally new pool gives the
    // same first address, which lets the two answers be compared byte for byte.
    FakeIpPool referencePool = defaultPool();
    const Bytes message = query([&](QueryParts& q) {
        q.extras = 1;
        q.tail = optRecord();
    });
    auto reply = answerTunPacket(queryPacket(message, 51234), pool);
    ASSERT_TRUE(reply);
    const Bytes& p = reply->packet;
    ASSERT_GE(p.size(), 28u);
    // IPv4 with a header of five words, 20 bytes. The fixed offsets below hold only because of
    // this.
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(be16(p, 2), p.size());
    // The mask covers the more-fragments bit and the offset, but not don't-fragment, which the
    // reply may set or leave.
    EXPECT_EQ(be16(p, 6) & 0x3FFF, 0) << "no fragment";
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(be32(p, 12), kCoreDnsAddress);
    EXPECT_EQ(be32(p, 16), kClient);
    EXPECT_EQ(checksumFinish(checksumAdd(0, Bytes(p.begin(), p.begin() + 20))), 0) << "IP header checksum";
    EXPECT_EQ(be16(p, 20), 53);
    EXPECT_EQ(be16(p, 22), 51234);
    EXPECT_EQ(be16(p, 24), p.size() - 20);
    // Zero in this field means that the sender computed no checksum.
    EXPECT_NE(be16(p, 26), 0) << "the UDP checksum is filled";
    EXPECT_EQ(udpChecksum(p), 0) << "UDP checksum";
    auto expected = answerDnsQuery(message, referencePool);
    ASSERT_TRUE(expected);
    EXPECT_EQ(Bytes(p.begin() + 28, p.end()), expected->message);
    EXPECT_EQ(reply->dns.address, expected->address);
}

struct PacketCase {
    std::string name;
    // Edits a valid packet in place. As a plain function pointer it takes only lambdas that
    // capture nothing. A case repairs the checksums its edit upsets when they would otherwise be a
    // second reason to refuse the packet.
    void (*mutate)(Bytes&);
    bool answered;
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}

void refreshIpChecksum(Bytes& p) {
    // The field is part of the bytes it covers, so it must be zero before the sum is taken.
    p[10] = p[11] = 0;
    // Covers as many bytes as the header claims, up to 60, so the packet must be at least that
    // long.
    const std::uint16_t sum = checksumFinish(checksumAdd(0, Bytes(p.begin(), p.begin() + (p[0] & 0x0F) * 4)));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
}

void refreshUdpChecksum(Bytes& p) {
    const std::size_t ip = (p[0] & 0x0F) * 4u;
    // Needs the UDP header to be present, since it writes at fixed places behind the IP header.
    p[ip + 6] = p[ip + 7] = 0;
    const std::uint16_t sum = udpChecksum(p);
    p[ip + 6] = static_cast<std::uint8_t>(sum >> 8);
    p[ip + 7] = static_cast<std::uint8_t>(sum);
}

class TunPacket : public ::testing::TestWithParam<PacketCase> {};

TEST_P(TunPacket, OnlyAWholeValidDatagramToTheDnsPortIsAnswered) {
    FakeIpPool pool = defaultPool();
    Bytes packet = queryPacket();
    GetParam().mutate(packet);
    auto reply = answerTunPacket(packet, pool);
    EXPECT_EQ(reply.has_value(), GetParam().answered);
    if (reply) {
        // The options case has a 24-byte IP header in the query, so the reply is checked through
        // its own header length.
        EXPECT_EQ(udpChecksum(reply->packet), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, TunPacket,
    ::testing::Values(PacketCase{"AsSent", [](Bytes&) {}, true},
                      PacketCase{"PaddedPastItsLength", [](Bytes& p) { p.insert(p.end(), 6, 0xEE); }, true},
                      PacketCase{"WithoutUdpChecksum", [](Bytes& p) { p[26] = p[27] = 0; }, true},
                      PacketCase{"WithIpOptions",
                                 [](Bytes& p) {
                                     p.insert(p.begin() + 20, {1, 1, 1, 0}); // no-ops and the end of options
                                     p[0] = 0x46;
                                     // From 65 to 69, which fits the low byte without a carry. The
                                     // UDP checksum stays right, because the pseudo-header takes
                                     // in nothing that changed here.
                                     p[3] = static_cast<std::uint8_t>(p[3] + 4);
                                     refreshIpChecksum(p);
                                 },
                                 true},
                      PacketCase{"Ipv6", [](Bytes& p) { p[0] = 0x65; }, false},
                      PacketCase{"HeaderTooShort",
                                 [](Bytes& p) {
                                     // Four words, 16 bytes, is under the 20 an IPv4 header needs.
                                     // The checksum is made right for those 16 bytes, so it cannot
                                     // be the reason for refusal.
                                     p[0] = 0x44;
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"HeaderLongerThanPacket",
                                 [](Bytes& p) {
                                     p.resize(40);
                                     // Claims a 60-byte header in a 40-byte packet. The checksum
                                     // is not refreshed, as that would read past the end.
                                     p[0] = 0x4F;
                                 },
                                 false},
                      PacketCase{"TotalLengthPastTheEnd",
                                 [](Bytes& p) {
                                     p[3] = static_cast<std::uint8_t>(p[3] + 1);
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"TotalLengthInsideTheHeader",
                                 [](Bytes& p) {
                                     p[2] = 0;
                                     // One byte less than the header itself.
                                     p[3] = 19;
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"BadIpChecksum", [](Bytes& p) { p[11] ^= 1; }, false},
                      PacketCase{"MoreFragments",
                                 [](Bytes& p) {
                                     p[6] = 0x20;
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"LaterFragment",
                                 [](Bytes& p) {
                                     p[6] = 0x00;
                                     // An offset of 16 units of 8 bytes, so this fragment would
                                     // start 128 bytes into the datagram.
                                     p[7] = 0x10;
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"Tcp",
                                 [](Bytes& p) {
                                     p[9] = 6;
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"ToAnotherAddress",
                                 [](Bytes& p) {
                                     p[19] = 3;
                                     refreshIpChecksum(p);
                                     // The destination address is in both the IP header and the
                                     // UDP pseudo-header, so both checksums have to follow it.
                                     refreshUdpChecksum(p);
                                 },
                                 false},
                      PacketCase{"ToAnotherPort",
                                 [](Bytes& p) {
                                     p[23] = 54;
                                     refreshUdpChecksum(p);
                                 },
                                 false},
                      PacketCase{"UdpLengthPastTheEnd",
                                 [](Bytes& p) {
                                     // From 45 to 46, while only 45 bytes follow the IP header.
                                     p[25] = static_cast<std::uint8_t>(p[25] + 1);
                                     refreshUdpChecksum(p);
                                 },
                                 false},
                      PacketCase{"UdpLengthBelowItsHeader",
                                 [](Bytes& p) {
                                     p[24] = 0;
                                     // The UDP length counts its own 8-byte header, so 7 is below
                                     // the least it can be.
                                     p[25] = 7;
                                 },
                                 false},
                      PacketCase{"BadUdpChecksum", [](Bytes& p) { p[27] ^= 1; }, false},
                      PacketCase{"NoRoomForUdp",
                                 [](Bytes& p) {
                                     // Twenty bytes of IP header and half a UDP header, with a
                                     // total length that agrees. The UDP checksum field is gone,
                                     // so there is none to refresh.
                                     p.resize(24);
                                     p[2] = 0;
                                     p[3] = 24;
                                     refreshIpChecksum(p);
                                 },
                                 false},
                      PacketCase{"ADnsResponse",
                                 [](Bytes& p) {
                                     // Byte 30 is the first flags byte of the DNS message, 28 + 2.
                                     // The packet itself is valid, so the silence comes from the
                                     // message being a response.
                                     p[30] |= 0x80;
                                     refreshUdpChecksum(p);
                                 },
                                 false}),
    [](const auto& test) { return test.param.name; });

// Whatever arrives, nothing is read outside the bytes (the sanitizer build checks every access) and whatever
// is answered is a whole packet.
TEST(TunPacket, SurvivesEveryTruncationAndRandomDamage) {
    FakeIpPool pool = defaultPool();
    // 84 bytes: 28 of headers, the 37-byte question message and a 19-byte OPT. The random rounds
    // need this length, since a damaged first byte can claim a 60-byte header and the UDP checksum
    // would then be written at 66 and 67.
    const Bytes valid = queryPacket(query([&](QueryParts& q) {
        q.extras = 1;
        q.tail = optRecord(8);
    }));
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        Bytes cut(valid.begin(), valid.begin() + static_cast<long>(n));
        if (auto reply = answerTunPacket(cut, pool)) {
            EXPECT_EQ(be16(reply->packet, 2), reply->packet.size());
        }
        Bytes payload(valid.begin() + 28, valid.end());
        // The DNS message is also cut on its own, because a shortened packet no longer matches its
        // stated length and would be refused before the parser saw it. The minimum keeps resize
        // from growing the message with zeros once n passes its 56 bytes.
        payload.resize(std::min(payload.size(), n));
        if (auto answer = answerDnsQuery(payload, pool)) {
            EXPECT_GE(answer->message.size(), 12u);
        }
    }
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 random(20261217);
    int answered = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes damaged = valid;
        // One to four bytes are overwritten. Positions may repeat and a byte may get its old
        // value, so a few rounds can leave the packet as it was.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i)
            damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
        // Mostly past the headers, so the DNS parser sees damage too.
        refreshIpChecksum(damaged);
        // Half the rounds repair the UDP checksum so that the damage gets through to the DNS
        // message. The others leave it, which also tries the checksum test itself.
        if (random() % 2)
            refreshUdpChecksum(damaged);
        if (auto reply = answerTunPacket(damaged, pool)) {
            ++answered;
            EXPECT_EQ(be16(reply->packet, 2), reply->packet.size());
            EXPECT_EQ(udpChecksum(reply->packet), 0);
        }
    }
    // The checks in the loop run only on a reply, so without this the test would pass even if
    // every packet were refused.
    EXPECT_GT(answered, 0) << "the damage never reached the DNS parser";
}

} // namespace
