/*
 * Turns the config's rule lines into the JSON objects the controller lists. readRules passes each
 * scalar line to ruleJson, which splits it at its commas and renames the type, and stores the
 * result in rules_ in file order. rules() returns those objects as they stand, under mutex_. The
 * rules are not matched against traffic, nor are their targets checked against the known proxies.
 */
#include "model_parts.hpp"

namespace standin {

namespace {

// A type missing from the table is passed through unchanged, so the rule is still listed. IP-CIDR
// and IP-CIDR6 share one name.
std::string ruleTypeName(std::string_view configType) {
    static const std::map<std::string, std::string, std::less<>> names = {
        {"DOMAIN", "Domain"},
        {"DOMAIN-SUFFIX", "DomainSuffix"},
        {"DOMAIN-KEYWORD", "DomainKeyword"},
        {"DOMAIN-REGEX", "DomainRegex"},
        {"GEOSITE", "GeoSite"},
        {"GEOIP", "GeoIP"},
        {"SRC-GEOIP", "SrcGeoIP"},
        {"IP-ASN", "IPASN"},
        {"SRC-IP-ASN", "SrcIPASN"},
        {"IP-CIDR", "IPCIDR"},
        {"IP-CIDR6", "IPCIDR"},
        {"SRC-IP-CIDR", "SrcIPCIDR"},
        {"IP-SUFFIX", "IPSuffix"},
        {"SRC-IP-SUFFIX", "SrcIPSuffix"},
        {"SRC-PORT", "SrcPort"},
        {"DST-PORT", "DstPort"},
        {"IN-PORT", "InPort"},
        {"IN-USER", "InUser"},
        {"IN-NAME", "InName"},
        {"IN-TYPE", "InType"},
        {"PROCESS-NAME", "ProcessName"},
        {"PROCESS-PATH", "ProcessPath"},
        {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
        {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
        {"NETWORK", "Network"},
        {"UID", "Uid"},
        {"DSCP", "DSCP"},
        {"RULE-SET", "RuleSet"},
        {"AND", "AND"},
        {"OR", "OR"},
        {"NOT", "NOT"},
        {"SUB-RULE", "SubRules"},
        {"MATCH", "Match"},
    };
    auto it = names.find(configType);
    return it == names.end() ? std::string(configType) : it->second;
}

std::string trim(std::string_view s) {
    // Text made up of blanks gives npos for both positions; the check on `b` then returns an empty
    // string before the length is computed.
    std::size_t b = s.find_first_not_of(" \t");
    std::size_t e = s.find_last_not_of(" \t");
    return b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
}

// "TYPE,payload,target[,options]"; logic rules carry a parenthesised payload with commas inside.
std::optional<Json> ruleJson(std::string_view line) {
    std::size_t comma = line.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    std::string type = trim(line.substr(0, comma));
    std::string_view rest = line.substr(comma + 1);
    std::string payload, target;
    // MATCH has no payload: "MATCH,DIRECT" gives an empty payload and the target DIRECT.
    if (type == "MATCH") {
        target = trim(rest.substr(0, rest.find(',')));
    } else {
        std::size_t end = std::string_view::npos;
        if (type == "AND" || type == "OR" || type == "NOT") {
            // In "AND,((NETWORK,UDP),(DST-PORT,443)),REJECT" the inner commas lie at depth 1 or 2.
            // The first comma at depth 0 is the one before REJECT, so the whole bracketed part
            // becomes the payload.
            int depth = 0;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (rest[i] == '(')
                    ++depth;
                else if (rest[i] == ')')
                    --depth;
                else if (rest[i] == ',' && depth == 0) {
                    end = i;
                    break;
                }
            }
        } else {
            end = rest.find(',');
        }
        // Without this comma there is no target, and the line counts as unreadable.
        if (end == std::string_view::npos)
            return std::nullopt;
        payload = trim(rest.substr(0, end));
        std::string_view after = rest.substr(end + 1);
        // Options after the target are dropped: "GEOIP,CN,DIRECT,no-resolve" gives payload CN and
        // target DIRECT. With no further comma, find returns npos and substr takes the rest.
        target = trim(after.substr(0, after.find(',')));
    }
    // The count of entries is only known for geodata, which the stand-in does not load.
    return Json{{"type", ruleTypeName(type)}, {"payload", payload}, {"proxy", target}, {"size", -1}};
}

} // namespace

void Model::readRules(const YAML::Node& root) {
    if (const YAML::Node list = root["rules"]; list && list.IsSequence()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // An entry that is a map or a list is treated like an unreadable line.
            std::optional<Json> rule = list[i].IsScalar() ? ruleJson(list[i].Scalar()) : std::nullopt;
            if (!rule) {
                // The reported index is the position in the file. Skipped entries leave no gap in
                // rules_, so later rules move up.
                reportProblem("rules[" + std::to_string(i) + "]: cannot read '" + scalar(list[i]) + "'");
                continue;
            }
            rules_.push_back(*rule);
        }
    }
}

Answer Model::rules() {
    std::lock_guard lock(mutex_);
    Json list = Json::array();
    for (const auto& r : rules_)
        list.push_back(r);
    return jsonAnswer(200, Json{{"rules", list}});
}

} // namespace standin
