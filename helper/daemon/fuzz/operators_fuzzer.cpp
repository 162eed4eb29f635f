// Reads arbitrary text as the operators file (one decimal uid a line, '#' starts a comment) and holds the
// helper's reading against one written here from that rule alone: whoever may drive the root helper is
// decided by this list, so a line that reads as a uid it does not say, or a uid lost to a neighbouring
// line, must never happen. The installer rewrites the file from the list, so the list must read back.

#include "vonelo/helper/admission.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s for:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// A line's uid: before any '#', between blanks (space, tab, CR), only decimal digits, at most ten of them,
// and below the all-ones uid no account may have.
std::vector<uid_t> byTheRule(std::string_view text) {
    std::vector<uid_t> uids;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line.size() > 10 || line.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        std::uint64_t value = 0;
        for (const char c : line)
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value < static_cast<uid_t>(-1))
            uids.push_back(static_cast<uid_t>(value));
    }
    return uids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<uid_t> uids = vonelo::helper::parseOperators(text);
    if (uids != byTheRule(text))
        fail("the operators read are not the ones the lines say", text);
    std::string written;
    for (const uid_t uid : uids)
        written += std::to_string(uid) + "\n";
    if (vonelo::helper::parseOperators(written) != uids)
        fail("the operators written from the list read back as others", text);
    return 0;
}
