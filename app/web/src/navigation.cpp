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

// The path an app address names below its authority: "vone://app" spelt exactly so (the web
// engine lower-cases the scheme and host, so other spellings name nothing of ours), then an
// absolute path; query and fragment play no part. Nothing for an escaped '/' or NUL, which the
// web engine and this check could read differently.
std::optional<std::string> appPath(std::string_view uri) {
    constexpr std::string_view authority = "//app";
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(uri.substr(0, colon), kAppScheme))
        return std::nullopt;
    auto rest = uri.substr(colon + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (!rest.starts_with(authority))
        return std::nullopt;
    rest.remove_prefix(authority.size());
    if (!rest.starts_with("/"))
        return std::nullopt;
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        if (i + 2 >= rest.size() || !std::isxdigit(static_cast<unsigned char>(rest[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(rest[i + 2])))
            return std::nullopt;
        char decoded = static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
        if (decoded == '/' || decoded == '\0')
            return std::nullopt;
        path += decoded;
        i += 2;
    }
    return path;
}

bool isControllerPath(std::string_view path) {
    constexpr std::string_view prefix = "/controller";
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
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

std::string lexicallyNormal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

} // namespace

std::string appUri(std::string_view relativePath) {
    return std::string(kAppOrigin) + "/" + std::string(relativePath);
}

std::optional<std::filesystem::path> appFile(std::string_view uri, const std::filesystem::path& webRoot) {
    auto path = appPath(uri);
    if (!path || isControllerPath(lexicallyNormal(*path)))
        return std::nullopt;
    std::error_code error;
    auto root = std::filesystem::canonical(webRoot, error);
    if (error)
        return std::nullopt;
    auto file = (root / std::filesystem::path(*path).relative_path()).lexically_normal();
    if (!liesInside(file, webRoot))
        return std::nullopt;
    return file;
}

std::optional<std::string> controllerTarget(std::string_view uri) {
    // The target goes to the core as the page wrote it: its escapes (a group name holding '/')
    // must reach the core unchanged, so the raw text after the prefix is taken, not a decoded one.
    constexpr std::string_view prefix = "//app/controller";
    if (!bridge::parseUrlReference(uri))
        return std::nullopt;
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || !equalsIgnoringCase(uri.substr(0, colon), kAppScheme))
        return std::nullopt;
    auto rest = uri.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    if (!rest.starts_with(prefix))
        return std::nullopt;
    rest.remove_prefix(prefix.size());
    if (rest.empty() || rest.front() == '?')
        return "/" + std::string(rest);
    if (rest.front() != '/')
        return std::nullopt;
    const auto path = rest.substr(0, rest.find('?'));
    if (lexicallyNormal(std::string(path)) != path)
        return std::nullopt;
    return std::string(rest);
}

std::string_view mediaTypeOf(const std::filesystem::path& file) {
    const auto extension = file.extension().string();
    if (extension == ".html")
        return "text/html; charset=utf-8";
    if (extension == ".js" || extension == ".mjs")
        return "text/javascript; charset=utf-8";
    if (extension == ".css")
        return "text/css; charset=utf-8";
    if (extension == ".json")
        return "application/json";
    if (extension == ".svg")
        return "image/svg+xml";
    if (extension == ".png")
        return "image/png";
    if (extension == ".woff2")
        return "font/woff2";
    return "application/octet-stream";
}

NavigationDecision decideNavigation(std::string_view uri, const std::filesystem::path& webRoot,
                                    bool userFollowedLink) {
    if (uri == "about:blank")
        return NavigationDecision::allow;
    auto reference = bridge::parseUrlReference(uri);
    if (!reference || !reference->scheme)
        return NavigationDecision::refuse;
    const auto& scheme = *reference->scheme;
    // The page is served from the app's own scheme only; a copy of it opened as a file would take
    // every file on the disk for its own.
    if (equalsIgnoringCase(scheme, kAppScheme))
        return appFile(uri, webRoot) ? NavigationDecision::allow : NavigationDecision::refuse;
    if (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https"))
        return userFollowedLink ? NavigationDecision::openExternally : NavigationDecision::refuse;
    return NavigationDecision::refuse;
}

bool isOwnPage(std::string_view uri, const std::filesystem::path& webRoot) {
    return uri != "about:blank" && decideNavigation(uri, webRoot, false) == NavigationDecision::allow;
}

} // namespace vonelo::app
