/*
 * Loads proxy providers from the config, reloads them on request and answers the controller's
 * provider queries and tests. readProviders builds each Provider and hands it to loadProvider,
 * which turns the YAML list into entries of the shared proxies_ map and leaves the provider
 * holding just their names. Later lookups therefore go from provider name to proxy name to
 * proxies_. providers_ also receives "Compatible" entries from readGroups, which have no source to
 * load. The request handlers take mutex_ themselves, while loadProvider and providerJson leave
 * locking to their caller.
 */
#include "model_parts.hpp"

#include <algorithm>

namespace standin {

void Model::readProviders(const YAML::Node& root) {
    // Providers: the stand-in downloads nothing; an http or file provider is what its `path` holds now.
    if (const YAML::Node map = root["proxy-providers"]; map && map.IsMap()) {
        for (const auto& entry : map) {
            auto pv = std::make_shared<Provider>();
            pv->name = entry.first.as<std::string>();
            const YAML::Node& node = entry.second;
            // Lowercased first, so "HTTP" and "http" select the same vehicle.
            std::string type = lower(scalar(node["type"]));
            pv->vehicle = type == "http"     ? "HTTP"
                          : type == "file"   ? "File"
                          : type == "inline" ? "Inline"
                                             : "";
            // An unknown type is reported and never reaches providers_, so a group that names it
            // in `use` gets a "not found" problem as well.
            if (pv->vehicle.empty()) {
                reportProblem("proxy provider " + pv->name + ": unsupported vehicle type '" + type + "'");
                continue;
            }
            pv->path = scalar(node["path"]);
            if (const YAML::Node payload = node["payload"])
                pv->payload = payload; // assigning a missing node would throw
            if (const YAML::Node hc = node["health-check"]; hc && hc.IsMap()) {
                pv->testUrl = scalar(hc["url"], pv->testUrl);
                pv->expectedStatus = scalar(hc["expected-status"], "*");
            }
            // A failed load is logged, but the provider is still registered with an empty member
            // list. Groups can refer to it, and updateProvider can try the same path again later.
            if (auto error = loadProvider(*pv))
                log(Level::Error, "initial proxy provider " + pv->name + " error: " + *error);
            providers_[pv->name] = pv;
        }
    }
}

// Reads an http or file provider from its path (relative paths from the home directory), or an inline
// one from its payload; the error text when there is nothing usable.
std::optional<std::string> Model::loadProvider(Provider& p) {
    // Members of a Compatible provider are set in readGroups; there is nothing to read.
    if (p.vehicle == "Compatible")
        return std::nullopt;
    YAML::Node list;
    if (p.vehicle == "Inline") {
        list = p.payload;
    } else {
        if (p.path.empty())
            return std::string("the stand-in core downloads nothing and this provider has no path");
        std::string path = p.path.starts_with('/') ? p.path : home_ + "/" + p.path;
        try {
            // A document without `proxies` leaves `list` null and fails the sequence check below,
            // before the provider has been changed.
            YAML::Node doc = YAML::LoadFile(path);
            if (doc.IsMap() && doc["proxies"])
                list = doc["proxies"];
        } catch (const YAML::BadFile&) {
            // BadFile derives from YAML::Exception, so its handler has to stand before the general
            // one.
            return "open " + path + ": no such file or directory";
        } catch (const YAML::Exception& e) {
            return std::string(e.what());
        }
        if (!list || !list.IsSequence())
            return std::string("file doesn't have any proxy");
    }
    // Names gather in a local list and replace p.proxies at the end, so a file that cannot be
    // opened or parsed keeps the previous members. An inline payload that is not a sequence yields
    // an empty list and still counts as success.
    std::vector<std::string> names;
    if (list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string name = scalar(list[i]["name"]);
            std::optional<std::string> type = proxyTypeName(scalar(list[i]["type"]));
            if (name.empty() || !type)
                continue;
            // Each load creates new Proxy objects, so a reload gives them new ids and empty delay
            // histories.
            auto proxy = std::make_shared<Proxy>();
            proxy->name = name;
            proxy->type = *type;
            proxy->id = randomUuid();
            proxy->udp = flag(list[i]["udp"]);
            // A provider's proxy replaces an entry of the same name in the controller's map.
            proxies_[name] = proxy;
            names.push_back(name);
        }
    }
    p.proxies = names;
    p.updatedAt = timestamp();
    return std::nullopt;
}

// Names are resolved against proxies_ at the time of the call, and a name without an entry is left
// out. The caller must hold mutex_.
Json Model::providerJson(const Provider& p) const {
    Json list = Json::array();
    for (const auto& name : p.proxies)
        if (auto it = proxies_.find(name); it != proxies_.end())
            list.push_back(proxyJson(*it->second));
    return sortedObject({{"name", p.name},
                         {"type", "Proxy"},
                         {"vehicleType", p.vehicle},
                         {"proxies", list},
                         {"testUrl", p.testUrl},
                         {"expectedStatus", p.expectedStatus},
                         {"updatedAt", p.updatedAt}});
}

Answer Model::providers() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> all;
    for (const auto& [name, p] : providers_)
        all[name] = providerJson(*p);
    return jsonAnswer(200, Json{{"providers", sortedObject(all)}});
}

Answer Model::provider(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(name);
    if (it == providers_.end())
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, providerJson(*it->second));
}

Answer Model::updateProvider(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(name);
    if (it == providers_.end())
        return messageAnswer(404, "Resource not found");
    if (it->second->vehicle == "Compatible")
        return noContent();
    // A failed read answers 503 with the loader's text. mutex_ stays held while the file is read,
    // so other requests wait for it.
    if (auto error = loadProvider(*it->second))
        return messageAnswer(503, *error);
    return noContent();
}

Answer Model::healthcheck(const std::string& name) {
    std::vector<std::string> names;
    std::string url;
    {
        // testAll locks mutex_ itself and sleeps, so the names and address are copied here and the
        // lock ends with this block.
        std::lock_guard lock(mutex_);
        auto it = providers_.find(name);
        if (it == providers_.end())
            return messageAnswer(404, "Resource not found");
        names = it->second->proxies;
        url = it->second->testUrl;
    }
    // The false flag makes the answer 204 whatever the outcomes; they show up later in the
    // proxies' histories. Each test has a limit of 5000 ms.
    return testAll(names, url, 5000, false);
}

Answer Model::providerProxy(const std::string& provider, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = providers_.find(provider);
    if (it == providers_.end())
        return messageAnswer(404, "Resource not found");
    const auto& list = it->second->proxies;
    // The name must both be listed by this provider and exist in proxies_, which also keeps the
    // at() below from throwing.
    if (std::find(list.begin(), list.end(), name) == list.end() || !proxies_.contains(name))
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, proxyJson(*proxies_.at(name)));
}

Answer Model::providerProxyDelay(const std::string& provider, const std::string& name, const Query& query) {
    {
        // This block only checks membership. delayOf takes mutex_ again, so the lock must be gone
        // before the call.
        std::lock_guard lock(mutex_);
        auto it = providers_.find(provider);
        if (it == providers_.end())
            return messageAnswer(404, "Resource not found");
        const auto& list = it->second->proxies;
        if (std::find(list.begin(), list.end(), name) == list.end() || !proxies_.contains(name))
            return messageAnswer(404, "Resource not found");
    }
    return delayOf(name, query);
}

} // namespace standin
