/*
 * Lists the open connections and closes them, one by id or all at once. The entries are created
 * from the script when the model is built, and their flags decide what is shown: a listed entry
 * has open set, while a closed one stays in the vector with open cleared and closed set. Each call
 * holds mutex_ for its whole length.
 */
#include "model_parts.hpp"

namespace standin {

// The totals come from counters kept apart from the list, so they need not equal the sum of the
// listed upload and download values.
Answer Model::connections() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& c : connections_) {
        // Passes over entries that have not opened yet as well as those already closed.
        if (!c.open)
            continue;
        const SyntheticConnection& s = c.scripted;
        Json chains = Json::array();
        for (const auto& link : s.chains)
            chains.push_back(link);
        // Apart from the values taken from the script, these are constants; inboundName follows
        // the type, with Tun giving DEFAULT-TUN and any other type DEFAULT-MIXED.
        Json metadata = {
            {"network", s.network},
            {"type", s.type},
            {"sourceIP", s.sourceIp},
            {"destinationIP", s.destinationIp},
            {"sourceGeoIP", nullptr},
            {"destinationGeoIP", nullptr},
            {"sourceIPASN", ""},
            {"destinationIPASN", ""},
            {"sourcePort", s.sourcePort},
            {"destinationPort", s.destinationPort},
            {"inboundIP", ""},
            {"inboundPort", "0"},
            {"inboundName", s.type == "Tun" ? "DEFAULT-TUN" : "DEFAULT-MIXED"},
            {"inboundUser", ""},
            {"host", s.host},
            {"dnsMode", "normal"},
            {"uid", 0},
            {"process", s.process},
            {"processPath", s.processPath},
            {"specialProxy", ""},
            {"specialRules", ""},
            {"remoteDestination", s.destinationIp},
            {"dscp", 0},
            {"sniffHost", ""},
        };
        list.push_back(Json{{"id", s.id},
                            {"metadata", metadata},
                            {"upload", s.upload},
                            {"download", s.download},
                            {"start", c.start},
                            {"chains", chains},
                            {"rule", s.rule},
                            {"rulePayload", s.rulePayload}});
    }
    // No connections is a nil slice in the core: `null`, not [].
    return jsonAnswer(200, Json{{"downloadTotal", downloadTotal_},
                                {"uploadTotal", uploadTotal_},
                                {"connections", list.empty() ? Json(nullptr) : list},
                                {"memory", lastRss_.load()}});
}

Answer Model::closeConnections() {
    std::lock_guard lock(mutex_);
    for (auto& c : connections_)
        if (c.open) {
            c.open = false;
            // Sets the entry apart from one that has not opened yet, where both flags are false.
            c.closed = true;
        }
    return noContent();
}

Answer Model::closeConnection(const std::string& id) {
    std::lock_guard lock(mutex_);
    // The loop does not stop at the first match, so if several open entries share the id, each is
    // closed.
    for (auto& c : connections_)
        if (c.open && c.scripted.id == id) {
            c.open = false;
            c.closed = true;
        }
    return noContent(); // unknown ids too, as the core answers
}

} // namespace standin
