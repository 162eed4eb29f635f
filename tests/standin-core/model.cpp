/*
 * Sets up the model from the parsed profile and the script, and supplies the helpers for reading
 * YAML, making identifiers and building answers. The constructor runs the read steps in a fixed
 * order, and the YAML readers return a fallback instead of failing on a missing or mistyped value.
 * Both messageAnswer and version() hand their JSON to jsonAnswer, which serializes first and
 * escapes afterwards.
 */
#include "model_parts.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>

namespace standin {

namespace {

std::string escapeForBrowsers(std::string text) {
    // The core's encoder escapes <, > and & and the two line separators inside strings; these bytes never
    // appear outside strings in JSON, so replacing them everywhere is safe.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<')
            out += "\\u003c";
        else if (c == '>')
            out += "\\u003e";
        else if (c == '&')
            out += "\\u0026";
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Together with the loop's own increment this steps over all three bytes of the
            // separator.
            i += 2;
        } else
            out += c;
    }
    return out;
}

} // namespace

Json sortedObject(const std::map<std::string, Json>& fields) {
    Json out = Json::object();
    for (const auto& [k, v] : fields)
        out[k] = v;
    return out;
}

std::string randomUuid() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    // The engine is shared by all callers and each draw changes its state, so both draws happen
    // under the lock.
    std::lock_guard lock(mutex);
    std::uint64_t hi = engine(), lo = engine();
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                 // version 4
    // Clearing the top two bits and setting the highest leaves binary 10, so the fourth group
    // starts with 8, 9, a or b.
    lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48); // RFC 4122 variant
    char text[40];
    std::snprintf(
        text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
        static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
        static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    return text;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string scalar(const YAML::Node& node, std::string fallback) {
    // A missing key gives an invalid node, on which IsScalar() would throw, so the node itself is
    // tested first. An empty string is still a scalar and does not become the fallback.
    return node && node.IsScalar() ? node.Scalar() : fallback;
}

bool flag(const YAML::Node& node, bool fallback) {
    if (!node || !node.IsScalar())
        return fallback;
    try {
        return node.as<bool>();
    } catch (const YAML::Exception&) {
        return fallback;
    }
}

long long number(const YAML::Node& node, long long fallback) {
    if (!node || !node.IsScalar())
        return fallback;
    try {
        return node.as<long long>();
    } catch (const YAML::Exception&) {
        return fallback;
    }
}

std::vector<std::string> strings(const YAML::Node& node) {
    std::vector<std::string> out;
    if (node && node.IsSequence())
        for (const auto& item : node)
            if (item.IsScalar())
                out.push_back(item.Scalar());
    return out;
}

void reportProblem(const std::string& what) {
    log(Level::Error, "stand-in controller model: " + what);
}

Answer jsonAnswer(int status, const Json& value) {
    // Escaping must follow dump(), or the serializer would escape the added backslashes again. The
    // replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    return {status, escapeForBrowsers(value.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n"};
}

Answer messageAnswer(int status, std::string_view message) {
    return jsonAnswer(status, Json{{"message", message}});
}

Answer noContent() {
    return {204, {}};
}

Model::Model(const Behaviour& behaviour, std::string home)
    : home_(std::move(home)), script_(behaviour.script) {
    // A root that is not a map, such as an empty document, becomes an empty map, so lookups find
    // nothing and yield defaults.
    const YAML::Node root = behaviour.root.IsMap() ? behaviour.root : YAML::Node(YAML::NodeType::Map);
    secret_ = scalar(root["secret"]);

    // The order matters: groups name proxies and providers, and GLOBAL lists every group.
    readProxies(root);
    readProviders(root);
    readGroups(root);
    readRules(root);
    readGeneral(root, behaviour);

    // Entries start neither open nor closed and without a start time, so connections() lists none
    // of them yet.
    for (const auto& scripted : script_.connections)
        connections_.push_back(Connection{scripted, {}, false, false});
}

Answer Model::version() const {
    return jsonAnswer(200, Json{{"meta", true}, {"version", script_.version}});
}

} // namespace standin
