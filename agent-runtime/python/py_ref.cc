#include "py_ref.h"

#include <mutex>
#include <vector>

namespace ostine::bridge {
namespace {

thread_local bool t_holds_gil = false;

std::mutex& deferred_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PyObject*>& deferred() {
  static std::vector<PyObject*> v;
  return v;
}

} // namespace

bool holds_gil() { return t_holds_gil; }
void set_holds_gil(bool held) { t_holds_gil = held; }

void drain_deferred_releases() {
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred_mutex());
    batch.swap(deferred());
  }
  // Releasing may run arbitrary destructors, so no bridge lock is held here.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

GilGuard::GilGuard() : state_(PyGILState_Ensure()), was_held_(t_holds_gil) {
  t_holds_gil = true;
  drain_deferred_releases();
}

GilGuard::~GilGuard() {
  t_holds_gil = was_held_;
  PyGILState_Release(state_);
}

void PyRef::reset() {
  PyObject* obj = std::exchange(obj_, nullptr);
  if (obj == nullptr) return;
  if (t_holds_gil) {
    Py_DECREF(obj);
    return;
  }
  std::lock_guard lock(deferred_mutex());
  deferred().push_back(obj);
}

} // namespace ostine::bridge
