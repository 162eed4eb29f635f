// Reads arbitrary text as a configuration object and holds what the member reader accepts, refuses and
// prints against the JSON library itself: the guard prints profiles with the reader, the helper and the
// page read them back with the library, and any byte of difference would be a profile that changes under
// the user's hands. After the guard, both forms must still print the same.

#include "vonelo/protocol/core_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using OrderedJSON = nlohmann::ordered_json;
using vonelo::protocol::config_object::Members;
using vonelo::protocol::config_object::Refusal;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s for:\n%.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// The depth of arrays and objects, the outermost counting as one, as the reader counts it.
std::size_t depthOf(const OrderedJSON& value) {
    if (!value.is_structured())
        return 0;
    std::size_t deepest = 0;
    for (const auto& element : value)
        deepest = std::max(deepest, depthOf(element));
    return deepest + 1;
}

std::string printed(const OrderedJSON& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/false, OrderedJSON::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto members = Members::parse(text);
    // The library's strict parse without exceptions: discarded when it refuses the text.
    OrderedJSON library =
        OrderedJSON::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    const bool libraryTakesObject = library.is_object();

    if (!members) {
        switch (members.error()) {
        case Refusal::notAnObject:
            if (libraryTakesObject)
                fail("the reader refused an object the library takes", text);
            break;
        case Refusal::tooDeep:
            if (libraryTakesObject && depthOf(library) <= vonelo::protocol::maxConfigNesting)
                fail("the reader called an object too deep that is not", text);
            break;
        case Refusal::leftToLibrary:
            break;
        }
        return 0;
    }
    if (!libraryTakesObject)
        fail("the reader took a text the library refuses or that is no object", text);
    if (depthOf(library) > vonelo::protocol::maxConfigNesting)
        fail("the reader took an object nested past the limit", text);
    if (members->dump() != printed(library))
        fail("the reader prints the object unlike the library", text);
    for (const auto& [key, value] : library.items()) {
        if (!members->contains(key) || members->value(key) != value)
            fail("a member's value differs from the library's", text);
    }

    vonelo::protocol::config_object::guardControllerMembers(*members);
    vonelo::protocol::guardControllerMembers(library);
    if (members->dump() != printed(library))
        fail("the guarded reader prints unlike the guarded library object", text);
    return 0;
}
