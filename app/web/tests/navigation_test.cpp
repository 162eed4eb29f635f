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
        std::filesystem::create_directory_symlink(base / "secret", web / "escape");
        std::filesystem::create_directory_symlink(web / "sub", web / "inner");
        std::filesystem::create_directory_symlink(web, base / "web-link");
    }

    testing::TempDir base;
    std::filesystem::path web = base / "web";
};

TEST_F(NavigationTest, OnlyTheAppsOwnFilesAndBlankStayInTheView) {
    using enum NavigationDecision;
    const auto inside = fileUri(web / "app.html");
    struct Case {
        std::string uri;
        bool followed;
        NavigationDecision decision;
        bool own;
    };
    const std::vector<Case> cases = {
        {inside, false, allow, true},
        {inside, true, allow, true},
        {fileUri(web / "sub" / "page.html") + "?x=1#top", false, allow, true},
        {fileUri(web / "inner" / "page.html"), false, allow, true},
        {fileUri(base / "web-link" / "app.html"), false, allow, true},
        {fileUri(web / "missing.html"), false, allow, true},
        {fileUri(web) + "/sub/../app.html", false, allow, true},
        {fileUri(web) + "/%61pp.html", false, allow, true},
        {"file:" + (web / "app.html").string(), false, allow, true},
        {"about:blank", false, allow, false},
        // Other files: outside, behind a symlink that leaves, the root itself, a sibling
        // whose name starts like the root's.
        {fileUri(base / "outside.html"), false, refuse, false},
        {fileUri(web) + "/../outside.html", false, refuse, false},
        {fileUri(web) + "/%2e%2e/outside.html", false, refuse, false},
        {fileUri(web / "escape" / "x.html"), true, refuse, false},
        {fileUri(web), false, refuse, false},
        {fileUri(base / "web2" / "app.html"), false, refuse, false},
        {fileUri(web) + "/sub%2Fpage.html", false, refuse, false},
        {"file://otherhost" + (web / "app.html").string(), false, refuse, false},
        {"file://localhost" + (web / "app.html").string(), false, refuse, false},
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

TEST_F(NavigationTest, AWebRootNamedThroughASymlinkIsItsRealFolder) {
    EXPECT_EQ(decideNavigation(fileUri(web / "app.html"), base / "web-link", false),
              NavigationDecision::allow);
    EXPECT_EQ(decideNavigation(fileUri(base / "outside.html"), base / "web-link", false),
              NavigationDecision::refuse);
}

TEST_F(NavigationTest, AMissingWebRootAllowsNoFile) {
    EXPECT_EQ(decideNavigation(fileUri(web / "app.html"), base / "gone", false), NavigationDecision::refuse);
    EXPECT_FALSE(isOwnPage(fileUri(web / "app.html"), base / "gone"));
}

} // namespace
} // namespace vonelo::app
