"""core common helpers."""
