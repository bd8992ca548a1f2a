"""vornclient: vorndaemon's client library for Python, over the shared library's C API.

    import vornclient
    with vornclient.Client() as c:
        print(c.status().result.name)
        card = c.read_dump().dump
        c.print_picture('portrait.png')
"""
from ._version import __version__
from .client import Client, Pending, card_classes, card_dump, commands, holder_content, picture_bitmap
from .errors import BadInput, Canceled, Cancelled, ClientFailure, DaemonError, VornError
from .results import (Card, CardRead, CardResult, Counters, IssueProgress, IssueResult, IssueStepResult, Progress,
                      Reply, Result, Status, UnitStatus, Verdict)

__all__ = ['__version__', 'Client', 'Pending', 'card_classes', 'card_dump', 'commands', 'holder_content',
           'picture_bitmap', 'VornError',
           'ClientFailure', 'BadInput', 'Canceled', 'Cancelled', 'DaemonError', 'Result', 'Reply', 'Status',
           'CardResult', 'Card', 'UnitStatus', 'CardRead', 'Counters', 'Progress',
           'IssueProgress', 'IssueResult', 'IssueStepResult', 'Verdict']
