/*
 * Rewrites a core configuration so that the keys in controllerExposureKeys are taken out and a
 * fixed set of controller settings is put in. guardControllerKeys is the entry point and picks one
 * of three routes: the project's own object parser, the JSON library, or editing the text line by
 * line. Each route keeps the same order: remove first, then supply a default for
 * external-controller if none is left, then write the explicit lines.
 */
#include "vonelo/protocol/core_config.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace vonelo::protocol {
namespace {

using OrderedJSON = nlohmann::ordered_json;

constexpr std::string_view externalController = "external-controller";

// An explicit line's key and value, as the object form writes them.
std::pair<std::string, OrderedJSON> memberOf(std::string_view line) {
    // Splits at the first ": ", so a line such as `a: "b"` gives the key a and the JSON string
    // "b". What follows the separator must be valid JSON, since parse throws otherwise.
    const auto colon = line.find(": ");
    return {std::string(line.substr(0, colon)), OrderedJSON::parse(line.substr(colon + 2))};
}

} // namespace

void removeControllerExposure(std::vector<std::string_view>& lines,
                              std::initializer_list<std::span<const std::string_view>> alsoRemove) {
    // The core reads the first document only: what follows it would take our lines away from it.
    config_lines::keepFirstDocument(lines);
    // One pass for all keys: a profile can be megabytes.
    std::vector<std::span<const std::string_view>> keyLists(alsoRemove);
    keyLists.emplace_back(controllerExposureKeys);
    config_lines::removeTopLevelKeys(lines, keyLists);
}

void appendExplicitControllerLines(std::vector<std::string_view>& lines) {
    // Looked up before anything is appended, so only a controller line already in the profile
    // suppresses the default one.
    bool hasController = false;
    for (const auto line : lines)
        hasController = hasController || config_lines::isTopLevelKeyLine(line, externalController);
    if (!hasController)
        lines.push_back(noTCPControllerLine);
    lines.insert(lines.end(), explicitControllerLines.begin(), explicitControllerLines.end());
}

void guardControllerMembers(OrderedJSON& config) {
    for (const auto key : controllerExposureKeys)
        config.erase(std::string(key));
    // Tested after the erasing above, so a key removed there counts as absent and gets the
    // default.
    if (!config.contains(externalController)) {
        auto [key, value] = memberOf(noTCPControllerLine);
        config[key] = std::move(value);
    }
    for (const auto line : explicitControllerLines) {
        auto [key, value] = memberOf(line);
        // Assignment replaces a value the config already had for this key, so the explicit one
        // wins.
        config[key] = std::move(value);
    }
}

void config_object::guardControllerMembers(Members& config) {
    for (const auto key : controllerExposureKeys)
        config.erase(key);
    if (!config.contains(externalController)) {
        auto [key, value] = memberOf(noTCPControllerLine);
        config.set(key, value);
    }
    for (const auto line : explicitControllerLines) {
        auto [key, value] = memberOf(line);
        config.set(key, value);
    }
}

std::expected<std::string, std::string> guardControllerKeys(std::string_view config) {
    using config_object::Refusal;
    // Excessive nesting is the one refusal handed to the caller; other parse failures fall through
    // to line editing.
    const auto tooDeep = std::unexpected(std::string(configNestedTooDeeplyText));
    if (config_lines::dropLeadingBlanksAndBreaks(config).starts_with('{')) {
        auto members = config_object::Members::parse(config);
        if (members) {
            config_object::guardControllerMembers(*members);
            return members->dump();
        }
        if (members.error() == Refusal::tooDeep)
            return tooDeep;
        if (members.error() == Refusal::leftToLibrary) {
            auto object = config_object::parseWithLibrary(config);
            if (object) {
                guardControllerMembers(*object);
                // Parsed strings are valid UTF-8, so the dump cannot fail.
                return object->dump(2, ' ', /*ensure_ascii=*/false, OrderedJSON::error_handler_t::replace);
            }
            if (object.error() == Refusal::tooDeep)
                return tooDeep;
        }
    }
    // Reached by text that does not open with a brace, and by text that does but that no parser
    // accepted. The vector holds views, not copies, so the text behind them must live until
    // joinLines has built the result.
    std::vector<std::string_view> lines = config_lines::splitLines(config);
    removeControllerExposure(lines);
    appendExplicitControllerLines(lines);
    return config_lines::joinLines(lines);
}

} // namespace vonelo::protocol
