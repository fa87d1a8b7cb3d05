// Toolkit for building Python modules of classes from C++.
//
// Native functions behave like Python functions: they bind as methods, carry
// names, defaults, annotation texts and a signature, check declared argument
// types and can be wrapped by staticmethod, classmethod, property and
// abc.abstractmethod. Classes are made by calling their metaclass with an
// ordered namespace, so they can derive from Python classes and be subclassed
// and patched from Python.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qm/gil.hpp"
#include "qm/pyops.hpp"

namespace py = pybind11;

namespace qm {

// ---------------------------------------------------------------- errors

// Raise `type` with a message (the exception carries exactly that text).
[[noreturn]] void raise(PyObject* type, const std::string& msg);
[[noreturn]] void raise(py::handle type, const std::string& msg);
// Raise `type` with no arguments at all (empty `args`).
[[noreturn]] void raise_bare(PyObject* type);
[[noreturn]] void raise_bare(py::handle type);
// Raise an already-built exception instance or class.
[[noreturn]] void raise_obj(py::handle exc);
// Re-throw the pending Python error as a C++ exception (after a failed C-API call).
[[noreturn]] void throw_pending();

// Lets go of `o` here, in the frame of a function, at once. An object whose freeing must be
// done by a given point (a database cursor or connection, a generator over one) is let go this
// way; a reference a destructor lets go is freed only at the end of the native call (see
// refs.hpp): the unwind that ends the thread as it takes the GIL back cannot pass a destructor
// (see gil.hpp).
inline void let_go(py::object& o) {
    PyObject* p = o.release().ptr();
    if (p && (Py_IsInitialized() || qm_holds_gil_finalising())) Py_DECREF(p);
}
template <class... More>
void let_go(py::object& o, More&... more) {
    let_go(o);
    (let_go(more), ...);
}

// Keeps `o` (the reference is taken over) until the next drop_deferred. For what a destructor
// lets go whose freeing may run Python (the last reference of a pybind11 object, see refs.hpp;
// an error's __del__, the frames of its traceback and their locals): that Python may give up
// the GIL, and a thread ended as it takes the GIL back cannot unwind through a destructor (see
// gil.hpp). Without the GIL (a thread being ended) the reference is kept for good.
void defer_drop(PyObject* o) noexcept;
// Lets go of what defer_drop kept, here, the pending error (if any) set aside meanwhile. Runs
// in the frame of a function holding the GIL: at the end of every native call (a function, a
// generator step or finalisation, a module body) and as python_error starts.
void drop_deferred();

// A Python error taken out of the handler that caught it (see python_error), or none. What is
// done about it (a test that may call Python, a fallback, a note, another error) runs after the
// handler has ended, for the reason given at on_python_error. What it still holds when it goes
// is let go at the next drop_deferred, never by its destructor: freeing an error may run Python.
class PyError {
public:
    PyError() = default;
    PyError(PyError&& o) noexcept : type_(o.type_), value_(o.value_), trace_(o.trace_) {
        o.type_ = o.value_ = o.trace_ = nullptr;
    }
    PyError& operator=(PyError&& o) noexcept {
        if (this != &o) {
            defer();
            type_ = o.type_;
            value_ = o.value_;
            trace_ = o.trace_;
            o.type_ = o.value_ = o.trace_ = nullptr;
        }
        return *this;
    }
    PyError(const PyError&) = delete;
    PyError& operator=(const PyError&) = delete;
    ~PyError() { defer(); }

    // The pending Python error, taken out of the interpreter (empty when there is none).
    static PyError take_pending() {
        PyError e;
        PyErr_Fetch(&e.type_, &e.value_, &e.trace_);
        return e;
    }
    explicit operator bool() const { return type_ != nullptr; }
    // Whether the error is of `kind` (a class or a tuple of them).
    bool matches(py::handle kind) const {
        return PyErr_GivenExceptionMatches(type_, kind.ptr()) != 0;
    }
    py::object value() const { return py::reinterpret_borrow<py::object>(value_); }
    // Hands the error to sys.unraisablehook, `where` naming what failed.
    void discard_as_unraisable(const char* where) {
        py::str what(where);
        restore();
        PyErr_WriteUnraisable(what.ptr());
    }
    // Raises the error again as it was caught (its traceback included).
    [[noreturn]] void rethrow() {
        restore();
        throw_pending();
    }

private:
    void restore() {
        PyErr_Restore(type_, value_, trace_);
        type_ = value_ = trace_ = nullptr;
    }
    void defer() noexcept {
        defer_drop(trace_);
        defer_drop(value_);
        defer_drop(type_);
        type_ = value_ = trace_ = nullptr;
    }
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// body(); when it raises a Python error, on_error(the error's value) runs with that error held
// aside, then the error goes on as it was (unless on_error raises another). on_error runs
// outside any handler of the caught error: a thread the interpreter ends while on_error runs
// Python unwinds from there, where a caught pybind11 error would be destroyed taking the GIL
// in the middle of that unwind, which ends the process.
template <class Body, class OnError>
auto on_python_error(Body&& body, OnError&& on_error) -> decltype(body()) {
    PyError err;
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
        err = PyError::take_pending();
    }
    on_error(err.value());
    err.rethrow();
}

// body(); the Python error it raised, taken out of the handler (empty when it raised none).
// Inside the handler only the interpreter's C calls that move the error run.
template <class Body>
PyError python_error(Body&& body) {
    drop_deferred();
    try {
        body();
        return PyError();
    } catch (py::error_already_set& e) {
        e.restore();
    }
    return PyError::take_pending();
}

// The failed import in `e` (an error taken out of its handler) as the package's error for a
// missing optional library: it says what needs the library (`needed_by`, as in "Amazon S3
// paths need") and how to install it (`packages`: the pip packages, or nullptr for the
// library's own), with `e` as its cause. A null object when `e` is not the import of such a
// library (the caller raises `e` again).
py::object missing_library_error(const PyError& e, const char* needed_by,
                                 const char* packages = nullptr);

// body(); when it throws (anything but the end of the thread), undo() runs once, outside the
// handler, as with on_python_error, and the error goes on (unless undo raises another).
template <class Body, class Undo>
auto on_error(Body&& body, Undo&& undo) -> decltype(body()) {
    std::exception_ptr other;
    bool undone = false;
    try {
        return on_python_error(std::forward<Body>(body), [&](py::handle) {
            undone = true;
            undo();
        });
    } catch (ThreadEnd&) {
        throw;
    } catch (...) {
        if (undone) throw;  // what undo threw, after a Python error of body
        other = std::current_exception();
    }
    undo();
    std::rethrow_exception(other);
}

// body(), then after(), also when body throws (then outside the handler, as with on_error);
// not when the thread is ended.
template <class Body, class After>
auto then_always(Body&& body, After&& after) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        on_error(std::forward<Body>(body), after);
        after();
    } else {
        auto result = on_error(std::forward<Body>(body), after);
        after();
        return result;
    }
}

// Set the Python error for an exception of the binding library caught in `where` (a
// function's qualified name, or empty), in the interpreter's wording: a repeated keyword
// reads "{where}() got multiple values for argument '{name}'", a failed conversion is a
// TypeError naming the expected and the given type.
void set_error_from(const py::builtin_exception& e, const std::string& where);

// Name of an object's type as the interpreter reports it (tp_name).
std::string type_name(py::handle obj);

// "Argument '{name}' has incorrect type (expected {expected}, got {actual})"
[[noreturn]] void raise_arg_type(const std::string& name, const std::string& expected,
                                 py::handle got);

// Format through Python: fmt.format(*args).
template <typename... A>
py::str format(const char* fmt, A&&... args) {
    return py::str(fmt).attr("format")(std::forward<A>(args)...);
}
std::string repr(py::handle obj);
std::string str(py::handle obj);

// A path (str, bytes or path-like) as the bytes the file system has for it: names that are no
// UTF-8, which Python holds with surrogateescape, keep their own bytes.
std::string fs_bytes(py::handle path);
// File-system bytes (a path) as Python holds them.
py::str fs_text(const std::string& bytes);
// Raise `type` with the message `msg`, Python text (one that names files as Python holds their
// names, which need not have a UTF-8 form).
[[noreturn]] void raise_text(PyObject* type, py::handle msg);

// Print through Python's print (so sys.stdout redirection and capture work).
template <typename... A>
void print(A&&... args) {
    py::print(std::forward<A>(args)...);
}

// warnings.warn(message, category)
void warn(const std::string& msg, PyObject* category = PyExc_UserWarning, int stacklevel = 1);

// ---------------------------------------------------------------- the module

// The module this shared object defines; set once by the init helper.
py::module_ this_module();
// A global of this module, looked up when called (so tests can patch it).
py::object g(const char* name);
bool has_g(const char* name);
// The package's user warning function (as bound in this module, else quilmarest.utils).
void user_warning(const std::string& msg);

// ---------------------------------------------------------------- functions

enum class Kind { PosOrKw, KwOnly, VarPos, VarKw };
enum class Check { None, Str, Bytes, Int, Float, FloatConv, Dict, List, Tuple, Bool };
enum class Style { Python, Compiled };

struct Param {
    std::string name;
    Kind kind = Kind::PosOrKw;
    std::string annotation;  // annotation text, empty = none
    bool has_annotation = false;
    Check check = Check::None;
    bool has_default = false;
    py::object def;

    explicit Param(std::string n) : name(std::move(n)) {}
    // Annotation text only.
    Param& ann(const std::string& text) {
        annotation = text;
        has_annotation = true;
        return *this;
    }
    // Exact-type check of the argument on every call.
    Param& chk(Check c) {
        check = c;
        return *this;
    }
    // Annotation text plus the matching exact check ("str", "int", "dict", ...).
    Param& typed(const std::string& text);
    Param& dflt(py::object v) {
        has_default = true;
        def = std::move(v);
        return *this;
    }
    Param& none() { return dflt(py::none()); }
    Param& kwonly() {
        kind = Kind::KwOnly;
        return *this;
    }
    Param& varpos() {
        kind = Kind::VarPos;
        return *this;
    }
    Param& varkw() {
        kind = Kind::VarKw;
        return *this;
    }
};
inline Param P(const std::string& name) { return Param(name); }

struct FuncSpec;

// Bound arguments of one call, in parameter order.
class Args {
public:
    Args(const FuncSpec& fs, std::vector<PyObject*>& vals, std::vector<bool>& given)
        : spec_(fs), vals_(vals), given_(given) {}
    py::handle operator[](int i) const { return vals_[static_cast<size_t>(i)]; }
    py::object get(size_t i) const { return py::reinterpret_borrow<py::object>(vals_[i]); }
    py::handle arg(const char* name) const;
    bool given(size_t i) const { return given_[i]; }
    bool is_none(size_t i) const { return vals_[i] == Py_None; }
    size_t size() const { return vals_.size(); }
    py::handle self() const { return vals_[0]; }
    // The class that owns this function (like the implicit __class__ cell).
    py::handle owner() const;
    const FuncSpec& info() const { return spec_; }
    void replace(size_t i, PyObject* v) { vals_[i] = v; }

private:
    const FuncSpec& spec_;
    std::vector<PyObject*>& vals_;
    std::vector<bool>& given_;
};

using Impl = std::function<py::object(Args&)>;

struct FuncSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::string doc;
    bool has_doc = false;
    std::vector<Param> params;
    std::string ret_annotation;
    bool has_ret = false;
    Check ret_check = Check::None;  // Int or Dict: "Expected %s, got %.200s"
    Style style = Style::Python;
    Impl impl;
    PyObject* owner = nullptr;  // borrowed: the class the function was defined in
};

// Builder for one native function.
class Fn {
public:
    Fn(const std::string& name, std::vector<Param> params, Impl impl);
    Fn& ret(const std::string& text) {
        spec_->ret_annotation = text;
        spec_->has_ret = true;
        return *this;
    }
    Fn& ret_check(Check c) {
        spec_->ret_check = c;
        return *this;
    }
    Fn& doc(const std::string& text) {
        spec_->doc = text;
        spec_->has_doc = true;
        return *this;
    }
    Fn& compiled() {
        spec_->style = Style::Compiled;
        return *this;
    }
    Fn& qualname(const std::string& q) {
        spec_->qualname = q;
        return *this;
    }
    // Create the function object (module defaults to this module).
    py::object make() const;
    FuncSpec& info() { return *spec_; }

private:
    std::shared_ptr<FuncSpec> spec_;
};

// True when `obj` is one of our native function objects.
bool is_native_function(py::handle obj);

// ---------------------------------------------------------------- classes

class ClassBuilder {
public:
    // Bases default to (); the metaclass is the most derived metaclass of the bases
    // unless given.
    ClassBuilder(const std::string& name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::none());
    ClassBuilder& doc(const std::string& text);
    ClassBuilder& attr(const std::string& name, py::object value);
    ClassBuilder& method(Fn fn);
    ClassBuilder& abstract(Fn fn);  // abc.abstractmethod applied
    ClassBuilder& staticmethod(Fn fn);
    ClassBuilder& classmethod(Fn fn);
    ClassBuilder& property(Fn getter);
    ClassBuilder& property(Fn getter, Fn setter);
    // A declared field: annotation text and optional class-level default.
    ClassBuilder& field(const std::string& name, const std::string& annotation);
    ClassBuilder& field(const std::string& name, const std::string& annotation, py::object def);
    // Apply a decorator (Python callable) to the member just added under `name`.
    ClassBuilder& decorate(const std::string& name, py::object decorator);
    const std::string& qualname() const { return qualname_; }
    py::object build();

private:
    py::object add_fn(Fn& fn);
    std::string name_, qualname_;
    py::tuple bases_;
    py::object meta_;
    py::dict ns_;
    py::dict annotations_;
    std::vector<FuncSpec*> specs_;
    std::vector<py::object> fns_;
};

// dataclasses.dataclass(cls)
py::object dataclass(py::object cls);

// ---------------------------------------------------------------- module body

class Module {
public:
    explicit Module(py::module_ m) : m_(std::move(m)) {}
    // import a.b.c        -> binds `a`   (as Python does)
    // import a.b.c as x   -> binds `x` to the submodule
    Module& import(const std::string& name, const std::string& as = "");
    // from mod import n1, n2 ...   ("name as alias" accepted in the list)
    Module& from(const std::string& mod, std::initializer_list<const char*> names);
    Module& set(const std::string& name, py::object value);
    py::object cls(ClassBuilder& b);
    py::module_& mod() { return m_; }

private:
    py::module_ m_;
};

using Body = void (*)(Module&);
// The execution step of the module's multi-phase definition: runs the body once per process.
int exec_module(PyObject* m, const char* fullname, Body body);

// ---------------------------------------------------------------- generators

// Resumable body of a native generator.
class GenBody {
public:
    // Holds no Python object by then (see drop).
    virtual ~GenBody() {}
    // Next value; std::nullopt when finished. `sent` is None for plain next().
    virtual std::optional<py::object> resume(py::handle sent) = 0;
    // An exception thrown in at the paused point. Default: finish and re-raise it.
    virtual std::optional<py::object> throw_in(py::object exc);
    // Clean-up when closed before finishing.
    virtual void close() {}
    // Lets go of the Python objects the body holds (see qm::let_go), before it is destroyed.
    virtual void drop() {}
};

py::object make_generator(std::unique_ptr<GenBody> body, const std::string& qualname);

// ---------------------------------------------------------------- numeric helpers

// A C-contiguous float64 array view of any array-like (copied only when needed).
py::array_t<double, py::array::c_style | py::array::forcecast> as_f64(py::handle obj);
py::array_t<int64_t, py::array::c_style | py::array::forcecast> as_i64(py::handle obj);

}  // namespace qm

// Defines the module's init function. `leaf` is the last component of the import
// path; the body runs once per process. The module is defined in phases: the import system
// makes it, puts it in sys.modules marked as being initialised and holds its import lock
// while the body runs, so another thread importing it meanwhile waits for the whole module.
#define QM_MODULE(leaf)                                                                   \
    static void qm_body_##leaf(qm::Module& m);                                            \
    static int qm_exec_##leaf(PyObject* module) {                                         \
        return qm::exec_module(module, QM_MODULE_NAME, &qm_body_##leaf);                 \
    }                                                                                     \
    static PyModuleDef_Slot qm_slots_##leaf[] = {                                         \
        {Py_mod_exec, reinterpret_cast<void*>(&qm_exec_##leaf)}, {0, nullptr}};           \
    static PyModuleDef qm_def_##leaf = {PyModuleDef_HEAD_INIT, QM_MODULE_NAME, nullptr,   \
                                        0, nullptr, qm_slots_##leaf, nullptr, nullptr,    \
                                        nullptr};                                         \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##leaf() {                                \
        return PyModuleDef_Init(&qm_def_##leaf);                                          \
    }                                                                                     \
    static void qm_body_##leaf(qm::Module& m)
