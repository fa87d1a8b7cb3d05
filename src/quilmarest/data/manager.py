"""data manager helpers."""
