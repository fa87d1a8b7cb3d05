// Class builder and module initialisation.
#include "qm/qm.hpp"

namespace qm {

namespace {
// Runs a native module's body once per process and gives it the tools to fill the module with
// imports, plain names and classes. exec_module records the module in g_module before the body
// starts, because g, has_g and this_module look names up through it. The body then works on a
// Module wrapper. A ClassBuilder collects a namespace, annotations and functions; build passes
// them to the metaclass and then tells the function specs which class owns them.
PyObject* g_module = nullptr;
// Becomes true only after the body has succeeded, so g_module set while this is false means the
// body is still running.
bool g_initialised = false;
// Kept after a failed body too, so a second attempt has to come from the same interpreter.
PyInterpreterState* g_interp = nullptr;
PyObject* g_first_names = nullptr;  // the module's names as its body ended
}  // namespace

// Gives an empty handle before the body starts and after it has failed, so callers test the result
// before using it.
py::module_ this_module() {
    if (!g_module) return py::module_();
    return py::reinterpret_borrow<py::module_>(g_module);
}

// Looks a name up as a Python global: the module's dictionary first, then builtins, else
// NameError. Nothing is cached, so a name rebound in the module is seen by later calls.
py::object g(const char* name) {
    if (g_module) {
        PyObject* d = PyModule_GetDict(g_module);
        PyObject* v = PyDict_GetItemString(d, name);
        if (v) return py::reinterpret_borrow<py::object>(v);
    }
    py::dict builtins = py::module_::import("builtins").attr("__dict__");
    if (builtins.contains(name)) return builtins[name];
    raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
}

bool has_g(const char* name) {
    return g_module && PyDict_GetItemString(PyModule_GetDict(g_module), name) != nullptr;
}

// A user_warning bound in this module wins over the one in quilmarest.utils.
void user_warning(const std::string& msg) {
    if (has_g("user_warning")) {
        g("user_warning")(msg);
        return;
    }
    py::module_::import("quilmarest.utils").attr("user_warning")(msg);
}

// ---------------------------------------------------------------- ClassBuilder

ClassBuilder::ClassBuilder(const std::string& name, py::tuple bases, py::object metaclass)
    : name_(name), qualname_(name), bases_(std::move(bases)), meta_(std::move(metaclass)) {
    // Picks the most derived metaclass among the bases. With metaclasses ABCMeta and type the
    // winner moves from type to ABCMeta and stays there, since ABCMeta is a subclass of type; two
    // unrelated ones raise TypeError.
    if (meta_.is_none()) {
        py::object winner = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(&PyType_Type));
        for (py::handle base : bases_) {
            py::object mt = py::reinterpret_borrow<py::object>(
                reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
            if (PyObject_IsSubclass(mt.ptr(), winner.ptr()) == 1)
                winner = mt;
            else if (PyObject_IsSubclass(winner.ptr(), mt.ptr()) != 1)
                raise(PyExc_TypeError,
                      "metaclass conflict: the metaclass of a derived class must be a "
                      "(non-strict) subclass of the metaclasses of all its bases");
        }
        meta_ = winner;
    }
    py::object prepared = meta_.attr("__prepare__")(name_, bases_);
    // The metaclass's own mapping is filled, not a copy. It must be a dict, because
    // reinterpret_borrow does not convert.
    ns_ = py::reinterpret_borrow<py::dict>(prepared);
    py::module_ m = this_module();
    ns_["__module__"] = m ? m.attr("__name__") : py::str("");
    ns_["__qualname__"] = py::str(qualname_);
}

ClassBuilder& ClassBuilder::doc(const std::string& text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

// The qualified name has to be set before make, which copies it into the function object. The
// function is kept in fns_ and its spec in specs_, so that build can fill in the owner later.
py::object ClassBuilder::add_fn(Fn& fn) {
    FuncSpec& s = fn.info();
    s.qualname = qualname_ + "." + s.name;
    py::object f = fn.make();
    specs_.push_back(&s);  // alive as long as the function object
    fns_.push_back(f);
    return f;
}

ClassBuilder& ClassBuilder::method(Fn fn) {
    py::object f = add_fn(fn);
    ns_[py::str(fn.info().name)] = f;
    return *this;
}

ClassBuilder& ClassBuilder::abstract(Fn fn) {
    py::object f = add_fn(fn);
    // abstractmethod marks the function by setting an attribute on it, which works because native
    // functions have a __dict__. The mark stops instantiation only under a metaclass such as
    // ABCMeta.
    ns_[py::str(fn.info().name)] = py::module_::import("abc").attr("abstractmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(Fn fn) {
    py::object f = add_fn(fn);
    ns_[py::str(fn.info().name)] = py::module_::import("builtins").attr("staticmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(Fn fn) {
    py::object f = add_fn(fn);
    ns_[py::str(fn.info().name)] = py::module_::import("builtins").attr("classmethod")(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(Fn getter) {
    py::object f = add_fn(getter);
    ns_[py::str(getter.info().name)] = py::module_::import("builtins").attr("property")(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(Fn getter, Fn setter) {
    py::object f = add_fn(getter);
    py::object s = add_fn(setter);
    py::object p = py::module_::import("builtins").attr("property")(f);
    // setter returns a new property holding both functions. It is stored under the getter's name;
    // the setter's name does not enter the namespace.
    ns_[py::str(getter.info().name)] = p.attr("setter")(s);
    return *this;
}

// Without a default only the annotation is recorded, which a dataclass reads as a required field.
// The order of the calls is the order of the fields.
ClassBuilder& ClassBuilder::field(const std::string& name, const std::string& annotation) {
    annotations_[py::str(name)] = py::str(annotation);
    return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, const std::string& annotation,
                                  py::object def) {
    annotations_[py::str(name)] = py::str(annotation);
    ns_[py::str(name)] = std::move(def);
    return *this;
}

// The entry must already be in the namespace, or the lookup raises KeyError. With several calls
// for one name, the last decorator is the outermost.
ClassBuilder& ClassBuilder::decorate(const std::string& name, py::object decorator) {
    py::str key(name);
    ns_[key] = decorator(ns_[key]);
    return *this;
}

py::object ClassBuilder::build() {
    if (py::len(annotations_) > 0) ns_["__annotations__"] = annotations_;
    py::object cls = meta_(py::str(name_), bases_, ns_);
    // The class exists only from here on, so Args::owner raises if a method asks for it while the
    // metaclass is still at work. The pointer is borrowed and does not keep the class alive.
    for (auto& s : specs_) s->owner = cls.ptr();
    return cls;
}

py::object dataclass(py::object cls) {
    py::object deco = has_g("dataclass") ? g("dataclass")
                                         : py::module_::import("dataclasses").attr("dataclass");
    return deco(cls);
}

// ---------------------------------------------------------------- Module body

Module& Module::import(const std::string& name, const std::string& as) {
    if (as.empty()) {
        // __import__ without a name list returns the top package, as the import statement binds
        // it: "os.path" imports the submodule but binds "os". The branch with an alias needs the
        // submodule itself and so uses import_module.
        py::object top = py::module_::import("builtins").attr("__import__")(name);
        std::string head = name.substr(0, name.find('.'));
        m_.attr(head.c_str()) = top;
    } else {
        m_.attr(as.c_str()) = py::module_::import("importlib").attr("import_module")(name);
    }
    return *this;
}

Module& Module::from(const std::string& mod, std::initializer_list<const char*> names) {
    py::list fromlist;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* n : names) {
        std::string s(n);
        std::string src = s, dst = s;
        auto pos = s.find(" as ");
        if (pos != std::string::npos) {
            src = s.substr(0, pos);
            dst = s.substr(pos + 4);
        }
        fromlist.append(py::str(src));
        pairs.emplace_back(src, dst);
    }
    // The non-empty name list makes __import__ return the module named by mod rather than its top
    // package, and also import listed names that are submodules. Level 0 makes the import
    // absolute.
    py::object module = py::module_::import("builtins")
                            .attr("__import__")(mod, m_.attr("__dict__"), py::none(), fromlist, 0);
    for (auto& [src, dst] : pairs) {
        if (!py::hasattr(module, src.c_str())) {
            std::string where = "unknown location";
            if (py::hasattr(module, "__file__") && !module.attr("__file__").is_none())
                where = py::str(module.attr("__file__")).cast<std::string>();
            py::object err = py::module_::import("builtins")
                                 .attr("ImportError")("cannot import name '" + src + "' from '" +
                                                          mod + "' (" + where + ")",
                                                      py::arg("name") = mod);
            raise_obj(err);
        }
        m_.attr(dst.c_str()) = module.attr(src.c_str());
    }
    return *this;
}

Module& Module::set(const std::string& name, py::object value) {
    m_.attr(name.c_str()) = std::move(value);
    return *this;
}

py::object Module::cls(ClassBuilder& b) {
    py::object c = b.build();
    m_.attr(b.qualname().c_str()) = c;
    return c;
}

// Returns 0 on success and -1 with a Python error set.
int exec_module(PyObject* m, const char* fullname, Body body) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (g_interp && g_interp != interp) {
        PyErr_Format(PyExc_ImportError,
                     "module %s can only be loaded into one interpreter per process", fullname);
        return -1;
    }
    // Marks the interpreter the body ran in: one made after it ended (maybe at the same
    // address) has no such mark.
    std::string mark = std::string("quilmarest: module made ") + fullname;
    PyObject* interp_dict = PyInterpreterState_GetDict(interp);
    if (g_initialised) {
        PyObject* made = interp_dict ? PyDict_GetItemString(interp_dict, mark.c_str()) : nullptr;
        if (!made) {
            PyErr_Format(PyExc_ImportError,
                         "module %s is already initialised in this process; re-initialisation "
                         "is not supported",
                         fullname);
            return -1;
        }
        // A reload: nothing to do. A module made anew after the first one left sys.modules:
        // the names the first one had when its body ended (the body runs once per process).
        if (m == g_module) return 0;
        PyObject* names = PyModule_GetDict(m);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Only absent names are copied, so what the import system has already put in the new
        // module, such as its __spec__, stays.
        while (PyDict_Next(g_first_names, &pos, &key, &value)) {
            int has = PyDict_Contains(names, key);
            if (has < 0 || (!has && PyDict_SetItem(names, key, value) < 0)) return -1;
        }
        return 0;
    }
    // Reached when the body is running and the module is executed again before it ends.
    if (g_module) {
        PyErr_Format(PyExc_ImportError, "module %s is already being initialised", fullname);
        return -1;
    }
    g_interp = interp;
    g_module = m;
    // The import system has put the module in sys.modules, marked as being initialised: an
    // import of it in another thread waits for the body to end, one in this thread (an import
    // circle) takes the module as it is so far.
    try {
        // before the body: no function of the module runs before its NumPy lookup is made
        numpy_ready();
        Module mod(py::reinterpret_borrow<py::module_>(m));
        // The specific pybind11 exceptions are caught before std::exception, their base, so that
        // the Python error type survives.
        body(mod);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        set_error_from(e, "");
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    bool failed = PyErr_Occurred() != nullptr;
    if (!failed) {
        g_first_names = PyDict_Copy(PyModule_GetDict(m));
        failed = g_first_names == nullptr ||
                 (interp_dict && PyDict_SetItemString(interp_dict, mark.c_str(), Py_True) < 0);
    }
    if (failed) {
        // Clearing g_module lets a later import run the body again.
        g_module = nullptr;
        drop_deferred();
        return -1;
    }
    Py_INCREF(m);  // the module stays alive for the process
    g_initialised = true;
    drop_deferred();  // here, where the end of the thread can pass
    return 0;
}

}  // namespace qm
