// Native work without the GIL, and the end the interpreter gives a thread at its exit.
//
// A thread that takes the GIL back once the interpreter is finalising is ended right there
// (pthread_exit: a forced unwind through every native frame above). That unwind has to go
// through: it is never swallowed, nothing on its way touches the interpreter (the thread
// does not hold the GIL), and no frame on its way may be one that must not throw (a
// destructor). So the GIL is taken back in the frame of a function, never by a destructor.
#pragma once

#include <Python.h>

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

}  // namespace qm
