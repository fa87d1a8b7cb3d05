"""core helpers helpers."""
