// Exceptions, warnings, formatting, generators and array helpers.
#include "qm/qm.hpp"

namespace qm {

// PyErr_SetString makes its own Python string from msg, read as UTF-8. The error_already_set
// constructor then takes the pending error out of the interpreter, so the C++ exception carries it
// until a boundary such as finish_step restores it.
void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

void raise(py::handle type, const std::string& msg) { raise(type.ptr(), msg); }

void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

void raise_bare(py::handle type) { raise_bare(type.ptr()); }

// Takes an exception instance or an exception class. An instance is raised under its own type, so
// its arguments and attributes survive; a class is raised with no value, as raise_bare does.
void raise_obj(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    else
        PyErr_SetNone(exc.ptr());
    throw py::error_already_set();
}

// Gives the error to raise in place of e, or an empty object when e should stand: it is not an
// ImportError, or the Python helper handed the same exception back. Nothing is raised here for
// those cases, so the caller has to test the result. A null packages is passed on as None.
py::object missing_library_error(const PyError& e, const char* needed_by, const char* packages) {
    if (!e.matches(PyExc_ImportError)) return py::object();
    py::object cause = e.value();
    py::object err = py::module_::import("quilmarest.data.common")
                         .attr("missing_library")(cause, needed_by,
                                                  packages ? py::object(py::str(packages))
                                                           : py::object(py::none()));
    if (err.is(cause)) return py::object();
    // PyException_SetCause steals the reference to the cause, hence release(). The check above
    // also keeps an exception from becoming its own cause.
    PyException_SetCause(err.ptr(), cause.release().ptr());
    return err;
}

namespace {

// What defer_drop keeps (references owned), under the GIL. Never destroyed: a thread may still
// hold one as the process ends.
std::vector<PyObject*>& deferred() {
    static auto* kept = new std::vector<PyObject*>();
    return *kept;
}

}  // namespace

// Takes over the caller's reference to o and leaves the decref to a later drop_deferred. Freeing
// can run Python code and so give up the GIL, which must not happen in a frame that cannot throw.
void defer_drop(PyObject* o) noexcept {
    if (!o) return;
    // This test comes before the list is touched, since the GIL is the only thing guarding it.
    if (!gil_held()) return;  // the thread is being ended: kept
    try {
        deferred().push_back(o);
    } catch (...) {
        // out of memory: kept
    }
}

}  // namespace qm

void qm_defer_last(PyObject* op) noexcept { qm::defer_drop(op); }

namespace qm {

void drop_deferred() {
    std::vector<PyObject*>& kept = deferred();
    if (kept.empty()) return;
    PyObject *type, *value, *trace;
    // A decref can run finalisers, and those must not see or overwrite an error already set. It is
    // put aside here and put back at the end, so callers may call this with an error pending.
    PyErr_Fetch(&type, &value, &trace);
    // In the order they were let go; what a freed object runs may defer or drop others
    // meanwhile (those go in the next round).
    while (!kept.empty()) {
        std::vector<PyObject*> round;
        // The swap leaves kept empty, so a defer_drop made during the loop cannot invalidate its
        // iterators. With a and b kept, and a's finaliser deferring c, the first round frees a and
        // b and the second frees c.
        round.swap(kept);
        for (PyObject* o : round) Py_DECREF(o);
    }
    PyErr_Restore(type, value, trace);
}

void throw_pending() {
    // For use after a C API call has reported failure. Should that call have set no error, a
    // SystemError stands in, because error_already_set needs a pending error to take.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception");
    throw py::error_already_set();
}

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_arg_type(const std::string& name, const std::string& expected, py::handle got) {
    // The precision in %.200s cuts each name at 200 bytes, so a very long one cannot swell the
    // message.
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name.c_str(), expected.c_str(), Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

namespace {

bool starts_with(const std::string& s, const std::string& head) {
    // compare clamps the length to what s has, so an s shorter than head is simply unequal and
    // nothing is thrown.
    return s.compare(0, head.size(), head) == 0;
}

// The Python name of a C++ type as a conversion error names it.
std::string python_name_of(const std::string& cpp) {
    // Number types are matched on the whole name, while strings and containers are found by a part
    // of it, since their full names carry template arguments. An empty result means there is no
    // Python name to offer, and set_error_from then words its message without one.
    static const char* ints[] = {"long", "long long", "int", "short", "unsigned long",
                                 "unsigned long long", "unsigned int", "unsigned short",
                                 "signed char", "unsigned char"};
    for (const char* t : ints)
        if (cpp == t) return "int";
    if (cpp == "double" || cpp == "float" || cpp == "long double") return "float";
    if (cpp == "bool") return "bool";
    if (cpp.find("basic_string") != std::string::npos || cpp == "char") return "str";
    if (cpp.find("vector") != std::string::npos) return "list";
    if (cpp.find("map") != std::string::npos) return "dict";
    return "";
}

}  // namespace

// Leaves a Python error set and does not throw. The text is compared with known openings of the
// binding library's messages; what matches none of them keeps its own wording, less any build
// hint. An empty where drops the "name() " prefix.
void set_error_from(const py::builtin_exception& e, const std::string& where) {
    // The binding library's own texts name C++ types and build switches; a caller sees
    // the interpreter's wording instead.
    const std::string msg = e.what();
    const std::string prefix = where.empty() ? std::string() : where + "() ";
    const std::string repeated = "Got multiple values for keyword argument";
    if (starts_with(msg, repeated)) {
        std::string rest = msg.substr(repeated.size());
        std::string name;
        size_t q1 = rest.find('\'');
        // Without the test, a missing first quote would make q1 + 1 wrap round to 0 and start the
        // search over. With where "f" and a text ending in 'x', the result is "f() got multiple
        // values for argument 'x'".
        size_t q2 = q1 == std::string::npos ? q1 : rest.find('\'', q1 + 1);
        if (q2 != std::string::npos) name = rest.substr(q1 + 1, q2 - q1 - 1);
        PyErr_SetString(PyExc_TypeError,
                        (prefix + "got multiple values for argument" +
                         (name.empty() ? std::string() : " '" + name + "'"))
                            .c_str());
        return;
    }
    const std::string cast_head = "Unable to cast Python instance of type <class '";
    if (starts_with(msg, cast_head)) {
        size_t end = msg.find("'>", cast_head.size());
        std::string got = msg.substr(cast_head.size(), end - cast_head.size());
        std::string expected;
        size_t t = msg.find("to C++ type '", end);
        if (t != std::string::npos) {
            // 13 is the length of the text searched for, so t0 is the first character of the type
            // name. For a str given where a double is needed, with where "f", the message becomes
            // "f() expected float, got str".
            size_t t0 = t + 13, t1 = msg.find('\'', t0);
            expected = python_name_of(msg.substr(t0, t1 - t0));
        }
        PyErr_SetString(PyExc_TypeError,
                        (prefix + (expected.empty() ? "got an argument of the wrong type "
                                                    : "expected " + expected + ", got ") +
                         got)
                            .c_str());
        return;
    }
    // Lets the exception choose its matching Python type first; below, only the text is replaced
    // and that type is kept.
    e.set_error();
    size_t hint = msg.find("(#define PYBIND11_DETAILED_ERROR_MESSAGES");
    if (hint == std::string::npos) return;
    std::string clean = msg.substr(0, hint);
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
    PyObject *type, *value, *tb;
    // PyErr_Fetch hands over three references. The value and traceback are let go, and the type is
    // kept until PyErr_SetString has taken its own reference to it.
    PyErr_Fetch(&type, &value, &tb);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(type, clean.c_str());
    Py_XDECREF(type);
}

std::string repr(py::handle obj) { return py::repr(obj).cast<std::string>(); }
std::string str(py::handle obj) { return py::str(obj).cast<std::string>(); }

// Accepts str, bytes or an object with __fspath__, and gives the bytes the operating system would
// see. fs_text is the way back.
std::string fs_bytes(py::handle path) {
    PyObject* p = PyOS_FSPath(path.ptr());
    if (!p) throw_pending();
    py::object bytes = py::reinterpret_steal<py::object>(p);
    if (!PyBytes_Check(p)) {
        PyObject* b = PyUnicode_EncodeFSDefault(p);
        if (!b) throw_pending();
        // p is owned by bytes until this assignment, so it stays alive while it is being encoded.
        bytes = py::reinterpret_steal<py::object>(b);
    }
    // The length is passed explicitly, so the copy does not stop at a zero byte.
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str fs_text(const std::string& bytes) {
    PyObject* t = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!t) throw_pending();
    return py::reinterpret_steal<py::str>(t);
}

void raise_text(PyObject* type, py::handle msg) {
    // Calls the exception type with msg as a Python object, so the text does not pass through a C
    // string as it does in raise.
    py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
    raise_obj(exc);
}

void warn(const std::string& msg, PyObject* category, int stacklevel) {
    // PyErr_WarnEx fails when a warning filter turns the warning into an exception; that exception
    // is then thrown from here.
    if (PyErr_WarnEx(category, msg.c_str(), stacklevel) < 0) throw_pending();
}

// ---------------------------------------------------------------- generators

std::optional<py::object> GenBody::throw_in(py::object exc) { raise_obj(exc); }

namespace {

// A Python object around a GenBody. It owns body, which gen_finalize deletes, and its reference to
// qualname, which gen_dealloc releases. body becomes null only together with finished being set,
// so testing finished is enough before using it.
struct NativeGenerator {
    PyObject_HEAD
    GenBody* body;
    bool finished;
    bool running;
    PyObject* qualname;
};

PyTypeObject* g_gen_type = nullptr;

// The common path of next, send and throw: runs one step and turns its outcome into the C API's
// terms. It returns a new reference, or null with an error set, which is StopIteration when the
// body has ended. An exception of any kind handled here finishes the generator for good.
PyObject* finish_step(NativeGenerator* gen, std::optional<py::object> (*step)(NativeGenerator*,
                                                                               PyObject*),
                      PyObject* arg) {
    if (gen->finished) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (gen->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Set before the step because the body may run Python code that calls back into this same
    // generator; that call gets the ValueError above.
    gen->running = true;
    PyObject* result = nullptr;
    try {
        std::optional<py::object> v = step(gen, arg);
        gen->running = false;
        if (!v) {
            gen->finished = true;
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            result = v->release().ptr();
        }
    } catch (py::error_already_set& e) {
        gen->finished = true;
        e.restore();
    } catch (py::builtin_exception& e) {
        gen->finished = true;
        // Without a usable name, where is empty and the message has no prefix.
        const char* where = gen->qualname ? PyUnicode_AsUTF8(gen->qualname) : nullptr;
        set_error_from(e, where ? where : "");
    } catch (std::exception& e) {
        gen->finished = true;
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    gen->running = false;
    drop_deferred();  // here, where the end of the thread can pass
    return result;
}

std::optional<py::object> step_resume(NativeGenerator* gen, PyObject* sent) {
    // A plain next passes no value, and the body sees None, just as with send(None).
    return gen->body->resume(sent ? py::handle(sent) : py::handle(Py_None));
}

std::optional<py::object> step_throw(NativeGenerator* gen, PyObject* exc) {
    return gen->body->throw_in(py::reinterpret_borrow<py::object>(exc));
}

PyObject* gen_iternext(PyObject* self) {
    auto* gen = reinterpret_cast<NativeGenerator*>(self);
    // finish_step reports the end as StopIteration, which suits send and throw; only the iterator
    // slot needs it cleared.
    PyObject* r = finish_step(gen, step_resume, nullptr);
    if (!r && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();  // tp_iternext ends with NULL and no error
    }
    return r;
}

PyObject* gen_send(PyObject* self, PyObject* value) {
    return finish_step(reinterpret_cast<NativeGenerator*>(self), step_resume, value);
}

// Accepts throw(instance) as well as throw(type, value, traceback). Whichever branch runs, exc is
// a reference owned here and released on each path after that.
PyObject* gen_throw(PyObject* self, PyObject* args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        exc = typ;
        Py_INCREF(exc);
    } else if (PyExceptionClass_Check(typ)) {
        // A value that is already an exception is used as it stands, and the given type is not
        // called. Any other value but None becomes the single argument of the type.
        if (val && PyExceptionInstance_Check(val)) {
            exc = val;
            Py_INCREF(exc);
        } else if (val && val != Py_None) {
            exc = PyObject_CallOneArg(typ, val);
        } else {
            exc = PyObject_CallNoArgs(typ);
        }
        if (!exc) return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError,
                        "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (tb && tb != Py_None) PyException_SetTraceback(exc, tb);
    auto* gen = reinterpret_cast<NativeGenerator*>(self);
    // A finished generator raises the given exception itself. finish_step would answer with
    // StopIteration instead, so this case is settled before calling it.
    if (gen->finished) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
        return nullptr;
    }
    PyObject* r = finish_step(gen, step_throw, exc);
    Py_DECREF(exc);
    return r;
}

PyObject* gen_close(PyObject* self, PyObject*) {
    auto* gen = reinterpret_cast<NativeGenerator*>(self);
    if (!gen->finished) {
        // Set before the body closes, so a failing close still leaves the generator finished, and
        // a second close does nothing and returns None.
        gen->finished = true;
        bool failed = false;
        try {
            gen->body->close();
        } catch (py::error_already_set& e) {
            // The error may be set before drop_deferred runs, since that puts a pending error
            // aside and back.
            e.restore();
            failed = true;
        }
        drop_deferred();
        if (failed) return nullptr;
    }
    Py_RETURN_NONE;
}

// Run as the generator goes (from its deallocation, the object alive meanwhile): the body lets
// go of what it holds and is deleted. An error of that goes to sys.unraisablehook, as one of a
// Python generator's finaliser does: nothing escapes a deallocation. It is reported outside
// the handler (see qm::on_python_error).
void gen_finalize(PyObject* self) {
    auto* gen = reinterpret_cast<NativeGenerator*>(self);
    GenBody* body = gen->body;
    if (!body) return;
    // Cleared before any code of the body runs, so a second run of the finaliser returns at the
    // test above and the body cannot be deleted twice.
    gen->body = nullptr;
    gen->finished = true;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // an error under way as the generator goes
    bool failed = false;
    try {
        body->drop();  // here, where the end of the thread can pass
    } catch (ThreadEnd&) {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
        failed = true;
    } catch (py::builtin_exception& e) {
        set_error_from(e, "");
        failed = true;
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        failed = true;
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown error");
        failed = true;
    }
    delete body;
    if (failed) {
        // The body's destructor runs between the handler and here and may have left no error set,
        // while PyErr_WriteUnraisable needs one to report.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception");
        PyErr_WriteUnraisable(self);
    }
    // Put back only after the report, which uses up the body's own error and would otherwise take
    // the caller's.
    PyErr_Restore(type, value, trace);
    drop_deferred();  // what the body's destructor let go
}

void gen_dealloc(PyObject* self) {
    // A negative result means something took a new reference during the finaliser, so the memory
    // must not be freed. Otherwise body is already gone and only qualname is left to release.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the finaliser kept it alive
    auto* gen = reinterpret_cast<NativeGenerator*>(self);
    Py_XDECREF(gen->qualname);
    Py_TYPE(self)->tp_free(self);
}

PyObject* gen_repr(PyObject* self) {
    auto* gen = reinterpret_cast<NativeGenerator*>(self);
    return PyUnicode_FromFormat("<generator object %U at %p>", gen->qualname, self);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", gen_throw, METH_VARARGS, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Fills in the type on first use. g_gen_type is set only once PyType_Ready has succeeded, so after
// a failure the next call tries again.
PyTypeObject* gen_type() {
    if (g_gen_type) return g_gen_type;
    static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "native_generator";
    t.tp_basicsize = sizeof(NativeGenerator);
    // Without the base type flag Python code cannot subclass it, and with no tp_new set it cannot
    // create instances either; they come from make_generator.
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_dealloc = gen_dealloc;
    t.tp_finalize = gen_finalize;
    t.tp_repr = gen_repr;
    t.tp_methods = gen_methods;
    if (PyType_Ready(&t) < 0) throw_pending();
    g_gen_type = &t;
    return g_gen_type;
}

}  // namespace

py::object make_generator(std::unique_ptr<GenBody> body, const std::string& qualname) {
    PyTypeObject* t = gen_type();
    auto* gen = PyObject_New(NativeGenerator, t);
    if (!gen) throw_pending();
    // Released only after the allocation has succeeded; until then the unique_ptr still frees the
    // body if this throws. PyObject_New sets up just the object header, so each field has to be
    // given a value here.
    gen->body = body.release();
    gen->finished = false;
    gen->running = false;
    gen->qualname = PyUnicode_FromString(qualname.c_str());
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(gen));
}

// ---------------------------------------------------------------- arrays

py::array_t<double, py::array::c_style | py::array::forcecast> as_f64(py::handle obj) {
    // An array that is already C-ordered float64 is shared, not copied, so writing to the result
    // may change the caller's data. Other input is converted into a new array.
    return py::array_t<double, py::array::c_style | py::array::forcecast>(
        py::reinterpret_borrow<py::object>(obj));
}

py::array_t<int64_t, py::array::c_style | py::array::forcecast> as_i64(py::handle obj) {
    // forcecast allows conversions that lose information: 2.7 becomes 2 with no error.
    return py::array_t<int64_t, py::array::c_style | py::array::forcecast>(
        py::reinterpret_borrow<py::object>(obj));
}

}  // namespace qm
