#pragma once

// The contract between the page and the app, without any web engine: how a message the
// page posts to "VoneJS" is read and carried out (voneHandler), and the one-line script
// the app runs in the page to tell it the connection state.

#include "vonelo/app/notification_center.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vonelo::app {

namespace bridge {

using Value = nlohmann::json;

// Element i of an array, member `key` of an object; null for anything else.
Value access(const Value& value, std::size_t index);
Value access(const Value& value, std::string_view key);
// True only for a string of exactly those characters (null never equals "null").
bool equals(const Value& value, std::string_view text);
// A string itself, a number's decimal text, "true"/"false"; the empty text otherwise.
std::string stringValue(const Value& value);
// A string itself, a number's decimal text, "true"/"false", "null" for null, an array or
// object as pretty-printed JSON, "unknown" when the JSON writer cannot write it.
std::string rawText(const Value& value);

// A text that parses as an absolute or relative URI reference (RFC 3986 characters,
// well-formed percent escapes; the empty text and text with spaces do not parse).
struct UrlReference {
    std::string text;
    std::optional<std::string> scheme; // as written, case kept
};
std::optional<UrlReference> parseUrlReference(std::string_view text);

// Backslash doubled, ' escaped, line feed as \n, carriage return deleted; nothing else.
std::string escapeScriptString(std::string_view text);

// The state words the page's initBridge receives.
inline constexpr std::string_view kStateConnected = "true";
inline constexpr std::string_view kStateDisconnected = "false";
inline constexpr std::string_view kStateError = "error";

// "window.VONE_API_HOST = '<base>'; initBridge('<state>'[, '<message>'])", no semicolon
// after the call; the base (the address the page sends its controller requests to, the app's
// kControllerBase) and the message escaped, the state word as given. The page is never handed the
// controller's secret: the app adds it to each request it relays.
std::string initBridgeScript(std::string_view apiBase, std::string_view state,
                             std::optional<std::string_view> message = std::nullopt);

// The answer to a profile the page handed over: "voneProfileSaved(null)" when it was stored,
// "voneProfileSaved('<why not>')" when it was not.
std::string profileSavedScript(std::optional<std::string_view> failure);

} // namespace bridge

// What a platform lends the bridge: the default handler for addresses and the clipboard.
class BridgeServices {
  public:
    virtual ~BridgeServices() = default;
    // Hands the address to the user's default application for its scheme; the outcome is
    // not looked at.
    virtual void openURL(const std::string& address) = 0;
    // Replaces the clipboard's content with the plain text.
    virtual void copyText(const std::string& text) = 0;
};

// Replaces the stored profile with the text; fails with a readable reason.
using ProfileWriter = std::function<std::expected<void, std::string>(std::string_view text)>;

// Reads each message the page posts and carries out its action. Holds no state of its
// own: every answer to the page goes through the main screen's initBridge script.
class voneHandler {
  public:
    // `diagnostics` receives the "file: " line of a failed profile write.
    voneHandler(NotificationCenter& center, BridgeServices& services, ProfileWriter writeProfile,
                std::ostream& diagnostics);

    // One message body as the page posted it. Anything malformed is ignored silently.
    void didReceiveScriptMessage(const bridge::Value& body);

  private:
    NotificationCenter& center_;
    BridgeServices& services_;
    ProfileWriter writeProfile_;
    std::ostream& diagnostics_;
};

// The app's own address space: the page and its files are served as vone://app/<path> from the web
// folder, so a page script's 'self' is the app's files and nothing else on the disk, and the core's
// controller is reached through vone://app/controller/<path>, which the app answers itself.
inline constexpr std::string_view kAppScheme = "vone";
inline constexpr std::string_view kAppOrigin = "vone://app";
inline constexpr std::string_view kControllerBase = "vone://app/controller";

// The app address of a path inside the web folder ("app.html" -> "vone://app/app.html").
std::string appUri(std::string_view relativePath);

// The file an app address names: the decoded path below the web folder's real path, with
// the same rules a navigation gets (no escaped '/' or NUL, nothing outside by "..", by
// escape or by symlink). Nothing for any other address and for the controller's addresses.
std::optional<std::filesystem::path> appFile(std::string_view uri, const std::filesystem::path& webRoot);

// The controller request an app address stands for: "/traffic" for
// "vone://app/controller/traffic", the query kept as written. Nothing for any other address.
std::optional<std::string> controllerTarget(std::string_view uri);

// The Content-Type the app serves a file of the page with, by its extension.
std::string_view mediaTypeOf(const std::filesystem::path& file);

// Which addresses the bridged view may show. The view holds a bridge that can connect
// the VPN, replace the profile and open any address, so it shows only the app's own
// pages: app addresses whose file lies inside the web folder, and about:blank.
enum class NavigationDecision {
    allow,          // one of the app's own pages
    openExternally, // an http(s) link the user followed: the default browser shows it
    refuse,         // anything else
};

// `webRoot` is the web resource folder (its real path is taken here). `userFollowedLink`
// says the navigation came from a click on a link, not from a script or a redirect.
NavigationDecision decideNavigation(std::string_view uri, const std::filesystem::path& webRoot,
                                    bool userFollowedLink);

// True when the page now shown at `uri` is one of the app's own (served from the web root);
// messages from anything else are dropped.
bool isOwnPage(std::string_view uri, const std::filesystem::path& webRoot);

} // namespace vonelo::app
