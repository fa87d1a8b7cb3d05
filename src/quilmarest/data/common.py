"""data common helpers."""
