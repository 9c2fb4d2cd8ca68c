// The Python surface of the turn engine: the module `tavrix_agent_runtime_native`
// and its one function, `run_turn`.
//
// run_turn binds and checks its arguments and reads its three JSON texts with
// the interpreter lock held, builds the loop over the callback-backed roles,
// then releases the lock for the whole turn; each callback takes the lock for
// its own call only, through the gate of `py_gate.h`, and so does the hand-off
// back to the caller. References are released only with the lock held.
#include "py_gate.h" // Python.h comes before any standard header

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "adapters.h"
#include "callbacks.h"
#include "json_reader.h"
#include "py_str.h"
#include "wire.h"

namespace ostine::bridge {
namespace {

constexpr const char* kModuleName = "tavrix_agent_runtime_native";
constexpr const char* kVersion = "1.0.7";
constexpr long kCoreLoopApiVersion = 1;

constexpr int kParamCount = 19;
const char* kParamNames[kParamCount + 1] = {
    "config_json",      "messages_json",         "tools_json",          "provider_name",
    "provider_model",   "emit",                  "stream_llm",          "next_stream_chunk",
    "exec_tool",        "tool_concurrency_safe", "tool_dedup_exempt",   "sync_history",
    "sync_context",     "before_completion",     "post_tool_result",    "poll_control",
    "pre_step",         "on_request_error",      "wrap_up_may_drop_tools", nullptr};
constexpr int kTextParams = 5;

// The signature line alone: Python shows it and no docstring.
constexpr const char* kRunTurnDoc =
    "run_turn(config_json, messages_json, tools_json, provider_name, provider_model, emit, stream_llm, "
    "next_stream_chunk, exec_tool, tool_concurrency_safe, tool_dedup_exempt, sync_history, sync_context, "
    "before_completion, post_tool_result, poll_control, pre_step, on_request_error, wrap_up_may_drop_tools)\n"
    "--\n\n";

// A thread that is driving a turn must not start another one from a callback.
thread_local bool t_driving_turn = false;

// Marks the lock as held by the bridge for run_turn's own stretches and
// restores the previous mark on the way out (a nested call from a callback
// runs inside that callback's guard).
class HeldMark {
 public:
  HeldMark() : previous_(holds_gil()) { set_holds_gil(true); }
  ~HeldMark() { set_holds_gil(previous_); }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

 private:
  bool previous_;
};

PyObject* raise_runtime(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

// Parses one of the JSON arguments; a fault becomes RuntimeError.
std::optional<Json> parse_argument(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) {
    raise_runtime(parsed.error().to_string());
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::string result_text(const agent::CoreLoop& loop) {
  std::string out = "{";
  if (const auto& usage = loop.usage()) {
    std::string usage_text;
    write_usage(usage_text, *usage);
    // The usage members stand at the top level, ahead of `history`.
    out.append(usage_text, 1, usage_text.size() - 2);
    out.push_back(',');
  }
  out.append("\"history\":");
  write_messages(out, loop.history());
  out.push_back('}');
  return out;
}

PyObject* run_turn_impl(PyObject* args, PyObject* kwargs) {
  PyObject* arg[kParamCount] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOOOOOOOOOOO:run_turn", const_cast<char**>(kParamNames),
                                   &arg[0], &arg[1], &arg[2], &arg[3], &arg[4], &arg[5], &arg[6], &arg[7],
                                   &arg[8], &arg[9], &arg[10], &arg[11], &arg[12], &arg[13], &arg[14],
                                   &arg[15], &arg[16], &arg[17], &arg[18])) {
    return nullptr;
  }

  std::string_view text[kTextParams];
  for (int i = 0; i < kTextParams; ++i) {
    if (!PyUnicode_Check(arg[i])) {
      PyErr_Format(PyExc_TypeError, "run_turn() argument '%s' must be str, not %.200s", kParamNames[i],
                   Py_TYPE(arg[i])->tp_name);
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(arg[i], &size);
    if (data == nullptr) return nullptr; // UnicodeEncodeError from a lone surrogate
    text[i] = std::string_view(data, static_cast<std::size_t>(size));
  }

  // Past the exit callbacks no callback gets in any more, and the turn would wait for them forever.
  // While the whole runtime finalises (when an owner sub-interpreter left alive runs its exit
  // callbacks) a thread that gives up the lock never gets it back, this one included.
  if (gate_closed() || !Py_IsInitialized()) return raise_runtime("run_turn called after the interpreter began to exit");
  rearm_gate();

  auto config_value = parse_argument(text[0]);
  if (!config_value) return nullptr;
  auto messages_value = parse_argument(text[1]);
  if (!messages_value) return nullptr;
  auto tools_value = parse_argument(text[2]);
  if (!tools_value) return nullptr;

  agent::LoopConfig config = agent::LoopConfig::from_json(*config_value);
  auto messages = messages_from_value(*messages_value);
  if (!messages) return raise_runtime(messages.error());
  std::vector<Json> tools;
  if (tools_value->is_array()) tools = std::move(tools_value->get_ref<Json::array_t&>());

  auto ref = [&](int i) { return PyRef::borrow(arg[i]); };
  auto turn_fault = std::make_shared<TurnFault>();
  auto provider =
      std::make_shared<CallbackProvider>(std::string(text[3]), std::string(text[4]), ref(6), ref(7), turn_fault);
  auto executor = std::make_shared<CallbackExecutor>(ref(8), ref(9), ref(10), turn_fault);
  std::optional<agent::CoreLoop> loop;
  loop.emplace(
      agent::CoreLoop(std::move(config), std::move(provider), std::move(executor))
          .with_tools(std::move(tools))
          .with_hooks(std::make_shared<CallbackHooks>(ref(13), ref(14), ref(16), ref(17), ref(18), turn_fault))
          .with_poll_control(make_poll_control(ref(15), turn_fault))
          .with_history_observer(make_history_observer(ref(11), turn_fault))
          .with_context_observer(make_context_observer(ref(12), turn_fault)));
  agent::EmitFn emit = make_emit(ref(5), turn_fault);

  if (t_driving_turn) {
    return raise_fault({"run_turn called from a callback on a thread that is already driving a turn"});
  }

  std::optional<agent::EngineFault> fault;
  std::string result;
  const TurnRelease released = release_for_turn();
  t_driving_turn = true;
  try {
    if (auto ran = loop->run_emitting(std::move(*messages), std::move(emit)); !ran) fault = std::move(ran.error());
    if (!fault && !turn_fault->message()) result = result_text(*loop);
  } catch (const std::exception& e) {
    fault = agent::EngineFault{e.what()};
  }
  t_driving_turn = false;
  take_back_after_turn(released);
  drain_deferred_releases();
  loop.reset(); // releases the callables' references with the lock held
  emit = nullptr;

  // A fault recorded by a callback outranks what the engine made of it.
  if (fault && fault->kind == agent::EngineFault::Kind::RuntimeUnavailable) return raise_fault(*fault);
  if (auto message = turn_fault->message()) return raise_fault({std::move(*message)});
  if (fault) return raise_fault(*fault);
  return utf8_to_str(result);
}

// No C++ exception may reach the interpreter: memory exhaustion becomes
// MemoryError, anything else the internal-fault exception.
PyObject* run_turn(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  HeldMark held;
  try {
    return run_turn_impl(args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_fault({e.what()});
  }
}

PyMethodDef kMethods[] = {
    {"run_turn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_turn)),
     METH_VARARGS | METH_KEYWORDS, kRunTurnDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "",  // empty docstring
    0,   // no per-module state
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// One module object per process, bound to the first interpreter that imports
// it. The owner is known by its id: ids are never reused, while the address of
// a destroyed interpreter's state may be given to the next one.
PyObject* g_module = nullptr;
constexpr std::int64_t kNoOwner = -1;
std::int64_t g_owner = kNoOwner;

// Adds the attributes in their order (run_turn comes with the method table)
// and lists each in __all__; the first failure stops it.
bool fill_module(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", kVersion) != 0) return false;
  if (PyModule_AddIntConstant(module, "CORELOOP_API_VERSION", kCoreLoopApiVersion) != 0) return false;
  PyObject* all = Py_BuildValue("[sss]", "run_turn", "__version__", "CORELOOP_API_VERSION");
  if (all == nullptr) return false;
  if (PyModule_AddObject(module, "__all__", all) != 0) {
    Py_DECREF(all);
    return false;
  }
  return true;
}

PyObject* init_module() {
  const std::int64_t interp = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interp == kNoOwner) return nullptr;
  if (g_owner != kNoOwner && interp != g_owner) {
    PyErr_SetString(PyExc_ImportError,
                    "tavrix_agent_runtime_native can only be used by the first interpreter that imported it");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  if (internal_fault_type() == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "tavrix_agent_runtime_native.InternalFault",
        "An internal fault of the native module aborted the turn.", PyExc_BaseException, nullptr);
    if (type == nullptr) return nullptr;
    set_internal_fault_type(type);
  }
  PyObject* module = PyModule_Create(&kModuleDef);
  if (module == nullptr) return nullptr;
  if (!fill_module(module) || !bind_gate()) {
    Py_DECREF(module);
    return nullptr;
  }
  g_owner = interp;
  g_module = module;
  Py_INCREF(g_module); // the process keeps its own reference
  return module;
}

} // namespace
} // namespace ostine::bridge

PyMODINIT_FUNC PyInit_tavrix_agent_runtime_native(void) { return ostine::bridge::init_module(); }
