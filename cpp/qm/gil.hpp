// Native work without the GIL, and the end the interpreter gives a thread at its exit.
//
// A thread that takes the GIL back once the interpreter is finalising is ended right there
// (pthread_exit: a forced unwind through every native frame above). That unwind has to go
// through: it is never swallowed, nothing on its way touches the interpreter (the thread
// does not hold the GIL), and no frame on its way may be one that must not throw (a
// destructor). So the GIL is taken back in the frame of a function, never by a destructor.
#pragma once

#include <Python.h>

#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace qm {

#if defined(__GLIBCXX__)
// The unwind that ends a thread (pthread_exit). Caught only to be thrown on at once:
//     catch (qm::ThreadEnd&) { throw; } catch (...) { ... }
using ThreadEnd = abi::__forced_unwind;
#else
struct ThreadEnd {};  // threads end without an unwind here: nothing throws it
#endif

// Whether this thread holds the GIL: not while the interpreter ends it (see refs.hpp).
inline bool gil_held() {
    return PyGILState_Check() != 0 && PyGILState_GetThisThreadState() != nullptr;
}

// f() without the GIL, which is taken back here before this returns or throws. When the
// interpreter ends the thread as it takes the GIL back, that unwind goes on from here.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    if constexpr (std::is_void_v<decltype(f())>) {
        without_gil([&] {
            f();
            return true;
        });
    } else {
        PyThreadState* saved = PyEval_SaveThread();
        std::optional<decltype(f())> r;
        try {
            r.emplace(f());
        } catch (ThreadEnd&) {
            throw;
        } catch (...) {
            PyEval_RestoreThread(saved);
            throw;
        }
        PyEval_RestoreThread(saved);
        return std::move(*r);
    }
}

// The interpreter's exit, as the threads that make a module ready see it (see numpy_ready).
// One per process, shared by the package's modules.
struct ExitHold {
    std::atomic<int> inside{0};        // threads making a module ready
    std::atomic<bool> closing{false};  // the exit's hook has run: the interpreter ends next
    std::atomic<bool> late_waited{false};  // a thread waited for the end after the hook in vain
    unsigned long closer = 0;          // the thread that runs the exit (never ended)
    long pid = 0;                      // the process the counts are of (a fork starts anew)
};

// The process's ExitHold, made on first use with its exit hook. Called with the GIL held.
ExitHold* exit_hold();

// pybind11 looks NumPy's C API up once per module, on its first use of NumPy, in a window
// that gives up the GIL and takes it back in a destructor (gil_scoped_release), where the
// end of the thread cannot pass. So each module makes that lookup as it is made, and the
// interpreter's exit (the hook of exit_hold, among the program's exit hooks) waits for
// threads inside it; a thread that would start one once the exit has begun waits without
// the GIL until the interpreter ends it, here (a second at most, once: a later exit hook
// may be joining it). Called with the GIL held.
void numpy_ready();

}  // namespace qm
