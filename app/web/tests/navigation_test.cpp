/*
 * Checks which addresses the app's web view may show and where they lead, against a real directory
 * tree in a temporary folder. One table puts each address through decideNavigation and isOwnPage,
 * a set of single checks maps addresses to files with appFile, and a last table cuts the
 * controller request target out of an address with controllerTarget. The fixture builds its tree
 * anew for each test, with real files outside the web root, so that a refusal comes from the rule
 * and not from a missing target.
 */
#include "vonelo/app/bridge.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <string>
#include <vector>

namespace vonelo::app {
namespace {

// file:// + the path, every byte outside the unreserved set and '/' escaped.
std::string fileUri(const std::filesystem::path& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // The byte is taken as unsigned because std::isalnum is undefined for negative values other
    // than EOF and the shift below must give an index from 0 to 15. Byte 0xE9 gives 14 and 9, so
    // it is written %E9.
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    return uri;
}

// The tree holds a web root, files beside it and three directory symlinks, each of which tests a
// different way of naming a place.
class NavigationTest : public ::testing::Test {
  protected:
    NavigationTest() {
        std::filesystem::create_directories(web / "sub");
        std::filesystem::create_directories(base / "secret");
        std::filesystem::create_directories(base / "web2");
        testing::writeFile(web / "app.html", "<html></html>");
        testing::writeFile(web / "sub" / "page.html", "<html></html>");
        testing::writeFile(base / "outside.html", "<html></html>");
        testing::writeFile(base / "secret" / "x.html", "<html></html>");
        testing::writeFile(base / "web2" / "app.html", "<html></html>");
        // Below the web root by name, but it resolves to base/secret. The file x.html exists
        // there, so only resolving the link can show that the address leaves the root.
        std::filesystem::create_directory_symlink(base / "secret", web / "escape");
        // This link ends below the root, so inner/page.html is allowed: where a symlink leads
        // decides, not that it is one.
        std::filesystem::create_directory_symlink(web / "sub", web / "inner");
        // A second name for the root itself, used to hand appFile a web root that is a symlink.
        std::filesystem::create_directory_symlink(web, base / "web-link");
    }

    testing::TempDir base;
    // Has to stay below base, since members are initialised in declaration order and this one is
    // computed from base.
    std::filesystem::path web = base / "web";
};

TEST_F(NavigationTest, OnlyTheAppsOwnFilesAndBlankStayInTheView) {
    using enum NavigationDecision;
    const std::string inside = "vone://app/app.html";
    struct Case {
        std::string uri;
        bool followed;
        NavigationDecision decision;
        // Kept apart from decision because the two can differ: about:blank is allowed in the view
        // and still is not an own page.
        bool own;
    };
    // Dot segments are judged by where they end: sub/../app.html stays inside, while
    // ../outside.html and its escaped form %2e%2e leave. A missing file below the root is still
    // allowed, but sub%2Fpage.html is refused although sub/page.html exists.
    const std::vector<Case> cases = {
        {inside, false, allow, true},
        {inside, true, allow, true},
        {"VONE://app/app.html", false, allow, true},
        {"vone://app/sub/page.html?x=1#top", false, allow, true},
        {"vone://app/inner/page.html", false, allow, true},
        {"vone://app/missing.html", false, allow, true},
        {"vone://app/sub/../app.html", false, allow, true},
        {"vone://app/%61pp.html", false, allow, true},
        {"about:blank", false, allow, false},
        // The same files opened as files: such a page would take every file on the disk for its own.
        {fileUri(web / "app.html"), false, refuse, false},
        {"file:" + (web / "app.html").string(), false, refuse, false},
        // Other files: outside, behind a symlink that leaves, the root itself, escaped '/' and NUL.
        {"vone://app/../outside.html", false, refuse, false},
        {"vone://app/%2e%2e/outside.html", false, refuse, false},
        {"vone://app/escape/x.html", true, refuse, false},
        {"vone://app/", false, refuse, false},
        {"vone://app", false, refuse, false},
        {"vone://app/sub%2Fpage.html", false, refuse, false},
        {"vone://app/app.html%00", false, refuse, false},
        {"vone://other/app.html", false, refuse, false},
        {"vone://app:80/app.html", false, refuse, false},
        {"vone:app.html", false, refuse, false},
        // The controller is fetched, never shown.
        {"vone://app/controller/version", false, refuse, false},
        {"vone://app/controller", false, refuse, false},
        // The web: out to the browser only when the user followed a link.
        {"https://example.com/", true, openExternally, false},
        {"http://127.0.0.1:8080/x", true, openExternally, false},
        {"https://example.com/", false, refuse, false},
        {"http://127.0.0.1:8080/x", false, refuse, false},
        // Everything else.
        {"ftp://example.com/", true, refuse, false},
        {"data:text/html,hi", true, refuse, false},
        {"javascript:alert(1)", true, refuse, false},
        {"about:srcdoc", false, refuse, false},
        {"app.html", false, refuse, false},
        {"", false, refuse, false},
        {"not an address", true, refuse, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideNavigation(c.uri, web, c.followed), c.decision) << c.uri;
        EXPECT_EQ(isOwnPage(c.uri, web), c.own) << c.uri;
    }
}

TEST_F(NavigationTest, AnAppAddressNamesItsFileBelowTheRealWebRoot) {
    // appFile answers with resolved paths, and the temporary folder may itself lie behind a
    // symlink, so the expected paths are built on the canonical root.
    const auto real = std::filesystem::canonical(web);
    EXPECT_EQ(appFile("vone://app/app.html", web), real / "app.html");
    // The root is given through its symlink and the address carries a query and a fragment;
    // neither may show in the resulting path.
    EXPECT_EQ(appFile("vone://app/sub/page.html?x#y", base / "web-link"), real / "sub" / "page.html");
    // A web root that does not exist yields no file, even for a well-formed address.
    EXPECT_EQ(appFile("vone://app/app.html", base / "gone"), std::nullopt);
    EXPECT_EQ(appFile("vone://app/../outside.html", web), std::nullopt);
    EXPECT_EQ(appUri("app.html"), "vone://app/app.html");
    EXPECT_EQ(mediaTypeOf("main.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mediaTypeOf("app.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mediaTypeOf("app.html"), "text/html; charset=utf-8");
}

TEST_F(NavigationTest, AControllerAddressKeepsTheTargetAsThePageWroteIt) {
    // Escapes have to pass through untouched: decoding a%2Fb would split one path segment into
    // two. The query stays, the fragment goes, and a bare controller address becomes "/". Dot
    // segments are refused rather than resolved, and "controllers" shows that the first segment
    // must match whole.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"vone://app/controller/version", "/version"},
        {"vone://app/controller/logs?level=debug", "/logs?level=debug"},
        {"vone://app/controller/proxies/a%2Fb%20c/delay?url=https%3A%2F%2Fx&timeout=5000",
         "/proxies/a%2Fb%20c/delay?url=https%3A%2F%2Fx&timeout=5000"},
        {"vone://app/controller/connections#x", "/connections"},
        {"vone://app/controller", "/"},
        {"vone://app/controller?x=1", "/?x=1"},
        {"vone://app/controllers/x", std::nullopt},
        {"vone://app/controller/../app.html", std::nullopt},
        {"vone://app/controller/a/./b", std::nullopt},
        {"vone://other/controller/version", std::nullopt},
        {"http://127.0.0.1:19690/version", std::nullopt},
        {"vone://app/controller/a b", std::nullopt},
        {"vone://app/app.html", std::nullopt},
    };
    for (const auto& [uri, target] : cases)
        EXPECT_EQ(controllerTarget(uri), target) << uri;
}

} // namespace
} // namespace vonelo::app
