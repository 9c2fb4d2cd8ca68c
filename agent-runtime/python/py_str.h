#pragma once
// Building Python str objects from the UTF-8 texts the bridge writes.
//
// The interpreter's UTF-8 decoder widens its buffer as it meets wider
// characters and checks every byte on the way; for the large mixed-script
// texts that cross the boundary (the whole transcript before every model
// request) that costs several times what writing the text did. Knowing that
// the text is UTF-8 we made ourselves, one scan finds the length and the
// widest character, and the str is filled in place at its final width.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace ostine::bridge {

/// A new str holding `text` (UTF-8), or null with a Python exception set.
/// Malformed UTF-8 falls back to the interpreter's decoder with replacement.
[[nodiscard]] PyObject* utf8_to_str(std::string_view text);

} // namespace ostine::bridge
