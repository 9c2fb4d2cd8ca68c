#include "callbacks.h"

#include <array>
#include <initializer_list>

#include "json_reader.h"
#include "py_str.h"
#include "wire.h"

namespace ostine::bridge {
namespace {

PyObject* g_internal_fault_type = nullptr;

// The one way the bridge calls Python: takes the lock, makes a str of each
// text, calls `callable` with them and hands the answer (null, with the
// exception pending, when the call or a conversion failed) to `read` while
// the lock is still held.
template <typename Read>
decltype(auto) call_python(PyObject* callable, std::initializer_list<std::string_view> texts, Read&& read) {
  return with_gil([&]() -> decltype(auto) {
    std::array<PyRef, 2> refs;
    std::array<PyObject*, 2> args{};
    std::size_t n = 0;
    for (std::string_view text : texts) {
      refs[n] = PyRef::steal(utf8_to_str(text));
      if (!refs[n]) return read(PyRef());
      args[n] = refs[n].get();
      ++n;
    }
    return read(PyRef::steal(PyObject_Vectorcall(callable, args.data(), n, nullptr)));
  });
}

// The UTF-8 content of a str answer, or the empty text when it is no str or
// holds a lone surrogate. Any conversion error is cleared.
std::string str_answer(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// A NumPy boolean scalar answers like a bool; it is recognised by its type's
// name so that NumPy need not be present.
bool is_bool_like(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  bool numpy_bool = false;
  if (module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get())) {
    numpy_bool = PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                 (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                  PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
  }
  PyErr_Clear();
  return numpy_bool;
}

// Truth of a bool-like answer; a failing truth test counts as `fallback`.
bool truth(PyObject* obj, bool fallback) {
  int t = PyObject_IsTrue(obj);
  if (t < 0) {
    PyErr_Clear();
    return fallback;
  }
  return t == 1;
}

// str(obj) as UTF-8, or nothing when str() fails or answers no str.
std::optional<std::string> str_of(PyObject* obj) {
  if (obj == nullptr) return std::nullopt;
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s || !PyUnicode_Check(s.get())) return std::nullopt;
  return str_to_utf8_lossy(s.get());
}

} // namespace

PyObject* internal_fault_type() { return g_internal_fault_type; }
void set_internal_fault_type(PyObject* type) { g_internal_fault_type = type; }

PyObject* raise_fault(const agent::EngineFault& fault) {
  PyObject* type = fault.kind == agent::EngineFault::Kind::RuntimeUnavailable ? PyExc_RuntimeError
                                                                              : g_internal_fault_type;
  PyErr_SetString(type, fault.message.c_str());
  return nullptr;
}

std::string str_to_utf8_lossy(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  std::string out;
  Py_ssize_t n = PyUnicode_GetLength(str);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 cp = PyUnicode_ReadChar(str, i);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    append_utf8(out, cp);
  }
  PyErr_Clear();
  return out;
}

std::string take_exception_text() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_tb = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef tb = PyRef::steal(raw_tb);
  if (tb && value) PyException_SetTraceback(value.get(), tb.get());

  if (g_internal_fault_type != nullptr && type && PyErr_GivenExceptionMatches(type.get(), g_internal_fault_type)) {
    std::string message = str_of(value.get()).value_or("");
    PyErr_Clear();
    PySys_WriteStderr("tavrix_agent_runtime_native: internal fault raised inside a callback: %.500s\n",
                      message.c_str());
    PyErr_Display(type.get(), value.get(), tb.get());
    throw InternalFault(message);
  }

  std::string text;
  if (type) {
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) text = str_to_utf8_lossy(qualname.get());
    PyErr_Clear();
  }
  text += ": ";
  text += str_of(value.get()).value_or("<exception str() failed>");
  PyErr_Clear();
  return text;
}

std::string error_object_text(std::string_view exception_text) {
  std::string out = "{\"ok\": false, \"error\": ";
  append_json_string(out, exception_text);
  out.push_back('}');
  return out;
}

std::string call_python_str(PyObject* callable, std::string_view arg) {
  return call_python(callable, {arg}, [](PyRef result) {
    if (!result) return error_object_text(take_exception_text());
    return str_answer(result.get());
  });
}

bool call_python_bool(PyObject* callable, std::string_view arg) {
  return call_python(callable, {arg}, [](PyRef result) {
    if (!result) {
      (void)take_exception_text();
      return false;
    }
    return is_bool_like(result.get()) && truth(result.get(), false);
  });
}

bool call_python_bool_noarg(PyObject* callable) {
  return call_python(callable, {}, [](PyRef result) {
    if (!result) {
      (void)take_exception_text();
      return true;
    }
    return is_bool_like(result.get()) ? truth(result.get(), true) : true;
  });
}

void emit_python(PyObject* emit, std::string_view kind, std::string_view data) {
  call_python(emit, {kind, data}, [](PyRef result) {
    if (!result && PyErr_Occurred()) (void)take_exception_text();
  });
}

} // namespace ostine::bridge
