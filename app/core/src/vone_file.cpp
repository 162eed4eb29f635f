/*
 * Finds the app's data directory and reads and writes two files below it, the profile and the
 * controller token. The shared instance takes its base path from the environment, others from the
 * constructor. With an empty base the path getters return empty paths, reading the profile yields
 * nothing and the writing methods return an error. A stored token is used again only if it has the
 * exact form that newControllerToken writes; otherwise a new one takes its place.
 */
#include "vonelo/app/vone_file.hpp"

#include "vonelo/platform/env.hpp"
#include "vonelo/platform/fs.hpp"
#include "vonelo/platform/utf8.hpp"

#include <array>
#include <cstdlib>
#include <iostream>

namespace vonelo::app {

namespace {

// 32 random bytes become 64 hex characters, the length isControllerToken demands.
constexpr std::size_t tokenBytes = 32;

std::filesystem::path baseDirectoryFromEnvironment() {
    // Held in a local, so that the view made from it below has a live value to point into during
    // the call.
    const auto home = platform::env::homeDirectory();
    return userDataDirectory(platform::env::variable("XDG_DATA_HOME"),
                             home ? std::optional<std::string_view>(*home) : std::nullopt)
        .value_or(std::filesystem::path());
}

// The high half of each byte comes first and zeros are kept: 0x0f gives "0f", so the length is the
// same for any bytes.
std::string lowercaseHex(const std::array<unsigned char, tokenBytes>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

std::string noHome() {
    return "No home directory is known for this user";
}

} // namespace

// An empty or relative XDG value is passed over, not reported: "data" with the home "/home/u"
// gives the app directory below /home/u/.local/share.
std::optional<std::filesystem::path> userDataDirectory(std::optional<std::string_view> xdgDataHome,
                                                       std::optional<std::string_view> home) {
    if (xdgDataHome && !xdgDataHome->empty() && xdgDataHome->front() == '/')
        return std::filesystem::path(*xdgDataHome) / VoneFile::appDirectoryName;
    if (home && !home->empty() && home->front() == '/')
        return std::filesystem::path(*home) / ".local" / "share" / VoneFile::appDirectoryName;
    return std::nullopt;
}

bool isValidUtf8(std::string_view bytes) {
    return platform::utf8::isValid(bytes);
}

// Uppercase digits are refused, and so is a token followed by a line feed, since that makes 65
// characters.
bool isControllerToken(std::string_view text) {
    if (text.size() != tokenBytes * 2)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

VoneFile::VoneFile(std::filesystem::path baseDirectory) : baseDirectory_(std::move(baseDirectory)) {}

// The environment is read once, at the first call; later changes to it do not move this instance.
VoneFile& VoneFile::shared() {
    static VoneFile instance(baseDirectoryFromEnvironment());
    return instance;
}

std::filesystem::path VoneFile::profileDirectory() const {
    if (baseDirectory_.empty())
        return {};
    return baseDirectory_ / profileDirectoryName;
}

std::filesystem::path VoneFile::profileFile() const {
    if (baseDirectory_.empty())
        return {};
    return profileDirectory() / profileFileName;
}

std::filesystem::path VoneFile::controllerTokenFile() const {
    if (baseDirectory_.empty())
        return {};
    return profileDirectory() / tokenFileName;
}

// The line is printed without a base directory too, then with nothing after the colon.
void VoneFile::ensureProfileDirectory(std::ostream& diagnostics) const {
    auto directory = profileDirectory();
    if (!directory.empty())
        (void)platform::fs::createDirectory(directory, {});
    diagnostics << "file directory: " << directory.string() << std::endl;
}

std::optional<std::string> VoneFile::readProfile() const {
    if (baseDirectory_.empty())
        return std::nullopt;
    auto text = platform::fs::readFile(profileFile());
    // A file that cannot be read and one that is not UTF-8 look the same to the caller: no
    // profile.
    if (!text || !isValidUtf8(*text))
        return std::nullopt;
    return std::move(*text);
}

std::expected<void, std::string> VoneFile::writeProfile(std::string_view text) const {
    if (baseDirectory_.empty())
        return std::unexpected(noHome());
    return platform::fs::writeAtomically(profileFile(), text, 0600);
}

std::expected<std::string, std::string> VoneFile::controllerToken() const {
    if (baseDirectory_.empty())
        return std::unexpected(noHome());
    auto path = controllerTokenFile();
    if (auto stored = platform::fs::readFile(path); stored && isControllerToken(*stored))
        return *stored;
    // Missing, unreadable or damaged: a fresh token replaces it. The core picks up the
    // new one at its next start, so nothing else holds on to the old value.
    return newControllerToken();
}

std::expected<std::string, std::string> VoneFile::newControllerToken() const {
    if (baseDirectory_.empty())
        return std::unexpected(noHome());
    const auto path = controllerTokenFile();
    std::array<unsigned char, tokenBytes> bytes{};
    // Tested before the write, so a failure here leaves the stored token as it was.
    if (auto filled = platform::env::fillRandom(bytes); !filled)
        return std::unexpected(filled.error());
    auto token = lowercaseHex(bytes);
    // Made anew at every start, and a token a power loss damaged is replaced when next read: not worth a
    // flush on each connect.
    if (auto written =
            platform::fs::writeAtomically(path, token, 0600, platform::fs::Durability::thisBootOnly);
        !written)
        return std::unexpected(written.error());
    return token;
}

} // namespace vonelo::app
