"""A missing optional library names what needs it and what to install; missing cloud
credentials say which are missing and where they are read from, never showing a secret."""

import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.storage.depot_router import StorageManager
from quilmarest.data.utils import SavedReferenceError, deserialize_function

from ..loopback import AWS_VARS, aws_settings

SECRET = "s3cr3t-Value-123"

# Hides `module`, then reaches the backend (through the router or by its own import) twice:
# a failed load is tried again with the same outcome.
HIDDEN = """
import json, sys
sys.modules[{module!r}] = None
seen = []
for _ in range(2):
    try:
        if {direct!r}:
            import importlib
            importlib.import_module({direct!r})
        else:
            from quilmarest.data.storage.depot_router import StorageManager
            StorageManager().exists({path!r})
    except ImportError as exc:
        seen.append([type(exc).__name__, str(exc), exc.name, type(exc.__cause__).__name__])
print("SEEN", json.dumps(seen))
"""

S3 = "Amazon S3 paths (s3://) need boto3 ({}). Install it with: pip install boto3 (or pip " \
     "install 'quilmarest[aws]')"
GCS = ("Google Cloud Storage paths (gs://) need google-cloud-storage and google-auth ({}). "
       "Install it with: pip install google-cloud-storage google-auth (or pip install "
       "'quilmarest[gcp]')")
BLOB = ("Azure Blob Storage paths need azure-storage-blob ({}). Install it with: pip install "
        "azure-storage-blob (or pip install 'quilmarest[azure]')")
SHARE = ("Azure Files paths need azure-storage-file-share ({}). Install it with: pip install "
         "azure-storage-file-share (or pip install 'quilmarest[azure]')")
BLOB_URL = "https://acct.blob.core.windows.net/c/key"
FILE_URL = "https://acct.file.core.windows.net/s/key"


def halted(module):
    return f"import of {module} halted; None in sys.modules"


@pytest.mark.parametrize("module, path, direct, message", [
    ("boto3", "s3://bucket/key", None, S3.format(halted("boto3"))),
    ("botocore", "s3://bucket/key", None, S3),
    ("boto3", None, "quilmarest.data.storage.depot_s3", S3.format(halted("boto3"))),
    ("google.cloud.storage", "gs://bucket/key", None, GCS.format(halted("google.cloud.storage"))),
    ("google.oauth2.credentials", "gs://bucket/key", None, GCS),
    ("azure.storage.blob", BLOB_URL, None, BLOB.format(halted("azure.storage.blob"))),
    ("azure.storage.fileshare", FILE_URL, None, SHARE.format(halted("azure.storage.fileshare"))),
    ("azure.storage.fileshare", None, "quilmarest.data.storage.depot_azshare",
     SHARE.format(halted("azure.storage.fileshare"))),
])
def test_a_missing_client_library_says_what_needs_it_and_how_to_install_it(
        tmp_path, module, path, direct, message):
    env = dict(os.environ, QUILMAREST_CONFIG_FILE=str(tmp_path / "none.ini"))
    done = subprocess.run(
        [sys.executable, "-c", HIDDEN.format(module=module, path=path, direct=direct)],
        capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    line = next((ln for ln in done.stdout.splitlines() if ln.startswith("SEEN ")), None)
    assert line, done.stdout + done.stderr
    seen = json.loads(line[5:])
    assert len(seen) == 2 and seen[0] == seen[1]
    kind, text, name, cause = seen[0]
    assert (kind, cause) == ("ModuleNotFoundError", "ModuleNotFoundError")
    assert name.split(".")[0] == module.split(".")[0]
    if "{}" in message:
        # an indirect failure (a library's own import of another) keeps the import's own text
        prefix, suffix = message.split("{}")
        assert text.startswith(prefix) and text.endswith(suffix), text
    else:
        assert text == message


@pytest.mark.parametrize("module, name, install", [
    ("xgboost", "XGBClassifier", "pip install xgboost (or pip install 'quilmarest[xgboost]')"),
    ("lightgbm", "LGBMClassifier",
     "pip install lightgbm (or pip install 'quilmarest[lightgbm]')"),
    ("catboost", "CatBoostClassifier", "pip install catboost"),
])
def test_a_saved_model_class_of_a_missing_library_says_what_to_install(
        monkeypatch, module, name, install):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(SavedReferenceError) as err:
        deserialize_function({"module": module, "name": name}, kind="class")
    assert str(err.value).endswith(f"failed (ModuleNotFoundError: "
                                   f"{err.value.__cause__}). Install it with: {install}")


def test_a_saved_service_whose_model_library_is_missing_says_what_to_install(
        tmp_path, monkeypatch, made_services):
    xgboost = pytest.importorskip("xgboost")
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    s = CoresetTreeServiceDTC(model_cls=xgboost.XGBClassifier, chunk_size=100,
                              working_directory=str(tmp_path / "work"))
    made_services.append(s)
    rng = np.random.default_rng(0)
    s.build(rng.normal(size=(300, 2)), np.arange(300) % 2, verbose=0)
    saved = s.save(str(tmp_path / "saves"))
    monkeypatch.setitem(sys.modules, "xgboost", None)
    with pytest.raises(SavedReferenceError, match=r"Install it with: pip install xgboost \(or "
                                                  r"pip install 'quilmarest\[xgboost\]'\)$"):
        made_services.append(CoresetTreeServiceDTC.load(saved))


# Loads a saved service in a process where LightGBM cannot be imported.
LOAD_WITHOUT_LIGHTGBM = """
import sys
for name in [m for m in sys.modules if m == "lightgbm" or m.startswith("lightgbm.")]:
    del sys.modules[name]
sys.modules["lightgbm"] = None
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
try:
    CoresetTreeServiceDTC.load(sys.argv[1], working_directory=sys.argv[2])
except ImportError as exc:
    print("SEEN", type(exc.__cause__).__name__, str(exc))
"""


def test_a_saved_model_of_a_missing_library_says_what_to_install_on_load(
        tmp_path, monkeypatch, made_services):
    # the service's own model class is scikit-learn's; the model it saved is LightGBM's
    lightgbm = pytest.importorskip("lightgbm")
    from sklearn.ensemble import GradientBoostingClassifier

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    s = CoresetTreeServiceDTC(model_cls=GradientBoostingClassifier, chunk_size=100,
                              working_directory=str(tmp_path / "work"))
    made_services.append(s)
    rng = np.random.default_rng(0)
    s.build(rng.normal(size=(300, 2)), np.arange(300) % 2, verbose=0)
    s.fit(model=lightgbm.LGBMClassifier(n_estimators=5, verbose=-1))
    saved = s.save(str(tmp_path / "saves"))
    done = subprocess.run([sys.executable, "-c", LOAD_WITHOUT_LIGHTGBM, saved,
                           str(tmp_path / "load")], capture_output=True, text=True, timeout=120)
    seen = [line for line in done.stdout.splitlines() if line.startswith("SEEN")]
    assert seen, done.stderr
    assert seen[0].startswith("SEEN ModuleNotFoundError Loading this service's model needs "
                              "lightgbm (")
    assert seen[0].endswith("Install it with: pip install lightgbm (or pip install "
                            "'quilmarest[lightgbm]')")


def test_reading_parquet_without_pyarrow_says_what_to_install(tmp_path, monkeypatch,
                                                              made_services):
    pytest.importorskip("pyarrow")
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    path = tmp_path / "rows.parquet"
    pd.DataFrame({"a": np.arange(50.0), "y": np.arange(50) % 2}).to_parquet(path)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    s = CoresetTreeServiceDTC(data_params={"target": "y"}, chunk_size=20,
                              working_directory=str(tmp_path / "work"))
    made_services.append(s)
    with pytest.raises(ImportError) as err:
        s.build_from_file(str(path), reader_f=pd.read_parquet, verbose=0)
    assert str(err.value) == ("Reading parquet files needs pyarrow. Install it with: pip "
                              "install pyarrow (or pip install 'quilmarest[parquet]')")


# ---------------------------------------------------------------- credentials

@pytest.fixture
def no_aws_credentials(monkeypatch, tmp_path):
    """Nothing for boto3 to find: no credential variables, no shared files, no instance
    metadata lookups."""
    for var in AWS_VARS + ("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                           "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_WEB_IDENTITY_TOKEN_FILE",
                           "AWS_ROLE_ARN", "AWS_DEFAULT_PROFILE"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-credentials"))
    monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-config"))
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")


def aws_without(*keys, endpoint):
    values = aws_settings(endpoint, secret=SECRET)
    return {k: v for k, v in values.items() if k not in keys}


def test_s3_without_any_credentials_passes_the_sdk_error_unchanged(
        write_config, moto_endpoint, no_aws_credentials, tmp_path, made_services):
    # a request's errors are boto3's own: its NoCredentialsError reaches the caller as it is
    from botocore.exceptions import NoCredentialsError

    write_config({"aws": aws_without("access_key_id", "secret_access_key",
                                     endpoint=moto_endpoint)})
    router = StorageManager()
    for call in (lambda: router.exists("s3://bucket/key"),
                 lambda: router.dump_bytes(b"x", "s3://bucket/key"),
                 lambda: router.read_bytes("s3://bucket/key")):
        with pytest.raises(NoCredentialsError) as err:
            call()
        assert str(err.value) == "Unable to locate credentials"
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    s = CoresetTreeServiceDTC(chunk_size=100, working_directory=str(tmp_path / "work"))
    made_services.append(s)
    s.build(np.random.default_rng(0).normal(size=(200, 2)), np.arange(200) % 2, verbose=0)
    with pytest.raises(NoCredentialsError):
        s.save("s3://bucket/saves")


def test_s3_credentials_from_the_environment_still_work(
        write_config, moto_endpoint, no_aws_credentials, monkeypatch):
    write_config({"aws": aws_without("access_key_id", "secret_access_key",
                                     endpoint=moto_endpoint)})
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    from quilmarest.data.storage.depot_s3 import StorageAWS

    StorageAWS().client.create_bucket(Bucket="env-creds")
    router = StorageManager()
    router.dump_bytes(b"data", "s3://env-creds/key")
    assert router.read_bytes("s3://env-creds/key").read() == b"data"


@pytest.mark.parametrize("present, missing", [("secret_access_key", "access_key_id"),
                                              ("access_key_id", "secret_access_key")])
def test_s3_with_one_key_of_the_pair_names_the_other(
        write_config, moto_endpoint, no_aws_credentials, present, missing):
    path = write_config({"aws": aws_without(missing, endpoint=moto_endpoint)})
    with pytest.raises(Exception) as err:
        StorageManager().exists("s3://bucket/key")
    first, second = str(err.value).split("\n")
    assert first == ("Exception while creating S3 client. Check Quilmarest config fileor use the "
                     "quilmarest.cli script to configure credentials for AWS S3.")
    assert second.startswith(f"The [aws] section of the configuration file {path} sets "
                             f"{present} but not {missing}: set both, or neither to let boto3 "
                             f"find credentials in the environment variables AWS_ACCESS_KEY_ID")
    shown = [str(err.value), repr(err.value.__cause__), str(err.value.__context__)]
    assert not any(SECRET in text for text in shown)


@pytest.mark.parametrize("url, service", [(BLOB_URL, "Azure Blob Storage"),
                                          (FILE_URL, "Azure File Storage")])
def test_azure_without_a_connection_string_says_where_to_set_it(write_config, url, service):
    path = write_config({"azure": {}})
    with pytest.raises(Exception) as err:
        StorageManager().exists(url)
    assert str(err.value) == (
        f"Exception while creating {service} client. Check Quilmarest config fileor use the "
        f"quilmarest.cli script to configure credentials for {service}.\nNo Azure storage "
        f"connection string is configured: set storage_connection_string in the [azure] "
        f"section of the configuration file {path}.")


def test_a_configuration_file_that_is_not_there_is_named_as_missing(
        monkeypatch, tmp_path):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "absent.ini"))
    with pytest.raises(Exception, match=r"section of the configuration file .*absent\.ini "
                                        r"\(not found; QUILMAREST_CONFIG_FILE names another\)"):
        StorageManager().exists(BLOB_URL)


def unsigned_connection(kind, endpoint):
    """A connection string of account "acct" without an account key or a signature."""
    return (f"DefaultEndpointsProtocol=https;AccountName=acct;{kind}Endpoint={endpoint};"
            f"EndpointSuffix=core.windows.net")


def test_azure_files_without_credentials_say_what_the_string_lacks(write_config):
    from .azure_loopback import FileHandler, Loopback, ShareStore

    server = Loopback(FileHandler, ShareStore())
    try:
        path = write_config({"azure": {
            "storage_connection_string": unsigned_connection("File", server.endpoint)}})
        with pytest.raises(Exception) as err:
            StorageManager().exists(FILE_URL)
    finally:
        server.stop()
    assert str(err.value) == (
        f"Exception while creating Azure File Storage client. Check Quilmarest config fileor use "
        f"the quilmarest.cli script to configure credentials for Azure File Storage.\nThe Azure "
        f"storage connection string (storage_connection_string in the [azure] section of the "
        f"configuration file {path}) holds neither an AccountKey nor a SharedAccessSignature, "
        f"which Azure Files needs: add one of them to it.")
