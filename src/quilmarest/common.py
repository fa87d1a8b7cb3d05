"""common helpers."""
