// SPDX-License-Identifier: MIT
// Annotations of FSNs and FSLs: each one value of fedfsAnnotation in the
// form RFC 7532 gives it, a quoted key, "=", a quoted value, with "\" and
// '"' escaped by "\" ("owner" = "ops").  The command takes KEY=VALUE (or
// that form itself) and quotes and escapes it; it shows the values apart,
// though the library hands an FSL's values out joined by ",".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace fedfs::tool {

// The stored form of one --annotation argument: KEY=VALUE, split at the
// first "=" (any character in either part, the key not empty), or the
// quoted form itself ("KEY" = "VALUE", a key holding "=" written so).
// Anything else is a usage_error naming option.
std::string annotation_value(std::string_view argument, std::string_view option);

// The values of an annotations string as the library joins them: split at
// each "," outside quotes, so a value holding a comma stays whole.
std::vector<std::string> annotation_values(const char *joined);

// The values as text ("-" for none; escaped, joined by ", ") and as a
// JSON array.
std::string annotations_text(const char *joined);
json annotations_json(const char *joined);

} // namespace fedfs::tool
