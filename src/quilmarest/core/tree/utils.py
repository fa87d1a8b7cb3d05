"""core tree utils helpers."""
