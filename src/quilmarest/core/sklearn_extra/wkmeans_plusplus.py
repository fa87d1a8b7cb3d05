"""core sklearn_extra wkmeans_plusplus helpers."""
