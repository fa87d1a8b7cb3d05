"""A Python error that native code caught and let go is freed by the time the native call
returns (not kept for later, nor leaked), and what that freeing runs does not disturb the
call's own result or error."""

import pytest

import quilmarest._toolkit_probe as probe

# What the call gives back, or the error it raises, for each way of letting the error go.
OUTCOMES = {"dropped": "dropped", "handled": "kept", "replaced": KeyError, "generator": "caught"}


@pytest.mark.parametrize("how", sorted(OUTCOMES))
def test_a_caught_error_is_freed_as_the_native_call_returns(how):
    events = []

    class Kept(Exception):
        def __del__(self):
            events.append("freed")
            # Python run as the error goes, with its own error swallowed.
            try:
                raise ValueError("inside __del__")
            except ValueError:
                pass

    def body():
        events.append("raised")
        raise Kept("kept")

    expected = OUTCOMES[how]
    if isinstance(expected, str):
        assert probe.let_error_go(how, body) == expected
    else:
        with pytest.raises(expected):
            probe.let_error_go(how, body)
    assert events == ["raised", "freed"]
