// quilmarest._taskgate: the task gate of the worker pool (see task_gate.hpp), as a capsule
// with acquire and release functions that block without the GIL; the pool's return of freed
// memory to the system; and the allocator settings a program may choose for itself.
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "qm/qm.hpp"
#include "modules/task_gate.hpp"

using qm::P;

namespace {

// The gate inside a capsule. An object that is not a capsule of this name makes
// PyCapsule_GetPointer set a Python error, which is passed on. The pointer is borrowed: it holds
// only while the capsule lives.
gate::Gate* gate_of(py::handle capsule) {
    void* p = PyCapsule_GetPointer(capsule.ptr(), gate::kCapsule);
    if (!p) qm::throw_pending();
    return static_cast<gate::Gate*>(p);
}

// Python calls this when the last reference to the capsule goes, which ends the gate with it.
void drop_gate(PyObject* capsule) {
    delete static_cast<gate::Gate*>(PyCapsule_GetPointer(capsule, gate::kCapsule));
}

}  // namespace

QM_MODULE(_taskgate) {
    m.set("new_gate", qm::Fn("new_gate", {}, [](qm::Args&) -> py::object {
                          // The capsule owns the gate through drop_gate. It keeps the pointer to
                          // its name rather than a copy, so kCapsule must last as long as any
                          // capsule.
                          PyObject* c = PyCapsule_New(new gate::Gate(), gate::kCapsule, drop_gate);
                          if (!c) qm::throw_pending();
                          // PyCapsule_New returns a new reference; stealing it avoids counting it
                          // twice.
                          return py::reinterpret_steal<py::object>(c);
                      })
                          .doc("A new task gate, not held.")
                          .make());
    m.set("acquire", qm::Fn("acquire", {P("gate"), P("blocking").dflt(py::bool_(true))},
                            [](qm::Args& a) -> py::object {
                                // Unpacked while the GIL is still held, since this touches Python
                                // objects; the wait below needs only the plain pointer.
                                gate::Gate* g = gate_of(a[0]);
                                if (!qm::truthy(a[1])) return py::bool_(g->try_acquire());
                                // Waiting with the GIL held could deadlock: the holder needs the
                                // GIL to call release from Python.
                                qm::without_gil([&] {
                                    g->acquire();
                                });
                                return py::bool_(true);
                            })
                          .doc("Take the gate (waiting without the GIL); with blocking false, "
                               "only when it is free. True when taken.")
                          .make());
    m.set("release", qm::Fn("release", {P("gate")}, [](qm::Args& a) -> py::object {
                         gate_of(a[0])->release();
                         return py::none();
                     })
                         .doc("Let the gate go.")
                         .make());
    m.set("held_here", qm::Fn("held_here", {P("gate")}, [](qm::Args& a) -> py::object {
                           // The answer concerns the thread that makes the call, so it cannot be
                           // asked on behalf of another thread.
                           return py::bool_(gate_of(a[0])->held_here());
                       })
                           .doc("True when the calling thread holds the gate.")
                           .make());
    m.set("give_back_memory", qm::Fn("give_back_memory", {}, [](qm::Args&) -> py::object {
#if defined(__GLIBC__)
                                  // Trimming can take a while and touches no Python object, so
                                  // other Python threads may run meanwhile. Without glibc the
                                  // function does nothing and still returns None.
                                  qm::without_gil([] { malloc_trim(0); });
#endif
                                  return py::none();
                              })
                                  .doc("Give the memory the allocator holds free back to the "
                                       "system (every thread's arena), without the GIL.")
                                  .make());
    m.set("steady_malloc_thresholds",
          qm::Fn("steady_malloc_thresholds", {}, [](qm::Args&) -> py::object {
#if defined(__GLIBC__)
              // The shifts give bytes: 32 << 20 is 33554432 and 2 << 20 is 2097152. mallopt
              // returns 1 on success, and the second call is made only if the first succeeded, so
              // False can also mean that just the first threshold was set. Setting them also stops
              // glibc from adjusting the mmap threshold by itself as blocks are freed.
              const bool ok = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 &&
                              mallopt(M_TRIM_THRESHOLD, 2 << 20) == 1;
              return py::bool_(ok);
#else
              return py::bool_(false);
#endif
          })
              .doc("Fixed allocator thresholds for the whole process (glibc): blocks from "
                   "32 MB are mapped apart, and the free top of every arena beyond 2 MB goes "
                   "back to the system. False where they cannot be set.")
              .make());
    m.set("stats", qm::Fn("stats", {P("gate")}, [](qm::Args& a) -> py::object {
                       // The figures are copied out once, and the dict is then built from that
                       // copy.
                       const gate::Gate::Stats s = gate_of(a[0])->stats();
                       py::dict d;
                       d["taken"] = py::int_(s.taken);
                       d["held"] = py::float_(s.held);
                       d["waits"] = py::int_(s.waits);
                       // A total over all waits, in seconds: waits = 4 and waited = 0.2 mean 0.05
                       // seconds a wait. Check that waits is not 0 before dividing.
                       d["waited"] = py::float_(s.waited);
                       return std::move(d);
                   })
                       .doc("How often the gate was taken, how long it was held in all "
                            "(seconds), how often and how long takers waited for it.")
                       .make());
}
