"""The Python binding against vornsim and vorndaemon: typed calls, dumps, pictures,
progress, cancel, and input refused before anything reaches the block."""
import os
import subprocess
import threading

import pytest

import vornclient
from conftest import program

CARD = 2048
DATA = CARD - 80  # the data area: the card past its header
WIDTH, HEIGHT = 400, 556


def pbm(width=WIDTH, height=HEIGHT, ink=lambda x, y: (x // 20 + y // 20) % 2 == 0):
    rows = bytearray()
    for y in range(height):
        row = bytearray((width + 7) // 8)
        for x in range(width):
            if ink(x, y):
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    return b'P4\n%d %d\n' % (width, height) + bytes(rows)


def feed_blank(c):
    """A fresh card, made interim so that it takes data, as a station issues one."""
    c.exec(vornclient.commands['cmd_prt_feed'])
    c.header()
    c.exec(vornclient.commands['atom_createinterim'])


def test_version_is_the_one_of_the_programs():
    out = subprocess.run([program('vornctl', 'client/vornctl'), '--version'], capture_output=True,
                         text=True, check=True).stdout
    assert out.split() == ['vornctl', vornclient.__version__]


def test_status_and_header_of_a_fed_card(unit):
    with vornclient.Client(unit.key) as c:
        status = c.status()
        assert status.result.name == 'OK'
        c.exec(vornclient.commands['cmd_prt_feed'])
        header = c.header()
        assert header.result.name == 'CARD_BLANK'
        assert len(header.card.apptag) == 8


def test_dump_round_trip_with_progress(unit, tmp_path):
    with vornclient.Client(unit.key) as c:
        feed_blank(c)
        pages = []
        before = c.read_dump(progress=lambda p: pages.append(p.retsub))
        assert len(before.dump) == CARD
        assert pages, 'a card read reports the pages it reads'

        card = bytearray(before.dump)
        card[64:72] = b'HLD00042'
        record = b'NAME=ADA EXAMPLE;ID=42;' * 8
        card[80:80 + len(record)] = record
        path = tmp_path / 'holder.bin'
        path.write_bytes(card)
        assert c.write_dump(str(path)).result.name == 'OK'

        after = c.read_dump().dump
        assert after[64:72] == b'HLD00042'
        assert after[80:] == bytes(card[80:])


def test_print_from_bytes_and_from_a_file(unit, tmp_path):
    picture = tmp_path / 'portrait.pbm'
    picture.write_bytes(pbm())
    with vornclient.Client(unit.key) as c:
        for given in (pbm(), str(picture), picture):
            c.exec(vornclient.commands['cmd_prt_feed'])
            seen = []
            result = c.print_picture(given, progress=lambda p: seen.append(p.progress))
            assert result.name == 'OK'
            assert seen and max(seen) == 256
            c.exec(vornclient.commands['cmd_prt_eject'])
    assert len(os.listdir(unit.printed)) == 3


def holder_card(c):
    """A card issued to a holder: interim, then the holder's data written."""
    feed_blank(c)
    card = bytearray(c.read_dump().dump)
    card[64:72] = b'HLD00042'
    record = b'NAME=ADA EXAMPLE;ID=42;' * 8
    card[80:80 + len(record)] = record
    assert c.write_dump(bytes(card)).result.name == 'OK'
    return bytes(card)


def test_count_void_and_recover_change_counters(unit):
    with vornclient.Client(unit.key) as c:
        card = holder_card(c)
        first, second = c.count(0), c.count(0)
        assert second.card.counters.a == first.card.counters.a - 1  # counters count down
        # Counter A below B reads as a write that never finished, until recovered.
        assert second.result.name == 'UNFINISHED_WRITE'
        recovered = c.recover(card)
        assert recovered.result.name == 'OK'
        assert recovered.card.counters.a == recovered.card.counters.b
        assert c.void().result.name == 'OK'
        assert c.void().result.name == 'CARD_VOID'


# Refused before anything is sent: the key has no daemon behind it, so anything that
# reached the block would end NO_BLOCK instead.
NO_DAEMON_KEY = 0x57FFFFF0
BAD_INPUT = [
    ('dump one byte short', lambda c: c.write_dump(b'\0' * (CARD - 1))),
    ('dump one byte long', lambda c: c.write_dump(b'\0' * (CARD + 1))),
    ('empty dump', lambda c: c.recover(b'')),
    ('missing dump file', lambda c: c.write_dump('/nonexistent/card.bin')),
    ('dump of the wrong type', lambda c: c.write_dump(2048)),
    ('picture that is no picture', lambda c: c.print_picture(b'GIF89a' + b'\0' * 64)),
    ('truncated PBM', lambda c: c.print_picture(pbm()[:-100])),
    ('picture of the wrong size', lambda c: c.print_picture(pbm(WIDTH, HEIGHT - 1))),
    ('counter index out of range', lambda c: c.count(4)),
    ('image of the wrong size', lambda c: c.exec(0x16, image=b'\0' * 10)),
    ('issue data one byte short', lambda c: c.issue(b'\0' * (DATA - 1), b'HLD00042')),
    ('issue tag of 7 bytes', lambda c: c.issue(b'\0' * DATA, b'HLD0004')),
    ('issue class that is none', lambda c: c.issue(b'\0' * DATA, b'HLD00042', allowed=('blank', 'gold'))),
    ('issue negative hopper wait', lambda c: c.issue(b'\0' * DATA, b'HLD00042', hopper_wait=-1)),
    ('issue picture that is no picture', lambda c: c.issue(b'\0' * DATA, b'HLD00042', picture=b'GIF89a')),
    ('issue holder and data both', lambda c: c.issue(b'\0' * DATA, b'HLD00042', holder={'tag': 'A'})),
    ('issue holder tag of 9 bytes', lambda c: c.issue(holder={'tag': 'HLD000042'})),
    ('issue holder record of 1969 bytes', lambda c: c.issue(holder={'record': b'r' * (DATA + 1)})),
    ('issue holder gen under both names', lambda c: c.issue(holder={'gen': 1, 'generation': 1})),
    ('issue holder gen past 16 bits', lambda c: c.issue(holder={'generation': 0x10000})),
    ('issue holder unknown field', lambda c: c.issue(holder={'name': 'ADA'})),
]


@pytest.mark.parametrize('case, call', BAD_INPUT, ids=[b[0] for b in BAD_INPUT])
def test_bad_input_is_refused_before_the_block(case, call):
    with vornclient.Client(NO_DAEMON_KEY) as c:
        with pytest.raises(vornclient.BadInput) as e:
            call(c)
        assert e.value.name == 'BAD_INPUT' and e.value.code is None and e.value.detail
        assert isinstance(e.value, ValueError)


def test_errors_carry_name_text_and_code(unit):
    with vornclient.Client(NO_DAEMON_KEY) as c:
        with pytest.raises(vornclient.ClientFailure) as e:
            c.status()
    assert (e.value.name, e.value.code) == ('NO_BLOCK', None) and e.value.text

    unit.sim('remove')
    with vornclient.Client(unit.key, timeout=60) as c:
        with pytest.raises(vornclient.DaemonError) as e:
            c.header()
    assert e.value.code is not None and e.value.code >= 0x80
    assert e.value.name not in ('OK', 'UNKNOWN') and e.value.text
    assert e.value.reply.result.code == e.value.code


def test_cancel_stops_a_running_print(unit):
    unit.sim('busy 20 100')  # each step of the print takes a while
    with vornclient.Client(unit.key) as c:
        c.exec(vornclient.commands['cmd_prt_feed'])
        bitmap = vornclient.picture_bitmap(pbm())
        pending = c.submit(vornclient.commands['cmd_prt_image'], image=bitmap)
        started = threading.Event()

        def on_progress(p):
            if p.started and not started.is_set():
                started.set()
                pending.cancel()
        with pytest.raises(vornclient.Cancelled) as e:
            pending.wait(progress=on_progress)
        assert started.is_set()
        assert e.value.name in ('CANCELLED', 'STOPPED', 'WITHDRAWN')
        assert isinstance(e.value, vornclient.Canceled)  # the old name is the same class
        # The next request runs: the cancel does not stick to the client.
        assert c.status().result.name == 'OK'


def test_readme_example_runs(unit, capsys):
    readme = open(os.path.join(os.path.dirname(__file__), '..', '..', 'README.md')).read()
    example = readme.split('```python\n', 1)[1].split('```', 1)[0]
    assert 'key=1330' in example
    exec(example.replace('key=1330', f'key={unit.key}'), {})
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == 'CARD_BLANK' and lines[-1] == '2048'
    assert any(line.startswith('Progress(') for line in lines[1:-1])


def holder_data():
    record = b'NAME=ADA EXAMPLE;ID=42;' * 8
    return record + b'\0' * (DATA - len(record))


def test_issue_a_card_in_one_call(unit):
    events = []
    with vornclient.Client(unit.key) as c:
        res = c.issue(holder_data(), b'HLD00042', appgen=1, picture=pbm(), progress=events.append)
    assert res.ok, res.reason
    assert (res.verdict, res.class_before, res.card) == ('issued', 'blank', 'ejected')
    assert res.serialno and res.refused == 0 and res.first_bad_block == -1
    ran = [s.step for s in res.steps]
    assert ran == ['feed', 'interim', 'write', 'verify', 'print', 'eject']
    assert all(s.error == 'NONE' for s in res.steps)
    # Each step is announced before it runs and reported when it ends, in order.
    steps = [e for e in events if isinstance(e, vornclient.IssueProgress)]
    assert [(e.step, e.finished) for e in steps] == [(s, f) for s in ran for f in (False, True)]
    assert steps[-1].serialno == res.serialno
    # The picture transfer reports how far it is within its step.
    assert any(isinstance(e, vornclient.Progress) and e.progress == 256 for e in events)
    assert len(os.listdir(unit.printed)) == 1


def test_issue_refuses_cards_the_policy_does_not_take(unit):
    with vornclient.Client(unit.key) as c:
        res = c.issue(holder_data(), b'HLD00042', allowed=('issued',), max_refused=1)
    assert res.verdict == 'failed' and not res.ok
    assert res.refused == 1 and res.class_before == 'blank' and res.card == 'no card'
    assert [s.step for s in res.steps] == ['feed', 'refuse', 'feed'] and 'refused' in res.reason



def test_issue_cancelled_while_printing(unit):
    with vornclient.Client(unit.key) as c:
        def on_progress(e):
            if isinstance(e, vornclient.IssueProgress) and e.step == 'print' and not e.finished:
                unit.sim('busy 20 100')  # each step of the print takes a while
            elif isinstance(e, vornclient.Progress) and e.cmd == vornclient.commands['cmd_prt_image']:
                c.cancel()
        res = c.issue(holder_data(), b'HLD00042', picture=pbm(), progress=on_progress)
        assert res.verdict == 'cancelled' and res.reason
        # One spelling returned; the first one still compares equal for older callers.
        assert str(res.verdict) == 'canceled' and res.verdict != 'failed'
        assert res.card == 'verified'  # written and checked, put out unprinted
        # The cancel does not stick to the client.
        assert c.status().result.name == 'OK'
