// The stand-in core's REST controller over real loopback HTTP: a child stand-in and a small HTTP/1.1 client.

#include "standin_child.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

namespace {

using namespace vonelo::standin_test;
using vonelo::testing::TempDir;
using vonelo::testing::writeFile;
using Json = nlohmann::json;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Must equal the `secret:` line of kProfile and of the stream test's profile, and the tokens
// written out in the tables; change them together.
const std::string kSecret = "s3cret";
// Built from kSecret, so it has to stay below it: globals in one source file are initialised in
// order of definition.
const std::pair<std::string, std::string> kAuth = {"Authorization", "Bearer " + kSecret};

// encodeURIComponent, as the page names proxies in paths.
std::string enc(std::string_view s) {
    // Upper-case digits, as encodeURIComponent writes them.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned because UTF-8 bytes above 0x7F could be negative as plain char,
    // which std::isalnum does not accept and which would index outside hex. Each byte is escaped
    // by itself: 香 is E9 A6 99 and becomes %E9%A6%99. A slash becomes %2F, so the name a/b stays
    // one path segment.
    for (unsigned char c : s) {
        if (std::isalnum(c) ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Header names compare without regard to case, so both the stored names and the looked-up name go
// through here. The cast to unsigned char keeps std::tolower within its valid range.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One parsed response. A status of 0 means that no response head arrived, so a status check fails
// with a visible 0 instead of reading a missing value.
struct Reply {
    int status = 0;
    std::multimap<std::string, std::string> headers; // names lowercased
    std::string body;

    // Accepts any spelling of the name, since it is lowercased like the keys. An absent header
    // gives nullopt, which lets a test expect absence with the same comparison it uses for a
    // value.
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(lower(name));
        return it == headers.end() ? std::nullopt : std::optional(it->second);
    }
};

// One keep-alive connection to the controller. Every read is bounded by the hang guard.
class Http {
  public:
    explicit Http(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    ~Http() { ::close(fd_); }
    // The object owns the descriptor; a copy would close it a second time.
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    // Sends one request without waiting for the answer. A missing body sends no Content-Length at
    // all, while an empty string sends Content-Length: 0. Nothing is encoded here, so the target
    // must already be percent-encoded. No Connection: close is sent, so HTTP/1.1 lets the next
    // request use the same connection.
    void send(const std::string& method, const std::string& target, const Headers& headers = {},
              const std::optional<std::string>& body = std::nullopt) {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const auto& [k, v] : headers)
            request += k + ": " + v + "\r\n";
        if (body)
            request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
        request += "\r\n" + body.value_or("");
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test process. A failed ASSERT returns from send only; the caller
        // carries on.
        ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }

    // Status line and headers; nothing when the guard ran out or the server closed first.
    std::optional<Reply> head() {
        std::size_t end;
        // The head may arrive in several pieces, so reading goes on until the blank line that ends
        // it is in the buffer.
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        std::string text = buffer_.substr(0, end);
        // Only the head and its blank line are removed. Bytes of the body that came in the same
        // read stay in buffer_ for request or chunk.
        buffer_.erase(0, end + 4);
        Reply r;
        // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
        // 200.
        r.status = std::stoi(text.substr(9, 3));
        std::size_t at = text.find("\r\n");
        // At the start of each round `at` points to the line break before a header line, which
        // also skips the status line. The last header has no break after it, because the text was
        // cut at the blank line, so it runs to the end.
        while (at != std::string::npos) {
            std::size_t next = text.find("\r\n", at + 2);
            std::string line =
                text.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            std::size_t colon = line.find(':');
            // Splits at the first colon only, so a value may contain colons itself. "Allow: GET"
            // is stored as allow and GET.
            r.headers.emplace(lower(line.substr(0, colon)),
                              line.substr(line.find_first_not_of(' ', colon + 1)));
            at = next;
        }
        return r;
    }

    // One chunk's payload; nothing at the last chunk, on close or when the guard ran out.
    std::optional<std::string> chunk() {
        // A chunk is its size in hexadecimal, a line break, the payload and another line break.
        // The size line has to be complete before the length of the rest is known.
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos)
            if (!fill())
                return std::nullopt;
        std::size_t size = std::stoul(buffer_.substr(0, end), nullptr, 16);
        // Waits for the size line, its break, the payload and the closing break. For a size line
        // of "1a" that is 2 + 2 + 26 + 2 = 32 bytes.
        while (buffer_.size() < end + 2 + size + 2)
            if (!fill())
                return std::nullopt;
        std::string data = buffer_.substr(end + 2, size);
        // Removed before the test for zero, so the last chunk, the five bytes "0\r\n\r\n", is
        // consumed too. Otherwise the next response on this connection would start with its
        // remains.
        buffer_.erase(0, end + 2 + size + 2);
        if (size == 0)
            return std::nullopt;
        return data;
    }

    // One full exchange: send, then head, then a body read by Content-Length or by chunks. With
    // neither header the body stays empty, as for a 204. Not usable for the endless streams, since
    // it returns only when the body ends.
    Reply request(const std::string& method, const std::string& target, const Headers& headers = {},
                  const std::optional<std::string>& body = std::nullopt) {
        send(method, target, headers, body);
        std::optional<Reply> r = head();
        // Gives the reply with status 0 when no head came.
        if (!r)
            return {};
        if (auto length = r->header("Content-Length")) {
            std::size_t n = std::stoul(*length);
            // Part or all of the body may already be in the buffer from the head's read. The loop
            // body is empty because fill does the work; if fill fails, the caller gets the shorter
            // body.
            while (buffer_.size() < n && fill()) {
            }
            r->body = buffer_.substr(0, n);
            buffer_.erase(0, n);
        } else if (r->header("Transfer-Encoding") == "chunked") {
            // Ends at the last chunk, but also on a close or a timeout, in which case the body
            // holds what arrived until then.
            while (auto data = chunk())
                r->body += *data;
        }
        return *r;
    }

  private:
    // Appends whatever one read delivers. A timeout, a close by the server and an error all return
    // false, so callers cannot tell them apart. The time limit starts anew with every call, so a
    // slow response made of many pieces may take longer than one guard in total.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        // Waiting in poll first is what bounds the blocking recv below. A closed connection also
        // ends the wait, and recv then returns 0.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) <= 0)
            return false;
        char data[4096];
        ssize_t n = ::recv(fd_, data, sizeof data, 0);
        if (n <= 0)
            return false;
        buffer_.append(data, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    // Bytes received but not yet consumed. One read can carry a head together with chunks, so
    // head, chunk and request all take from the front and leave the rest for the next call.
    std::string buffer_;
};

// A running stand-in serving `config` (PORT stands for its controller port).
struct Core {
    // Builds everything in order: a port, the profile with that port in it, then the child. It
    // returns only after the child has announced its controller, so a test may connect at once. If
    // the announcement does not come, the exception carries the child's output.
    explicit Core(std::string config) : port(freeLoopbackPort()) {
        std::size_t at;
        // Replaces every occurrence, so a profile must not use these four capitals for anything
        // else. The search is case-sensitive, which leaves keys such as `port` alone, and it ends
        // because digits never form a new match.
        while ((at = config.find("PORT")) != std::string::npos)
            config.replace(at, 4, std::to_string(port));
        writeFile(dir / "config.yaml", config);
        child.emplace(dir, standardArgs(dir));
        if (!child->waitForOutput("RESTful API listening at"))
            throw std::runtime_error("the stand-in did not start its controller:\n" + child->out());
    }
    // The member order matters: dir exists before the child is built from it, and child, declared
    // last, is destroyed first, while the directory is still there.
    TempDir dir{"vonelo-standin-api"};
    std::uint16_t port;
    // Optional because the child can only be constructed once the profile has been written, in the
    // constructor's body.
    std::optional<Child> child;
};

// The profile behind the endpoint table and two of the state tests. The script gives each latency
// outcome a proxy: 香港-01 answers in 120 ms, 坏 with delay 0 fails, 日本-02 times out. The name a/b
// checks a slash in a path, and 空 draws on a provider without proxies, so it falls back to
// COMPATIBLE. 负载 holds only 香港-01, which makes its delay predictable. The table spells out names,
// order and rules, so an added or moved entry changes expected bodies such as the list of GLOBAL.
const std::string kProfile = R"(mixed-port: 7890
external-controller: 127.0.0.1:PORT
secret: s3cret
tun: {enable: true, stack: mixed, auto-route: true}
proxies:
  - {name: 香港-01, type: ss, server: hk.invalid, port: 1, cipher: aes-128-gcm, password: x, udp: true}
  - {name: 日本-02, type: trojan, server: jp.invalid, port: 1, password: x}
  - {name: a/b, type: vmess, server: ab.invalid, port: 1, uuid: 00000000-0000-0000-0000-000000000000}
  - {name: 坏, type: http, server: bad.invalid, port: 1}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [香港-01, 日本-02, a/b, 自动选择, DIRECT]}
  - {name: 自动选择, type: url-test, proxies: [香港-01, 日本-02], url: "http://probe.invalid/"}
  - {name: 全超时, type: fallback, proxies: [日本-02]}
  - {name: 负载, type: load-balance, proxies: [香港-01]}
  - {name: 空, type: select, use: [sub]}
proxy-providers:
  sub: {type: http, url: "http://127.0.0.1:9/none", path: ./providers/sub.yaml}
rules:
  - DOMAIN-SUFFIX,example.com,节点选择
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - MATCH,节点选择
vonelo-standin:
  delays: {香港-01: 120, 坏: 0}
  timeouts: [日本-02]
)";

// ----- The endpoints as a table ------------------------------------------------------

struct ApiCase {
    // Becomes the last part of the test's name, so it must be unique and made of characters
    // GoogleTest accepts there. The table fills this struct by position, so reordering fields
    // would shift every case; the trailing fields have defaults and may be left out.
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    // nullopt sends no body and no Content-Length.
    std::optional<std::string> body;
    int status;
    // Unset means the body is not compared, whereas an empty string demands an empty body.
    std::optional<std::string> exact = {};                                             // the whole body
    std::vector<std::string> has = {};                                                 // parts of the body
    std::vector<std::pair<std::string, std::optional<std::string>>> replyHeaders = {}; // nullopt: absent
};

// GoogleTest finds this by argument type and prints the name in place of the struct's contents.
void PrintTo(const ApiCase& c, std::ostream* os) {
    *os << c.name;
}

// The newline belongs to these constants because `exact` compares the whole body, and the
// controller ends its JSON with one.
const std::string kUnauthorized = "{\"message\":\"Unauthorized\"}\n";
const std::string kNotFound = "{\"message\":\"Resource not found\"}\n";
const std::string kBodyInvalid = "{\"message\":\"Body invalid\"}\n";
// The limit of 2000 ms lies well above the scripted 120, so 香港-01 answers within it.
const std::string kDelayQuery = "/delay?url=http%3A%2F%2Fprobe.invalid%2F&timeout=2000";

// All cases share one running core, so none may change a selection or a setting that another one
// reads: the group case, for example, expects 香港-01 as the current choice. The PUT and PATCH cases
// here are therefore ones the controller refuses. Requests that do change such state belong in
// ControllerState, where each test starts its own core.
class ControllerApi : public ::testing::TestWithParam<ApiCase> {
  protected:
    static void SetUpTestSuite() { core = new Core(kProfile); }
    static void TearDownTestSuite() {
        delete core;
        core = nullptr;
    }
    // A pointer, so that the child starts when the suite starts and not during static
    // initialisation.
    static inline Core* core = nullptr;
};

// Each case opens its own connection, so a response left half read cannot disturb the next case.
// Status, body and headers use EXPECT, so one run shows all of the mismatches.
TEST_P(ControllerApi, AnswersAsTheCore) {
    const ApiCase& c = GetParam();
    Http http(core->port);
    Reply r = http.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.exact) {
        EXPECT_EQ(r.body, *c.exact);
    }
    // The parts are searched independently; their order in the list does not matter.
    for (const auto& part : c.has)
        EXPECT_NE(r.body.find(part), std::string::npos) << "missing " << part << " in " << r.body;
    for (const auto& [name, value] : c.replyHeaders)
        EXPECT_EQ(r.header(name), value) << name;
    // Every JSON body is one document and a newline.
    if (r.header("Content-Type") == "application/json" && c.status != 204) {
        // Must stop the test here, because back() on an empty string is undefined.
        ASSERT_FALSE(r.body.empty());
        EXPECT_EQ(r.body.back(), '\n');
        // With exceptions switched off, parse returns a discarded value for bad input. Text after
        // the first document makes it fail as well, which is how a second document would show.
        EXPECT_FALSE(Json::parse(r.body, nullptr, false).is_discarded()) << r.body;
    }
}

// The UTF-8 bytes are escaped one by one, so the first character 节 becomes %E8%8A%82.
const std::string kGroup = "/proxies/" + enc("节点选择");

// Several cases pin down the order of checks. A wholly unknown path gives 404 and a wrong method
// 405 even without a secret, but an unknown path below /proxies gives 401 first. An unknown proxy
// gives 404 even with a bad body or timeout, so the name is looked up before either is parsed. A
// timeout of 100 is below the scripted 120 and gives 504. 40000 would fit an unsigned 16-bit
// number but not a signed one, whose limit is 32767, and gives 400. REJECT exists as a proxy but
// is no member of the group, hence the update error.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, ControllerApi,
    ::testing::Values(
        // Authentication
        ApiCase{"Version",
                "GET",
                "/version",
                {kAuth},
                {},
                200,
                "{\"meta\":true,\"version\":\"v1.19.2\"}\n",
                {},
                {{"Content-Type", "application/json"}}},
        ApiCase{"Hello", "GET", "/", {kAuth}, {}, 200, "{\"hello\":\"mihomo\"}\n"},
        ApiCase{"NoSecret",
                "GET",
                "/version",
                {},
                {},
                401,
                kUnauthorized,
                {},
                {{"Content-Type", "application/json"}}},
        ApiCase{"LowercaseScheme",
                "GET",
                "/version",
                {{"Authorization", "bearer s3cret"}},
                {},
                401,
                kUnauthorized},
        ApiCase{
            "ExtraSpace", "GET", "/version", {{"Authorization", "Bearer  s3cret"}}, {}, 401, kUnauthorized},
        ApiCase{
            "WrongSecret", "GET", "/version", {{"Authorization", "Bearer s3creT"}}, {}, 401, kUnauthorized},
        ApiCase{"TokenIgnoredOnPlainHttp", "GET", "/version?token=s3cret", {}, {}, 401, kUnauthorized},
        ApiCase{"TokenOnUpgrade",
                "GET",
                "/version?token=s3cret",
                {{"Upgrade", "websocket"}},
                {},
                200,
                "{\"meta\":true,\"version\":\"v1.19.2\"}\n"},
        ApiCase{"WrongTokenOnUpgradeDespiteHeader",
                "GET",
                "/version?token=nope",
                {{"Upgrade", "websocket"}, kAuth},
                {},
                401,
                kUnauthorized},
        ApiCase{"UnknownPathBeforeAuth",
                "GET",
                "/nothing-here",
                {},
                {},
                404,
                "404 page not found\n",
                {},
                {{"Content-Type", "text/plain; charset=utf-8"}}},
        ApiCase{"UnknownBelowAMountNeedsAuth", "GET", "/proxies/x/y/z", {}, {}, 401, kUnauthorized},
        ApiCase{"UnknownBelowAMount", "GET", "/proxies/x/y/z", {kAuth}, {}, 404, "404 page not found\n"},
        ApiCase{"WrongMethodBeforeAuth", "DELETE", "/version", {}, {}, 405, "", {}, {{"Allow", "GET"}}},
        ApiCase{
            "StreamsAreNotWebSockets", "GET", "/traffic?token=s3cret", {{"Upgrade", "websocket"}}, {}, 501},
        // CORS
        ApiCase{"FilePageOrigin",
                "GET",
                "/version",
                {kAuth, {"Origin", "null"}},
                {},
                200,
                {},
                {},
                {{"Access-Control-Allow-Origin", "*"}, {"Vary", "Origin"}}},
        ApiCase{"UnauthorisedStillCors",
                "GET",
                "/version",
                {{"Origin", "null"}},
                {},
                401,
                kUnauthorized,
                {},
                {{"Access-Control-Allow-Origin", "*"}}},
        ApiCase{"Preflight",
                "OPTIONS",
                kGroup,
                {{"Origin", "null"},
                 {"Access-Control-Request-Method", "PUT"},
                 {"Access-Control-Request-Headers", "authorization,content-type"},
                 {"Access-Control-Request-Private-Network", "true"}},
                {},
                204,
                "",
                {},
                {{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Methods", "PUT"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Allow-Private-Network", "true"},
                 {"Access-Control-Max-Age", "300"},
                 {"Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
                          "Access-Control-Request-Private-Network"}}},
        ApiCase{"PreflightOfAnUnknownPath",
                "OPTIONS",
                "/nothing-here",
                {{"Origin", "null"}, {"Access-Control-Request-Method", "GET"}},
                {},
                204,
                "",
                {},
                {{"Access-Control-Allow-Origin", "*"}, {"Access-Control-Allow-Methods", "GET"}}},
        ApiCase{
            "PreflightWithAForeignHeader",
            "OPTIONS",
            "/version",
            {{"Origin", "null"},
             {"Access-Control-Request-Method", "GET"},
             {"Access-Control-Request-Headers", "X-Requested-With"}},
            {},
            204,
            "",
            {},
            {{"Access-Control-Allow-Origin", std::nullopt}, {"Access-Control-Allow-Methods", std::nullopt}}},
        ApiCase{"OptionsWithoutPreflight", "OPTIONS", "/version", {{"Origin", "null"}}, {}, 405, ""},
        // Proxies and groups, by encoded UTF-8 names
        ApiCase{"Group",
                "GET",
                kGroup,
                {kAuth},
                {},
                200,
                {},
                {"\"name\":\"节点选择\"", "\"type\":\"Selector\"", "\"now\":\"香港-01\"",
                 "\"all\":[\"香港-01\",\"日本-02\",\"a/b\",\"自动选择\",\"DIRECT\"]", "\"history\":[]"}},
        ApiCase{"SlashInName",
                "GET",
                "/proxies/" + enc("a/b"),
                {kAuth},
                {},
                200,
                {},
                {"\"name\":\"a/b\"", "\"type\":\"Vmess\"", "\"id\":\""}},
        ApiCase{"GlobalInTheCoresOrder",
                "GET",
                "/proxies/GLOBAL",
                {kAuth},
                {},
                200,
                {},
                {"\"all\":[\"DIRECT\",\"REJECT\",\"香港-01\",\"日本-02\",\"a/"
                 "b\",\"坏\",\"节点选择\",\"自动选择\","
                 "\"全超时\",\"负载\",\"空\"]",
                 "\"now\":\"DIRECT\""}},
        ApiCase{"EmptyGroupIsCompatible",
                "GET",
                "/proxies/" + enc("空"),
                {kAuth},
                {},
                200,
                {},
                {"\"all\":[\"COMPATIBLE\"]", "\"now\":\"COMPATIBLE\""}},
        ApiCase{"UrlTestGroup",
                "GET",
                "/proxies/" + enc("自动选择"),
                {kAuth},
                {},
                200,
                {},
                {"\"type\":\"URLTest\"", "\"fixed\":\"\"", "\"testUrl\":\"http://probe.invalid/\"",
                 "\"expectedStatus\":\"*\""}},
        ApiCase{"AllProxiesAndBuiltIns",
                "GET",
                "/proxies",
                {kAuth},
                {},
                200,
                {},
                {"\"REJECT-DROP\":{", "\"type\":\"RejectDrop\"", "\"COMPATIBLE\":{", "\"type\":\"Pass\"",
                 "\"type\":\"LoadBalance\"", "\"type\":\"Fallback\""}},
        ApiCase{"UnknownProxy", "GET", "/proxies/" + enc("不存在"), {kAuth}, {}, 404, kNotFound},
        ApiCase{
            "GroupsOnly", "GET", "/group/" + enc("负载"), {kAuth}, {}, 200, {}, {"\"type\":\"LoadBalance\""}},
        ApiCase{"GroupOfAPlainProxy", "GET", "/group/" + enc("香港-01"), {kAuth}, {}, 404, kNotFound},
        // Selection errors, in the core's check order
        ApiCase{
            "SelectInUnknownGroup", "PUT", "/proxies/" + enc("不存在"), {kAuth}, "nonsense", 404, kNotFound},
        ApiCase{"SelectWithBadJson", "PUT", kGroup, {kAuth}, "{", 400, kBodyInvalid},
        ApiCase{"SelectInLoadBalance",
                "PUT",
                "/proxies/" + enc("负载"),
                {kAuth},
                "{\"name\":\"香港-01\"}",
                400,
                "{\"message\":\"Must be a Selector\"}\n"},
        ApiCase{"SelectInPlainProxy",
                "PUT",
                "/proxies/" + enc("香港-01"),
                {kAuth},
                "{\"name\":\"DIRECT\"}",
                400,
                "{\"message\":\"Must be a Selector\"}\n"},
        ApiCase{"SelectUnknownMember",
                "PUT",
                kGroup,
                {kAuth},
                "{\"name\":\"REJECT\"}",
                400,
                "{\"message\":\"Selector update error: proxy not exist\"}\n"},
        ApiCase{"UnpinASelector", "DELETE", kGroup, {kAuth}, {}, 400, kBodyInvalid},
        // Latency tests from the script
        ApiCase{"Delay",
                "GET",
                "/proxies/" + enc("香港-01") + kDelayQuery,
                {kAuth},
                {},
                200,
                "{\"delay\":120}\n"},
        ApiCase{"DelayThroughAGroupsChoice",
                "GET",
                "/proxies/" + enc("负载") + kDelayQuery,
                {kAuth},
                {},
                200,
                "{\"delay\":120}\n"},
        ApiCase{"DelayTimeout",
                "GET",
                "/proxies/" + enc("日本-02") + "/delay?url=http://probe.invalid/&timeout=300",
                {kAuth},
                {},
                504,
                "{\"message\":\"Timeout\"}\n"},
        ApiCase{"DelayLongerThanTheTimeout",
                "GET",
                "/proxies/" + enc("香港-01") + "/delay?url=http://p/&timeout=100",
                {kAuth},
                {},
                504,
                "{\"message\":\"Timeout\"}\n"},
        ApiCase{"DelayFailed",
                "GET",
                "/proxies/" + enc("坏") + kDelayQuery,
                {kAuth},
                {},
                503,
                "{\"message\":\"An error occurred in the delay test\"}\n"},
        ApiCase{"DelayWithoutUrl",
                "GET",
                "/proxies/" + enc("香港-01") + "/delay?timeout=2000",
                {kAuth},
                {},
                503,
                "{\"message\":\"An error occurred in the delay test\"}\n"},
        ApiCase{"DelayTimeoutBeyond16Bits",
                "GET",
                "/proxies/DIRECT/delay?url=http://p/&timeout=40000",
                {kAuth},
                {},
                400,
                kBodyInvalid},
        ApiCase{"DelayWithoutTimeout",
                "GET",
                "/proxies/DIRECT/delay?url=http://p/",
                {kAuth},
                {},
                400,
                kBodyInvalid},
        ApiCase{"DelayBadExpected",
                "GET",
                "/proxies/DIRECT/delay?url=http://p/&timeout=100&expected=2xx",
                {kAuth},
                {},
                400,
                kBodyInvalid},
        ApiCase{"DelayOfUnknownProxy",
                "GET",
                "/proxies/" + enc("不存在") + "/delay?timeout=x",
                {kAuth},
                {},
                404,
                kNotFound},
        ApiCase{"GroupDelayListsOnlyAnswers",
                "GET",
                "/group/" + enc("自动选择") + "/delay?url=&timeout=1000",
                {kAuth},
                {},
                200,
                "{\"香港-01\":120}\n"},
        ApiCase{"GroupDelayAllTimeOut",
                "GET",
                "/group/" + enc("全超时") + "/delay?url=http://p/&timeout=200",
                {kAuth},
                {},
                504,
                "{\"message\":\"get delay: all proxies timeout\"}\n"},
        ApiCase{"GroupDelayOfAPlainProxy",
                "GET",
                "/group/" + enc("香港-01") + "/delay?timeout=100",
                {kAuth},
                {},
                404,
                kNotFound},
        // Configs, providers, rules, connections, streams' parameters
        ApiCase{
            "Configs",
            "GET",
            "/configs",
            {kAuth},
            {},
            200,
            {},
            {"{\"port\":0,\"socks-port\":0,\"redir-port\":0,\"tproxy-port\":0,\"mixed-port\":7890,\"tun\":{"
             "\"enable\":true,\"device\":\"Meta\",\"stack\":\"Mixed\"",
             "\"mode\":\"rule\"", "\"log-level\":\"info\""}},
        ApiCase{
            "PatchUnknownMode", "PATCH", "/configs", {kAuth}, "{\"mode\":\"sideways\"}", 400, kBodyInvalid},
        ApiCase{
            "PatchUnknownLevel", "PATCH", "/configs", {kAuth}, "{\"log-level\":\"warn\"}", 400, kBodyInvalid},
        ApiCase{"PatchBadCidr",
                "PATCH",
                "/configs",
                {kAuth},
                "{\"lan-allowed-ips\":[\"10.0.0.0/33\"]}",
                400,
                kBodyInvalid},
        ApiCase{"PatchNotJson", "PATCH", "/configs", {kAuth}, "mode=global", 400, kBodyInvalid},
        ApiCase{"Providers",
                "GET",
                "/providers/proxies",
                {kAuth},
                {},
                200,
                {},
                {"\"default\":{\"expectedStatus\":\"*\",\"name\":\"default\"",
                 "\"vehicleType\":\"Compatible\"",
                 "\"sub\":{\"expectedStatus\":\"*\",\"name\":\"sub\",\"proxies\":[],",
                 "\"updatedAt\":\"0001-01-01T00:00:00Z\",\"vehicleType\":\"HTTP\"", "\"节点选择\":{"}},
        ApiCase{"UnknownProvider", "GET", "/providers/proxies/none", {kAuth}, {}, 404, kNotFound},
        ApiCase{"Rules",
                "GET",
                "/rules",
                {kAuth},
                {},
                200,
                "{\"rules\":[{\"type\":\"DomainSuffix\",\"payload\":\"example.com\",\"proxy\":\"节点选择\","
                "\"size\":-1},"
                "{\"type\":\"IPCIDR\",\"payload\":\"10.0.0.0/8\",\"proxy\":\"DIRECT\",\"size\":-1},"
                "{\"type\":\"Match\",\"payload\":\"\",\"proxy\":\"节点选择\",\"size\":-1}]}\n"},
        ApiCase{"NoConnectionsIsNull",
                "GET",
                "/connections",
                {kAuth},
                {},
                200,
                "{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}\n"},
        ApiCase{"CloseUnknownConnection", "DELETE", "/connections/no-such-id", {kAuth}, {}, 204, ""},
        ApiCase{"LogLevelIsExact", "GET", "/logs?level=INFO", {kAuth}, {}, 400, kBodyInvalid}),
    [](const auto& test) { return test.param.name; });

// ----- State changes -------------------------------------------------------------------

Json getJson(Http& http, const std::string& target) {
    // Uses EXPECT because ASSERT needs a function returning void. A body that is not JSON comes
    // back as a discarded value. The secret is sent in any case; profiles without one accept it
    // too.
    Reply r = http.request("GET", target, {kAuth});
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
}

// Starts its own core because it changes selections. The order of the steps counts: select, pin,
// unpin, then test.
TEST(ControllerState, SelectionsAndPinsShowInTheGroup) {
    Core core(kProfile);
    Http http(core.port);
    // 日本-02 is not the initial choice, which is 香港-01, so the change is visible in the next read.
    EXPECT_EQ(http.request("PUT", kGroup, {kAuth}, "{\"name\":\"日本-02\"}").status, 204);
    EXPECT_EQ(getJson(http, kGroup)["now"], "日本-02");

    // A pin on an automatic group holds until it is deleted; the fastest member then leads again.
    const std::string auto_ = "/proxies/" + enc("自动选择");
    EXPECT_EQ(http.request("PUT", auto_, {kAuth}, "{\"name\":\"日本-02\"}").status, 204);
    // Both fields must follow the pin, although 日本-02 is the member scripted to time out: a pin
    // overrides the automatic choice.
    Json pinned = getJson(http, auto_);
    EXPECT_EQ(pinned["fixed"], "日本-02");
    EXPECT_EQ(pinned["now"], "日本-02");
    EXPECT_EQ(http.request("DELETE", auto_, {kAuth}).status, 204);
    // An empty string, not a missing field, stands for no pin.
    EXPECT_EQ(getJson(http, auto_)["fixed"], "");

    // A test records history on the proxy, and the group test decides the URLTest group's choice.
    EXPECT_EQ(http.request("GET", "/group/" + enc("自动选择") + "/delay?timeout=1000", {kAuth}).status, 200);
    Json hk = getJson(http, "/proxies/" + enc("香港-01"));
    // Exactly one entry, since this fresh core has run a single test. ASSERT protects the index
    // below.
    ASSERT_EQ(hk["history"].size(), 1u);
    EXPECT_EQ(hk["history"][0]["delay"], 120);
    EXPECT_EQ(hk["extra"]["http://probe.invalid/"]["alive"], true);
    // 日本-02 timed out and is marked dead, while the group request still returned 200 because 香港-01
    // answered.
    Json jp = getJson(http, "/proxies/" + enc("日本-02"));
    EXPECT_EQ(jp["alive"], false);
    EXPECT_EQ(getJson(http, auto_)["now"], "香港-01");
}

// Covers accepted patches; the refused ones are in the endpoint table.
TEST(ControllerState, PatchedConfigIsWhatGetShows) {
    Core core(kProfile);
    Http http(core.port);
    // One patch and the complete state expected after it. The expectations build on each other,
    // because settings a patch does not mention keep their values, so the steps cannot be
    // reordered. Mixed-case input such as Global and DEBUG reads back in lower case, while the
    // stack reads back capitalised: system becomes System.
    struct Step {
        std::string body;
        std::string mode, level;
        bool tun;
        std::string stack;
    };
    // A TUN patch without `enable` turns TUN off; the other sub-fields merge onto the last ones.
    for (const Step& s :
         {Step{"{\"mode\":\"Global\"}", "global", "info", true, "Mixed"},
          Step{"{\"log-level\":\"DEBUG\"}", "global", "debug", true, "Mixed"},
          Step{"{\"tun\":{\"stack\":\"system\"}}", "global", "debug", false, "System"},
          Step{"{\"tun\":{\"enable\":true}}", "global", "debug", true, "System"},
          Step{"{\"dns\":{\"enable\":true},\"mode\":\"direct\"}", "direct", "debug", true, "System"}}) {
        // Stops at the first refused patch, since all later expectations would be off. The third
        // step sends only a stack and so reads back enable false; the fourth sends only enable and
        // still shows System from the third.
        ASSERT_EQ(http.request("PATCH", "/configs", {kAuth}, s.body).status, 204) << s.body;
        Json c = getJson(http, "/configs");
        EXPECT_EQ(c["mode"], s.mode) << s.body;
        EXPECT_EQ(c["log-level"], s.level) << s.body;
        EXPECT_EQ(c["tun"]["enable"], s.tun) << s.body;
        EXPECT_EQ(c["tun"]["stack"], s.stack) << s.body;
    }
}

// The first connection spells out its id and chain and the second leaves them out, so defaults are
// exercised as well.
TEST(ControllerState, ScriptedConnectionsAndTheirClosing) {
    Core core(R"(external-controller: 127.0.0.1:PORT
proxies: [{name: 香港-01, type: ss, server: hk.invalid, port: 1, cipher: aes-128-gcm, password: x}]
vonelo-standin:
  connections:
    - {id: first, host: www.example.com, chains: [香港-01, GLOBAL], rule: Match, upload: 10, download: 20}
    - {host: api.example.org, network: udp, destination-port: "53", process: curl}
)");
    Http http(core.port);
    // No secret in the profile: the controller checks nothing.
    Json all;
    // Connections appear only once the core's timeline has opened them, and until then the field
    // is null. The loop therefore asks again until it sees an array or the guard runs out. On the
    // first pass `all` is itself null; indexing it makes it an object with a null member, so the
    // condition holds.
    for (auto deadline = std::chrono::steady_clock::now() + kHangGuard;
         std::chrono::steady_clock::now() < deadline && !all["connections"].is_array();)
        all = getJson(http, "/connections");
    ASSERT_TRUE(all["connections"].is_array()) << all.dump();
    // One read can be relied on to show both: tick opens all due connections under one lock, and
    // these two have the same start offset.
    ASSERT_EQ(all["connections"].size(), 2u);
    const Json& first = all["connections"][0];
    EXPECT_EQ(first["id"], "first");
    EXPECT_EQ(first["metadata"]["host"], "www.example.com");
    // The profile gives no destination port for this connection, so this is also the default.
    EXPECT_EQ(first["metadata"]["destinationPort"], "443") << "ports are strings";
    EXPECT_EQ(first["chains"], Json::array({"香港-01", "GLOBAL"}));
    // A lower bound only, because the timeline adds the connection's rate to the count every
    // second while it is open.
    EXPECT_GE(first["upload"].get<long long>(), 10);
    EXPECT_EQ(all["connections"][1]["metadata"]["network"], "udp");

    EXPECT_EQ(http.request("DELETE", "/connections/first").status, 204);
    // The timeline is still running at this point, so this also shows that a closed connection
    // does not come back.
    Json left = getJson(http, "/connections");
    ASSERT_EQ(left["connections"].size(), 1u);
    EXPECT_EQ(left["connections"][0]["metadata"]["host"], "api.example.org");
    // Without an id the request closes all that remain. The list then reads null again, not an
    // empty array, just as before the first connection opened.
    EXPECT_EQ(http.request("DELETE", "/connections").status, 204);
    EXPECT_TRUE(getJson(http, "/connections")["connections"].is_null());
}

// Follows one provider from a missing file to a loaded one within a single run of the core.
TEST(ControllerState, ProviderFromItsFileAndAFailedUpdate) {
    Core core(R"(external-controller: 127.0.0.1:PORT
proxy-providers:
  sub: {type: file, path: ./providers/sub.yaml}
proxy-groups:
  - {name: 订阅, type: select, use: [sub]}
)");
    // Absent at start: empty, and the group holds only COMPATIBLE until an update finds the file.
    Http http(core.port);
    EXPECT_EQ(getJson(http, "/proxies/" + enc("订阅"))["all"], Json::array({"COMPATIBLE"}));
    // An update that cannot read the file is reported as 503, and the core keeps running for the
    // second attempt below.
    EXPECT_EQ(http.request("PUT", "/providers/proxies/sub").status, 503);
    // The provider's relative path is resolved against the core's own directory, so the file has
    // to be put there.
    fs::create_directories(core.dir / "providers");
    writeFile(core.dir / "providers/sub.yaml",
              "proxies:\n  - {name: 台湾-03, type: vless, server: tw.invalid, port: 1, uuid: x}\n");
    EXPECT_EQ(http.request("PUT", "/providers/proxies/sub").status, 204);
    Json provider = getJson(http, "/providers/proxies/sub");
    // ASSERT, because the next line indexes the list.
    ASSERT_EQ(provider["proxies"].size(), 1u);
    EXPECT_EQ(provider["proxies"][0]["name"], "台湾-03");
    // The year 1 timestamp is what a provider shows before it has ever loaded, so any other value
    // proves the update was recorded.
    EXPECT_NE(provider["updatedAt"], "0001-01-01T00:00:00Z");
    // The group picks up the new member without a restart, and COMPATIBLE, which only fills an
    // empty group, is gone.
    EXPECT_EQ(getJson(http, "/proxies/" + enc("订阅"))["all"], Json::array({"台湾-03"}));
}

// An explicit list replaces the answer `*` that the endpoint table sees without one. The request
// is a preflight and not a GET, so the origin check is seen by itself.
TEST(ControllerState, ExplicitOriginListRefusesFilePages) {
    Core core(R"(external-controller: 127.0.0.1:PORT
external-controller-cors: {allow-origins: ["http://app.test"], allow-private-network: false}
)");
    Http http(core.port);
    // The requested method is what makes an OPTIONS request a preflight; without it the controller
    // answers 405, as the endpoint table shows. The two copies differ only in their Origin.
    const Headers preflight = {{"Access-Control-Request-Method", "GET"}};
    Headers fromFile = preflight, fromApp = preflight;
    fromFile.emplace_back("Origin", "null");
    // Spelled in a different case from the profile, to check that origins match without regard to
    // case.
    fromApp.emplace_back("Origin", "http://APP.test");
    // A page opened from a file sends the origin `null`, which is not in the list, so the header
    // has to be absent.
    EXPECT_EQ(http.request("OPTIONS", "/version", fromFile).header("Access-Control-Allow-Origin"),
              std::nullopt);
    Reply app = http.request("OPTIONS", "/version", fromApp);
    // The reply repeats the origin as it was sent, not as the profile spells it.
    EXPECT_EQ(app.header("Access-Control-Allow-Origin"), "http://APP.test");
    // With private network access switched off, Access-Control-Request-Private-Network is missing
    // from this list; the Preflight case of the endpoint table has it at the end.
    EXPECT_EQ(app.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
}

// ----- Streams ---------------------------------------------------------------------------

struct StreamCase {
    std::string name;
    // A target beginning with /logs also turns on the check of the child's output.
    std::string target;
    // Raw text, searched before any JSON parsing, so escapes and field order count.
    std::vector<std::string> firstLine; // parts of the first message
    std::vector<std::string> keys;      // every message has these
    std::string every;                  // and this part
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

// Has no shared core, unlike ControllerApi: the expected first messages hold only for a core that
// has just started.
class ControllerStream : public ::testing::TestWithParam<StreamCase> {};

// Newline-delimited JSON in chunks, one message each, about once a second (asserted only as "more than
// one arrives"). The scripted log line is printed before it is published, so a stream whose headers came
// before its first message would be caught by the check on the child's output.
TEST_P(ControllerStream, NewlineDelimitedJsonMessages) {
    const StreamCase& c = GetParam();
    // The first traffic message adds the open connection to the base rate: 1000 + 24 = 1024 up and
    // 3000 + 42 = 3042 down. The two log lines alternate every 700 ms, beginning with the debug
    // one, so the warning is due after about 1400 ms and again every 1400 ms.
    Core core(R"(external-controller: 127.0.0.1:PORT
secret: s3cret
vonelo-standin:
  traffic: {up: 1000, down: 3000}
  connections: [{host: a.example, up: 24, down: 42}]
  logs:
    - {level: debug, message: "only for debug subscribers"}
    - {level: warning, message: "first <scripted> line"}
  log-interval-ms: 700
)");
    Http http(core.port);
    // Uses send and head, because request would wait for the end of a stream that does not end.
    http.send("GET", c.target, {kAuth});
    std::optional<Reply> head = http.head();
    ASSERT_TRUE(head) << "no headers";
    if (c.target.starts_with("/logs")) {
        EXPECT_NE(core.child->out().find("first <scripted> line"), std::string::npos)
            << "the headers came before the first message";
    }
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "application/json");
    EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
    // Three messages show that the stream goes on after the first; for the log cases they take a
    // little over four seconds with the interval above.
    for (int i = 0; i < 3; ++i) {
        std::optional<std::string> message = http.chunk();
        ASSERT_TRUE(message) << "message " << i << " did not arrive";
        ASSERT_FALSE(message->empty());
        EXPECT_EQ(message->back(), '\n');
        // The first newline must also be the last character, which rules out two messages in one
        // chunk.
        EXPECT_EQ(message->find('\n'), message->size() - 1) << "one message per chunk";
        Json value = Json::parse(*message, nullptr, false);
        ASSERT_TRUE(value.is_object()) << *message;
        for (const auto& key : c.keys)
            EXPECT_TRUE(value.contains(key)) << key << " in " << *message;
        EXPECT_NE(message->find(c.every), std::string::npos) << c.every << " in " << *message;
        // Only the first message has known contents; later ones get an empty list, so the loop
        // does nothing.
        for (const auto& part : i == 0 ? c.firstLine : std::vector<std::string>{})
            EXPECT_NE(message->find(part), std::string::npos) << part << " in " << *message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ControllerStream,
    ::testing::Values(
        StreamCase{"Traffic", "/traffic", {"{\"up\":1024,\"down\":3042}"}, {"up", "down"}, "\"up\":"},
        StreamCase{
            "Memory", "/memory", {"{\"inuse\":0,\"oslimit\":0}"}, {"inuse", "oslimit"}, "\"oslimit\":0"},
        // Only lines at or above the subscriber's level; the debug line never comes.
        StreamCase{"Logs",
                   "/logs?level=warning",
                   {"{\"type\":\"warning\",\"payload\":\"first \\u003cscripted\\u003e line\"}"},
                   {"type", "payload"},
                   "\"type\":\"warning\""},
        StreamCase{"StructuredLogs",
                   "/logs?level=warning&format=structured",
                   {"\"level\":\"warn\",\"message\":\"first \\u003cscripted\\u003e line\",\"fields\":[]"},
                   {"time", "level", "message", "fields"},
                   "\"level\":\"warn\""}),
    [](const auto& test) { return test.param.name; });

} // namespace
