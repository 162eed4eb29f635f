#pragma once

// Percent-encoding as addresses carry names: the subscription links a site hands the app, the page's
// controller paths, the names the stand-in core's router decodes. Portable: no system call, no locale.

#include <optional>
#include <string>
#include <string_view>

namespace vonelo::platform {

// Every %XX as its byte; nothing when an escape is cut short or is not hexadecimal. '+' stays '+':
// whether it is a form's space is for the caller to say.
std::optional<std::string> percentDecoded(std::string_view text);

// Every byte but the unreserved ones (letters, digits, '-', '.', '_', '~') as %XX, in capitals.
std::string percentEncoded(std::string_view text);

} // namespace vonelo::platform
