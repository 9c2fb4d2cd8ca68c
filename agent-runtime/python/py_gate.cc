#include "py_gate.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

namespace ostine::bridge {
namespace {

// The gate closes once the owner has run its last exit callback, while it is still
// whole. An interpreter's exit joins its non-daemon threads, calls its `atexit`
// callbacks (last registered first) and then drops each registered entry; only after
// that does it mark itself finalising, free the other threads' states and tear down
// its modules (so the module's own freeing comes too late; `Py_AtExit` functions run
// after the interpreter is gone). A program's shutdown handler registered before the
// import runs after any callback the module registers, and may still run a turn or
// join one. So the gate is closed by the destructor of a capsule, the closer, that the
// module's exit callback holds as its argument; when called, that callback registers
// the closer once more behind every other entry, so the closer goes when the
// interpreter drops its last one.
//
// A program may also drop the entries itself while it goes on (`atexit._clear()`, or
// `atexit._run_exitfuncs()`, which runs and drops them). Those are called from Python
// code, while the interpreter's own exit calls and drops its entries from C, with no
// Python frame on the thread. So a closer that goes while Python code runs on the
// thread is not the exit, unless the interpreter's own exit has already called the
// module's callback (an exit callback that clears the list calls no later entry). The
// gate then stays open and the closer is registered again, though not from inside its
// destructor: the dropping loop would reach the new entry in the same pass. It comes
// back from a pending call of the main interpreter (the interpreter finishes those just
// before its exit callbacks, and runs them once the clearing call returns to Python
// code) and at the next way in, for a sub-interpreter owner.
//
// Closing happens under the gate's mutex, and then the closer waits, with the lock
// given up, until no thread is between passing the gate and holding the lock. So once
// it returns no bridge thread gets in again: a thread either found the gate closed
// before it asked for the lock, or got the lock while the closer was still waiting for
// it and handed it straight back.
struct Gate {
  std::mutex mutex;
  std::condition_variable settled;
  PyInterpreterState* owner = nullptr;
  bool main_interpreter = false;
  bool closed = false;
  std::size_t entering = 0; // passed the gate, not yet holding the lock
  // Read and written only with the owner's lock held.
  bool armed = false;   // a closer is among the owner's exit callbacks
  bool exiting = false; // the owner's own exit has called the module's exit callback
};

// Never destroyed: threads still busy in native code while the process exits may
// pass it after static destructors have run. A forked child gets a new one, since a
// thread that did not survive the fork may have held its mutex.
std::atomic<Gate*> g_gate{nullptr};

Gate& gate() { return *g_gate.load(std::memory_order_acquire); }

void renew_gate_in_child() {
  Gate* old = g_gate.load(std::memory_order_relaxed);
  if (old == nullptr) return;
  auto* fresh = new Gate;
  fresh->owner = old->owner;
  fresh->main_interpreter = old->main_interpreter;
  fresh->closed = old->closed; // the child has one thread: nobody writes it now
  fresh->armed = old->armed;
  fresh->exiting = old->exiting;
  g_gate.store(fresh, std::memory_order_release);
}

// The thread state a turn's thread comes back with while it drives a turn.
thread_local PyThreadState* t_turn_state = nullptr;

// A tool worker's thread state, made by the bridge for the owner. In the main
// interpreter the worker keeps it for its lifetime: making and freeing one maps and
// unmaps its frame stack, which costs far more than a quick tool call, and data
// local to the thread outlives a call as on any Python thread. A sub-interpreter
// counts every thread state it has as a thread still running (it would neither run
// more code nor be destroyed), so there a worker's state lasts one call.
struct WorkerState {
  PyThreadState* state = nullptr;
  ~WorkerState();
};
thread_local WorkerState t_worker;

// Passes the gate and takes the lock with `state`, or, when `state` is null, with a
// new state of the owner for the calling thread. Never returns once the gate has
// closed. Throws std::bad_alloc when no state can be made.
PyThreadState* enter(PyThreadState* state) {
  Gate& g = gate();
  bool closed = false;
  {
    std::lock_guard lock(g.mutex);
    closed = g.closed;
    if (!closed) {
      // Made under the gate's mutex, so never for an interpreter that is finalising.
      if (state == nullptr) state = PyThreadState_New(g.owner);
      if (state == nullptr) throw std::bad_alloc();
      ++g.entering;
    }
  }
  if (closed) park_until_exit();
  // The closer waits for this thread, so the interpreter is still whole when it gets
  // the lock.
  PyEval_RestoreThread(state);
  {
    std::lock_guard lock(g.mutex);
    --g.entering;
    closed = g.closed;
    if (closed && g.entering == 0) g.settled.notify_all();
  }
  if (closed) {
    PyEval_SaveThread();
    park_until_exit();
  }
  return state;
}

WorkerState::~WorkerState() {
  if (state == nullptr) return;
  try {
    enter(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent(); // also gives up the lock
  } catch (...) {
    // The forced unwind of a thread that Python ended while its thread-local data
    // was being freed; nothing else throws here.
    park_until_exit();
  }
}

constexpr const char* kCloserName = "tavrix_agent_runtime_native.exit_gate";

// True while Python code runs on the calling thread. Asks for the frame's globals,
// which, unlike the frame object, are never made on demand, so the answer cannot
// fail for want of memory.
bool python_code_running() { return PyEval_GetGlobals() != nullptr; }

void close_gate() {
  Gate& g = gate();
  bool wait = false;
  {
    std::lock_guard lock(g.mutex);
    g.closed = true;
    wait = g.entering != 0;
  }
  // A sub-interpreter owner left alive is ended while the whole runtime finalises;
  // Python then ends every thread that asks for the lock instead of giving it one,
  // and no waiting thread would ever report back.
  if (wait && Py_IsInitialized()) {
    Py_BEGIN_ALLOW_THREADS
    {
      std::unique_lock lock(g.mutex);
      g.settled.wait(lock, [&] { return g.entering == 0; });
    }
    Py_END_ALLOW_THREADS
  }
  // Nobody drains the queue after this; the owner may be a sub-interpreter whose
  // objects would otherwise outlive it.
  drain_deferred_releases();
}

int rearm_pending(void* /*unused*/);

// The closer's destructor.
void closer_gone(PyObject* /*closer*/) {
  Gate& g = gate();
  g.armed = false;
  if (g.exiting || !python_code_running()) {
    close_gate();
    return;
  }
  // Should the queue be full, the next way in registers it.
  if (g.main_interpreter) (void)Py_AddPendingCall(rearm_pending, nullptr);
}

PyObject* keep_closer(PyObject* /*self*/, PyObject* /*closer*/) { Py_RETURN_NONE; }

PyMethodDef kKeepCloserDef = {"tavrix_agent_runtime_native_exit_gate", keep_closer, METH_O, nullptr};

// Registers the function of `def`, to be called with `closer`, as an exit callback.
bool register_closer(PyMethodDef* def, PyObject* closer) {
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* callback = PyCFunction_New(def, nullptr);
  PyObject* done = callback == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "OO", callback, closer);
  Py_XDECREF(done);
  Py_XDECREF(callback);
  Py_DECREF(atexit);
  return done != nullptr;
}

// Called among the exit callbacks. At the owner's own exit, entries registered now
// are not called any more, and are dropped after every earlier one. Called by a
// program's early run of the list, it does nothing: the closer goes with the list.
PyObject* move_closer_last(PyObject* /*self*/, PyObject* closer) {
  if (python_code_running()) Py_RETURN_NONE;
  gate().exiting = true;
  // Should this fail, the entry that called it still holds the closer, which then
  // goes after every callback has run all the same, only before some later entries.
  if (!register_closer(&kKeepCloserDef, closer)) PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef kMoveCloserDef = {"tavrix_agent_runtime_native_exit", move_closer_last, METH_O, nullptr};

// Registers a new closer behind the module's exit callback; the caller holds the
// owner's lock. False with the Python exception set when that fails.
bool arm(Gate& g) {
  PyObject* closer = PyCapsule_New(&g, kCloserName, closer_gone);
  if (closer == nullptr) return false;
  const bool registered = register_closer(&kMoveCloserDef, closer);
  // A closer that was never registered must not act as it goes.
  if (!registered) PyCapsule_SetDestructor(closer, nullptr);
  Py_DECREF(closer);
  g.armed = registered;
  return registered;
}

int rearm_pending(void* /*unused*/) {
  rearm_gate();
  return 0;
}

} // namespace

bool bind_gate() {
  auto* fresh = new Gate;
  fresh->owner = PyInterpreterState_Get();
  fresh->main_interpreter = fresh->owner == PyInterpreterState_Main();
  g_gate.store(fresh, std::memory_order_release);
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, renew_gate_in_child);
    return true;
  }();
  (void)hooked;
  return arm(*fresh);
}

void rearm_gate() {
  Gate* g = g_gate.load(std::memory_order_acquire);
  if (g == nullptr || g->armed || g->exiting || PyInterpreterState_Get() != g->owner) return;
  {
    std::lock_guard lock(g->mutex);
    if (g->closed) return;
  }
  // The callers have nothing to say about a failure, and no state of theirs is touched.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!arm(*g)) PyErr_Clear(); // tried again at the next way in
  PyErr_Restore(type, value, traceback);
}

bool gate_closed() {
  Gate* g = g_gate.load(std::memory_order_acquire);
  if (g == nullptr) return false;
  std::lock_guard lock(g->mutex);
  return g->closed;
}

void park_until_exit() {
  for (;;) pause();
}

GilGuard::GilGuard() : nested_(holds_gil()) {
  if (nested_) return;
  PyThreadState* own = t_turn_state != nullptr ? t_turn_state : t_worker.state;
  PyThreadState* state = enter(own);
  if (own == nullptr) {
    if (gate().main_interpreter) {
      t_worker.state = state;
    } else {
      made_ = state;
    }
  }
  set_holds_gil(true);
  try {
    drain_deferred_releases();
    rearm_gate();
  } catch (...) {
    // Also the forced unwind that ends the thread: the guard is not made, and its
    // destructor will not run.
    set_holds_gil(false);
    throw;
  }
}

GilGuard::~GilGuard() {
  if (nested_) return;
  // A thread that the finalising interpreter ends never got the lock back; its
  // state is not current and must not be touched.
  if (!holds_gil()) return;
  set_holds_gil(false);
  if (made_ != nullptr) {
    PyThreadState_Clear(made_);
    PyThreadState_DeleteCurrent();
  } else {
    PyEval_SaveThread();
  }
}

TurnRelease release_for_turn() {
  TurnRelease released{PyEval_SaveThread(), t_turn_state};
  set_holds_gil(false);
  t_turn_state = released.state;
  return released;
}

void take_back_after_turn(const TurnRelease& released) {
  try {
    enter(released.state);
  } catch (...) {
    if (handling_forced_unwind()) park_until_exit();
    throw;
  }
  t_turn_state = released.previous;
  set_holds_gil(true);
}

} // namespace ostine::bridge
