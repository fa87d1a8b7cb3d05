"""configuration helpers."""

import configparser
import os
from pathlib import Path
from typing import Optional

# Environment variable naming the configuration file; without it the default location is used.
CONFIG_ENV_VAR = "QUILMAREST_CONFIG"
DEFAULT_CONFIG_PATH = Path.home() / ".quilmarest" / "config.ini"
DEFAULT_SECTION = "quilmarest"


class QuilmarestConfiguration:
    """Read-only access to the package configuration file (INI format).

    Keys of the main section: "cache_dir", "default_data_manager", "dir_path",
    "data_mix_threshold". The sections "aws", "azure", "gcp" and "databricks" hold the
    settings of the cloud backends and of Databricks.
    """

    def __init__(self, path: Optional[str] = None):
        if path is None:
            path = os.environ.get(CONFIG_ENV_VAR) or str(DEFAULT_CONFIG_PATH)
        self.path = str(path)
        self._parser = configparser.ConfigParser(interpolation=None)
        if os.path.isfile(self.path):
            self._parser.read(self.path, encoding="utf-8")

    def get_param_str(self, key: str, section: str = DEFAULT_SECTION) -> Optional[str]:
        """The value of `key` in `section` as text, or None when it is not set."""
        if not self._parser.has_section(section):
            return None
        return self._parser.get(section, key, fallback=None)

    def get_param_int(self, key: str, section: str = DEFAULT_SECTION) -> Optional[int]:
        value = self.get_param_str(key, section)
        return int(value) if value not in (None, "") else None

    def get_param_float(self, key: str, section: str = DEFAULT_SECTION) -> Optional[float]:
        value = self.get_param_str(key, section)
        return float(value) if value not in (None, "") else None

    def get_param_bool(self, key: str, section: str = DEFAULT_SECTION) -> Optional[bool]:
        value = self.get_param_str(key, section)
        if value in (None, ""):
            return None
        return value.strip().lower() in ("1", "true", "yes", "on")

    def get_section(self, section: str) -> dict:
        """All keys of a section as a dictionary (empty when the section is missing)."""
        if not self._parser.has_section(section):
            return {}
        return dict(self._parser.items(section))
