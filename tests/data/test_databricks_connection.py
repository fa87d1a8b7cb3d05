import logging
import sys
import types

import pytest

from quilmarest.data.databricks import connection as conn_mod
from quilmarest.data.databricks.connection import DatabricksConnection

MISSING_CREDENTIALS = (
    "Databricks connection requires workspace_url and api_key to be configured. Please run "
    "'quilmarest-init' to set up your configuration file properly. For more information, use "
    "'quilmarest-init --help'."
)
MISSING_CONNECTOR = (
    "databricks-sql-connector package is required. Install it with: pip install "
    "databricks-sql-connector"
)
KEY = "dapi-very-secret-key"


@pytest.fixture
def config(monkeypatch, tmp_path):
    """Writes a configuration file with the given "databricks" keys."""

    def write(**keys):
        path = tmp_path / "config.ini"
        lines = ["[databricks]"] + [f"{k} = {v}" for k, v in keys.items()]
        path.write_text("\n".join(lines) + "\n")
        monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))

    write()
    return write


class FakeError(Exception):
    pass


class FakeConnection:
    def __init__(self, log, fail_close=None):
        self.log = log
        self.fail_close = fail_close
        self.closed = False

    def close(self):
        self.closed = True
        self.log.append("close")
        if self.fail_close is not None:
            raise self.fail_close


@pytest.fixture
def connector(monkeypatch):
    """A fake databricks.sql connector installed in sys.modules."""
    state = types.SimpleNamespace(calls=[], log=[], connections=[], fail_connect=None,
                                  fail_close=None, imports=0)

    def connect(*args, **kwargs):
        assert not args
        state.calls.append(kwargs)
        if state.fail_connect is not None:
            raise state.fail_connect
        c = FakeConnection(state.log, state.fail_close)
        state.connections.append(c)
        return c

    pkg = types.ModuleType("databricks")
    sql = types.ModuleType("databricks.sql")
    exc = types.ModuleType("databricks.sql.exc")
    sql.connect = connect
    exc.Error = FakeError
    pkg.sql = sql
    sql.exc = exc
    monkeypatch.setitem(sys.modules, "databricks", pkg)
    monkeypatch.setitem(sys.modules, "databricks.sql", sql)
    monkeypatch.setitem(sys.modules, "databricks.sql.exc", exc)
    return state


def make(**kw):
    kw.setdefault("workspace_url", "adb-1.azuredatabricks.net")
    kw.setdefault("api_key", KEY)
    return DatabricksConnection(**kw)


def test_all_settings_from_configuration_each_read_once(config, monkeypatch):
    config(catalog="cat", schema="sch", http_path="/sql/1", api_key=KEY, workspace_url="host")
    reads = []
    real = conn_mod.QuilmarestConfiguration

    class Counting(real):
        def get_param_str(self, key, section="main"):
            reads.append((key, section))
            return super().get_param_str(key, section=section)

    monkeypatch.setattr(conn_mod, "QuilmarestConfiguration", Counting)
    rec = DatabricksConnection()
    assert (rec.catalog, rec.schema, rec.http_path, rec.api_key, rec.workspace_url) == (
        "cat", "sch", "/sql/1", KEY, "host")
    assert sorted(reads) == sorted((k, "databricks") for k in
                                   ["catalog", "schema", "http_path", "api_key", "workspace_url"])


@pytest.mark.parametrize("configured", [{}, {"workspace_url": "host"}, {"api_key": KEY}])
def test_missing_credentials(config, configured):
    config(**configured)
    with pytest.raises(ValueError) as e:
        DatabricksConnection()
    assert str(e.value) == MISSING_CREDENTIALS


def test_empty_texts_pass_and_given_none_reads_configuration(config):
    config(catalog="cfg-cat", http_path="/cfg", api_key=KEY, workspace_url="host")
    assert make(workspace_url="", api_key="").workspace_url == ""
    rec = DatabricksConnection(catalog=None, schema="mine", http_path=None)
    assert (rec.catalog, rec.schema, rec.http_path) == ("cfg-cat", "mine", "/cfg")


def test_subclass_field_without_factory():
    import dataclasses

    @dataclasses.dataclass
    class Extended(DatabricksConnection):
        extra: str = None

    with pytest.raises(ValueError, match="^No default value or default factory for field extra$"):
        Extended(workspace_url="h", api_key="k")


def test_record_behaviour(config):
    a, b = make(catalog="c"), make(catalog="c")
    assert a == b and a != make(catalog="d")
    with pytest.raises(TypeError):
        hash(a)
    a.catalog = "other"
    assert a.catalog == "other"
    assert DatabricksConnection("c", "s", "p", KEY, "w").schema == "s"


@pytest.mark.parametrize("key", [KEY, "", None])
def test_repr_never_shows_key(config, key):
    rec = make(catalog="c")
    rec.api_key = key
    text = repr(rec)
    assert "catalog='c'" in text and "workspace_url='adb-1.azuredatabricks.net'" in text
    if key:
        assert key not in text and str(rec).count("***") == 1


def test_connection_uses_fields_and_override(config, connector):
    rec = make(catalog="c", schema="s", http_path="/field")
    with rec.get_connection() as c1:
        assert not c1.closed
    with rec.get_connection("/other") as c2:
        pass
    with rec.get_connection() as c3:
        pass
    assert c1.closed and c2.closed and c3.closed and c1 is not c3
    assert connector.calls[0] == dict(server_hostname="adb-1.azuredatabricks.net",
                                      http_path="/field", access_token=KEY,
                                      catalog="c", schema="s")
    assert [c["http_path"] for c in connector.calls] == ["/field", "/other", "/field"]
    assert rec.http_path == "/field"


def test_catalog_and_schema_passed_when_none(config, connector):
    with make().get_connection():
        pass
    assert connector.calls[0]["catalog"] is None and connector.calls[0]["schema"] is None


def test_http_path_type_checked_before_connecting(config, connector):
    with pytest.raises(TypeError, match="http_path"):
        make().get_connection(5)
    assert connector.calls == []


def test_block_error_closes_and_is_not_logged(config, connector, caplog):
    with caplog.at_level(logging.DEBUG), pytest.raises(KeyError, match="boom"):
        with make().get_connection():
            raise KeyError("boom")
    assert connector.log == ["close"]
    assert caplog.records == []


def test_connect_error_logged_once_and_key_masked(config, connector, caplog):
    connector.fail_connect = FakeError(f"token {KEY} refused")
    with caplog.at_level(logging.DEBUG), pytest.raises(FakeError) as e:
        with make().get_connection():
            pytest.fail("block must not run")
    assert e.value is connector.fail_connect
    assert [r.levelno for r in caplog.records] == [logging.ERROR]
    assert caplog.records[0].getMessage() == "Error connecting to Databricks: token *** refused"
    assert connector.log == []


def test_other_connect_error_not_logged(config, connector, caplog):
    connector.fail_connect = OSError("network")
    with caplog.at_level(logging.DEBUG), pytest.raises(OSError):
        with make().get_connection():
            pass
    assert caplog.records == []


def test_close_error_is_a_warning(config, connector, caplog):
    connector.fail_close = FakeError("already gone")
    with caplog.at_level(logging.DEBUG):
        with make().get_connection():
            pass
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "Error closing Databricks connection: already gone")]


def test_other_close_error_propagates(config, connector):
    connector.fail_close = RuntimeError("bad close")
    with pytest.raises(RuntimeError, match="bad close"):
        with make().get_connection():
            pass


def test_missing_connector_then_available(config, monkeypatch):
    monkeypatch.setitem(sys.modules, "databricks", None)
    rec = make()
    with pytest.raises(ImportError) as e:
        with rec.get_connection():
            pass
    assert str(e.value) == MISSING_CONNECTOR
    with pytest.raises(ImportError):
        rec.dbsql
    assert rec._dbsql is None
    monkeypatch.undo()
    state = []
    sql = types.ModuleType("databricks.sql")
    sql.connect = lambda **kw: state.append(kw) or FakeConnection([])
    exc = types.ModuleType("databricks.sql.exc")
    exc.Error = FakeError
    monkeypatch.setitem(sys.modules, "databricks", types.ModuleType("databricks"))
    monkeypatch.setitem(sys.modules, "databricks.sql", sql)
    monkeypatch.setitem(sys.modules, "databricks.sql.exc", exc)
    assert rec.dbsql is sql and rec._dbsql_error is FakeError
    with rec.get_connection():
        pass
    assert len(state) == 1
