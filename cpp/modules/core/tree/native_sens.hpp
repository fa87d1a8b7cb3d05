// The lightweight k-means sensitivities of a node's rows computed natively, shared by the
// chunk layer and the tree build: the coreset object ends in the state its own
// `compute_sensitivities` leaves (tests compare the two).
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "kernels/chunk_sens.hpp"
#include "modules/task_gate.hpp"
#include "qm/qm.hpp"

namespace nsens {

// The worker pool (quilmarest.common.ThreadPoolManager's one instance) once the package's
// pool module is loaded and a pool was made, else None.
inline py::object worker_pool() {
    PyObject* mod = PyImport_GetModule(py::str("quilmarest.common").ptr());
    if (!mod) {
        PyErr_Clear();
        return py::none();
    }
    py::object common = py::reinterpret_steal<py::object>(mod);
    return py::getattr(py::getattr(common, "ThreadPoolManager"), "_instance", py::none());
}

// Whether the module's worker pool class may start worker threads: not once the interpreter
// is ending (a program's exit hook at work), when the work runs on the calling thread. A pool
// class that does not say can always start them.
inline bool pool_may_start() {
    py::object pool_cls = qm::g("ThreadPoolManager");
    py::object ask = py::getattr(pool_cls, "can_start_workers", py::none());
    return ask.is_none() || qm::truthy(ask());
}

// The pool's task gate when this thread holds it (a pool worker running a task), else null.
// The pool is made once per process and keeps its gate: once found, the gate's capsule is kept
// here and the lookups skipped.
inline gate::Gate* held_gate() {
    static PyObject* kept = nullptr;  // a reference to the capsule, never let go
    static gate::Gate* found = nullptr;
    if (!found) {
        py::object pool = worker_pool();
        if (pool.is_none()) return nullptr;
        py::object capsule =
            py::getattr(py::getattr(pool, "task_lock", py::none()), "handle", py::none());
        if (capsule.is_none()) return nullptr;
        auto* g = static_cast<gate::Gate*>(PyCapsule_GetPointer(capsule.ptr(), gate::kCapsule));
        if (!g) {
            PyErr_Clear();
            return nullptr;
        }
        kept = capsule.release().ptr();
        found = g;
    }
    return found->held_here() ? found : nullptr;
}

// True on a pool worker running a task (it holds the task gate).
inline bool on_pool_task() { return held_gate() != nullptr; }

// f() with the task gate `g` let go, then `retake()` to take it back, also when f throws; a
// thread the interpreter ends leaves the gate free.
template <class F, class R>
void with_gate_let_go(gate::Gate* g, F&& f, R&& retake) {
    g->release();
    qm::then_always(f, retake);
}

// f(), native numeric work, without the GIL. On a pool worker holding the pool's task gate the
// gate is let go too, and taken back before the GIL, so that other tasks run their interpreter
// work meanwhile and a worker coming back waits on the gate rather than on the GIL. Called
// with the GIL held; it is held again when this returns or throws.
template <class F>
void native_stretch(F&& f) {
    gate::Gate* g = held_gate();
    qm::without_gil([&] {
        if (g)
            with_gate_let_go(g, f, [&] { g->acquire(); });
        else
            f();
    });
}

// f(), interpreter work that may wait long (with the GIL), with the task gate let go on a pool
// worker holding it, so that the other workers go on meanwhile; the gate is taken back without
// the GIL, and before it, as in native_stretch.
template <class F>
void gate_let_go(F&& f) {
    gate::Gate* g = held_gate();
    if (g)
        with_gate_let_go(g, f, [&] { qm::without_gil([&] { g->acquire(); }); });
    else
        f();
}

inline py::object loaded_module(const char* name) {
    PyObject* mod = PyImport_GetModule(py::str(name).ptr());
    if (!mod) {
        if (PyErr_Occurred()) qm::throw_pending();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(mod);
}

// For the package's own k-means class with a lightweight algorithm and no further settings
// (a random state, a dtype name): whether the algorithm works per feature.
inline std::optional<bool> lightweight_per_feature(py::handle coreset_cls, py::handle params) {
    py::object kc = loaded_module("quilmarest.core.coreset.kcentroid");
    if (kc.is_none() || !py::reinterpret_borrow<py::object>(coreset_cls).is(kc.attr("CoresetKMeans")))
        return std::nullopt;
    std::string alg = "lightweight";
    if (!params.is_none()) {
        if (!PyDict_Check(params.ptr())) return std::nullopt;
        for (auto kv : py::reinterpret_borrow<py::dict>(params)) {
            const std::string key = py::str(kv.first);
            if (key == "algorithm") {
                if (!py::isinstance<py::str>(kv.second)) return std::nullopt;
                alg = py::str(kv.second);
            } else if (key == "dtype") {
                if (!kv.second.is_none() && !py::isinstance<py::str>(kv.second)) return std::nullopt;
            } else if (key != "random_state") {
                return std::nullopt;
            }
        }
    }
    if (alg == "lightweight") return false;
    if (alg == "lightweight_per_feature") return true;
    return std::nullopt;
}

// Leaves on the coreset what the k-means class's compute_sensitivities(X=X, w=w) leaves, the
// lightweight sensitivities being `sens`.
inline void set_sensitivities(py::handle coreset, py::handle w, py::handle sens, bool per_feature) {
    py::object np = py::module_::import("numpy");
    coreset.attr("data_weights") =
        w.is_none() ? py::object(py::none())
                    : py::object(np.attr("asarray")(w, py::arg("dtype") = "float64").attr("ravel")());
    coreset.attr("sensitivity_f") =
        loaded_module("quilmarest.core.coreset.kcentroid").attr("sensitivity_lightweight");
    py::object kwargs = coreset.attr("sensitivity_kwargs");
    kwargs[py::str("return_info")] = coreset.attr("enable_estimation");
    if (per_feature) kwargs[py::str("per_feature")] = py::bool_(true);
    coreset.attr("sensitivities") = sens;
}

// Computes the sensitivities of X (a C-contiguous 2-d float array) under the weights w (None,
// or a plain 1-d numeric array of one weight per row) into `coreset`, as its
// `compute_sensitivities(X=X, w=w)` would. False, with nothing changed, when the rows are not
// of that kind or hold a NaN or an infinity.
inline bool set_lightweight_sensitivities(py::handle coreset, py::handle X, py::handle w,
                                          bool per_feature) {
    if (!py::isinstance<py::array>(X)) return false;
    py::array xa = py::reinterpret_borrow<py::array>(X);
    const auto item = xa.itemsize();
    if (xa.ndim() != 2 || xa.dtype().kind() != 'f' || (item != 4 && item != 8) ||
        !(xa.flags() & py::array::c_style))
        return false;
    const bool f32 = item == 4;
    const char* tname = f32 ? "float32" : "float64";
    const int64_t n = xa.shape(0), d = xa.shape(1);
    if (n == 0) return false;
    py::array wt;
    bool ones = false;  // the weights are all 1, filled in the stretch
    if (w.is_none()) {
        wt = f32 ? py::array(py::array_t<float>(n)) : py::array(py::array_t<double>(n));
        ones = true;
    } else {
        if (!py::isinstance<py::array>(w)) return false;
        py::array wa = py::reinterpret_borrow<py::array>(w);
        const char kind = wa.dtype().kind();
        if (wa.ndim() != 1 || wa.shape(0) != n || (kind != 'f' && kind != 'i' && kind != 'u'))
            return false;
        wt = py::module_::import("numpy").attr("ascontiguousarray")(wa, py::arg("dtype") = tname);
    }
    py::array outT = f32 ? py::array(py::array_t<float>(n)) : py::array(py::array_t<double>(n));
    py::array out64 = py::array_t<double>(n);
    qk::ChunkSensStatus st;
    native_stretch([&] {
        if (ones) {
            if (f32)
                std::fill_n(static_cast<float*>(wt.mutable_data()), n, 1.0f);
            else
                std::fill_n(static_cast<double*>(wt.mutable_data()), n, 1.0);
        }
        st = f32 ? qk::lightweight_rows(static_cast<const float*>(xa.data()),
                                        static_cast<const float*>(wt.data()), n, d, per_feature,
                                        static_cast<float*>(outT.mutable_data()),
                                        static_cast<double*>(out64.mutable_data()))
                 : qk::lightweight_rows(static_cast<const double*>(xa.data()),
                                        static_cast<const double*>(wt.data()), n, d, per_feature,
                                        static_cast<double*>(outT.mutable_data()),
                                        static_cast<double*>(out64.mutable_data()));
    });
    if (st != qk::ChunkSensStatus::ok) return false;
    set_sensitivities(coreset, w, n < 20 ? out64 : outT, per_feature);
    return true;
}

}  // namespace nsens
