"""configuration helpers."""
