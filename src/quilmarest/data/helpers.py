"""data helpers helpers."""


def _update_n_represents(n_represents, n_represents_diff, is_classification):
    """Subtract the rows dropped by preprocessing from a represented count."""
    if is_classification:
        result = dict(n_represents or {})
        for key, value in dict(n_represents_diff).items():
            result[key] = result.get(key, 0) - value
        return result
    return (n_represents or 0) - n_represents_diff
