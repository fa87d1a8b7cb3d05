"""core coreset coreset_pca helpers."""
