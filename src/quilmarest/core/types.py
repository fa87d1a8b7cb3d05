"""core types helpers."""
