"""data data_auto_processor helpers."""
