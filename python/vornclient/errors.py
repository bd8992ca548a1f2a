"""Exceptions: every one carries the result code (None when the daemon gave none),
its name and its text, as vornctl shows them."""


class VornError(Exception):
    """A request that did not do its work.

    code: the daemon's result code, or None when no result was had;
    error: the client's reason when no result was had (0 otherwise);
    name, text: the stable name and the line for people; detail: more words."""

    def __init__(self, name, text, code=None, error=0, detail='', reply=None):
        self.name, self.text, self.code, self.error, self.detail = name, text, code, error, detail
        self.reply = reply  # the full Reply when the daemon answered
        words = f'{name}: {text}' + (f' ({detail})' if detail else '')
        super().__init__(words if code is None else f'{words} [0x{code:02X}]')


class ClientFailure(VornError):
    """No result: the daemon is not running or not answering, the block was busy, ..."""


class BadInput(ClientFailure, ValueError):
    """An argument refused before anything reached the command block."""


class Canceled(VornError):
    """Stopped by a cancel: withdrawn before it ran, or ended early by the daemon."""


# The name this exception had first: callers catching it keep working.
Cancelled = Canceled


class DaemonError(VornError):
    """The daemon ran the command and reported an error result."""
