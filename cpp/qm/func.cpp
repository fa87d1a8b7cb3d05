// Native function objects and the argument binder.
#include "qm/qm.hpp"

#include <structmember.h>

#include <cstring>

namespace qm {

namespace {

// Implements a Python function type whose calls run C++ code. Fn::make turns a FuncSpec into a
// NativeFunction; a call enters nf_vectorcall, where bind matches the arguments to the declared
// parameters, fills in defaults and checks types before the implementation sees them through Args.
// The object holds a shared pointer to its spec, which steers the calls, while the Python-visible
// attributes are separate objects made from the spec at creation. C++ exceptions are turned into
// Python errors before control returns to the interpreter.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    std::shared_ptr<FuncSpec>* fs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* annotations;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* dict;
    PyObject* weakreflist;
};

// Null until the first function is made; set only once the type is ready.
PyTypeObject* g_type = nullptr;

std::string plural(size_t n) { return n == 1 ? "" : "s"; }

std::string quote_list(const std::vector<std::string>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // The two-name case is tested first, since its second name is also the last one and
            // would otherwise get the comma.
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

// Exact type tests: instances of subclasses fail, so True is not accepted for Int. FloatConv
// passes here because bind does its conversion itself.
bool check_value(Check c, PyObject* v) {
    switch (c) {
        case Check::None:
            return true;
        case Check::Str:
            return PyUnicode_CheckExact(v);
        case Check::Bytes:
            return PyBytes_CheckExact(v);
        case Check::Int:
            return PyLong_CheckExact(v);
        case Check::Float:
            return PyFloat_CheckExact(v);
        case Check::FloatConv:
            return true;
        case Check::Dict:
            return PyDict_CheckExact(v);
        case Check::List:
            return PyList_CheckExact(v);
        case Check::Tuple:
            return PyTuple_CheckExact(v);
        case Check::Bool:
            return PyBool_Check(v);
    }
    return true;
}

// Gives the type name used in error messages. FloatConv reads as "float", since that is what the
// parameter ends up holding.
const char* check_name(Check c) {
    switch (c) {
        case Check::Str:
            return "str";
        case Check::Bytes:
            return "bytes";
        case Check::Int:
            return "int";
        case Check::Float:
        case Check::FloatConv:
            return "float";
        case Check::Dict:
            return "dict";
        case Check::List:
            return "list";
        case Check::Tuple:
            return "tuple";
        case Check::Bool:
            return "bool";
        default:
            return "object";
    }
}

// Limits names in error messages to 200 bytes.
std::string cut200(const std::string& s) { return s.size() > 200 ? s.substr(0, 200) : s; }

// The result of binding, one slot per declared parameter. The pointers in vals are borrowed from
// the caller's arguments, the spec's defaults or keep, so a Binding must outlive the Args built on
// it. given is true only for parameters the caller passed by position or name; defaults and the
// var slots leave it false.
struct Binding {
    std::vector<PyObject*> vals;
    std::vector<bool> given;
    std::vector<py::object> keep;  // owned values (var slots, conversions)
};

// Bind vectorcall arguments to the declared parameters.
void bind(const FuncSpec& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          Binding& b) {
    const size_t np = s.params.size();
    b.vals.assign(np, nullptr);
    b.given.assign(np, false);
    size_t n_pos = 0, n_pos_required = 0;
    long varpos = -1, varkw = -1;
    for (size_t i = 0; i < np; ++i) {
        const Param& p = s.params[i];
        // Counting here and indexing by i below n_pos later relies on positional parameters
        // standing first in the spec.
        if (p.kind == Kind::PosOrKw) {
            ++n_pos;
            if (!p.has_default) n_pos_required = n_pos;
        } else if (p.kind == Kind::VarPos) {
            varpos = static_cast<long>(i);
        } else if (p.kind == Kind::VarKw) {
            varkw = static_cast<long>(i);
        }
    }
    // One past the last positional parameter without a default, so the number a purely positional
    // call needs. For (a, b=1) it is 1, with n_pos 2.
    size_t min_pos = 0;
    for (size_t i = 0; i < n_pos; ++i)
        if (!s.params[i].has_default) min_pos = i + 1;
    (void)n_pos_required;
    // The style decides the wording of errors, the name shown in them and the point at which
    // surplus positional arguments are reported.
    const bool compiled = s.style == Style::Compiled;
    const std::string& fname = compiled ? s.name : s.qualname;
    const size_t given_pos = static_cast<size_t>(nargs);

    // For (a, b=1) with three positional arguments this gives "takes at most 2 positional
    // arguments (3 given)", and with none "takes at least 1 positional argument (0 given)".
    // "exactly" is used when no positional parameter has a default. Keyword arguments are not part
    // of the given count.
    auto count_error = [&](bool too_many) {
        bool exact = min_pos == n_pos;
        size_t bound = too_many ? n_pos : min_pos;
        const char* word = exact ? "exactly" : (too_many ? "at most" : "at least");
        type_error(cut200(fname) + "() takes " + word + " " + std::to_string(bound) +
                   " positional argument" + plural(bound) + " (" + std::to_string(given_pos) +
                   " given)");
    };

    // This style reports surplus positional arguments before it looks at keywords; the other one
    // waits until the keywords are bound, because its message counts them.
    if (compiled && given_pos > n_pos && varpos < 0) count_error(true);

    size_t take = std::min(given_pos, n_pos);
    for (size_t i = 0; i < take; ++i) {
        b.vals[i] = args[i];
        b.given[i] = true;
    }
    if (varpos >= 0) {
        // The tuple is made even when nothing is left over, so the implementation gets an empty
        // tuple rather than a null slot.
        py::tuple extra(given_pos > n_pos ? given_pos - n_pos : 0);
        for (size_t i = n_pos; i < given_pos; ++i)
            extra[i - n_pos] = py::reinterpret_borrow<py::object>(args[i]);
        b.vals[varpos] = extra.ptr();
        // Moving the tuple into keep hands over the reference, so the raw pointer stored just
        // before stays valid.
        b.keep.push_back(std::move(extra));
    }
    py::dict extra_kw;
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            // In a vectorcall the keyword values follow the positional ones in the same array, in
            // the order of kwnames.
            long found = -1;
            for (size_t i = 0; i < np; ++i) {
                const Param& p = s.params[i];
                // Var parameters are left out of the search, so a keyword spelled like one of them
                // is treated as an unknown name.
                if ((p.kind == Kind::PosOrKw || p.kind == Kind::KwOnly) &&
                    PyUnicode_CompareWithASCIIString(key, p.name.c_str()) == 0) {
                    found = static_cast<long>(i);
                    break;
                }
            }
            std::string kname = py::str(key).cast<std::string>();
            if (found < 0) {
                if (varkw >= 0) {
                    extra_kw[key] = py::reinterpret_borrow<py::object>(value);
                    continue;
                }
                type_error(fname + "() got an unexpected keyword argument '" + kname + "'");
            }
            // A filled slot means that the parameter already came by position or by an earlier
            // keyword. Defaults are not in yet, so they cannot cause this error.
            if (b.vals[found]) {
                if (compiled)
                    type_error(fname + "() got multiple values for keyword argument '" + kname +
                               "'");
                type_error(fname + "() got multiple values for argument '" + kname + "'");
            }
            b.vals[found] = value;
            b.given[found] = true;
        }
    }
    if (varkw >= 0) {
        b.vals[varkw] = extra_kw.ptr();
        b.keep.push_back(std::move(extra_kw));
    }

    // For (a, b=1) and three arguments the text is "takes from 1 to 2 positional arguments but 3
    // were given". When keyword-only arguments were passed too, their number is added in
    // parentheses.
    if (!compiled && given_pos > n_pos && varpos < 0) {
        size_t kw_given = 0;
        for (size_t i = 0; i < np; ++i)
            if (s.params[i].kind == Kind::KwOnly && b.vals[i]) ++kw_given;
        std::string sig;
        bool many;
        if (min_pos < n_pos) {
            sig = "from " + std::to_string(min_pos) + " to " + std::to_string(n_pos);
            many = true;
        } else {
            sig = std::to_string(n_pos);
            many = n_pos != 1;
        }
        std::string kwsig;
        if (kw_given)
            kwsig = " positional argument" + plural(given_pos) + " (and " +
                    std::to_string(kw_given) + " keyword-only argument" + plural(kw_given) + ")";
        type_error(fname + "() takes " + sig + " positional argument" + (many ? "s" : "") +
                   " but " + std::to_string(given_pos) + kwsig + " " +
                   ((given_pos == 1 && !kw_given) ? "was" : "were") + " given");
    }

    // Missing names are collected so that one error can list them together. The compiled style
    // gives only the count instead.
    std::vector<std::string> missing;
    for (size_t i = 0; i < n_pos; ++i) {
        if (b.vals[i]) continue;
        const Param& p = s.params[i];
        if (p.has_default)
            b.vals[i] = p.def.ptr();
        else
            missing.push_back(p.name);
    }
    if (!missing.empty()) {
        if (compiled) count_error(false);
        type_error(fname + "() missing " + std::to_string(missing.size()) +
                   " required positional argument" + plural(missing.size()) + ": " +
                   quote_list(missing));
    }
    for (size_t i = 0; i < np; ++i) {
        const Param& p = s.params[i];
        if (p.kind != Kind::KwOnly || b.vals[i]) continue;
        if (p.has_default)
            b.vals[i] = p.def.ptr();
        else {
            // The compiled style stops at the first missing keyword-only parameter, while the
            // other goes on collecting names.
            if (compiled) type_error(fname + "() needs keyword-only argument " + p.name);
            missing.push_back(p.name);
        }
    }
    if (!missing.empty())
        type_error(fname + "() missing " + std::to_string(missing.size()) +
                   " required keyword-only argument" + plural(missing.size()) + ": " +
                   quote_list(missing));

    // Declared-type checks, in parameter order.
    for (size_t i = 0; i < np; ++i) {
        const Param& p = s.params[i];
        if (p.check == Check::None) continue;
        PyObject* v = b.vals[i];
        // None is accepted for a checked parameter only if None is its default. Other defaults go
        // through the same check as passed values.
        if (v == Py_None && p.has_default && p.def.is_none()) continue;
        if (p.check == Check::FloatConv) {
            if (PyFloat_CheckExact(v)) continue;
            double d = PyFloat_AsDouble(v);
            // -1.0 is also a valid result, so the pending error tells a failed conversion from a
            // real -1.
            if (d == -1.0 && PyErr_Occurred()) throw_pending();
            py::object f = py::float_(d);
            // The slot is switched to the converted object, so an int 3 reaches the implementation
            // as 3.0; keep owns the new float.
            b.vals[i] = f.ptr();
            b.keep.push_back(std::move(f));
            continue;
        }
        if (!check_value(p.check, v)) raise_arg_type(p.name, check_name(p.check), v);
    }
}

// The entry point of a call. It returns a new reference, or null with a Python error set;
// exceptions must not pass through the interpreter's C frames.
PyObject* nf_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    const FuncSpec& s = **f->fs;
    PyObject* result = nullptr;
    try {
        // Declared inside the try block, so the bound values are released before drop_deferred
        // runs below.
        Binding b;
        bind(s, args, PyVectorcall_NARGS(nargsf), kwnames, b);
        Args a(s, b.vals, b.given);
        py::object r = s.impl(a);
        if (!r) r = py::none();
        // A None result passes whatever return type is declared, including the None made from an
        // empty object.
        if (s.ret_check != Check::None && !r.is_none() && !check_value(s.ret_check, r.ptr()))
            raise(PyExc_TypeError, std::string("Expected ") + check_name(s.ret_check) +
                                       ", got " + cut200(type_name(r)));
        result = r.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        set_error_from(e, s.style == Style::Compiled ? s.name : s.qualname);
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // What the call's destructors put aside goes here, where the end of the thread can pass.
    drop_deferred();
    return result;
}

// Makes functions stored in a class act as methods: access through an instance gives a bound
// method, access through the class the function itself.
PyObject* nf_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Visits the members that can take part in reference cycles, such as a default that refers back to
// the function. Keep the list in step with nf_clear.
int nf_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->doc);
    return 0;
}

int nf_clear(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->doc);
    return 0;
}

void nf_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    // Untracking comes first, so the collector cannot visit the object while its members are being
    // taken apart.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    nf_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    // Drops this object's share of the spec; an Fn or another function made from it may still hold
    // one.
    delete f->fs;
    f->fs = nullptr;
    PyObject_GC_Del(self);
}

PyObject* nf_repr(PyObject* self) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Builds an inspect.Signature from the spec at each access. Assigning to __annotations__ changes
// the slot but not this result.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    const FuncSpec& s = **f->fs;
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const Param& p : s.params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == Kind::KwOnly) kind = "KEYWORD_ONLY";
            if (p.kind == Kind::VarPos) kind = "VAR_POSITIONAL";
            if (p.kind == Kind::VarKw) kind = "VAR_KEYWORD";
            py::object ann = p.has_annotation ? py::object(py::str(p.annotation)) : empty;
            py::object def = p.has_default ? p.def : empty;
            params.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = def,
                                    py::arg("annotation") = ann));
        }
        py::object ret = s.has_ret ? py::object(py::str(s.ret_annotation)) : empty;
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret)
            .release()
            .ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

// One getter serves several attributes: closure carries the byte offset of the member, put there
// by QM_SLOT. An empty slot reads as None.
PyObject* get_attr_slot(PyObject* self, void* closure) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(f) +
                                                   reinterpret_cast<Py_ssize_t>(closure));
    PyObject* v = *slot ? *slot : Py_None;
    Py_INCREF(v);
    return v;
}

int set_attr_slot(PyObject* self, PyObject* value, void* closure) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(f) +
                                                   reinterpret_cast<Py_ssize_t>(closure));
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    Py_INCREF(value);
    // Puts the new value in place before releasing the old one, whose finaliser may run Python
    // code that reads this slot.
    Py_XSETREF(*slot, value);
    return 0;
}

int set_readonly(PyObject*, PyObject*, void*) {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

// Returning a string tells pickle to store the function as a global found under that name in its
// module. A method is thus found through its dotted name, such as "Class.method".
PyObject* nf_reduce(PyObject* self, PyObject*) {
    auto* f = reinterpret_cast<NativeFunction*>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

#define QM_SLOT(field) reinterpret_cast<void*>(offsetof(NativeFunction, field))

PyGetSetDef nf_getset[] = {
    {"__name__", get_attr_slot, set_attr_slot, nullptr, QM_SLOT(name)},
    {"__qualname__", get_attr_slot, set_attr_slot, nullptr, QM_SLOT(qualname)},
    {"__module__", get_attr_slot, set_attr_slot, nullptr, QM_SLOT(module)},
    {"__doc__", get_attr_slot, set_attr_slot, nullptr, QM_SLOT(doc)},
    {"__annotations__", get_attr_slot, set_attr_slot, nullptr, QM_SLOT(annotations)},
    {"__defaults__", get_attr_slot, set_readonly, nullptr, QM_SLOT(defaults)},
    {"__kwdefaults__", get_attr_slot, set_readonly, nullptr, QM_SLOT(kwdefaults)},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef nf_methods[] = {{"__reduce__", nf_reduce, METH_NOARGS, nullptr},
                            {nullptr, nullptr, 0, nullptr}};

PyTypeObject* native_function_type() {
    if (g_type) return g_type;
    static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "native_function";
    t.tp_basicsize = sizeof(NativeFunction);
    // The method descriptor flag lets the interpreter call obj.method(x) with obj as first
    // argument, without creating a bound method. It requires nf_descr_get to bind in just that
    // way.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_descr_get = nf_descr_get;
    t.tp_dealloc = nf_dealloc;
    t.tp_traverse = nf_traverse;
    t.tp_clear = nf_clear;
    t.tp_repr = nf_repr;
    t.tp_getset = nf_getset;
    t.tp_methods = nf_methods;
    t.tp_dictoffset = offsetof(NativeFunction, dict);
    t.tp_weaklistoffset = offsetof(NativeFunction, weakreflist);
    if (PyType_Ready(&t) < 0) throw_pending();
    g_type = &t;
    return g_type;
}

}  // namespace

// Sets the annotation and, for the exact texts listed, a strict runtime check. Other text, such as
// "list[int]", leaves the check as it was. "float" gives Check::Float, which refuses an int, not
// the converting FloatConv.
Param& Param::typed(const std::string& text) {
    ann(text);
    if (text == "str")
        check = Check::Str;
    else if (text == "bytes")
        check = Check::Bytes;
    else if (text == "int")
        check = Check::Int;
    else if (text == "float")
        check = Check::Float;
    else if (text == "dict")
        check = Check::Dict;
    else if (text == "list")
        check = Check::List;
    else if (text == "tuple")
        check = Check::Tuple;
    return *this;
}

// Finds a bound value by parameter name, raising KeyError for a name the spec lacks. The handle is
// borrowed and valid for the duration of the call.
py::handle Args::arg(const char* name) const {
    for (size_t i = 0; i < spec_.params.size(); ++i)
        if (spec_.params[i].name == name) return vals_[i];
    raise(PyExc_KeyError, name);
}

// The owner is filled in by ClassBuilder::build, so a function that was never put in a class
// raises RuntimeError here.
py::handle Args::owner() const {
    if (!spec_.owner) raise(PyExc_RuntimeError, spec_.qualname + " has no owner class");
    return spec_.owner;
}

Fn::Fn(const std::string& name, std::vector<Param> params, Impl impl)
    : spec_(std::make_shared<FuncSpec>()) {
    spec_->name = name;
    spec_->qualname = name;
    spec_->params = std::move(params);
    spec_->impl = std::move(impl);
}

// Creates a function object from the spec. Names, documentation and annotations are copied now, so
// later changes to those spec fields do not reach its attributes.
py::object Fn::make() const {
    PyTypeObject* t = native_function_type();
    if (spec_->module.empty()) {
        py::module_ m = this_module();
        spec_->module = m ? py::str(m.attr("__name__")).cast<std::string>() : std::string();
    }
    auto* f = PyObject_GC_New(NativeFunction, t);
    if (!f) throw_pending();
    f->vectorcall = nf_vectorcall;
    f->fs = new std::shared_ptr<FuncSpec>(spec_);
    // The members must be null before self takes ownership: if a later step throws, nf_dealloc
    // runs on the half-filled object and would otherwise release garbage pointers.
    f->name = f->qualname = f->module = f->doc = nullptr;
    f->annotations = f->defaults = f->kwdefaults = f->dict = f->weakreflist = nullptr;
    py::object self = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    f->name = py::str(spec_->name).release().ptr();
    f->qualname = py::str(spec_->qualname).release().ptr();
    f->module = py::str(spec_->module).release().ptr();
    f->doc = spec_->has_doc ? py::str(spec_->doc).release().ptr() : py::none().release().ptr();
    py::dict ann;
    py::list defaults;
    py::dict kwdefaults;
    for (const Param& p : spec_->params) {
        if (p.has_annotation) ann[py::str(p.name)] = py::str(p.annotation);
        if (p.has_default) {
            // As in Python, positional defaults form a tuple and keyword-only ones a dictionary
            // keyed by name; either is None when empty.
            if (p.kind == Kind::PosOrKw)
                defaults.append(p.def);
            else if (p.kind == Kind::KwOnly)
                kwdefaults[py::str(p.name)] = p.def;
        }
    }
    if (spec_->has_ret) ann["return"] = py::str(spec_->ret_annotation);
    f->annotations = ann.release().ptr();
    f->defaults = defaults.empty() ? py::none().release().ptr()
                                   : py::tuple(defaults).release().ptr();
    f->kwdefaults = kwdefaults.empty() ? py::none().release().ptr() : kwdefaults.release().ptr();
    // Tracking comes last, once the members that nf_traverse visits are in place.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return self;
}

// Before the first function is made there is no type yet, and the answer is false. The exact
// comparison suffices because the type does not allow subclasses.
bool is_native_function(py::handle obj) {
    return g_type && Py_TYPE(obj.ptr()) == g_type;
}

}  // namespace qm
