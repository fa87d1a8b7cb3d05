"""Shared set-up of the cloud backend tests: a configuration file, Azure services on loopback."""
import importlib

import pytest

from ..loopback import write_cloud_config
from .cloud_settings import azure_connection


@pytest.fixture
def write_config(tmp_path_factory, monkeypatch):
    """Writes the given sections to a configuration file that QuilmarestConfiguration reads."""

    def write(sections):
        path = write_cloud_config(tmp_path_factory.mktemp("config") / "quilmarest.ini", sections)
        monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
        return path

    return write


# ---------------------------------------------------------------- Azure services on loopback
@pytest.fixture
def blob_service(write_config):
    """(backend module, blob store): the real client library talking to a loopback service."""
    from .azure_loopback import BlobHandler, BlobStore, Loopback

    server = Loopback(BlobHandler, BlobStore())
    write_config({"azure": {"storage_connection_string": azure_connection(blob=server.endpoint)}})
    yield importlib.import_module("quilmarest.data.storage.depot_azobject"), server.store
    server.stop()


@pytest.fixture
def share_service(write_config):
    """(backend module, share store): the real client library talking to a loopback service."""
    from .azure_loopback import FileHandler, Loopback, ShareStore

    server = Loopback(FileHandler, ShareStore())
    write_config({"azure": {"storage_connection_string": azure_connection(file=server.endpoint)}})
    yield importlib.import_module("quilmarest.data.storage.depot_azshare"), server.store
    server.stop()
