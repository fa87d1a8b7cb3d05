"""data data_auto_processor helpers."""


class DataAutoProcessor:
    """Automatic preprocessing of one chunk (missing values, encodings)."""

    def __init__(self, *args, **kwargs):
        raise NotImplementedError("DataAutoProcessor is not available")
