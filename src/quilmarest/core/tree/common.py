"""core tree common helpers."""

# Node id of the node built from the rows left over after the last full chunk.
BUFFER_NODE_ID = "buffer"

from dataclasses import dataclass, fields
from typing import Any, Callable, Optional


@dataclass
class TreeParams:
    """Settings of one coreset tree."""

    chunk_size: Optional[int] = None
    num_cores: int = 1
    leaf_factor: int = 2
    model_train_function: Optional[Callable] = None
    model_train_function_params: Optional[dict] = None
    optimized_for: str = "training"
    max_memory_gb: Optional[int] = None
    is_mutable_coreset_size: Any = None
    save_all: bool = False
    coreset_size: Any = None

    def to_dict(self) -> dict:
        return {f.name: getattr(self, f.name) for f in fields(self)}


class _ScoringFail:
    def __init__(self, code: int):
        self.code = code


class ScoringFailCodes:
    """Failure kinds of node-model scoring; `code_to_message` maps a code to its text."""

    NO_MODEL = _ScoringFail(-1)
    MODEL_ERROR = _ScoringFail(-2)
    SCORING_ERROR = _ScoringFail(-3)
    NO_SAMPLES = _ScoringFail(-4)
    code_to_message = {
        -1: "no model",
        -2: "model training failed",
        -3: "model scoring failed",
        -4: "no samples",
    }


# Failure kinds of node-model scoring in a tree explanation (all codes negative, so a failed
# node scores below every valid score; among failed nodes the highest code wins).
ScoringFailCodes.train_model_absent = _ScoringFail(-5)
ScoringFailCodes.function_score_too_low = _ScoringFail(-6)
ScoringFailCodes.function_score_too_high = _ScoringFail(-7)
ScoringFailCodes.function_call_failed = _ScoringFail(-8)
ScoringFailCodes.code_to_message.update({
    -5: "Node model is absent",
    -6: "Scoring function returned a score below 0",
    -7: "Scoring function returned a score above 1",
    -8: "Scoring function call failed",
})


def nodes_below(node, level, leaf_factor=2):
    """The (generalised level, index) addresses of the nodes of generalised `level` under the
    node at `node` (a (generalised level, index) pair), in index order; the node itself when
    `level` is not below it."""
    node_level, node_idx = int(node[0]), int(node[1])
    depth = int(level) - node_level
    if depth <= 0:
        return [(node_level, node_idx)]
    span = leaf_factor ** depth
    return [(int(level), i) for i in range(node_idx * span, (node_idx + 1) * span)]
