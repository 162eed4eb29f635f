// The subscription downloader against a real HTTPS server on loopback, with a CA made for the test: the
// same TLS stack, redirects and headers as a provider's server, and no traffic beyond this machine.

#include "vonelo/app/subscription.hpp"

#include "vonelo/app/profile_check.hpp"
#include "vonelo/protocol/core_config.hpp"

#include "provider_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace vonelo::app {
namespace {

using testing::base64;
using testing::kFullProfile;
using testing::kShareLinks;
using testing::ProviderServer;

using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a fixture object for each test, so every test has its own server, CA and
// ports, and no request record carries over.
class SubscriptionDownload : public ::testing::Test {
  protected:
    // Trusts this server's CA. Without caFile the handshake fails, which the tls case below relies
    // on.
    DownloadOptions options() const {
        DownloadOptions o;
        o.caFile = server.caFile();
        return o;
    }
    ProviderServer server;
};

// The body is compared twice: as downloaded, and again after profileFromSubscription, which must
// not rewrite a profile that is already whole.
TEST_F(SubscriptionDownload, FullProfileWithItsHeadersBecomesTheProfileAsItCame) {
    auto got = downloadSubscription(server.url("/full?token=abc"), options());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, kFullProfile);
    ASSERT_TRUE(got->userinfo.has_value());
    // In the order upload, download, total, expire. The total needs a 64-bit field.
    EXPECT_EQ(*got->userinfo, (SubscriptionUserinfo{1024, 2048, 10737418240, 1798761600}));
    EXPECT_EQ(got->updateIntervalHours, 12);
    EXPECT_EQ(server.lastUserAgent(), subscriptionUserAgent);

    auto stored = profileFromSubscription(server.url("/full?token=abc"), got->body);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(*stored, kFullProfile) << "a whole profile keeps its own groups and rules";
}

// The links themselves are not copied into the profile. It names the address as a proxy provider,
// so what is stored is generated text and has to pass checkProfile like any other.
TEST_F(SubscriptionDownload, NodeListsBecomeAProviderTheCoreFetches) {
    for (const std::string_view path : {"/links", "/base64"}) {
        SCOPED_TRACE(path);
        // The & and = of the query have to come back unchanged from the YAML.
        const auto address = server.url(std::string(path) + "?token=abc&flag=clash");
        auto got = downloadSubscription(address, options());
        ASSERT_TRUE(got.has_value()) << got.error().message;
        // Neither of these two routes sends the header, and its absence must be told apart from
        // zeros.
        EXPECT_FALSE(got->userinfo.has_value());
        EXPECT_EQ(classifySubscription(got->body), SubscriptionKind::nodeList);
        auto stored = profileFromSubscription(address, got->body);
        ASSERT_TRUE(stored.has_value()) << stored.error().message;
        EXPECT_TRUE(checkProfile(*stored).has_value());
        const YAML::Node profile = YAML::Load(*stored);
        EXPECT_EQ(profile["proxy-providers"]["订阅"]["url"].as<std::string>(), address);
        EXPECT_EQ(profile["proxy-providers"]["订阅"]["type"].as<std::string>(), "http");
        // Rules are tried in order and MATCH takes everything, so it has to be the last one.
        EXPECT_EQ(profile["rules"][profile["rules"].size() - 1].as<std::string>(), "MATCH,节点选择");
    }
}

TEST_F(SubscriptionDownload, RedirectsAreFollowedUpToTheLimitAndNeverFromHttpsToHttp) {
    auto o = options();
    // The limit counts redirects, not requests: /hop/2 costs four requests and is still within it.
    o.maxRedirects = 3;
    auto within = downloadSubscription(server.url("/hop/2"), o); // 3 redirects
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(within->body, kFullProfile);
    EXPECT_EQ(within->updateIntervalHours, 12) << "the headers are the last answer's";

    auto beyond = downloadSubscription(server.url("/hop/3"), o); // 4 redirects
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().kind, DownloadFailure::tooManyRedirects);

    // Well under the redirect limit, and the plain server would answer /full with 200, so only the
    // change of scheme can cause this failure.
    auto downgraded = downloadSubscription(server.url("/to-http"), o);
    ASSERT_FALSE(downgraded.has_value());
    EXPECT_EQ(downgraded.error().kind, DownloadFailure::insecureRedirect);
}

// Each case pairs a path with the failure it must give; the loop then checks that the message
// names the host but neither the path nor the token, since a subscription address works as a
// credential.
TEST_F(SubscriptionDownload, FailuresSayWhyAndNameTheHostButNeverTheAddress) {
    struct Case {
        std::string path;
        DownloadFailure kind;
        std::function<void(DownloadOptions&)> adjust;
    };
    // The adjusted limits sit far from what the server does: 500 ms against a wait of up to 30
    // seconds, and 64 KiB against a body of 1 MiB. Both /huge routes need the cap, because only
    // one of them announces its length.
    const std::vector<Case> cases = {
        {"/missing", DownloadFailure::httpStatus, {}},
        {"/blank", DownloadFailure::empty, {}},
        {"/slow", DownloadFailure::timeout,
         [](DownloadOptions& o) { o.timeout = std::chrono::milliseconds(500); }},
        {"/huge", DownloadFailure::tooLarge, [](DownloadOptions& o) { o.maxBytes = 64 * 1024; }},
        {"/huge-chunked", DownloadFailure::tooLarge, [](DownloadOptions& o) { o.maxBytes = 64 * 1024; }},
        // Only the system's CAs: the test CA is not among them, so the certificate is refused.
        {"/full", DownloadFailure::tls, [](DownloadOptions& o) { o.caFile.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto o = options();
        // Cases without an adjustment hold an empty std::function, and calling that would throw.
        if (c.adjust)
            c.adjust(o);
        auto got = downloadSubscription(server.url(c.path + "?token=s3cr3t-t0ken"), o);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
        EXPECT_THAT(got.error().message, HasSubstr("127.0.0.1"));
        EXPECT_THAT(got.error().message, Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(got.error().message, Not(HasSubstr(c.path)));
    }
    // The status is also a field of its own, so a caller need not read it out of the message.
    auto missing = downloadSubscription(server.url("/missing"), options());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().status, 404);
}

TEST_F(SubscriptionDownload, ACertificateForAnotherNameIsRefused) {
    // The leaf names 127.0.0.1 only; "localhost" reaches the same server under a name it does not carry.
    auto url = server.url("/full");
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    auto got = downloadSubscription(url, options());
    ASSERT_FALSE(got.has_value());
    // This check and the next together accept only tls. Splitting them gives a machine where
    // localhost does not lead here a message of its own.
    EXPECT_TRUE(got.error().kind == DownloadFailure::tls || got.error().kind == DownloadFailure::unreachable)
        << got.error().message;
    EXPECT_NE(got.error().kind, DownloadFailure::unreachable) << "localhost must resolve to 127.0.0.1 here";
}

// No server is needed, as an address must be refused before a connection is tried. The list covers
// a missing or different scheme, a missing host, and blanks before or inside the address.
TEST(SubscriptionAddress, OnlyWholeHttpAndHttpsAddressesAreFetched) {
    for (const std::string_view address :
         {"", "ftp://example.com/sub", "file:///etc/passwd", "example.com/sub", "https://",
          " https://example.com/sub", "https://exa mple.com/"}) {
        SCOPED_TRACE(address);
        auto got = downloadSubscription(address);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, DownloadFailure::badAddress);
    }
    // The port, path and query are dropped. Text that is no address gives "?", so a message can
    // still be built from it.
    EXPECT_EQ(subscriptionHost("https://sub.example.com:8443/api/v1/client/subscribe?token=abc"),
              "sub.example.com");
    EXPECT_EQ(subscriptionHost("not an address"), "?");
}

TEST(SubscriptionHeaders, UserinfoIsReadAsProvidersWriteIt) {
    struct Case {
        std::string_view header;
        std::optional<SubscriptionUserinfo> expected;
    };
    // Keys match in any case and with blanks around them. A zero total or expire reads as not
    // given, while a zero upload stays 0. An unreadable value costs only its own field: 1.5e3 is
    // 1500 and abc is dropped. With no usable field left the whole result is nullopt, not an empty
    // struct.
    const std::vector<Case> cases = {
        {"upload=1; download=2; total=3; expire=4", SubscriptionUserinfo{1, 2, 3, 4}},
        {"Upload = 10 ;Download=20;TOTAL=30", SubscriptionUserinfo{10, 20, 30, std::nullopt}},
        {"upload=0; download=5; total=0; expire=0", SubscriptionUserinfo{0, 5, std::nullopt, std::nullopt}},
        {"upload=1.5e3; download=abc; total=107374182400",
         SubscriptionUserinfo{1500, std::nullopt, 107374182400, std::nullopt}},
        {"download=-5; colour=blue; ;=;", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(parseSubscriptionUserinfo(c.header), c.expected);
    }
    // Only a whole number of hours above zero counts, blanks around it allowed. 999999 is a valid
    // number but beyond the accepted range.
    for (auto [header, hours] :
         std::vector<std::pair<std::string_view, std::optional<int>>>{{"24", 24},
                                                                      {" 6 ", 6},
                                                                      {"0", std::nullopt},
                                                                      {"-1", std::nullopt},
                                                                      {"1.5", std::nullopt},
                                                                      {"abc", std::nullopt},
                                                                      {"", std::nullopt},
                                                                      {"999999", std::nullopt}}) {
        SCOPED_TRACE(header);
        EXPECT_EQ(parseUpdateIntervalHours(header), hours);
    }
}

// Each refused body must come back with its own reason, so the expected text is matched and not
// just the failure.
TEST(SubscriptionContent, AWholeProfileGetsThePastedProfilesChecks) {
    const std::string address = "https://sub.example.com/s?token=abc";
    std::string deep = "{\"a\":";
    // The brackets alone go two levels past the limit, with the outer mapping on top. They are
    // closed again below, so the text is refused for its depth and not for its syntax.
    for (std::size_t i = 0; i < protocol::maxConfigNesting + 2; ++i)
        deep += "[";
    for (std::size_t i = 0; i < protocol::maxConfigNesting + 2; ++i)
        deep += "]";
    deep += "}";
    struct Case {
        std::string body;
        std::string problem;
    };
    const std::vector<Case> refused = {
        {"proxies: []\nproxies: []\n", "重复的键"},
        {"<html><body>Forbidden</body></html>", "这不是代理配置"},
        {"proxies: {a: 1}\n", "应当是一个列表"},
        {deep, std::string(protocol::configNestedTooDeeplyText)},
    };
    for (const auto& c : refused) {
        // Cut short because the deep case would fill the log with brackets.
        SCOPED_TRACE(c.body.substr(0, 40));
        auto stored = profileFromSubscription(address, c.body);
        ASSERT_FALSE(stored.has_value());
        EXPECT_THAT(stored.error().message, HasSubstr(c.problem));
    }
    // profile here only means "not a node list": it is the answer for anything without share
    // links, and profileFromSubscription does the checking afterwards.
    EXPECT_EQ(classifySubscription("proxies:\n  - name: a\n"), SubscriptionKind::profile);
    EXPECT_EQ(classifySubscription("aGVsbG8gd29ybGQ="), SubscriptionKind::profile) << "base64 of no links";
    EXPECT_EQ(classifySubscription(base64(kShareLinks)), SubscriptionKind::nodeList);
    // An address with a quote or a YAML comment mark stays one string in the profile made for it.
    const std::string odd = "https://sub.example.com/s?a=\"b\"&c=#d: e";
    const YAML::Node made = YAML::Load(nodeListProfile(odd));
    EXPECT_EQ(made["proxy-providers"]["订阅"]["url"].as<std::string>(), odd);
}

TEST(InstallConfigLink, ProvidersLinksGiveTheAddressAndNameAndNothingElseIsTaken) {
    struct Case {
        std::string_view link;
        std::optional<InstallConfigLink> expected;
    };
    // In the first link %2B decodes to a plus that stays in the address, while the bare plus in
    // "My+Sub" is a blank. The scheme matches in any case, a slash may follow install-config, the
    // parameters come in any order, and a missing name is empty. Refused are targets other than
    // http and https, an encoded line break, a broken escape such as %zz, a missing url, and any
    // other command or scheme.
    const std::vector<Case> cases = {
        {"clash://"
         "install-config?url=https%3A%2F%2Fsub.example.com%2Fapi%3Ftoken%3Da%2Bb%26flag%3Dclash&name=%E6%9C%"
         "BA%E5%9C%BA",
         InstallConfigLink{"https://sub.example.com/api?token=a+b&flag=clash", "机场"}},
        {"CLASH://install-config/?name=My+Sub&url=https://sub.example.com/s",
         InstallConfigLink{"https://sub.example.com/s", "My Sub"}},
        {"clash://install-config?url=http%3A%2F%2F192.0.2.1%3A8080%2Fs",
         InstallConfigLink{"http://192.0.2.1:8080/s", ""}},
        {"clash://install-config?url=file%3A%2F%2F%2Fetc%2Fpasswd", std::nullopt},
        {"clash://install-config?url=javascript%3Aalert(1)", std::nullopt},
        {"clash://install-config?url=https%3A%2F%2Fa.example%2F%0Aevil", std::nullopt},
        {"clash://install-config?url=https%3A%2F%2Fa.example%2F%zz", std::nullopt},
        {"clash://install-config?name=only", std::nullopt},
        {"clash://other?url=https%3A%2F%2Fa.example%2F", std::nullopt},
        {"https://install-config?url=https%3A%2F%2Fa.example%2F", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(parseInstallConfigLink(c.link), c.expected);
    }
    auto longName =
        parseInstallConfigLink("clash://install-config?url=https://a.example/&name=" + std::string(100, 'x'));
    ASSERT_TRUE(longName.has_value());
    // A long name is cut from 100 characters to 64; the link itself is still accepted.
    EXPECT_EQ(longName->name.size(), 64u);
}

} // namespace
} // namespace vonelo::app
