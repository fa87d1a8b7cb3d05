"""data helpers helpers."""
