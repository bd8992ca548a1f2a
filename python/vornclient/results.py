"""What the calls return: small data classes over the daemon's result fields."""
from dataclasses import dataclass, field
from typing import Tuple


@dataclass(frozen=True)
class Result:
    """The daemon's result: code, its sub-code, name and text."""
    code: int
    sub: int
    name: str
    text: str


@dataclass(frozen=True)
class Progress:
    """One change of the running request: image transfer 0..256, the page read."""
    cmd: int
    started: bool
    progress: int
    retsub: int


@dataclass(frozen=True)
class Counters:
    a: int
    b: int
    c: int
    d: int


@dataclass(frozen=True)
class UnitStatus:
    """The printer's status bytes, status flags and error counts."""
    rps1: int
    rps2: int
    rps3: int
    statflag: int
    errcnt: Tuple[int, int, int, int]


@dataclass(frozen=True)
class Card:
    """What the daemon knows of the card: serial number, header fields, counters."""
    serialno: int
    cardconf: int
    counters: Counters
    apptag: bytes
    appgen: int


@dataclass(frozen=True)
class Reply:
    """Every field the daemon leaves after a command."""
    result: Result
    unit: UnitStatus
    card: Card
    reqinfo: Tuple[int, int, int]
    rfidvalue: int
    progress: int
    blockptr: int
    resdata: bytes
    carddata: bytes = field(repr=False)


@dataclass(frozen=True)
class Status:
    """The answer to the printer status query."""
    result: Result
    unit: UnitStatus


@dataclass(frozen=True)
class CardResult:
    """The outcome of a card operation (header read, write, count, void, recovery)
    with the card's header fields and counters as the daemon left them."""
    result: Result
    card: Card


@dataclass(frozen=True)
class CardRead:
    """A whole card: its 2048 bytes in card order."""
    result: Result
    dump: bytes = field(repr=False)


@dataclass(frozen=True)
class IssueProgress:
    """One step of an issue job: about to run (finished False) or ended."""
    step: str
    finished: bool
    serialno: int
    note: str


@dataclass(frozen=True)
class IssueStepResult:
    """How one step of an issue job ended: the client's error name and the daemon's result."""
    step: str
    error: str
    result: Result
    ms: int


class Verdict(str):
    """An issue job's verdict: 'issued', 'failed' or 'canceled'. 'cancelled', the
    spelling the binding returned first, compares equal so older callers keep working."""
    _ALIASES = {'cancelled': 'canceled'}

    def __eq__(self, other):
        if isinstance(other, str):
            other = self._ALIASES.get(other, other)
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self == other

    __hash__ = str.__hash__


@dataclass(frozen=True)
class IssueResult:
    """The end of an issue job. verdict: 'issued', 'failed' or 'canceled'; card: what
    the job's card holds, as far as the job knows (tells what to do with a failed job)."""
    verdict: str
    reason: str
    serialno: int
    class_before: str
    card: str
    counters: Counters
    first_bad_block: int
    refused: int
    total_ms: int
    steps: Tuple[IssueStepResult, ...]

    @property
    def ok(self):
        return self.verdict == 'issued'
