/*
 * Builds the proxies and groups of the config, works out which member a group currently uses, and
 * simulates delay tests without touching the network. readProxies and readProviders must run
 * before readGroups, which checks names against what they stored. A group is resolved by members,
 * then now, then leafOf. A test computes its outcome with probe under mutex_, sleeps unlocked,
 * then locks again to record it, and those records steer the later choices of URLTest and Fallback
 * groups. Helpers such as members, now, proxyJson, probe and record expect mutex_ to be held;
 * delayOf and testAll must be called without it.
 */
#include "model_parts.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <sstream>
#include <thread>

namespace standin {

namespace {

// Limit for each history on its own: the proxy's overall one and the one kept per test address.
constexpr std::size_t kHistory = 10;

Json historyJson(const std::deque<DelayRecord>& history) {
    Json list = Json::array();
    for (const auto& h : history)
        list.push_back(Json{{"time", h.time}, {"delay", h.delay}});
    return list;
}

// Matching is exact and case-sensitive: "url-test" gives "URLTest", while "URL-Test" gives nothing
// and the group is reported.
std::optional<std::string> groupTypeName(std::string_view configType) {
    static const std::map<std::string, std::string, std::less<>> names = {{"select", "Selector"},
                                                                          {"url-test", "URLTest"},
                                                                          {"fallback", "Fallback"},
                                                                          {"load-balance", "LoadBalance"},
                                                                          {"relay", "Relay"}};
    auto it = names.find(configType);
    return it == names.end() ? std::nullopt : std::optional(it->second);
}

// Go's strconv.ParseInt(s, 10, bits).
std::optional<long long> parseInt(const std::string& s, int bits) {
    if (s.empty())
        return std::nullopt;
    // Skips one leading sign. A sign with no digits after it, such as "-", is refused by the next
    // check.
    std::size_t at = s[0] == '+' || s[0] == '-' ? 1 : 0;
    if (at == s.size() || s.size() - at > 19)
        return std::nullopt;
    long long value = 0;
    for (std::size_t i = at; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return std::nullopt;
        value = value * 10 + (s[i] - '0');
    }
    if (s[0] == '-')
        value = -value;
    // For 16 bits the range is -32768 to 32767, so "32767" passes and "32768" is refused. `bits`
    // must stay below 64 for the shift; the callers pass 16 and 32.
    long long max = (1LL << (bits - 1)) - 1;
    if (value > max || value < -max - 1)
        return std::nullopt;
    return value;
}

// "*", "" or "/"-separated codes and "from-to" ranges, as the core accepts for `expected`.
bool validExpected(const std::string& s) {
    if (s.empty() || s == "*")
        return true;
    std::stringstream parts(s);
    std::string part;
    while (std::getline(parts, part, '/')) {
        // "200/300-399" gives the bounds {"200"} and then {"300", "399"}. A part such as "200-"
        // leaves an empty second bound, and "1-2-3" leaves "2-3"; both are refused below.
        std::size_t dash = part.find('-');
        std::vector<std::string> bounds = {part.substr(0, dash)};
        if (dash != std::string::npos)
            bounds.push_back(part.substr(dash + 1));
        for (const auto& b : bounds) {
            unsigned value = 0;
            auto [ptr, ec] = std::from_chars(b.data(), b.data() + b.size(), value);
            // from_chars stops at the first character that is not a digit, so comparing ptr with
            // the end refuses "20x". The order of the two bounds in a range is not checked.
            if (b.empty() || ec != std::errc() || ptr != b.data() + b.size() || value > 65535)
                return false;
        }
    }
    // getline yields no empty part after a final slash, so "200/" passes the loop and has to be
    // caught here.
    return !s.ends_with('/');
}

// A missing key reads as an empty string. That suits `expected`, where empty is valid, but makes a
// missing `timeout` fail in parseInt and a missing `url` end as a failed test.
std::string queryValue(const Query& query, const std::string& key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
}

// A stable latency for proxies the script does not name, so repeated runs agree.
int defaultDelay(std::string_view name) {
    // Unsigned arithmetic wraps, so the hash is well defined for names of any length. The result
    // lies between 40 and 399 and is never 0, which probe would take for a failure.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name)
        h = (h ^ c) * 16777619u;
    return 40 + static_cast<int>(h % 360);
}

} // namespace

// An exact, case-sensitive match, used for config proxies and provider entries alike. On an empty
// result readProxies reports the entry, while loadProvider skips it silently.
std::optional<std::string> proxyTypeName(std::string_view configType) {
    static const std::map<std::string, std::string, std::less<>> names = {{"ss", "Shadowsocks"},
                                                                          {"ssr", "ShadowsocksR"},
                                                                          {"snell", "Snell"},
                                                                          {"socks5", "Socks5"},
                                                                          {"http", "Http"},
                                                                          {"vmess", "Vmess"},
                                                                          {"vless", "Vless"},
                                                                          {"trojan", "Trojan"},
                                                                          {"hysteria", "Hysteria"},
                                                                          {"hysteria2", "Hysteria2"},
                                                                          {"wireguard", "WireGuard"},
                                                                          {"tuic", "Tuic"},
                                                                          {"ssh", "Ssh"},
                                                                          {"mieru", "Mieru"},
                                                                          {"anytls", "AnyTLS"},
                                                                          {"direct", "Direct"},
                                                                          {"dns", "Dns"}};
    auto it = names.find(configType);
    return it == names.end() ? std::nullopt : std::optional(it->second);
}

void Model::readProxies(const YAML::Node& root) {
    // The built-in proxies go in first, so a config entry called DIRECT is reported as a
    // duplicate. They stay out of configProxies_, so `include-all` does not pull them into groups.
    for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) {
        auto p = std::make_shared<Proxy>();
        p->name = name;
        p->type = std::string(name) == "DIRECT"        ? "Direct"
                  : std::string(name) == "REJECT"      ? "Reject"
                  : std::string(name) == "REJECT-DROP" ? "RejectDrop"
                  : std::string(name) == "PASS"        ? "Pass"
                                                       : "Compatible";
        p->id = randomUuid();
        proxies_[name] = p;
    }

    // Builds one proxy without storing it. A null result means the problem is already reported and
    // the caller just moves on.
    auto plainProxy = [&](const YAML::Node& node, const std::string& where) -> std::shared_ptr<Proxy> {
        std::string name = scalar(node["name"]);
        std::optional<std::string> type = proxyTypeName(scalar(node["type"]));
        if (name.empty() || !type) {
            reportProblem(where + ": no name or an unsupported type '" + scalar(node["type"]) + "'");
            return nullptr;
        }
        auto p = std::make_shared<Proxy>();
        p->name = name;
        p->type = *type;
        p->id = randomUuid();
        p->udp = flag(node["udp"]);
        p->uot = flag(node["udp-over-tcp"]);
        p->xudp = flag(node["xudp"]);
        p->tfo = flag(node["tfo"]);
        p->mptcp = flag(node["mptcp"]);
        // The map check comes before the inner lookup because yaml-cpp throws when a scalar is
        // indexed by key.
        p->smux = node["smux"] && node["smux"].IsMap() && flag(node["smux"]["enabled"]);
        p->interfaceName = scalar(node["interface-name"]);
        p->dialerProxy = scalar(node["dialer-proxy"]);
        p->routingMark = number(node["routing-mark"]);
        return p;
    };

    if (const YAML::Node list = root["proxies"]; list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto p = plainProxy(list[i], "proxy " + std::to_string(i));
            if (!p)
                continue;
            // The first entry of a name wins; later ones are reported and dropped.
            if (proxies_.contains(p->name)) {
                reportProblem("proxy " + p->name + " is the duplicate name");
                continue;
            }
            proxies_[p->name] = p;
            // Keeps the file order, which `include-all` and GLOBAL rely on below.
            configProxies_.push_back(p->name);
        }
    }
}

void Model::readGroups(const YAML::Node& root) {
    std::set<std::string> groupNames;
    // Groups are read in two passes. The first collects every accepted name and the second
    // resolves members, so a group may list another that stands further down in the file.
    std::vector<std::pair<YAML::Node, std::shared_ptr<Proxy>>> pending;
    if (const YAML::Node list = root["proxy-groups"]; list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            const YAML::Node& node = list[i];
            std::string name = scalar(node["name"]);
            std::optional<std::string> type = groupTypeName(scalar(node["type"]));
            if (name.empty() || !type) {
                reportProblem("proxy group[" + std::to_string(i) + "]: no name or an unsupported type '" +
                              scalar(node["type"]) + "'");
                continue;
            }
            // Groups share one name space with proxies. groupNames is needed too, because groups
            // enter proxies_ only in the second pass.
            if (proxies_.contains(name) || groupNames.contains(name)) {
                reportProblem("proxy group " + name + " is the duplicate name");
                continue;
            }
            auto g = std::make_shared<Proxy>();
            g->name = name;
            g->type = *type;
            g->group = true;
            g->testUrl = scalar(node["url"], g->testUrl);
            g->expectedStatus = scalar(node["expected-status"], "*");
            g->hidden = flag(node["hidden"]);
            g->icon = scalar(node["icon"]);
            g->interfaceName = scalar(node["interface-name"]);
            g->routingMark = number(node["routing-mark"]);
            groupNames.insert(name);
            groupOrder_.push_back(name);
            pending.emplace_back(node, g);
        }
    }
    for (auto& [node, g] : pending) {
        for (const auto& member : strings(node["proxies"])) {
            // An unknown member is reported and dropped, but the group itself is kept.
            if (proxies_.contains(member) || groupNames.contains(member))
                g->listed.push_back(member);
            else
                reportProblem("proxy group " + g->name + ": '" + member + "' not found");
        }
        // Names listed by hand keep their place and the rest follow in file order: with [B] listed
        // and config proxies A, B, C the result is [B, A, C].
        if (flag(node["include-all"]) || flag(node["include-all-proxies"]))
            for (const auto& name : configProxies_)
                if (std::find(g->listed.begin(), g->listed.end(), name) == g->listed.end())
                    g->listed.push_back(name);
        for (const auto& use : strings(node["use"])) {
            if (providers_.contains(use))
                g->uses.push_back(use);
            else
                reportProblem("proxy group " + g->name + ": proxy provider '" + use + "' not found");
        }
        if (flag(node["include-all"]) || flag(node["include-all-providers"]))
            for (const auto& [name, _] : providers_)
                if (std::find(g->uses.begin(), g->uses.end(), name) == g->uses.end())
                    g->uses.push_back(name);
        proxies_[g->name] = g;
        // The core wraps a group's listed proxies in a provider named after the group.
        if (!g->listed.empty()) {
            // Holds a copy of the listed names without those that come through `use`. A health
            // check on the provider of this name therefore tests fewer proxies than a delay test
            // on the group when both sources are set.
            auto pv = std::make_shared<Provider>();
            pv->name = g->name;
            pv->vehicle = "Compatible";
            pv->proxies = g->listed;
            pv->testUrl = g->testUrl;
            pv->expectedStatus = g->expectedStatus;
            providers_[pv->name] = pv;
        }
    }

    // GLOBAL: DIRECT, REJECT, the config's proxies, then its groups, each in file order.
    std::vector<std::string> everything = {"DIRECT", "REJECT"};
    everything.insert(everything.end(), configProxies_.begin(), configProxies_.end());
    everything.insert(everything.end(), groupOrder_.begin(), groupOrder_.end());
    // A GLOBAL group written in the config takes precedence, and then no Selector is made here.
    if (!groupNames.contains("GLOBAL")) {
        auto g = std::make_shared<Proxy>();
        g->name = "GLOBAL";
        g->type = "Selector";
        g->group = true;
        g->listed = everything;
        proxies_["GLOBAL"] = g;
        // `everything` was copied before this name is added, so the generated GLOBAL does not
        // contain itself. It also comes last in what groups() returns.
        groupOrder_.push_back("GLOBAL");
    }
    // Added after the loop over the groups, so `include-all-providers` does not see this entry.
    auto reserved = std::make_shared<Provider>();
    reserved->name = "default";
    reserved->vehicle = "Compatible";
    reserved->proxies = everything;
    providers_["default"] = reserved;
}

std::vector<std::string> Model::members(const Proxy& group) const {
    // Listed names come first, then those of each provider in `uses` order, with duplicates kept.
    // The list is rebuilt on each call, so a provider update takes effect at once. It is never
    // empty, which the front() and back() calls elsewhere depend on.
    std::vector<std::string> out = group.listed;
    for (const auto& use : group.uses) {
        auto it = providers_.find(use);
        if (it != providers_.end())
            out.insert(out.end(), it->second->proxies.begin(), it->second->proxies.end());
    }
    // A group with nothing left holds only COMPATIBLE, which goes out directly.
    if (out.empty())
        out.push_back("COMPATIBLE");
    return out;
}

// A proxy never tested on this address is judged by its overall state, which the latest test on
// any address set.
bool Model::aliveFor(const Proxy& p, const std::string& url) const {
    auto it = p.extra.find(url);
    return it == p.extra.end() ? p.alive : it->second.alive;
}

// Finds the member a group uses at this moment. Nothing is cached: the answer follows from the
// stored choice, the current members and the recorded tests.
std::string Model::now(const Proxy& group) const {
    std::vector<std::string> all = members(group);
    auto lookup = [&](const std::string& name) -> const Proxy* {
        auto it = proxies_.find(name);
        return it == proxies_.end() ? nullptr : it->second.get();
    };
    if (group.type == "Selector") {
        // The stored choice counts only while it is still a member. It is not cleared otherwise,
        // so it applies again if a provider update brings the name back.
        if (!group.selected.empty() && std::find(all.begin(), all.end(), group.selected) != all.end())
            return group.selected;
        return all.front();
    }
    // A pinned member overrides the automatic choice below, even when its last test failed.
    if (!group.fixed.empty() && std::find(all.begin(), all.end(), group.fixed) != all.end())
        return group.fixed;
    if (group.type == "Fallback") {
        // The first living member in list order wins, whatever its delay; if none is alive, the
        // first member is used.
        for (const auto& name : all)
            if (const Proxy* p = lookup(name); p && aliveFor(*p, group.testUrl))
                return name;
        return all.front();
    }
    if (group.type == "URLTest") {
        std::string best = all.front();
        // Zero means no measured member yet. Living entries have a delay above zero, because
        // record sets `alive` from exactly that.
        int bestDelay = 0;
        for (const auto& name : all) {
            const Proxy* p = lookup(name);
            if (!p)
                continue;
            auto it = p->extra.find(group.testUrl);
            // Only tests on the group's own address count; members without one are passed over. If
            // no member qualifies, the first one stays the answer.
            if (it == p->extra.end() || !it->second.alive || it->second.history.empty())
                continue;
            int d = it->second.history.back().delay;
            // The strict comparison lets the earlier member win a tie: with A at 120, B at 80 and
            // C at 80 the result is B.
            if (bestDelay == 0 || d < bestDelay) {
                best = name;
                bestDelay = d;
            }
        }
        return best;
    }
    return all.front();
}

// The proxy a test through `name` ends at: a group's current choice, followed down.
std::string Model::leafOf(const std::string& name) const {
    std::string at = name;
    // Groups can refer to each other in a circle, so the walk stops after 32 steps and returns the
    // name it has reached. Normally it ends sooner, at a plain proxy or at a name not in proxies_,
    // which is returned as it is.
    for (int depth = 0; depth < 32; ++depth) {
        auto it = proxies_.find(at);
        if (it == proxies_.end() || !it->second->group)
            return at;
        const Proxy& g = *it->second;
        if (g.type == "Relay") {
            std::vector<std::string> all = members(g);
            // A relay is a chain, so its test ends at the last member, while a LoadBalance group
            // stands for its first.
            at = all.back();
        } else if (g.type == "LoadBalance") {
            at = members(g).front();
        } else {
            at = now(g);
        }
    }
    return at;
}

// Writes the shared fields first and then adds those of the kind, returning early for plain
// proxies and relays. It reads proxies_ and providers_ through the group helpers, so the caller
// must hold mutex_.
Json Model::proxyJson(const Proxy& p) const {
    std::map<std::string, Json> f;
    f["name"] = p.name;
    f["type"] = p.type;
    f["alive"] = p.alive;
    f["history"] = historyJson(p.history);
    std::map<std::string, Json> extra;
    for (const auto& [url, state] : p.extra)
        extra[url] = Json{{"alive", state.alive}, {"history", historyJson(state.history)}};
    f["extra"] = sortedObject(extra);
    f["uot"] = p.uot;
    f["xudp"] = p.xudp;
    f["tfo"] = p.tfo;
    f["mptcp"] = p.mptcp;
    f["smux"] = p.smux;
    f["interface"] = p.interfaceName;
    f["dialer-proxy"] = p.dialerProxy;
    f["routing-mark"] = p.routingMark;
    if (!p.group) {
        f["id"] = p.id;
        f["udp"] = p.udp;
        return sortedObject(f);
    }
    // A group has no UDP setting of its own; it reports that of the proxy it currently leads to,
    // or false if that name is unknown.
    std::string leaf = leafOf(p.name);
    auto leafIt = proxies_.find(leaf);
    f["udp"] = leafIt != proxies_.end() && leafIt->second->udp;
    Json all = Json::array();
    for (const auto& m : members(p))
        all.push_back(m);
    f["all"] = all;
    if (p.type == "Relay")
        return sortedObject(f);
    f["hidden"] = p.hidden;
    f["icon"] = p.icon;
    // `now` appears for Selector, URLTest and Fallback, and `fixed` for the last two. LoadBalance
    // gets neither, but does carry the test address and expected status.
    if (p.type == "Selector")
        f["now"] = now(p);
    if (p.type == "URLTest" || p.type == "Fallback") {
        f["now"] = now(p);
        f["fixed"] = p.fixed;
    }
    if (p.type != "Selector") {
        f["testUrl"] = p.testUrl;
        f["expectedStatus"] = p.expectedStatus;
    }
    return sortedObject(f);
}

Answer Model::proxies() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> all;
    for (const auto& [name, p] : proxies_)
        all[name] = proxyJson(*p);
    return jsonAnswer(200, Json{{"proxies", sortedObject(all)}});
}

Answer Model::proxy(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, proxyJson(*it->second));
}

// Sets a Selector's choice or pins an automatic group. The checks run from group name to body,
// group type and member, which decides the answer when several are wrong.
Answer Model::select(const std::string& name, std::string_view body) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return messageAnswer(404, "Resource not found");
    // The false argument turns off parse exceptions; malformed text comes back as a discarded
    // value and is answered with 400. A body of `null` passes this stage with an empty member name
    // and is refused as not existing.
    Json request = Json::parse(body, nullptr, false);
    if (request.is_discarded() || (!request.is_object() && !request.is_null()) ||
        (request.is_object() && request.contains("name") && !request["name"].is_string() &&
         !request["name"].is_null()))
        return messageAnswer(400, "Body invalid");
    Proxy& g = *it->second;
    if (g.type != "Selector" && g.type != "URLTest" && g.type != "Fallback")
        return messageAnswer(400, "Must be a Selector");
    std::string member = request.is_object() ? request.value("name", std::string()) : std::string();
    std::vector<std::string> all = members(g);
    if (std::find(all.begin(), all.end(), member) == all.end())
        return messageAnswer(400, "Selector update error: proxy not exist");
    // The two fields are kept apart because now() reads `selected` for a Selector and `fixed` for
    // the other types, and unfix clears only the latter.
    if (g.type == "Selector")
        g.selected = member;
    else
        g.fixed = member;
    return noContent();
}

Answer Model::unfix(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return messageAnswer(404, "Resource not found");
    if (it->second->type != "URLTest" && it->second->type != "Fallback")
        return messageAnswer(400, "Body invalid");
    // With the pin gone, now() goes back to choosing from the recorded tests.
    it->second->fixed.clear();
    return noContent();
}

// Decides outcome, delay and waiting time without waiting itself; the caller sleeps. The blocking
// built-ins fail first, then scripted timeouts apply, then scripted delays, then the default for
// the name.
Model::Probe Model::probe(const std::string& leaf, long long timeoutMs) const {
    if (leaf == "REJECT" || leaf == "REJECT-DROP" || leaf == "PASS")
        return {Probe::Failed, 0, 0};
    // parseInt accepts negative timeouts. They become 0 here, so a test with a positive delay
    // times out without waiting.
    long long limit = std::max(0LL, timeoutMs);
    if (script_.timeouts.contains(leaf))
        return {Probe::TimedOut, 0, limit};
    auto it = script_.delays.find(leaf);
    int delay = it != script_.delays.end() ? static_cast<int>(it->second) : defaultDelay(leaf);
    // A scripted delay of 0 stands for a proxy that fails at once, not for a very fast one.
    if (delay == 0)
        return {Probe::Failed, 0, 0};
    // A delay equal to the limit already counts as a timeout. With a delay of 200, a limit of 200
    // gives TimedOut after 200 ms, and a limit of 201 gives Ok.
    if (delay >= limit)
        return {Probe::TimedOut, 0, limit};
    return {Probe::Ok, delay, delay};
}

void Model::record(const std::string& name, const std::string& url, int delay) {
    // mutex_ was released during the wait, so the proxy is looked up again; an unknown name is
    // ignored.
    auto it = proxies_.find(name);
    if (it == proxies_.end())
        return;
    Proxy& p = *it->second;
    DelayRecord r{timestamp(), delay};
    // Failures and timeouts arrive with delay 0, so one number carries both the measurement and
    // the living state.
    p.alive = delay > 0;
    p.history.push_back(r);
    if (p.history.size() > kHistory)
        p.history.pop_front();
    // Creates the entry on the first test of an address. The key is the exact text, so a URLTest
    // group sees a result only if it was recorded under the same string as its own address.
    auto& state = p.extra[url];
    state.alive = delay > 0;
    state.history.push_back(r);
    if (state.history.size() > kHistory)
        state.history.pop_front();
}

Answer Model::delayOf(const std::string& name, const Query& query) {
    std::string url = queryValue(query, "url");
    if (!validExpected(queryValue(query, "expected")))
        return messageAnswer(400, "Body invalid");
    // Limited to 16 bits, so the largest timeout a single test accepts is 32767 ms.
    std::optional<long long> timeout = parseInt(queryValue(query, "timeout"), 16);
    if (!timeout)
        return messageAnswer(400, "Body invalid");
    Probe result;
    {
        std::lock_guard lock(mutex_);
        // The leaf is settled before the wait, so a selection changed meanwhile does not affect
        // this test.
        result = probe(leafOf(name), *timeout);
    }
    // An address without an http or https scheme fails without waiting, but is still recorded
    // below.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        result = {Probe::Failed, 0, 0};
    // Sleeping without the lock lets other requests go on during the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(result.waitMs));
    std::lock_guard lock(mutex_);
    // The result goes to the name that was asked for, not to its leaf, so a group builds up a
    // history of its own.
    record(name, url, result.delay);
    if (result.outcome == Probe::TimedOut)
        return messageAnswer(504, "Timeout");
    if (result.outcome == Probe::Failed)
        return messageAnswer(503, "An error occurred in the delay test");
    return jsonAnswer(200, Json{{"delay", result.delay}});
}

Answer Model::proxyDelay(const std::string& name, const Query& query) {
    {
        // The lock must end with this block, because delayOf takes mutex_ itself.
        std::lock_guard lock(mutex_);
        if (!proxies_.contains(name))
            return messageAnswer(404, "Resource not found");
    }
    return delayOf(name, query);
}

// Tests every name at once (so the wait is the slowest test's), recording each.
Answer Model::testAll(const std::vector<std::string>& names, const std::string& url, long long timeoutMs,
                      bool answerMap) {
    // Holds one result per name in the same order; the recording loop below pairs the two lists by
    // index.
    std::vector<Probe> results;
    long long wait = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& name : names) {
            Probe p = probe(leafOf(name), timeoutMs);
            if (!url.starts_with("http://") && !url.starts_with("https://"))
                p = {Probe::Failed, 0, 0};
            // Delays of 80 and 120 wait 120 ms together, while one timeout in the list stretches
            // the wait to the full limit.
            wait = std::max(wait, p.waitMs);
            results.push_back(p);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    std::lock_guard lock(mutex_);
    std::map<std::string, Json> answered;
    for (std::size_t i = 0; i < names.size(); ++i) {
        record(names[i], url, results[i].delay);
        // Failed and timed-out names are recorded but left out of the answer.
        if (results[i].outcome == Probe::Ok)
            answered[names[i]] = results[i].delay;
    }
    if (!answerMap)
        return noContent();
    // A group test with no answer at all becomes 504; a health check has already returned 204
    // above.
    if (answered.empty())
        return messageAnswer(504, "get delay: all proxies timeout");
    return jsonAnswer(200, sortedObject(answered));
}

Answer Model::groups() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& name : groupOrder_)
        list.push_back(proxyJson(*proxies_.at(name)));
    return jsonAnswer(200, Json{{"proxies", list}});
}

Answer Model::group(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = proxies_.find(name);
    // A plain proxy's name is answered with 404 too, as if it did not exist.
    if (it == proxies_.end() || !it->second->group)
        return messageAnswer(404, "Resource not found");
    return jsonAnswer(200, proxyJson(*it->second));
}

Answer Model::groupDelay(const std::string& name, const Query& query) {
    std::vector<std::string> all;
    std::string url = queryValue(query, "url");
    std::optional<long long> timeout;
    {
        std::lock_guard lock(mutex_);
        auto it = proxies_.find(name);
        if (it == proxies_.end() || !it->second->group)
            return messageAnswer(404, "Resource not found");
        if (!validExpected(queryValue(query, "expected")))
            return messageAnswer(400, "Body invalid");
        // A group test accepts 32-bit timeouts, unlike the 16 bits of a single test.
        timeout = parseInt(queryValue(query, "timeout"), 32);
        if (!timeout)
            return messageAnswer(400, "Body invalid");
        Proxy& g = *it->second;
        // Copied while locked, since testAll runs after this block has released mutex_.
        all = members(g);
        // A group test unpins the automatic groups; a URLTest group tests on its own address.
        if (g.type == "URLTest" || g.type == "Fallback")
            g.fixed.clear();
        if (g.type == "URLTest")
            url = g.testUrl;
    }
    return testAll(all, url, *timeout, true);
}

} // namespace standin
