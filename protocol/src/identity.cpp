/*
 * Builds code signing requirement strings that differ only in the identifier, which goes between
 * quotes unescaped and so must not contain a quote itself.
 */
#include "vonelo/protocol/identity.hpp"

namespace vonelo::protocol {

std::string codeRequirement(std::string_view identifier) {
    std::string text = "anchor apple generic and identifier ";
    text += '"';
    text += identifier;
    text += '"';
    text += " and certificate leaf[subject.OU] = ";
    text += '"';
    text += kTeamIdentifier;
    text += '"';
    return text;
}

std::string clientRequirement() {
    return codeRequirement(kAppIdentifier);
}

std::string coreRequirement() {
    return codeRequirement(kCoreIdentifier);
}

} // namespace vonelo::protocol
