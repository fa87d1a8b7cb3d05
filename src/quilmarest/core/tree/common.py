"""core tree common helpers."""
