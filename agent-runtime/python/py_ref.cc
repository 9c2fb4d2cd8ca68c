#include "py_ref.h"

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

// Never destroyed: a turn thread still busy in native code while the process
// exits may hand it a reference after static destructors have run.
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};
Deferred& deferred() {
  static Deferred* queue = new Deferred;
  return *queue;
}

} // namespace

bool holds_gil() { return t_lock_state != nullptr && t_lock_state == current_thread_state(); }
void set_holds_gil(bool held) { t_lock_state = held ? current_thread_state() : nullptr; }

void drain_deferred_releases() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred().mutex);
    batch.swap(deferred().objects);
  }
  // Releasing may run arbitrary destructors, so no bridge lock is held here.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

void PyRef::reset() {
  PyObject* obj = std::exchange(obj_, nullptr);
  if (obj == nullptr) return;
  if (holds_gil()) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(deferred().mutex);
  deferred().objects.push_back(obj);
}

} // namespace ostine::bridge
