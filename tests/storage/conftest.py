"""Shared set-up of the cloud backend tests: a configuration file and loopback ports."""
import importlib
import socket
import sys
import types

import pytest


@pytest.fixture(scope="session")
def free_port():
    """Returns a function that finds a free TCP port on 127.0.0.1."""

    def find():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    return find


@pytest.fixture
def write_config(tmp_path_factory, monkeypatch):
    """Writes the given sections to a configuration file that QuilmarestConfiguration reads."""

    def write(sections):
        path = tmp_path_factory.mktemp("config") / "quilmarest.ini"
        lines = []
        for section, values in sections.items():
            lines.append(f"[{section}]")
            lines += [f"{k} = {v}" for k, v in values.items()]
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))
        return path

    return write


# ---------------------------------------------------------------- in-memory Azure clients
from .cloud_settings import AZURE_CONNECTION, AZURE_KEY  # noqa: F401


class ResourceNotFound(Exception):
    pass


class FakeBlobService:
    """Blob service double: blobs by (container, name), plus the requests it saw."""

    def __init__(self):
        self.blobs = {}
        self.requests = []

    def get_container_client(self, container):
        return FakeContainer(self, container)


class FakeContainer:
    def __init__(self, service, name):
        self.service, self.name = service, name

    def list_blob_names(self, name_starts_with=None):
        self.service.requests.append(("list", self.name, name_starts_with))
        return (n for (c, n) in sorted(self.service.blobs) if c == self.name and n.startswith(name_starts_with or ""))

    def get_blob_client(self, blob):
        return FakeBlob(self, blob)

    def delete_blobs(self, *names):
        assert 0 < len(names) <= 256
        for n in names:
            del self.service.blobs[(self.name, n)]


class FakeBlob:
    def __init__(self, container, name):
        self.container, self.name = container, name
        self.key = (container.name, name)

    def upload_blob(self, data, overwrite=False):
        assert overwrite is True
        self.container.service.blobs[self.key] = data if isinstance(data, bytes) else data.read()

    def download_blob(self):
        self.container.service.requests.append(("download", *self.key))
        if self.key not in self.container.service.blobs:
            raise ResourceNotFound(self.name)
        data = self.container.service.blobs[self.key]
        return types.SimpleNamespace(readall=lambda: data)


class FakeShareService:
    """File share double: directories and files by (share, path within the share)."""

    def __init__(self, shares=("s",)):
        self.dirs = {(s, "") for s in shares}
        self.files = {}
        self.requests = []

    def get_share_client(self, share):
        return types.SimpleNamespace(
            get_file_client=lambda p: FakeShareFile(self, share, p),
            get_directory_client=lambda p: FakeShareDir(self, share, p))


def _join(base, name):
    return f"{base.rstrip('/')}/{name}" if base else name


class FakeShareFile:
    def __init__(self, service, share, path):
        self.service, self.share, self.path = service, share, path
        self.file_path = path.split("/")

    def exists(self):
        self.service.requests.append(("file_exists", self.path))
        return (self.share, self.path) in self.service.files

    def download_file(self):
        data = self.service.files[(self.share, self.path)]
        return types.SimpleNamespace(readall=lambda: data)

    def upload_file(self, data):
        parent = self.path.rpartition("/")[0]
        if (self.share, parent) not in self.service.dirs:
            raise ResourceNotFound(parent)
        self.service.files[(self.share, self.path)] = data if isinstance(data, bytes) else data.read()

    def delete_file(self):
        del self.service.files[(self.share, self.path)]


class FakeShareDir:
    def __init__(self, service, share, path):
        self.service, self.share, self.directory_path = service, share, path
        self.key = (share, path.rstrip("/"))

    def exists(self):
        self.service.requests.append(("dir_exists", self.directory_path))
        return self.key in self.service.dirs

    def create_directory(self):
        parent = self.key[1].rpartition("/")[0]
        assert (self.share, parent) in self.service.dirs and self.key not in self.service.dirs
        self.service.dirs.add(self.key)

    def _children(self):
        base = self.key[1]
        for kind, store in ((True, self.service.dirs), (False, self.service.files)):
            for share, p in sorted(store):
                head, _, name = p.rpartition("/")
                if share == self.share and p and head == base:
                    yield {"name": name, "is_directory": kind}

    def list_directories_and_files(self):
        return iter(list(self._children()))

    def delete_directory(self):
        assert not list(self._children())
        self.service.dirs.remove(self.key)

    def get_subdirectory_client(self, name):
        return FakeShareDir(self.service, self.share, _join(self.directory_path, name))

    def get_file_client(self, name):
        return FakeShareFile(self.service, self.share, _join(self.directory_path, name))


def _with_client_module(monkeypatch, sdk_module, names, depot_module):
    """Imports the backend module, with stand-in client modules when the SDK is absent."""
    try:
        importlib.import_module(sdk_module)
    except ImportError:
        parts = sdk_module.split(".")
        for i in range(1, len(parts) + 1):
            name = ".".join(parts[:i])
            module = types.ModuleType(name)
            for cls in names if i == len(parts) else ():
                setattr(module, cls, type(cls, (), {}))
            monkeypatch.setitem(sys.modules, name, module)
    return importlib.import_module(depot_module)


@pytest.fixture
def azure_config(write_config):
    write_config({"azure": {"storage_connection_string": AZURE_CONNECTION}})
    return AZURE_CONNECTION


def _service_class(service):
    def from_connection_string(cs):
        assert cs == AZURE_CONNECTION
        return service

    return types.SimpleNamespace(from_connection_string=from_connection_string)


@pytest.fixture
def blob_backend(monkeypatch, azure_config):
    """(module, service double): the blob backend module wired to an in-memory service."""
    depot = _with_client_module(monkeypatch, "azure.storage.blob", ["BlobServiceClient", "BlobClient"],
                                "quilmarest.data.storage.depot_azobject")
    service = FakeBlobService()
    monkeypatch.setattr(depot, "BlobServiceClient", _service_class(service))
    return depot, service


@pytest.fixture
def share_backend(monkeypatch, azure_config):
    """(module, service double): the Azure Files backend module wired to an in-memory share."""
    depot = _with_client_module(
        monkeypatch, "azure.storage.fileshare",
        ["ShareServiceClient", "ShareFileClient", "ShareDirectoryClient"],
        "quilmarest.data.storage.depot_azshare")
    service = FakeShareService()
    monkeypatch.setattr(depot, "ShareServiceClient", _service_class(service))
    return depot, service
