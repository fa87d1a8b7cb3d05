"""data utils helpers."""
