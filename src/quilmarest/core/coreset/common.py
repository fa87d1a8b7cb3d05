"""core coreset common helpers."""
