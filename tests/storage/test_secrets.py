"""No secret of a cloud backend's configuration in an exception, its chain, a repr or a log."""
import importlib
import json
import logging
import traceback
import types

import pytest

from .cloud_settings import AZURE_KEY, azure_connection

SECRET = "s3cr3t-Value-123"


def chain(exc):
    """The exception and everything chained to it, through causes and contexts."""
    seen, todo = [], [exc]
    while todo:
        e = todo.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        todo += [e.__cause__, e.__context__]
    return seen


def texts(exc):
    out = ["".join(traceback.format_exception(exc))]
    for e in chain(exc):
        out += [str(e), repr(e)] + [repr(a) for a in e.args]
    return out


def leaky(secret):
    """A client factory whose error text, cause and context all carry `secret`."""

    def make(*args, **kwargs):
        try:
            raise KeyError(f"inner {secret}")
        except KeyError as inner:
            raise ValueError(f"outer {secret}") from RuntimeError(f"cause {secret}")

    return make


def aws(write_config, monkeypatch):
    # botocore's own error names the region, which here holds the secret key.
    write_config({"aws": {"access_key_id": "testing", "secret_access_key": SECRET,
                          "region": f"bad region {SECRET}", "endpoint_url": "http://127.0.0.1:9"}})
    return importlib.import_module("quilmarest.data.storage.depot_s3").StorageAWS, SECRET


def gcp(write_config, monkeypatch, tmp_path):
    creds = tmp_path / "creds.json"
    creds.write_text(json.dumps({"type": "authorized_user", "client_id": "id",
                                 "client_secret": SECRET, "refresh_token": "r", "token": "t"}))
    write_config({"gcp": {"project_id": "p", "credentials_path": str(creds)}})
    depot = importlib.import_module("quilmarest.data.storage.depot_gcs")
    monkeypatch.setattr(depot.storage, "Client", leaky(SECRET))
    return depot.StorageGCP, SECRET


def azure(module, cls, client_cls):
    def make(write_config, monkeypatch, tmp_path):
        write_config({"azure": {"storage_connection_string": azure_connection(blob="http://x")}})
        depot = importlib.import_module(module)
        monkeypatch.setattr(depot, client_cls,
                            types.SimpleNamespace(from_connection_string=leaky(AZURE_KEY)))
        return getattr(depot, cls), AZURE_KEY

    return make


BACKENDS = {
    "aws": lambda wc, mp, tmp: aws(wc, mp),
    "gcp": gcp,
    "azure_blob": azure("quilmarest.data.storage.depot_azobject", "StorageAzureBlob",
                        "BlobServiceClient"),
    "azure_file": azure("quilmarest.data.storage.depot_azshare", "StorageAzureFile",
                        "ShareServiceClient"),
}


@pytest.mark.parametrize("backend", list(BACKENDS))
def test_failed_client_creation_keeps_secrets_out(backend, write_config, monkeypatch, tmp_path,
                                                  caplog):
    cls, secret = BACKENDS[backend](write_config, monkeypatch, tmp_path)
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as info:
        cls()
    exc = info.value
    assert type(exc) is Exception and str(exc).startswith("Exception while creating ")
    assert exc.__cause__ is not None and "***" in str(exc.__cause__)
    assert not [t for t in texts(exc) if secret in t]
    assert not [r for r in caplog.records if secret in r.getMessage()]


def test_cause_keeps_the_type_of_the_caught_error(write_config, monkeypatch):
    depot = importlib.import_module("quilmarest.data.storage.depot_azobject")
    write_config({"azure": {"storage_connection_string": f"AccountKey={AZURE_KEY};Protocol=x"}})
    with pytest.raises(Exception) as info:
        depot.StorageAzureBlob()
    assert type(info.value.__cause__) is ValueError
    assert str(info.value.__cause__).startswith("Storage connection string doesn't contain account")
    assert not [t for t in texts(info.value) if AZURE_KEY in t]


SIG = "s3cr3t%2Bsig%3D"


def test_shared_access_signature_stays_out_of_request_logs(blob_service, write_config, caplog):
    depot, store = blob_service
    url = "https://acct.blob.core.windows.net/c"
    write_config({"azure": {"storage_connection_string":
                            f"AccountName=acct;SharedAccessSignature=sv=2021-08-06&sig={SIG};"
                            f"BlobEndpoint={store.endpoint}"}})
    caplog.set_level(logging.DEBUG)
    st = depot.StorageAzureBlob()
    st.dump_bytes(b"x", f"{url}/k.bin")
    assert st.read_bytes(f"{url}/k.bin").read() == b"x"
    with pytest.raises(Exception) as info:
        st.read_bytes(f"{url}/missing.bin")
    messages = [r.getMessage() for r in caplog.records]
    assert any("REDACTED" in m for m in messages)
    for secret in ("s3cr3t", SIG):
        assert not [m for m in messages if secret in m]
        assert not [t for t in texts(info.value) if secret in t]
    assert secret not in repr(st) and secret not in repr(st.client)


# ---------------------------------------------------------------- the configuration file


@pytest.mark.parametrize(
    "text, lines",
    [
        (f"[aws]\nregion = eu-west-1\naws secret {SECRET}\n", "line 3 is"),
        (f"secret_access_key = {SECRET}\n[aws]\n", "line 1 is"),
        (f"[aws]\nkey {SECRET}\nregion = x\n[gcp\nother {SECRET}\n", "lines 2, 4, 5 are"),
    ],
    ids=["line_without_equals", "before_any_section", "several_lines"],
)
def test_configuration_line_that_fails_to_parse_is_not_echoed(tmp_path, monkeypatch, text, lines):
    import configparser

    from quilmarest.configuration import QuilmarestConfiguration

    path = tmp_path / "quilmarest.ini"
    path.write_text(text)
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    with pytest.raises(configparser.ParsingError) as info:
        QuilmarestConfiguration()
    assert str(info.value).startswith(f"Configuration file {path} could not be read: {lines} ")
    assert not [t for t in texts(info.value) if SECRET in t]
    # The backends pass the error on as it is.
    with pytest.raises(configparser.ParsingError) as info:
        importlib.import_module("quilmarest.data.storage.depot_s3").StorageAWS()
    assert not [t for t in texts(info.value) if SECRET in t]


@pytest.mark.parametrize("getter", ["get_param_int", "get_param_float"])
def test_configuration_value_that_is_not_a_number_is_not_echoed(tmp_path, monkeypatch, getter):
    from quilmarest.configuration import QuilmarestConfiguration

    path = tmp_path / "quilmarest.ini"
    path.write_text(f"[main]\ndata_mix_threshold = {SECRET}\n")
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
    with pytest.raises(ValueError, match=r"^Configuration key 'data_mix_threshold' of section "
                                         r"\[main\] is not ") as info:
        getattr(QuilmarestConfiguration(), getter)("data_mix_threshold")
    assert not [t for t in texts(info.value) if SECRET in t]
