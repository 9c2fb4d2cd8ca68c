#pragma once
// The four ways the bridge calls a Python callable. Every failure of the
// callable becomes a value right at the call, so no Python exception ever
// reaches the turn engine - except the internal-fault exception, which must
// end the turn and is rethrown as the C++ `InternalFault`.
#include "py_gate.h" // Python.h comes before any standard header

#include <exception>
#include <string>
#include <string_view>

#include "engine.h"

namespace ostine::bridge {

/// A fault inside the module that aborts a turn (for example run_turn called
/// again from a callback on the turn's thread). run_turn turns it into the
/// Python internal-fault exception.
class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

/// The Python type of the internal-fault exception (derived directly from
/// BaseException); created once at module initialisation.
PyObject* internal_fault_type();
void set_internal_fault_type(PyObject* type);

/// Sets the Python exception that stands for a fault that ended a turn:
/// RuntimeError when the turn's run time could not be had, the internal-fault
/// exception for anything else. Returns null, for the caller to return; the
/// caller holds the lock.
PyObject* raise_fault(const agent::EngineFault& fault);

/// Text call: calls `callable(arg)` under the lock. Answers the str returned
/// (as UTF-8), the error object `{"ok": false, "error": "<Type>: <str>"}` when
/// it raised, or the empty text when it answered anything but an encodable str.
[[nodiscard]] std::string call_python_str(PyObject* callable, std::string_view arg);

/// Yes/no call with one str argument: only a bool answer counts; failure is false.
[[nodiscard]] bool call_python_bool(PyObject* callable, std::string_view arg);

/// No-argument yes/no call: only a bool answer counts; failure is true.
[[nodiscard]] bool call_python_bool_noarg(PyObject* callable);

/// Event call: `emit(kind, data)`; whatever it answers or raises is dropped.
void emit_python(PyObject* emit, std::string_view kind, std::string_view data);

/// The error object text that stands for a raised exception.
[[nodiscard]] std::string error_object_text(std::string_view exception_text);

// Helpers shared with run_turn; the caller holds the lock.

/// "<qualified type name>: <str(exc)>" of the pending exception, which is
/// cleared. Rethrows the internal-fault exception as InternalFault after
/// writing a notice and the traceback to standard error.
[[nodiscard]] std::string take_exception_text();

/// UTF-8 of a str, with unencodable characters (lone surrogates) replaced by U+FFFD.
[[nodiscard]] std::string str_to_utf8_lossy(PyObject* str);

} // namespace ostine::bridge
