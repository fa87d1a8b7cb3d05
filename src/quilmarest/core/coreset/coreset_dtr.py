"""core coreset coreset_dtr helpers."""
