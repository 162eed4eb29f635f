#pragma once

#include <string_view>

#include "vonelo/codesign/codesign.hpp"

namespace vonelo::codesign {

// The maker's anchor certificate this program was built with (PEM).
std::string_view compiledAnchorPem();

// A store holding only the compiled anchor; built on first use, then shared.
const AnchorStore& compiledAnchors();

} // namespace vonelo::codesign
