"""Stand-in for the engine's execution context: the phase of the run that
engine services ask for with `ExecutionContext.phase()`.

The engine stand-in (or a test) runs a block in a phase with
`with ExecutionContext(EXECUTION_PHASE.BEFORE_TRADING): ...`; outside any
such block the phase is `EXECUTION_PHASE.GLOBAL`.
"""
from zvquant.const import EXECUTION_PHASE


class ExecutionContext:
    _phases = [EXECUTION_PHASE.GLOBAL]

    def __init__(self, phase):
        self._phase = phase

    def __enter__(self):
        ExecutionContext._phases.append(self._phase)
        return self

    def __exit__(self, *exc_info):
        ExecutionContext._phases.pop()

    @classmethod
    def phase(cls):
        """The phase of the innermost running block."""
        return cls._phases[-1]
