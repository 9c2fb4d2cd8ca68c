// A benchmark-only extension (never shipped): times, inside the interpreter,
// what the bridge does to hand `sync_history` its argument - write the
// transcript as a compact JSON array of messages and make a str of it.
//
//   _bridge_bench.history_seconds(messages_json, repetitions) -> (median seconds, str)
#include "py_str.h" // Python.h comes before any standard header

#include <algorithm>
#include <chrono>
#include <vector>

#include "json_reader.h"
#include "wire.h"

namespace {

// Kept between calls, as the history observer keeps its buffer for the whole turn.
std::string g_text;

PyObject* history_seconds(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  int repetitions = 0;
  if (!PyArg_ParseTuple(args, "s#i", &data, &size, &repetitions)) return nullptr;
  auto value = ostine::bridge::parse_json(std::string_view(data, static_cast<std::size_t>(size)));
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().to_string().c_str());
    return nullptr;
  }
  auto messages = ostine::bridge::messages_from_value(*value);
  if (!messages) {
    PyErr_SetString(PyExc_ValueError, messages.error().c_str());
    return nullptr;
  }
  std::vector<double> samples;
  PyObject* last = nullptr;
  for (int i = 0; i < std::max(repetitions, 1); ++i) {
    Py_XDECREF(last);
    auto start = std::chrono::steady_clock::now();
    g_text.clear();
    ostine::bridge::write_messages(g_text, *messages);
    last = ostine::bridge::utf8_to_str(g_text);
    auto end = std::chrono::steady_clock::now();
    if (last == nullptr) return nullptr;
    samples.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  PyObject* result = Py_BuildValue("(dN)", samples[samples.size() / 2], last);
  return result;
}

// Where the time of history_seconds goes: (median seconds writing the text,
// median seconds making the str of it).
PyObject* history_parts_seconds(PyObject*, PyObject* args) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  int repetitions = 0;
  if (!PyArg_ParseTuple(args, "s#i", &data, &size, &repetitions)) return nullptr;
  auto value = ostine::bridge::parse_json(std::string_view(data, static_cast<std::size_t>(size)));
  if (!value) {
    PyErr_SetString(PyExc_ValueError, value.error().to_string().c_str());
    return nullptr;
  }
  auto messages = ostine::bridge::messages_from_value(*value);
  if (!messages) {
    PyErr_SetString(PyExc_ValueError, messages.error().c_str());
    return nullptr;
  }
  std::vector<double> write_samples;
  std::vector<double> str_samples;
  std::string& text = g_text;
  for (int i = 0; i < std::max(repetitions, 1); ++i) {
    auto start = std::chrono::steady_clock::now();
    text.clear();
    ostine::bridge::write_messages(text, *messages);
    auto written = std::chrono::steady_clock::now();
    PyObject* str = ostine::bridge::utf8_to_str(text);
    auto end = std::chrono::steady_clock::now();
    if (str == nullptr) return nullptr;
    Py_DECREF(str);
    write_samples.push_back(std::chrono::duration<double>(written - start).count());
    str_samples.push_back(std::chrono::duration<double>(end - written).count());
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return Py_BuildValue("(dd)", median(write_samples), median(str_samples));
}

PyMethodDef kMethods[] = {
    {"history_seconds", history_seconds, METH_VARARGS, nullptr},
    {"history_parts_seconds", history_parts_seconds, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_bridge_bench", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit__bridge_bench(void) { return PyModule_Create(&kModule); }
