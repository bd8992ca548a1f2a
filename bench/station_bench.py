#!/usr/bin/env python3
"""The card station's figures, against simulated units paced at the line rate, each
with its own vorndaemon:

  overhead  one card through the station (submit to completed) against the same card
            issued by the library directly (station_bench_issue), same unit: ratio;
  scale     JOBS queued jobs on 1, 2 and 4 units: cards per hour against N x the
            one-unit figure;
  idle      the station with 4 units and no job: CPU share of one core, resident memory;
  api       50 concurrent clients reading units and jobs (each every 100 ms) while a
            card runs: p50, p99;
            then 1,000 jobs submitted at once: all accepted, none lost, each client's
            jobs in its submission order (then canceled);
  memory    the station's resident memory as its store grows: rounds of 1,000 jobs
            (one in ten with a picture) submitted, listed, read and canceled, with an
            event stream open throughout; memory after each round;
  kept      the station started on a store of 1,000 and then 100,000 finished jobs
            (filled directly, as retention leaves them: the card image kept for the
            last 7 days, dropped before), read as the page reads it and scanned page by
            page through the whole list: resident memory and the store's size.

Usage: station_bench.py --bin BUILD_DIR [--jobs N] [--only overhead,scale,idle,api,metrics,memory,kept]"""
import argparse
import base64
import hashlib
import sqlite3
import os
import shutil
import sys
import tempfile
import threading
import time
import http.client
import signal
import urllib.request
import json
import struct
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'station'))
from station_rig import Rig, rss_kb  # noqa: E402

CARD_S = 300
TICKS = os.sysconf('SC_CLK_TCK')


def holder(n, unit='any'):
    return {'unit': unit, 'holder': {'tag': f'HLD{n:05d}', 'generation': 1, 'record': f'NAME=BENCH {n};'}}


def cpu_s(pid):
    f = open(f'/proc/{pid}/stat').read().rsplit(')', 1)[1].split()
    return (int(f[11]) + int(f[12])) / TICKS


def request(c, method, path, body=None):
    """One JSON request on a connection kept open: (status, decoded answer)."""
    c.request(method, path, json.dumps(body) if body is not None else None, {'Content-Type': 'application/json'})
    resp = c.getresponse()
    return resp.status, json.loads(resp.read())


THINK_S = 0.1  # between one client's rounds, as a page or a back office would read


def rig(bindir, units, **kw):
    work = tempfile.mkdtemp(prefix='vorn-station-bench-')
    return Rig(bindir, work, units=units, cards=60, **kw), work


def finish(r, work):
    r.stop()
    shutil.rmtree(work, ignore_errors=True)


def overhead(bindir, runs=2):
    r, work = rig(bindir, 1)
    u = r.units[0]
    try:
        direct, station = [], []
        for i in range(runs):
            t = time.monotonic()
            out = os.popen(f"{bindir}/bench/station_bench_issue {u['key']} {u['pid_file']} {u['lock_file']}").read()
            direct.append(time.monotonic() - t)
            assert out.strip(), 'station_bench_issue failed'
            t = time.time()
            job = r.api('POST', '/api/jobs', holder(i))
            j = r.wait_jobs([job['id']], CARD_S)[0]
            station.append(j['finished'] / 1000 - t)  # the station's own end time, not our polling's
            assert j['state'] == 'completed', j
        d, s = min(direct), min(station)
        print(f'overhead: library direct {d:.2f} s, through the station {s:.2f} s, ratio {s / d:.4f} '
              f'(best of {runs}; all: direct {[round(x, 2) for x in direct]}, station {[round(x, 2) for x in station]})')
    finally:
        finish(r, work)


def scale(bindir, jobs):
    per_hour = {}
    for n in (1, 2, 4):
        r, work = rig(bindir, n)
        try:
            t = time.monotonic()
            ids = [r.api('POST', '/api/jobs', holder(i))['id'] for i in range(jobs)]
            done = r.wait_jobs(ids, CARD_S * jobs)
            wall = time.monotonic() - t
            ok = sum(j['state'] == 'completed' for j in done)
            per_hour[n] = ok / wall * 3600
            base = per_hour[1] * n
            print(f'scale: {n} unit(s), {jobs} jobs, {ok} completed in {wall:.1f} s: {per_hour[n]:.1f} cards/h, '
                  f'{per_hour[n] / base:.3f} x (N x one unit)')
        finally:
            finish(r, work)


def idle(bindir, seconds=30):
    r, work = rig(bindir, 4)
    try:
        time.sleep(3)  # past the first status round
        pid = r.station.pid
        c0, t0 = cpu_s(pid), time.monotonic()
        time.sleep(seconds)
        c1, t1 = cpu_s(pid), time.monotonic()
        print(f'idle: 4 units, no job, {seconds} s: {100 * (c1 - c0) / (t1 - t0):.3f} % of a core, '
              f'resident {rss_kb(pid) / 1024:.1f} MB')
    finally:
        finish(r, work)


def api(bindir, clients=50, seconds=10, burst=1000):
    r, work = rig(bindir, 1)
    host, port = r.url.split('//')[1].split(':')
    try:
        running = r.api('POST', '/api/jobs', holder(0))['id']
        # The readers are one native process, so the clients' own time stays out of the figure.
        out = os.popen(f'{bindir}/bench/station_bench_api_readers {host} {port} {clients} {seconds} '
                       f'{int(THINK_S * 1000)}').read().split()
        assert len(out) == 5, 'station_bench_api_readers failed'
        n, failed, p50, p99, worst = int(out[0]), int(out[1]), float(out[2]), float(out[3]), float(out[4])
        print(f'api: {clients} clients, each reading units and jobs every {THINK_S * 1000:.0f} ms for {seconds} s '
              f'while a card runs: {n} requests, {failed} failed, '
              f'p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {worst:.1f} ms')

        per_client = burst // clients
        got = [[] for _ in range(clients)]
        statuses = []

        def submitter(k):
            c = http.client.HTTPConnection(host, int(port), timeout=60)
            for i in range(per_client):
                status, body = request(c, 'POST', '/api/jobs', holder(k * per_client + i, 'u1'))
                statuses.append(status)
                got[k].append(body['id'])
        t = time.monotonic()
        ts = [threading.Thread(target=submitter, args=(k,)) for k in range(clients)]
        [x.start() for x in ts]
        [x.join() for x in ts]
        wall = time.monotonic() - t
        ids = [i for g in got for i in g]
        stored = r.api('GET', '/api/jobs?state=pending&limit=1000')['jobs']
        in_order = all(g == sorted(g) for g in got)
        print(f'api: {len(ids)} jobs submitted at once by {clients} clients in {wall:.2f} s: '
              f'{statuses.count(201)} accepted, {len(set(ids))} distinct, {len(stored)} pending in the store, '
              f'each client in submission order: {in_order}')
        for i in ids:
            r.api('POST', f'/api/jobs/{i}/cancel')
        r.api('POST', f'/api/jobs/{running}/cancel')
    finally:
        finish(r, work)


def metrics(bindir, clients=50):
    """/metrics read by `clients` every THINK_S while a card runs: its latency, and the
    card's time against one run with nobody reading."""
    r, work = rig(bindir, 1)
    host, port = r.url.split('//')[1].split(':')
    try:
        def card(i):
            t = time.time()
            job = r.api('POST', '/api/jobs', holder(i))
            return job['id'], t
        first, t = card(0)
        j = r.wait_jobs([first], CARD_S)[0]
        quiet = j['finished'] / 1000 - t
        second, t = card(1)
        # Long enough to cover the whole card; the readers are one native process.
        out = os.popen(f'{bindir}/bench/station_bench_api_readers {host} {port} {clients} {int(quiet) + 2} '
                       f'{int(THINK_S * 1000)} /metrics').read().split()
        j = r.wait_jobs([second], CARD_S)[0]
        read = j['finished'] / 1000 - t
        assert len(out) == 5 and j['state'] == 'completed', 'station_bench_api_readers failed'
        n, failed, p50, p99, worst = int(out[0]), int(out[1]), float(out[2]), float(out[3]), float(out[4])
        print(f'metrics: {clients} clients reading /metrics every {THINK_S * 1000:.0f} ms while a card runs: '
              f'{n} requests, {failed} failed, p50 {p50:.2f} ms, p99 {p99:.2f} ms, max {worst:.1f} ms; '
              f'the card {read:.2f} s against {quiet:.2f} s unread, ratio {read / quiet:.4f}')
    finally:
        finish(r, work)


def png_gray(width, height):
    """A small grayscale PNG with a diagonal stripe pattern, for jobs with a picture."""
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    rows = b''.join(b'\0' + bytes(255 if (x + y) % 16 < 8 else 0 for x in range(width)) for y in range(height))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def memory(bindir, rounds=8, per_round=1000, clients=10):
    r, work = rig(bindir, 1)
    host, port = r.url.split('//')[1].split(':')
    picture = base64.b64encode(png_gray(400, 556)).decode()
    stop = threading.Event()

    def follow_events():  # a page left open: the stream is read all along
        c = http.client.HTTPConnection(host, int(port), timeout=5)
        c.request('GET', '/api/events')
        resp = c.getresponse()
        while not stop.is_set():
            try:
                if not resp.fp.readline():
                    return  # the station closed the stream; an empty read would spin
            except OSError:
                pass

    def each(k, work_of):
        c = http.client.HTTPConnection(host, int(port), timeout=60)
        for i in range(k, per_round, clients):
            work_of(c, i)
        c.close()

    def in_threads(work_of):
        ts = [threading.Thread(target=each, args=(k, work_of)) for k in range(clients)]
        [t.start() for t in ts]
        [t.join() for t in ts]

    events = threading.Thread(target=follow_events, daemon=True)
    events.start()
    try:
        pid = r.station.pid
        print(f'memory: start, resident {rss_kb(pid) / 1024:.1f} MB')
        for n in range(rounds):
            ids = [0] * per_round

            def submit(c, i):
                body = holder(n * per_round + i, 'u1')
                if i % 10 == 0:
                    body['picture'] = picture
                ids[i] = request(c, 'POST', '/api/jobs', body)[1]['id']
            in_threads(submit)

            def read(c, i):
                request(c, 'GET', f'/api/jobs/{ids[i]}')
                if i % 50 == 0:
                    request(c, 'GET', '/api/jobs?limit=1000')
                    request(c, 'GET', '/api/units')
            in_threads(read)
            in_threads(lambda c, i: request(c, 'POST', f'/api/jobs/{ids[i]}/cancel'))
            print(f'memory: round {n + 1}, {(n + 1) * per_round} jobs in the store, '
                  f'resident {rss_kb(pid) / 1024:.1f} MB')
    finally:
        stop.set()
        finish(r, work)


DAY_MS = 24 * 3600 * 1000
STEPS = ('feed', 'header', 'interim', 'write', 'verify', 'print', 'eject')


def fill_ended(path, n, now_ms):
    """`n` completed jobs straight into the station's SQLite store, ended over the last 89
    days, one every so often; those past the images' 7 days already without them."""
    db = sqlite3.connect(path)
    policy = json.dumps({'verify': True, 'allow_blank': True, 'allow_interim': True, 'max_refused_cards': 3})
    jobs, steps = [], []
    first = db.execute('SELECT coalesce(max(id), 0) FROM jobs').fetchone()[0] + 1
    for k in range(n):
        i = first + k
        dump = bytes((i * 7 + b) & 0xFF for b in range(64)) * 32  # 2 KB, a different image each
        ended = now_ms - (89 * DAY_MS * (n - k)) // n
        dropped = now_ms - ended > 7 * DAY_MS
        card = json.dumps({'serial': 0x5A000000 + i, 'class': 'blank', 'counta': 1, 'countb': 0, 'countc': 0,
                           'countd': 0})
        jobs.append((i, 'u1', 'u1', 'completed', b'' if dropped else dump, hashlib.sha256(dump).hexdigest(), policy,
                     card, ended - 30000, ended - 25000, ended, ended + 3600000 if dropped else 0))
        steps += [(i, s, 'ok', 3000, ended - 25000 + 3000 * j) for j, s in enumerate(STEPS)]
    db.executemany('INSERT INTO jobs(id, target, unit, state, content, content_sum, policy, card, created, started,'
                   ' finished, images_dropped) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', jobs)
    db.executemany('INSERT INTO steps(job, step, detail, ms, at) VALUES(?, ?, ?, ?, ?)', steps)
    db.commit()
    db.close()


PAGE_JOBS = 100  # the page lists this many at a time


def read_as_the_page(r, per_page):
    """What the page asks for on load, then the whole list `per_page` jobs at a time (the
    page followed to its end, or a back office exporting it), then single jobs with their
    card image; the number of jobs seen."""
    r.api('GET', '/api/summary')
    r.api('GET', '/api/units')
    r.api('GET', '/api/jobs?state=held&limit=1000')
    r.api('GET', f'/api/jobs?limit={PAGE_JOBS}')
    seen, before = 0, ''
    for _ in range(10 ** 6):  # bounded; the list ends long before
        page = r.api('GET', f'/api/jobs?limit={per_page}' + before)
        seen += len(page['jobs'])
        if page['next'] is None:
            break
        before = f"&before={page['next']}"
    for i in range(1, seen + 1, max(1, seen // 100)):
        r.api('GET', f'/api/jobs/{i}')
    urllib.request.urlopen(r.url + '/metrics', timeout=30).read()
    return seen


def kept(bindir, sizes=(1000, 100000), rounds=3, per_page=PAGE_JOBS):
    r, work = rig(bindir, 1)
    store = f'{work}/state/jobs.sqlite'
    try:
        for n in sizes:
            r.station.send_signal(signal.SIGTERM)
            r.station.wait(30)
            have = sqlite3.connect(store).execute('SELECT count(*) FROM jobs').fetchone()[0]
            fill_ended(store, n - have, int(time.time() * 1000))
            r.start_station()
            pid = r.station.pid
            rss = []
            for _ in range(rounds):
                seen = read_as_the_page(r, per_page)
                rss.append(rss_kb(pid))
            size, wal = (os.path.getsize(store + x) if os.path.exists(store + x) else 0 for x in ('', '-wal'))
            print(f'kept: {seen} finished jobs, listed {per_page} a page, resident {rss[-1] / 1024:.1f} MB after {rounds} rounds '
                  f'(each round {[round(x / 1024, 1) for x in rss]} MB), store {size / 1e6:.1f} MB and its log {wal / 1e6:.1f} MB')
    finally:
        finish(r, work)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--bin', required=True)
    ap.add_argument('--jobs', type=int, default=int(os.environ.get('VORN_STATION_BENCH_JOBS', '8')))
    ap.add_argument('--only', default='overhead,scale,idle,api,metrics,memory,kept')
    a = ap.parse_args()
    print(f'load average before: {os.getloadavg()}')
    for part in a.only.split(','):
        {'overhead': lambda: overhead(a.bin), 'scale': lambda: scale(a.bin, a.jobs),
         'idle': lambda: idle(a.bin), 'api': lambda: api(a.bin), 'metrics': lambda: metrics(a.bin),
         'memory': lambda: memory(a.bin),
         'kept': lambda: (kept(a.bin), kept(a.bin, per_page=1000))}[part]()
    print(f'load average after: {os.getloadavg()}')


if __name__ == '__main__':
    main()
