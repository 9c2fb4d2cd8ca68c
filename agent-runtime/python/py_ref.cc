#include "py_ref.h"

#include <unistd.h>

#include <mutex>
#include <vector>

namespace ostine::bridge {
namespace {

// The thread state this thread took the lock with on the bridge's behalf, or
// null while it does not hold it.
thread_local PyThreadState* t_lock_state = nullptr;

PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

std::mutex& deferred_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PyObject*>& deferred() {
  static std::vector<PyObject*> v;
  return v;
}

// A thread that Python had not seen before its first callback (a tool worker)
// would otherwise get a fresh interpreter thread state for every call and
// lose it again at the end of the call; creating and freeing one maps and
// unmaps its frame stack, which costs far more than the call itself. The
// first guard on such a thread keeps the state for the thread's lifetime, and
// the thread gives it up when it ends (an idle worker ends after a while).
// Once the interpreter is shutting down it frees the states of all threads
// itself, and nothing may be asked of it any more.
struct PinnedThreadState {
  bool pinned = false;
  ~PinnedThreadState() {
    if (!pinned || !Py_IsInitialized()) return;
    PyGILState_STATE state = PyGILState_Ensure();
    (void)state;                          // this thread's state is not current: UNLOCKED
    PyGILState_Release(PyGILState_LOCKED); // drops the pin
    PyGILState_Release(PyGILState_UNLOCKED); // the last count: frees the state and the lock
  }
};
thread_local PinnedThreadState t_pinned;

} // namespace

bool holds_gil() { return t_lock_state != nullptr && t_lock_state == current_thread_state(); }
void set_holds_gil(bool held) { t_lock_state = held ? current_thread_state() : nullptr; }

void park_until_exit() {
  for (;;) pause();
}

void drain_deferred_releases() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred_mutex());
    batch.swap(deferred());
  }
  // Releasing may run arbitrary destructors, so no bridge lock is held here.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

GilGuard::GilGuard() : state_(), previous_(t_lock_state) {
  const bool new_to_python = PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (new_to_python && !t_pinned.pinned) {
    (void)PyGILState_Ensure(); // the pin: one more count, released when the thread ends
    t_pinned.pinned = true;
  }
  t_lock_state = current_thread_state();
  try {
    drain_deferred_releases();
  } catch (...) {
    // Also the forced unwind that ends the thread: the guard is not made, and
    // its destructor will not run.
    t_lock_state = previous_;
    throw;
  }
}

GilGuard::~GilGuard() {
  const bool still_ours = holds_gil();
  t_lock_state = previous_;
  // A thread that the finalising interpreter ends never got the lock back;
  // its state is not current and must not be released.
  if (still_ours) PyGILState_Release(state_);
}

void PyRef::reset() {
  PyObject* obj = std::exchange(obj_, nullptr);
  if (obj == nullptr) return;
  if (holds_gil()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(deferred_mutex());
  deferred().push_back(obj);
}

} // namespace ostine::bridge
