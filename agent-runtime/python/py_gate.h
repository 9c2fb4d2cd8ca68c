#pragma once
// How the bridge's threads get into the interpreter that owns the module.
//
// A turn runs without the interpreter lock, and its callbacks take the lock back:
// on the turn's thread with that thread's own thread state, on a tool worker with a
// thread state the bridge made for the owner. (Not through the GIL-state API: it
// serves only the main interpreter, and it makes thread states for an interpreter
// that is going away.) Once the owner begins to finalise no bridge thread may get in
// again: the interpreter frees the thread states of other threads and then the
// bookkeeping that makes new ones, while a turn thread may still be busy in native
// code. So every way in passes one gate, which closes once the owner has run its last
// exit callback, while the interpreter is still whole (a turn started or finishing in
// any exit callback runs as usual); a thread that finds it closed stops for good and
// the process's exit ends it. A program that clears or runs its exit callbacks early
// (`atexit._clear()`, `atexit._run_exitfuncs()`) leaves the gate open.
#include "py_ref.h" // Python.h comes before any standard header

#include <exception>
#include <utility>

namespace ostine::bridge {

/// Binds the gate to the calling interpreter, the module's owner, and registers with
/// that interpreter's exit what closes it after the last exit callback. The caller
/// holds the lock; answers false with the Python exception set when that cannot be
/// registered.
[[nodiscard]] bool bind_gate();

/// Puts the gate's closer back among the owner's exit callbacks when the program
/// dropped them early; does nothing otherwise. The caller holds the lock.
void rearm_gate();

/// True once the gate has closed: the owner's exit is past its exit callbacks. The
/// caller holds the lock.
[[nodiscard]] bool gate_closed();

/// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] void park_until_exit();

/// Inside a handler: true when what is being handled is no C++ exception, which
/// in the bridge is the forced unwind that ends a thread. A handler for
/// `abi::__forced_unwind&` would bind a reference to the object the unwind does
/// not carry (a null one), so the bridge catches with `...` and asks this.
inline bool handling_forced_unwind() { return std::current_exception() == nullptr; }

/// Holds the interpreter lock for its lifetime, taken through the gate (parking the
/// thread for good once the gate has closed), and drains queued releases. On
/// a thread that already holds the lock on the bridge's behalf it does nothing.
/// Bridge code takes the lock through `with_gil`, which also handles a thread that
/// Python ends.
class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  bool nested_;
  PyThreadState* made_ = nullptr; // a state made for this call only, freed with the guard
};

/// Runs `call` with the interpreter lock held.
///
/// A thread that was in Python code when the gate closed is one of the interpreter's
/// daemon threads from then on: when it asks for the lock back
/// (inside `call`, whenever Python code gives it up for a moment) after finalising
/// began, Python ends it with a forced unwind. The guard lets that unwind pass, but
/// the turn engine above cannot carry it (its catch-all handlers and coroutine
/// frames would swallow it, which ends the process), so the thread stops here for
/// good and the process's exit ends it.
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

/// run_turn's release of the lock for a whole turn on the calling thread: the
/// turn's callbacks on that thread come back with the thread state saved here.
struct TurnRelease {
  PyThreadState* state;
  PyThreadState* previous; // a turn nested on a tool worker restores the worker's
};
[[nodiscard]] TurnRelease release_for_turn();

/// The hand-off back to run_turn's caller: takes the lock back through the gate
/// (parking the thread for good once the gate has closed).
void take_back_after_turn(const TurnRelease& released);

} // namespace ostine::bridge
