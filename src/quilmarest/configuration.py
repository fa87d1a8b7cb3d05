"""configuration helpers."""

import configparser
import os
from pathlib import Path

CONFIG_FILE_ENV = "QUILMAREST_CONFIG_FILE"
DEFAULT_CONFIG_FILE = Path.home() / ".quilmarest" / "config.ini"


class ConfigurationParseError(configparser.ParsingError):
    """Lines of a configuration file that could not be parsed, named by number only: a line
    may hold a credential, so its content is never repeated."""

    def __init__(self, source, line_numbers):
        numbers = ", ".join(str(n) for n in line_numbers)
        which = f"lines {numbers} are" if len(line_numbers) > 1 else f"line {numbers} is"
        configparser.Error.__init__(
            self,
            f"Configuration file {source} could not be read: {which} neither a [section] "
            f"header, a 'key = value' setting inside a section, nor a comment (the content is "
            f"not shown, as it may hold a secret)")
        self.source = source
        self.errors = [(n, "<hidden>") for n in line_numbers]


def _unparsed_lines(error):
    """Numbers of the lines a parse error names."""
    if isinstance(error, configparser.MissingSectionHeaderError):
        return [error.lineno]
    return [n for n, _ in error.errors]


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
            unparsed = None
            try:
                self._parser.read(self.config_file, encoding="utf-8")
            except configparser.ParsingError as e:
                unparsed = _unparsed_lines(e)
            # Raised outside the handler, so the original error (whose text quotes the
            # lines) is not chained to it.
            if unparsed is not None:
                raise ConfigurationParseError(self.config_file, unparsed)

    def get_param_str(self, key, section="main"):
        """The configured text of `key` in `section`, or None when it is not configured."""
        if not self._parser.has_section(section):
            return None
        return self._parser.get(section, key, fallback=None)

    def _get_number(self, key, section, kind, what):
        value = self.get_param_str(key, section)
        if value in (None, ""):
            return None
        try:
            return kind(value)
        except ValueError:
            pass
        # The value is not quoted in the message: it may be a secret put under a wrong key.
        raise ValueError(f"Configuration key '{key}' of section [{section}] is not {what}")

    def get_param_int(self, key, section="main"):
        return self._get_number(key, section, int, "an integer")

    def get_param_float(self, key, section="main"):
        return self._get_number(key, section, float, "a number")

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
