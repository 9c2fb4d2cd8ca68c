#pragma once
// Owning handles for Python references.
//
// A reference may only be released by a thread that holds the interpreter
// lock. The turn's thread runs without the lock for the whole turn and tool
// workers never hold it between calls, so a handle destroyed there hands its
// reference to a queue that is drained the next time the bridge takes the lock.
// How the bridge takes the lock is `py_gate.h`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
/// holding the lock.
void set_holds_gil(bool held);

/// Releases every queued reference; the caller holds the lock.
void drain_deferred_releases();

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
