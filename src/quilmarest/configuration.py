"""configuration helpers."""

import configparser
import os
from pathlib import Path

CONFIG_FILE_ENV = "QUILMAREST_CONFIG_FILE"
DEFAULT_CONFIG_FILE = Path.home() / ".quilmarest" / "config.ini"


class QuilmarestConfiguration:
    """The user's settings, read from an INI file.

    The file is the one named by the environment variable QUILMAREST_CONFIG_FILE, else
    ~/.quilmarest/config.ini; a missing file means nothing is configured.
    """

    def __init__(self, config_file=None):
        if config_file is None:
            config_file = os.environ.get(CONFIG_FILE_ENV) or DEFAULT_CONFIG_FILE
        self.config_file = Path(config_file)
        self._parser = configparser.ConfigParser(interpolation=None)
        if self.config_file.is_file():
            self._parser.read(self.config_file, encoding="utf-8")

    def get_param_str(self, key, section="main"):
        """The configured text of `key` in `section`, or None when it is not configured."""
        if not self._parser.has_section(section):
            return None
        return self._parser.get(section, key, fallback=None)

    def get_param_int(self, key, section="main"):
        value = self.get_param_str(key, section)
        return int(value) if value not in (None, "") else None

    def get_param_float(self, key, section="main"):
        value = self.get_param_str(key, section)
        return float(value) if value not in (None, "") else None

    def get_param_bool(self, key, section="main"):
        value = self.get_param_str(key, section)
        if value in (None, ""):
            return None
        return value.strip().lower() in ("1", "true", "yes", "on")

    def get_section(self, section):
        """All keys of a section as a dictionary (empty when the section is missing)."""
        if not self._parser.has_section(section):
            return {}
        return dict(self._parser.items(section))

    def get_param(self, name, section="main"):
        """The configured text of key `name` in `section`, or None when it is not configured."""
        return self.get_param_str(name, section)
