"""The retry decorator stand-in."""
import pytest

from vesmira.mod.korvane.utils.wrap_utils import retry_on_result


class Counter:
    """Gives its results in turn and counts the calls."""

    def __init__(self, *results):
        self.results, self.calls = list(results), []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.results.pop(0)


@pytest.mark.parametrize("results, tries, expected, calls", [
    ((None, None, None), 2, {}, 2),
    ((None, None, "late"), 3, "late", 3),
    ((None, 0), 2, 0, 2),  # an identity test: 0 and [] are results
    (([], None), 2, [], 1),
    ((None,), 1, {}, 1),
])
def test_retries_while_the_result_is_the_failure_marker(results, tries, expected, calls):
    fn = Counter(*results)
    wrapped = retry_on_result(except_result=None, except_return={}, tries=tries)(fn)
    assert wrapped(1, k=2) == expected
    assert fn.calls == [((1,), {"k": 2})] * calls


def test_the_empty_result_is_a_fresh_copy_and_methods_bind():
    given = {"nested": []}

    class Client:
        @retry_on_result(except_result=None, except_return=given, tries=2, logger=None)
        def ask(self, question):
            """Asks."""
            return None

    first = Client().ask("q")
    first["nested"].append("filled")
    assert Client().ask("q") == {"nested": []} and given == {"nested": []}
    assert Client.ask.__name__ == "ask" and Client.ask.__doc__ == "Asks."
