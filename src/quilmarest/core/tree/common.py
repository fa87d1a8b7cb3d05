"""core tree common helpers."""

# Node id of the node built from the rows left over after the last full chunk.
BUFFER_NODE_ID = "buffer"
