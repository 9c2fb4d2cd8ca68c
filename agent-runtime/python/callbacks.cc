#include "callbacks.h"

#include "json_reader.h"
#include "wire.h"
#include "py_str.h"

namespace ostine::bridge {
namespace {

PyObject* g_internal_fault_type = nullptr;

// The UTF-8 content of a str answer, or nothing when it is no str or holds a
// lone surrogate. Any conversion error is cleared.
bool str_answer(PyObject* obj, std::string& out) {
  if (obj == nullptr || !PyUnicode_Check(obj)) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// A NumPy boolean scalar answers like a bool; it is recognised by its type's
// name so that NumPy need not be present.
bool is_bool_like(PyObject* obj) {
  if (PyBool_Check(obj)) return true;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  PyObject* name = PyObject_GetAttrString(type, "__name__");
  bool numpy_bool = false;
  if (module != nullptr && name != nullptr && PyUnicode_Check(module) && PyUnicode_Check(name)) {
    numpy_bool = PyUnicode_CompareWithASCIIString(module, "numpy") == 0 &&
                 (PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                  PyUnicode_CompareWithASCIIString(name, "bool") == 0);
  }
  Py_XDECREF(module);
  Py_XDECREF(name);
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

} // namespace

PyObject* internal_fault_type() { return g_internal_fault_type; }
void set_internal_fault_type(PyObject* type) { g_internal_fault_type = type; }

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
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);

  if (g_internal_fault_type != nullptr && type != nullptr &&
      PyErr_GivenExceptionMatches(type, g_internal_fault_type)) {
    std::string message;
    if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
      message = str_to_utf8_lossy(s);
      Py_DECREF(s);
    }
    PyErr_Clear();
    PySys_WriteStderr("tavrix_agent_runtime_native: internal fault raised inside a callback: %.500s\n",
                      message.c_str());
    PyErr_Display(type, value, tb);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    throw InternalFault(message);
  }

  std::string text;
  if (type != nullptr) {
    if (PyObject* qualname = PyObject_GetAttrString(type, "__qualname__")) {
      if (PyUnicode_Check(qualname)) text = str_to_utf8_lossy(qualname);
      Py_DECREF(qualname);
    }
    PyErr_Clear();
  }
  text += ": ";
  PyObject* s = value != nullptr ? PyObject_Str(value) : nullptr;
  if (s != nullptr && PyUnicode_Check(s)) {
    text += str_to_utf8_lossy(s);
  } else {
    text += "<exception str() failed>";
  }
  Py_XDECREF(s);
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

std::string error_object_text(std::string_view exception_text) {
  std::string out = "{\"ok\": false, \"error\": ";
  append_json_string(out, exception_text);
  out.push_back('}');
  return out;
}

std::string call_python_str(PyObject* callable, std::string_view arg) {
  GilGuard gil;
  PyObject* py_arg = utf8_to_str(arg);
  PyObject* result = nullptr;
  if (py_arg != nullptr) {
    result = PyObject_CallOneArg(callable, py_arg);
    Py_DECREF(py_arg);
  }
  if (result == nullptr) return error_object_text(take_exception_text());
  std::string answer;
  str_answer(result, answer);
  Py_DECREF(result);
  return answer;
}

bool call_python_bool(PyObject* callable, std::string_view arg) {
  GilGuard gil;
  PyObject* py_arg = utf8_to_str(arg);
  PyObject* result = nullptr;
  if (py_arg != nullptr) {
    result = PyObject_CallOneArg(callable, py_arg);
    Py_DECREF(py_arg);
  }
  if (result == nullptr) {
    (void)take_exception_text();
    return false;
  }
  bool answer = is_bool_like(result) && truth(result, false);
  Py_DECREF(result);
  return answer;
}

bool call_python_bool_noarg(PyObject* callable) {
  GilGuard gil;
  PyObject* result = PyObject_CallNoArgs(callable);
  if (result == nullptr) {
    (void)take_exception_text();
    return true;
  }
  bool answer = is_bool_like(result) ? truth(result, true) : true;
  Py_DECREF(result);
  return answer;
}

void emit_python(PyObject* emit, std::string_view kind, std::string_view data) {
  GilGuard gil;
  PyObject* py_kind = utf8_to_str(kind);
  PyObject* py_data = utf8_to_str(data);
  PyObject* result = nullptr;
  if (py_kind != nullptr && py_data != nullptr) {
    PyObject* args[] = {py_kind, py_data};
    result = PyObject_Vectorcall(emit, args, 2, nullptr);
  }
  Py_XDECREF(py_kind);
  Py_XDECREF(py_data);
  if (result == nullptr) {
    if (PyErr_Occurred()) (void)take_exception_text();
    return;
  }
  Py_DECREF(result);
}

} // namespace ostine::bridge

