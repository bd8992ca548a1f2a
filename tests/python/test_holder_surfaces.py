"""One holder, one card: the same holder fields given to the station's API, `vornctl issue`,
a vornctl batch file, the C API and Python's Client.issue() make cards with the same bytes.
The five cards are issued on one simulated unit and compared as the simulator keeps them."""
import ctypes
import glob
import json
import os
import subprocess
import sys

import pytest

import vornclient
from vornclient import _capi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'station'))
from station_rig import Rig  # noqa: E402

TAG, GEN, RECORD = 'HLD00042', 7, 'NAME=ADA LOVELACE;ID=42;'
SURFACES = 5
APP_AT, DATA_AT, CARD = 64, 80, 2048


@pytest.fixture
def rig(tmp_path):
    bindir = os.environ.get('VORN_BIN_DIR')
    if not bindir or not os.path.exists(f'{bindir}/station/vornstation'):
        pytest.skip('the station is not built here')
    r = Rig(bindir, str(tmp_path), units=1, cards=SURFACES + 1, pace=False)
    yield r
    r.stop()


def issue_through_c(unit):
    """The C API as a C program calls it: vorn_issue_input_holder, then vorn_issue."""
    lib = vornclient._capi.lib
    handle = lib.vorn_open(unit['key'], -1)
    try:
        job, data = _capi.IssueInput(), (_capi.u8 * _capi.CARDDATA_SIZE)()
        lib.vorn_issue_input_init(ctypes.byref(job))
        why = ctypes.create_string_buffer(_capi.WHY_SIZE)
        assert lib.vorn_issue_input_holder(ctypes.byref(job), data, TAG.encode(), len(TAG), GEN, RECORD.encode(),
                                           len(RECORD), why, _capi.WHY_SIZE) == 0, why.value
        policy, out = _capi.IssuePolicy(), _capi.IssueResult()
        lib.vorn_issue_policy_init(ctypes.byref(policy))
        verdict = lib.vorn_issue(handle, ctypes.byref(job), ctypes.byref(policy), _capi.ISSUE_FN(), None,
                                 ctypes.byref(out))
        assert verdict == 0, out.reason  # VORN_ISSUED
    finally:
        lib.vorn_close(handle)


def test_one_holder_makes_the_same_card_on_every_surface(rig, tmp_path, monkeypatch):
    unit = rig.units[0]
    monkeypatch.setenv('VORN_PID_FILE', unit['pid_file'])
    monkeypatch.setenv('VORN_LOCK_FILE', unit['lock_file'])
    vornctl = [f"{os.environ['VORN_BIN_DIR']}/client/vornctl", '--key', str(unit['key'])]

    # The station, with the generation under its other name.
    job = rig.api('POST', '/api/jobs', {'holder': {'tag': TAG, 'generation': GEN, 'record': RECORD}})
    assert rig.wait_jobs([job['id']], 60)[0]['state'] == 'completed'

    subprocess.run(vornctl + ['issue', '--tag', TAG, '--gen', str(GEN), '--record', RECORD], check=True,
                   capture_output=True, timeout=60)

    batch = tmp_path / 'batch.jsonl'
    batch.write_text(json.dumps({'tag': TAG, 'generation': GEN, 'record': RECORD}) + '\n')
    subprocess.run(vornctl + ['issue-batch', str(batch)], check=True, capture_output=True, timeout=60)

    issue_through_c(unit)

    with vornclient.Client(unit['key']) as c:
        assert c.issue(holder={'tag': TAG, 'gen': GEN, 'record': RECORD}).ok

    cards = []
    for path in sorted(glob.glob(f"{unit['dir']}/deck/card-*.bin")):
        with open(path, 'rb') as f:
            card = f.read()
        if card[APP_AT:APP_AT + len(TAG)] == TAG.encode():
            cards.append(card)
    assert len(cards) == SURFACES
    # The holder's bytes: tag, generation least significant byte first, record, and the
    # rest of the data area 0x00 as a fresh card holds it.
    want = TAG.encode() + bytes([GEN, 0])
    want_data = RECORD.encode() + bytes(CARD - DATA_AT - len(RECORD))
    for card in cards:
        assert card[APP_AT:APP_AT + 10] == want
        assert card[DATA_AT:] == want_data
