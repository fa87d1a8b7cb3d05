import numpy as np


def softmax(m):
    e = np.exp(m - m.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def soft_threshold(s, alpha):
    return np.where(s > alpha, s - alpha, np.where(s < -alpha, s + alpha, 0.0))
