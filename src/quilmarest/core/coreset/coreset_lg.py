"""core coreset coreset_lg helpers."""
