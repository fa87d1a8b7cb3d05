// quilmarest._toolkit_probe: a small module that exercises the native toolkit in tests.
#include "qm/qm.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using qm::P;

namespace {

// ---------------------------------------------------------------- the end of the interpreter
// A thread that waits without the GIL until the interpreter has finished finalising (the last
// exit hook of Py_AtExit runs), and comes back only then: the interpreter ends it as it takes
// the GIL back, later than any other moment it could. The hook holds the process until the
// threads that waited have ended (their unwind has gone through every frame above them).

std::mutex g_exit_mu;
std::condition_variable g_exit_cv;
bool g_exiting = false;
int g_waiting = 0;
pthread_key_t g_ended_key;

void thread_ended(void*) {
    std::lock_guard<std::mutex> lock(g_exit_mu);
    --g_waiting;
    g_exit_cv.notify_all();
}

void at_last_exit() {
    std::unique_lock<std::mutex> lock(g_exit_mu);
    g_exiting = true;
    g_exit_cv.notify_all();
    g_exit_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_waiting == 0; });
}

void hold_exit() {
    static bool held = [] {
        pthread_key_create(&g_ended_key, thread_ended);
        return Py_AtExit(at_last_exit) == 0;
    }();
    if (!held) qm::raise(PyExc_RuntimeError, "no exit hook left");
}

// ---------------------------------------------------------------- the stack of an abort
// Writes the native stack of the thread that aborts to stderr (symbols as the dynamic linker
// knows them, else library and offset), then lets the abort go on as it would have. A second
// thread aborting meanwhile waits for the first to end the process, so one whole stack shows.

std::atomic_flag g_abort_taken = ATOMIC_FLAG_INIT;

void write_abort_stack(int) {
    if (g_abort_taken.test_and_set()) {
        for (;;) pause();
    }
    static const char head[] = "native stack of the aborting thread:\n";
    if (write(2, head, sizeof head - 1) >= 0) {
        void* frames[256];
        backtrace_symbols_fd(frames, backtrace(frames, 256), 2);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGABRT, &dfl, nullptr);  // abort() raises again and ends the process
}

void show_stack_on_abort() {
    void* warm[1];
    backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    struct sigaction act {};
    act.sa_handler = write_abort_stack;
    sigemptyset(&act.sa_mask);
    if (sigaction(SIGABRT, &act, nullptr) != 0)
        qm::raise(PyExc_OSError, "no handler for SIGABRT");
}

class Counter : public qm::GenBody {
public:
    explicit Counter(long n) : n_(n) {}
    std::optional<py::object> resume(py::handle sent) override {
        if (!sent.is_none()) i_ = sent.cast<long>();
        if (i_ >= n_) return std::nullopt;
        return py::int_(i_++);
    }
    std::optional<py::object> throw_in(py::object exc) override {
        if (py::isinstance(exc, py::module_::import("builtins").attr("KeyError"))) {
            i_ = n_;
            return py::str("caught");
        }
        qm::raise_obj(exc);
    }
    void close() override { qm::print("closed at", i_); }

private:
    long n_, i_ = 0;
};

// A generator whose one step calls body() and lets the Python error it raises go.
class Catching : public qm::GenBody {
public:
    explicit Catching(py::object body) : body_(std::move(body)) {}
    std::optional<py::object> resume(py::handle) override {
        if (done_) return std::nullopt;
        done_ = true;
        qm::python_error([&] { body_(); });
        return py::str("caught");
    }
    void drop() override { qm::let_go(body_); }

private:
    py::object body_;
    bool done_ = false;
};

}  // namespace

QM_MODULE(_toolkit_probe) {
    m.import("os.path").from("os.path", {"basename as helper"});
    m.from("dataclasses", {"dataclass"});
    m.from("contextlib", {"AbstractContextManager"});

    m.set("positional",
          qm::Fn("positional", {P("a"), P("b").ann("int"), P("c").dflt(py::int_(1))},
                 [](qm::Args& a) { return py::make_tuple(a.get(0), a.get(1), a.get(2)); })
              .ret("tuple")
              .make());
    m.set("typed",
          qm::Fn("typed",
                 {P("i").typed("int"), P("s").typed("str").none(), P("d").typed("dict").none(),
                  P("f").ann("float").chk(qm::Check::FloatConv).dflt(py::float_(0.5)),
                  P("rest").varpos(), P("opts").varkw()},
                 [](qm::Args& a) {
                     return py::make_tuple(a.get(0), a.get(1), a.get(2), a.get(3), a.get(4),
                                           a.get(5));
                 })
              .make());
    m.set("int_result", qm::Fn("int_result", {P("value")}, [](qm::Args& a) { return a.get(0); })
                            .ret_check(qm::Check::Int)
                            .make());
    m.set("use_global", qm::Fn("use_global", {P("path").typed("str")}, [](qm::Args& a) {
                            return qm::g("helper")(a[0]);
                        }).make());
    m.set("fail_bare", qm::Fn("fail_bare", {}, [](qm::Args&) -> py::object {
                           qm::raise_bare(PyExc_NotImplementedError);
                       }).make());
    m.set("shout", qm::Fn("shout", {P("text")}, [](qm::Args& a) {
                       qm::print(qm::format("<{}>", a[0]));
                       qm::warn("shouted");
                       return py::none();
                   }).make());
    // Calls `target(n_components=1, **kw)`: a repeated keyword is the caller's mistake.
    m.set("forward", qm::Fn("forward", {P("target"), P("kw").varkw()}, [](qm::Args& a) {
                         py::dict kw = py::reinterpret_borrow<py::dict>(a[1]);
                         return a[0](py::arg("n_components") = 1, **kw);
                     }).make());
    m.set("as_int", qm::Fn("as_int", {P("value")}, [](qm::Args& a) {
                        return py::int_(a[0].cast<long>());
                    }).make());
    m.set("count_up", qm::Fn("count_up", {P("n").typed("int")}, [](qm::Args& a) {
                          return qm::make_generator(std::make_unique<Counter>(a[0].cast<long>()),
                                                    "count_up");
                      }).make());

    // body() under qm::on_error or qm::then_always (`how`), with a clean-up that calls note()
    // and then fails as `fails` says: "cast" (a conversion error), "memory" (out of memory),
    // "python" (a Python error) or "" (not at all).
    m.set("guarded",
          qm::Fn("guarded", {P("how").typed("str"), P("body"), P("note"), P("fails").typed("str")},
                 [](qm::Args& a) -> py::object {
                     const std::string how = a[0].cast<std::string>();
                     const std::string fails = a[3].cast<std::string>();
                     auto body = [&] { return py::object(a[1]()); };
                     auto clean = [&] {
                         a[2]();
                         if (fails == "cast") py::str("x").cast<long>();
                         if (fails == "memory") throw std::bad_alloc();
                         if (fails == "python") qm::raise(PyExc_KeyError, "clean-up");
                     };
                     if (how == "on_error") return qm::on_error(body, clean);
                     return qm::then_always(body, clean);
                 })
              .make());

    // body(), its Python error caught by the toolkit and let go as `how` says: "dropped" (the
    // caught error unused), "handled" (its text returned), "replaced" (on_python_error whose
    // on_error raises a KeyError instead), "generator" (caught in a generator's step).
    m.set("let_error_go",
          qm::Fn("let_error_go", {P("how").typed("str"), P("body")},
                 [](qm::Args& a) -> py::object {
                     const std::string how = a[0].cast<std::string>();
                     py::object body = a.get(1);
                     if (how == "dropped") {
                         qm::python_error([&] { body(); });
                         return py::str("dropped");
                     }
                     if (how == "handled") {
                         qm::PyError e = qm::python_error([&] { body(); });
                         if (!e) return py::none();
                         if (!e.matches(PyExc_Exception)) e.rethrow();
                         return py::str(e.value());
                     }
                     if (how == "replaced") {
                         qm::on_python_error([&] { body(); }, [](py::handle) {
                             qm::raise(PyExc_KeyError, "replaced");
                         });
                         return py::none();
                     }
                     py::object gen =
                         qm::make_generator(std::make_unique<Catching>(body), "let_error_go");
                     return py::object(qm::builtin("next")(gen));
                 })
              .make());

    m.set("show_stack_on_abort", qm::Fn("show_stack_on_abort", {}, [](qm::Args&) -> py::object {
                                     show_stack_on_abort();
                                     return py::none();
                                 }).make());
    m.set("hold_the_end", qm::Fn("hold_the_end", {}, [](qm::Args&) -> py::object {
                              hold_exit();
                              return py::none();
                          }).make());
    // Waits without the GIL until the interpreter has finished finalising (see at_last_exit),
    // or, earlier, until the interpreter's exit waits for the threads making a module of the
    // package ready (a thread held inside that cannot wait for the end: the end waits for it);
    // returns `value` when the interpreter is not ended within `timeout` seconds.
    // How many threads wait in `wait_for_the_end`. Asked with the GIL held, a thread counted
    // there waits without it: a program that sees it may end, the thread is held at its spot.
    m.set("waiting_for_the_end", qm::Fn("waiting_for_the_end", {}, [](qm::Args&) -> py::object {
                                     std::lock_guard<std::mutex> lock(g_exit_mu);
                                     return py::int_(g_waiting);
                                 }).make());
    m.set("wait_for_the_end",
          qm::Fn("wait_for_the_end", {P("value"), P("timeout").dflt(py::float_(60.0))},
                 [](qm::Args& a) -> py::object {
                     hold_exit();
                     const qm::ExitHold* exit = qm::exit_hold();
                     const double timeout = a[1].cast<double>();
                     {
                         std::lock_guard<std::mutex> lock(g_exit_mu);
                         ++g_waiting;
                     }
                     pthread_setspecific(g_ended_key, &g_ended_key);
                     py::object value = a.get(0);
                     qm::without_gil([&] {
                         const auto until = std::chrono::steady_clock::now() +
                                            std::chrono::duration<double>(timeout);
                         std::unique_lock<std::mutex> lock(g_exit_mu);
                         while (!g_exiting && !(exit->closing && exit->inside > 0) &&
                                std::chrono::steady_clock::now() < until)
                             g_exit_cv.wait_for(lock, std::chrono::milliseconds(2));
                     });
                     {
                         std::lock_guard<std::mutex> lock(g_exit_mu);
                         --g_waiting;
                     }
                     pthread_setspecific(g_ended_key, nullptr);
                     return value;
                 })
              .make());

    // A class on a Python base with the whole range of member kinds.
    qm::ClassBuilder c("Box", py::make_tuple(qm::g("AbstractContextManager")));
    c.doc("A box of values.");
    c.attr("kind", py::str("box"));
    c.method(qm::Fn("__init__",
                    {P("self"), P("label").typed("str").kwonly(),
                     P("size").typed("int").kwonly().dflt(py::int_(3))},
                    [](qm::Args& a) {
                        py::object sup = py::module_::import("builtins")
                                             .attr("super")(a.owner(), a.self());
                        sup.attr("__init__")();
                        a.self().attr("__dict__")["closed"] = py::bool_(false);
                        a.self().attr("__dict__")["label"] = a.get(1);
                        a.self().attr("__dict__")["_size"] = a.get(2);
                        return py::none();
                    })
                 .compiled()
                 .ret("None"));
    c.method(qm::Fn("__exit__", {P("self"), P("exc").varpos()}, [](qm::Args& a) {
        a.self().attr("closed") = py::bool_(true);
        return py::none();
    }));
    c.method(qm::Fn("describe", {P("self")}, [](qm::Args& a) {
        return qm::format("{}:{}", a.self().attr("label"), a.self().attr("size"));
    }));
    c.property(qm::Fn("size", {P("self")}, [](qm::Args& a) { return a.self().attr("_size"); }),
               qm::Fn("size", {P("self"), P("value").typed("int")}, [](qm::Args& a) {
                   a.self().attr("_size") = a.get(1);
                   return py::none();
               }));
    c.staticmethod(qm::Fn("double", {P("x")}, [](qm::Args& a) { return a[0] * py::int_(2); }));
    c.classmethod(qm::Fn("make", {P("cls"), P("label").typed("str")}, [](qm::Args& a) {
        return a.self()(py::arg("label") = a.get(1));
    }));
    m.cls(c);

    qm::ClassBuilder r("Record");
    r.doc("A record.");
    r.field("x", "int").field("y", "np.ndarray").field("tag", "str", py::none());
    r.method(qm::Fn("total", {P("self")}, [](qm::Args& a) { return a.self().attr("x"); }));
    m.set("Record", qm::dataclass(r.build()));
}
