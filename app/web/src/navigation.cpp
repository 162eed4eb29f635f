#include "vonelo/app/bridge.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace vonelo::app {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The file path a file URI names: "file://" with an empty host, or "file:" with no
// authority at all, then an absolute path; query and fragment play no part. Nothing for
// a host (another machine's file, or localhost spelt out), and for an escaped '/' or NUL,
// which the web engine and this check could read differently.
std::optional<std::filesystem::path> localFilePath(std::string_view uri) {
    auto rest = uri.substr(uri.find(':') + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        if (!rest.starts_with("/"))
            return std::nullopt;
    }
    if (!rest.starts_with("/"))
        return std::nullopt;
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // parseUrlReference has checked every escape is well-formed.
        char decoded = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        if (decoded == '/' || decoded == '\0')
            return std::nullopt;
        path += decoded;
        i += 2;
    }
    return std::filesystem::path(path);
}

// True when `path` lies below the web root's own real path once "." and ".." are taken
// out as the web engine's address parser does (by the text, before any file is looked at)
// and every symlink is then resolved. A path that does not exist yet resolves as far as
// it exists.
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& webRoot) {
    std::error_code error;
    auto root = std::filesystem::canonical(webRoot, error);
    if (error)
        return false;
    auto real = std::filesystem::weakly_canonical(path.lexically_normal(), error);
    if (error)
        return false;
    auto [rootEnd, realAt] = std::ranges::mismatch(root, real);
    return rootEnd == root.end() && realAt != real.end();
}

} // namespace

NavigationDecision decideNavigation(std::string_view uri, const std::filesystem::path& webRoot,
                                    bool userFollowedLink) {
    if (uri == "about:blank")
        return NavigationDecision::allow;
    auto reference = bridge::parseUrlReference(uri);
    if (!reference || !reference->scheme)
        return NavigationDecision::refuse;
    const auto& scheme = *reference->scheme;
    if (equalsIgnoringCase(scheme, "file")) {
        auto path = localFilePath(uri);
        return path && liesInside(*path, webRoot) ? NavigationDecision::allow : NavigationDecision::refuse;
    }
    if (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https"))
        return userFollowedLink ? NavigationDecision::openExternally : NavigationDecision::refuse;
    return NavigationDecision::refuse;
}

bool isOwnPage(std::string_view uri, const std::filesystem::path& webRoot) {
    return uri != "about:blank" && decideNavigation(uri, webRoot, false) == NavigationDecision::allow;
}

} // namespace vonelo::app
