"""The station's monitoring surface as the tools that read it see it, over a simulated
unit and its daemon: /metrics parsed by Prometheus' own parser, the health routes, the
messages systemd gets on a stand-in NOTIFY_SOCKET, and the job events as JSON lines.
Run by ctest with VORN_BIN_DIR set to the build tree."""
import base64
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_rig import Rig, read, wait_for  # noqa: E402

STEPS = ['feed', 'header', 'interim', 'write', 'verify', 'print', 'eject']
WATCHDOG_USEC = 400000


class NotifySocket:
    """The datagram socket systemd would own; a thread keeps what arrives."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages, self.stopping = [], False
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while not self.stopping:
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                pass

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


@pytest.fixture(scope='module')
def station():
    work = tempfile.mkdtemp(prefix='vorn-monitoring-')
    notify = NotifySocket(f'{work}/notify')
    rig = Rig(os.environ['VORN_BIN_DIR'], work, units=1, pace=False, station_args=['--log-format', 'json'],
              station_env={'NOTIFY_SOCKET': f'{work}/notify', 'WATCHDOG_USEC': str(WATCHDOG_USEC)})
    try:
        job = rig.api('POST', '/api/jobs', {'dump': base64.b64encode(bytes(2048)).decode()})
        assert rig.wait_jobs([job['id']], 120)[0]['state'] == 'completed'
        yield rig, notify, job['id']
    finally:
        rig.stop()
        notify.close()


def get(rig, path):
    with urllib.request.urlopen(rig.url + path, timeout=10) as r:
        return r.status, r.headers.get('Content-Type'), r.read().decode()


def test_metrics_parse_with_prometheus_own_parser(station):
    rig, _, _ = station
    status, ctype, text = get(rig, '/metrics')
    assert status == 200 and ctype.startswith('text/plain; version=0.0.4')
    families = {f.name: f for f in text_string_to_metric_families(text)}

    def value(family, sample_name, **labels):
        for s in families[family].samples:
            if s.name == sample_name and all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
        raise AssertionError(f'no {sample_name} {labels} in\n{text}')

    assert families['vornstation_jobs'].type == 'gauge'
    assert value('vornstation_jobs', 'vornstation_jobs', state='completed') == 1
    assert value('vornstation_jobs', 'vornstation_jobs', state='pending') == 0
    assert value('vornstation_store_bytes', 'vornstation_store_bytes') > 0
    assert families['vornstation_cards_issued'].type == 'counter'
    assert value('vornstation_cards_issued', 'vornstation_cards_issued_total') == 1
    for gauge, want in [('alive', 1), ('ready', 1), ('hopper_empty', 0)]:
        assert value(f'vornstation_unit_{gauge}', f'vornstation_unit_{gauge}', unit='u1') == want, gauge

    steps = families['vornstation_step_seconds']
    assert steps.type == 'histogram'
    for step in STEPS:
        buckets = [s.value for s in steps.samples if s.name.endswith('_bucket') and s.labels['step'] == step]
        assert buckets == sorted(buckets), f'{step}: buckets are cumulative'
        assert buckets[-1] == value('vornstation_step_seconds', 'vornstation_step_seconds_count', step=step) == 1

    assert value('vornstation_http_requests', 'vornstation_http_requests_total', route='/api/jobs', status='201') == 1
    assert value('vornstation_http_requests', 'vornstation_http_requests_total', route='/api/jobs/{id}',
                 status='200') >= 1
    assert families['vornstation_http_request_seconds'].type == 'histogram'
    assert value('vornstation_http_request_seconds', 'vornstation_http_request_seconds_count', route='/api/jobs') == 1


def test_health_routes_say_only_their_answer(station):
    rig, _, _ = station
    assert get(rig, '/healthz')[::2] == (200, 'ok\n')
    assert get(rig, '/readyz')[::2] == (200, 'ready\n')


def test_job_events_are_json_lines_with_the_job_unit_step_and_duration(station):
    rig, _, job = station
    events = [json.loads(line) for line in read(f'{rig.work}/station.log').splitlines() if line.startswith('{')]
    mine = [e for e in events if e.get('job') == job]
    assert mine[0] == {'event': 'submitted', 'job': job, 'from': '127.0.0.1'}
    done = [e for e in mine if e['event'] == 'step_done']
    assert [e['step'] for e in done] == STEPS
    assert all(e['unit'] == 'u1' and isinstance(e['ms'], int) and e['ms'] >= 0 for e in done)
    assert mine[-1] == {'event': 'completed', 'job': job, 'unit': 'u1'}


def test_systemd_hears_ready_status_pings_and_the_stop(station):
    rig, notify, _ = station
    wait_for(lambda: notify.messages.count('WATCHDOG=1') >= 3, 10, 'three watchdog pings')
    assert notify.messages[0].startswith('READY=1\nSTATUS='), notify.messages
    # The unit's first status may come after READY; STATUS follows it.
    status = [m for m in notify.messages if 'STATUS=' in m][-1]
    assert status.endswith('STATUS=ready: 1 of 1 units alive, 0 pending, 0 held'), notify.messages
    rig.station.send_signal(signal.SIGTERM)
    rig.station.wait(30)
    wait_for(lambda: 'STOPPING=1' in notify.messages, 5, 'STOPPING=1')
