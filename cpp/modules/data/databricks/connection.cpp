// quilmarest.data.databricks.connection: settings of a Databricks SQL warehouse and the opener
// of its connections.
#include "qm/qm.hpp"


using qm::P;

namespace {

// The order here is the order in which the record's fields are declared and `__repr__` prints
// them. Each name is also the parameter name looked up in the configuration.
const char* const kFields[] = {"catalog", "schema", "http_path", "api_key", "workspace_url"};

const char* const kMissingCredentials =
    "Databricks connection requires workspace_url and api_key to be configured. Please run "
    "'quilmarest-init' to set up your configuration file properly. For more information, use "
    "'quilmarest-init --help'.";

const char* const kMissingConnector =
    "databricks-sql-connector package is required. Install it with: pip install "
    "databricks-sql-connector";

const char* const kDoc =
    "Connection settings of a Databricks SQL warehouse.\n\n"
    "Parameters:\n"
    "    catalog: Optional[str], the catalog; read from configuration when not given.\n"
    "    schema: Optional[str], the schema; read from configuration when not given.\n"
    "    http_path: Optional[str], HTTP path of the warehouse; read from configuration when\n"
    "        not given.\n"
    "    api_key: Optional[str], access token; read from configuration when not given.\n"
    "    workspace_url: Optional[str], host name of the workspace; read from configuration\n"
    "        when not given.\n";

// The text of an exception with the record's api key masked out.
std::string masked_text(py::handle self, py::handle exc) {
    py::str text = py::str(exc);
    py::object key = self.attr("api_key");
    // An empty key must be skipped: Python's replace of "" puts the mask around every character,
    // so "ab" would become "***a***b***". A key that is None or not a str has nothing to mask.
    if (py::isinstance<py::str>(key) && py::len(key) > 0)
        text = text.attr("replace")(key, py::str("***"));
    return text.cast<std::string>();
}

// One `with get_connection(...)` block: opens on the first step, closes on the last.
class ConnectionBlock : public qm::GenBody {
public:
    ConnectionBlock(py::object self, py::object http_path)
        : self_(std::move(self)), http_path_(std::move(http_path)) {}

    // The first call opens the connection and yields it; the second, made when the block ends
    // normally, closes it and ends the generator.
    std::optional<py::object> resume(py::handle) override {
        if (opened_) {
            release();
            return std::nullopt;
        }
        // Set before the attempt to connect, so a step after a failed open goes to release(),
        // which finds no connection and does nothing.
        opened_ = true;
        // Only None falls back to the record's path; any other value given for this block wins.
        py::object path = http_path_.is_none() ? self_.attr("http_path") : http_path_;
        // Read before the guarded call because the property also sets `_dbsql_error`, which the
        // handler below needs. A missing driver therefore raises its ImportError without being
        // logged as a connection error.
        py::object dbsql = self_.attr("dbsql");
        if (qm::PyError e = qm::python_error([&] {
                conn_ = dbsql.attr("connect")(
                    py::arg("server_hostname") = self_.attr("workspace_url"),
                    py::arg("http_path") = path, py::arg("access_token") = self_.attr("api_key"),
                    py::arg("catalog") = self_.attr("catalog"),
                    py::arg("schema") = self_.attr("schema"));
            })) {
            // Only the driver's own errors are logged, but whichever error came is raised on to
            // the caller.
            if (e.matches(self_.attr("_dbsql_error")))
                self_.attr("_logger").attr("error")(
                    "Error connecting to Databricks: " + masked_text(self_, e.value()));
            e.rethrow();
        }
        return conn_;
    }

    // The block's exception is raised again after the connection is closed, so the `with`
    // statement does not swallow it. A driver error while closing is only logged and does not
    // replace it.
    std::optional<py::object> throw_in(py::object exc) override {
        release();
        qm::raise_obj(exc);
    }

    void close() override { release(); }
    void drop() override { qm::let_go(conn_, http_path_, self_); }

private:
    void release() {
        py::object conn = conn_;
        // Cleared before closing, so a second release() does nothing, and a close that failed is
        // not tried again.
        conn_ = py::none();
        if (!PyObject_IsTrue(conn.ptr())) return;
        if (qm::PyError e = qm::python_error([&] { conn.attr("close")(); })) {
            // A driver error on closing becomes a warning, since the block's work is already over;
            // other errors go on to the caller.
            if (!e.matches(self_.attr("_dbsql_error"))) e.rethrow();
            self_.attr("_logger").attr("warning")("Error closing Databricks connection: " +
                                                  masked_text(self_, e.value()));
        }
    }

    py::object self_;
    py::object http_path_;
    py::object conn_ = py::none();
    bool opened_ = false;
};

}  // namespace

QM_MODULE(connection) {
    m.import("importlib").import("logging");
    m.from("contextlib", {"contextmanager"});
    m.from("dataclasses", {"dataclass", "field", "fields", "MISSING"});
    m.from("typing", {"Generator", "Optional"});
    m.from("quilmarest.configuration", {"QuilmarestConfiguration"});

    qm::ClassBuilder c("DatabricksConnection");
    c.doc(kDoc);
    for (const char* name : kFields) {
        // Copied into the lambda, because the factory is called long after this loop has ended.
        std::string key = name;
        // The configuration is read when a factory runs, not when the module loads:
        // `default_catalog()` asks for "catalog" in the section "databricks".
        py::object factory =
            qm::Fn(std::string("default_") + name, {},
                   [key](qm::Args&) -> py::object {
                       return qm::g("QuilmarestConfiguration")().attr("get_param_str")(
                           key, py::arg("section") = "databricks");
                   })
                .make();
        c.field(name, "Optional[str]", qm::g("field")(py::arg("default_factory") = factory));
    }

    c.method(qm::Fn("__post_init__", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        // None marks the driver as not loaded yet; the `dbsql` property tests for it.
        self.attr("_dbsql") = py::none();
        self.attr("_logger") = qm::g("logging").attr("getLogger")(qm::this_module().attr("__name__"));
        py::object missing = qm::g("MISSING");
        for (py::handle f : qm::g("fields")(self)) {
            py::object name = f.attr("name");
            // A field passed explicitly as None bypasses the dataclass default, so its factory is
            // run here. Other values, an empty string included, are kept.
            if (!self.attr(name).is_none()) continue;
            py::object factory = f.attr("default_factory");
            if (factory.is(missing))
                qm::raise(PyExc_ValueError, "No default value or default factory for field " +
                                                qm::str(name));
            py::setattr(self, name, factory());
        }
        // A factory may itself return None, so this check has to follow the loop. Catalog, schema
        // and http_path may stay None.
        if (self.attr("workspace_url").is_none() || self.attr("api_key").is_none())
            qm::raise(PyExc_ValueError, kMissingCredentials);
        return py::none();
    }));

    // The api key is never shown.
    c.method(qm::Fn("__repr__", {P("self")}, [](qm::Args& a) -> py::object {
        std::string out = qm::str(py::type::handle_of(a.self()).attr("__qualname__")) + "(";
        bool first = true;
        for (const char* name : kFields) {
            py::object v = a.self().attr(name);
            if (!first) out += ", ";
            first = false;
            // A key of None is printed as None, so an unset key can be told from a masked one.
            out += std::string(name) + "=" +
                   (std::string(name) == "api_key" && !v.is_none() ? "'***'" : qm::repr(v));
        }
        return py::str(out + ")");
    }));

    c.property(qm::Fn("dbsql", {P("self")}, [](qm::Args& a) -> py::object {
                   py::handle self = a.self();
                   if (self.attr("_dbsql").is_none()) {
                       py::object mod, err;
                       if (qm::PyError e = qm::python_error([&] {
                               py::object import = qm::g("importlib").attr("import_module");
                               mod = import("databricks.sql");
                               py::object exc_mod = import("databricks.sql.exc");
                               // Raised as an ImportError so that a module without `Error` gets
                               // the same install hint as one that is not there.
                               if (!py::hasattr(exc_mod, "Error"))
                                   qm::raise(PyExc_ImportError, kMissingConnector);
                               err = exc_mod.attr("Error");
                           })) {
                           if (!e.matches(PyExc_ImportError)) e.rethrow();
                           qm::raise(PyExc_ImportError, kMissingConnector);
                       }
                       // Stored only once both imports have succeeded: a failed load leaves
                       // `_dbsql` None and the next access tries again.
                       self.attr("_dbsql") = mod;
                       self.attr("_dbsql_error") = err;
                   }
                   return self.attr("_dbsql");
               }).doc("Lazy loading of databricks.sql module"));

    c.method(qm::Fn("get_connection",
                    {P("self"), P("http_path").ann("Optional[str]").chk(qm::Check::Str).none()},
                    [](qm::Args& a) -> py::object {
                        // Nothing is opened here; the connection is made when the `with` block is
                        // entered and the generator takes its first step.
                        return qm::make_generator(
                            std::make_unique<ConnectionBlock>(a.get(0), a.get(1)),
                            "DatabricksConnection.get_connection");
                    })
                 .ret("Generator")
                 .doc("Open a connection for one `with` block; it is closed when the block "
                      "ends."));
    c.decorate("get_connection", qm::g("contextmanager"));

    // A dataclass keeps a `__repr__` the class defines itself, so the masking one above stays in
    // force.
    m.set("DatabricksConnection", qm::dataclass(c.build()));
}
