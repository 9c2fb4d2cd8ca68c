#pragma once
// Owning handles for Python references and the interpreter-lock discipline.
//
// A reference may only be released by a thread that holds the interpreter
// lock. The turn's thread runs without the lock for the whole turn and tool
// workers never hold it between calls, so a handle destroyed there hands its
// reference to a queue that is drained the next time the bridge takes the lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace ostine::bridge {

/// True while the calling thread holds the interpreter lock on the bridge's
/// behalf. Tracked by the bridge itself (the interpreter's own check is
/// switched off once sub-interpreters exist), together with the thread state
/// the lock was taken with: while the interpreter finalises, Python ends a
/// thread that tries to take the lock back, and the frames unwound then must
/// see that the lock is no longer theirs.
bool holds_gil();

/// Marks the calling thread as holding (with its current thread state) or not
/// holding the lock; run_turn uses it around its own save and restore of the
/// thread state.
void set_holds_gil(bool held);

/// Releases every queued reference; the caller holds the lock.
void drain_deferred_releases();

/// Takes the interpreter lock (working from any thread, also one Python has
/// never seen) for the guard's lifetime, and drains queued releases. A guard
/// whose thread lost the lock to the finalising interpreter releases nothing.
/// Bridge code takes the lock through `with_gil`, which also handles that end.
class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
  PyThreadState* previous_;
};

/// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] void park_until_exit();

/// Inside a handler: true when what is being handled is no C++ exception, which
/// in the bridge is the forced unwind that ends a thread. A handler for
/// `abi::__forced_unwind&` would bind a reference to the object the unwind does
/// not carry (a null one), so the bridge catches with `...` and asks this.
inline bool handling_forced_unwind() { return std::current_exception() == nullptr; }

/// Runs `call` with the interpreter lock held.
///
/// While the interpreter finalises, a thread that tries to take the lock
/// (here or inside `call`, whenever Python code gives it up for a moment) is
/// ended by Python with a forced unwind. The guard lets that unwind pass, but
/// the turn engine above cannot carry it (its catch-all handlers and coroutine
/// frames would swallow it, which ends the process), so the thread stops here
/// for good and the process's exit ends it.
template <typename F>
decltype(auto) with_gil(F&& call) {
  try {
    GilGuard gil;
    return std::forward<F>(call)();
  } catch (...) {
    if (handling_forced_unwind()) park_until_exit();
    throw;
  }
}

/// A strong reference. Copying needs the lock; destruction does not.
class PyRef {
 public:
  PyRef() = default;
  /// Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  /// Adds a reference; the caller holds the lock.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  /// A second reference to the same object; the caller holds the lock.
  [[nodiscard]] PyRef clone() const { return borrow(obj_); }
  [[nodiscard]] PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  void reset();

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

} // namespace ostine::bridge
