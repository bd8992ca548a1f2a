#!/usr/bin/env python3
"""The station's soak: 4 simulated units with their daemons, random unit faults (line
faults, power losses, an empty hopper refilled later), API clients submitting,
resubmitting and cancelling, and the station itself killed with SIGKILL and started
again now and then. At the end every job must be accounted for: none lost (every
accepted job is in the store), none duplicated (no holder's record on two cards), every
completed job's card holding its content; and the station's resident memory over time.

Usage: station_soak.py --bin BUILD_DIR [--seconds N] [--seed N] [--restart-gap S]
  --restart-gap 0 never restarts the station, so one process carries the whole run and
  its memory curve shows whether anything grows with the jobs it has run."""
import argparse
import glob
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_rig import Rig, control, rss_kb  # noqa: E402

UNITS = 4
CARDS = 400
FAULT_GAP_S = 20
RESTART_GAP_S = 300
SETTLE_S = 900
# Between one client's submissions: 4 clients stay below what 4 units issue (a card in
# about 25 s), so the queue stays short and the run ends soon after the clients stop.
CLIENTS = 4
THINK_S = (20, 60)
DATA_START = 80


class Soak:
    def __init__(self, rig, seed, seconds, restart_gap=RESTART_GAP_S):
        self.rig, self.rand, self.end = rig, random.Random(seed), time.monotonic() + seconds
        self.restart_gap = restart_gap
        self.accepted = {}  # job id -> record
        self.lock = threading.Lock()
        self.counts = {'submitted': 0, 'resubmitted': 0, 'canceled': 0, 'faults': 0, 'restarts': 0, 'released': 0,
                       'api_errors': 0}
        self.memory = []  # (seconds into the run, station pid, resident kB)
        self.start = time.monotonic()

    def call(self, method, path, body=None):
        try:
            return self.rig.api(method, path, body)
        except urllib.error.HTTPError as e:
            return {'error': e.code}
        except OSError:  # the station is being restarted
            with self.lock:
                self.counts['api_errors'] += 1
            return None

    def client(self, k):
        n = 0
        while time.monotonic() < self.end:
            n += 1
            record = f'SOAK;CLIENT={k};N={n};'
            key = f'c{k}-{n}'
            job = self.call('POST', '/api/jobs', {'key': key, 'holder': {'tag': f'S{k:02d}{n:05d}'[:8], 'record': record}})
            if job and 'id' in job:
                with self.lock:
                    self.accepted[job['id']] = record
                    self.counts['submitted'] += 1
                if self.rand.random() < 0.1:  # the same key again: the same job, never a second card
                    again = self.call('POST', '/api/jobs', {'key': key, 'holder': {'tag': 'X', 'record': 'OTHER'}})
                    assert again is None or again.get('id') == job['id'], (job, again)
                    with self.lock:
                        self.counts['resubmitted'] += 1
                if self.rand.random() < 0.15:
                    time.sleep(self.rand.uniform(0, 30))
                    r = self.call('POST', f"/api/jobs/{job['id']}/cancel")
                    if r and 'error' not in r:
                        with self.lock:
                            self.counts['canceled'] += 1
            time.sleep(self.rand.uniform(*THINK_S))

    def faults(self):
        next_restart = time.monotonic() + self.restart_gap
        while time.monotonic() < self.end:
            time.sleep(self.rand.uniform(FAULT_GAP_S / 2, FAULT_GAP_S * 1.5))
            u = self.rand.choice(self.rig.units)
            kind = self.rand.choice(['fault silence 2', 'fault noise 1', 'fault badcheck 1', 'fault power 1 3000',
                                     'hopper 0'])
            try:
                control(u, kind)
                if kind == 'hopper 0':
                    time.sleep(self.rand.uniform(5, 20))
                    control(u, f'hopper {CARDS}')
            except OSError:
                pass
            with self.lock:
                self.counts['faults'] += 1
            self.release_held()
            self.sample_memory()
            if self.restart_gap and time.monotonic() > next_restart:
                next_restart = time.monotonic() + self.restart_gap
                self.rig.station.send_signal(signal.SIGKILL)
                self.rig.station.wait()
                self.rig.start_station()
                with self.lock:
                    self.counts['restarts'] += 1

    def sample_memory(self):
        pid = self.rig.station.pid
        self.memory.append((time.monotonic() - self.start, pid, rss_kb(pid)))

    def release_held(self, once=None):
        """The operator's part: a held job that may be released is looked at and released
        (one whose card left may not). With `once`, a set, a job is released only if it is
        not in it yet (then added): a job the station holds again after its release stays held."""
        held = self.call('GET', '/api/jobs?state=held&limit=1000')
        for j in (held or {}).get('jobs', []):
            if 'release' not in j.get('actions', []):
                continue
            if once is not None:
                if j['id'] in once:
                    continue
                once.add(j['id'])
            if self.call('POST', f"/api/jobs/{j['id']}/release"):
                with self.lock:
                    self.counts['released'] += 1

    def run(self, clients=CLIENTS):
        ts = [threading.Thread(target=self.client, args=(k,)) for k in range(clients)]
        ts.append(threading.Thread(target=self.faults))
        [t.start() for t in ts]
        [t.join() for t in ts]
        settle = time.monotonic() + SETTLE_S
        released = set()  # in the settle, each held job once, or the queue never empties
        while time.monotonic() < settle:
            self.release_held(released)
            self.sample_memory()
            left = [(self.call('GET', f'/api/jobs?state={s}&limit=1000') or {'jobs': [None]})['jobs']
                    for s in ('processing', 'pending')]
            if not left[0] and not left[1]:
                break
            time.sleep(5)
        return self.report()

    def report(self):
        cards = {}
        for path in glob.glob(os.path.join(self.rig.work, 'u*', 'deck', '*')):
            data = open(path, 'rb').read()
            rec = data[DATA_START:DATA_START + 64].split(b'\0')[0].decode('latin-1')
            if rec.startswith('SOAK;'):
                cards.setdefault(rec, []).append(path)
        states, lost, dup, missing = {}, [], [], []
        for jid, record in sorted(self.accepted.items()):
            j = self.call('GET', f'/api/jobs/{jid}')
            if not j or 'error' in j:
                lost.append(jid)
                continue
            states[j['state']] = states.get(j['state'], 0) + 1
            n = len(cards.get(record, []))
            if n > 1:
                dup.append(jid)
            if j['state'] == 'completed' and n != 1:
                missing.append(jid)
        print(f'soak: {self.counts}')
        print(f'jobs by state: {states}')
        print(f'lost {len(lost)} {lost[:10]}, duplicated {len(dup)} {dup[:10]}, '
              f'completed without their card {len(missing)} {missing[:10]}')
        self.report_memory()
        return 0 if not lost and not dup and not missing else 1

    def report_memory(self):
        """Resident memory per station process: a restart starts a fresh one, so the run's
        first and last samples alone would hide growth within a lifetime (or invent it)."""
        lives = {}
        for t, pid, kb in self.memory:
            if kb > 0:
                lives.setdefault(pid, []).append((t, kb))
        if not lives:
            return
        longest = max(lives.values(), key=lambda l: l[-1][0] - l[0][0])
        kbs = [kb for _, kb in longest]
        half = len(kbs) // 2
        print(f'station resident memory over {len(lives)} station processes: '
              f'from {min(l[0][1] for l in lives.values()) / 1024:.1f} to {max(max(kb for _, kb in l) for l in lives.values()) / 1024:.1f} MB')
        print(f'longest process, {longest[-1][0] - longest[0][0]:.0f} s: first {kbs[0] / 1024:.1f} MB, '
              f'last {kbs[-1] / 1024:.1f} MB, max of first half {max(kbs[:half] or kbs) / 1024:.1f} MB, '
              f'max of second half {max(kbs[half:]) / 1024:.1f} MB ({len(kbs)} samples)')
        with open(os.path.join(self.rig.work, 'memory.csv'), 'w') as f:
            f.write('seconds,pid,rss_kb\n')
            f.writelines(f'{t:.0f},{pid},{kb}\n' for t, pid, kb in self.memory)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--bin', required=True)
    ap.add_argument('--seconds', type=int, default=7200)
    ap.add_argument('--seed', type=int, default=int(time.time()) % 100000)
    ap.add_argument('--restart-gap', type=int, default=RESTART_GAP_S,
                    help='seconds between station restarts; 0 never restarts it')
    a = ap.parse_args()
    restarts = f'every {a.restart_gap} s' if a.restart_gap else 'never'
    print(f'station soak: {a.seconds} s, seed {a.seed}, station restarted {restarts}')
    work = tempfile.mkdtemp(prefix='vorn-station-soak-')
    rig = Rig(a.bin, work, units=UNITS, cards=CARDS, pace=False, control=True)
    try:
        return Soak(rig, a.seed, a.seconds, a.restart_gap).run()
    finally:
        rig.stop()
        if os.environ.get('VORN_SOAK_KEEP'):
            print(f'work folder kept: {work}')
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
