"""Shared set-up of the cloud backend tests: a configuration file and loopback ports."""
import socket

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
