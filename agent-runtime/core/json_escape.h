// The one JSON string escaper of the module, shared by the engine's writers and the
// bridge's wire writers.
#pragma once

#include <string>
#include <string_view>

namespace ostine::agent {

/// Appends `text` as a quoted JSON string. Only the quotation mark, the reverse solidus
/// and the control characters are escaped (\b \t \n \f \r by name, the others as \u00xx);
/// every other byte, non-ASCII included, is copied as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ostine::agent
