"""core numpy_extra helpers."""
