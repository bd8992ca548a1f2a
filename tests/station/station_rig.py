"""Simulated units, their daemons and vornstation in a work folder, for the station's
browser test, benchmarks and soak. Python's standard library only."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request


def wait_for(pred, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if pred():
                return
        except (OSError, RuntimeError, ValueError):
            pass
        time.sleep(0.1)
    raise AssertionError(f'waited {seconds} s for {what}')


def rss_kb(pid):
    """Resident memory of a process in kB, -1 once it is gone."""
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def read(path):
    with open(path) as f:
        return f.read()


def control(unit, line):
    """One line on a simulated unit's control channel (a Rig made with control=True); its answer."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(os.path.join(unit['dir'], 'control'))
    s.sendall(line.encode() + b'\n')
    answer = s.recv(4096).decode().strip()
    s.close()
    return answer


class Rig:
    """`units` simulated units (u1, u2, ...) with their daemons, and the station over
    them. stop() ends everything started, in reverse order."""

    def __init__(self, bindir, work, units=1, cards=5, pace=True, base_key=None, control=False,
                 station_args=(), station_env=None, station_config=None):
        """`station_args` are added to the station's command line, `station_env` to its
        environment, `station_config` to its configuration file."""
        self.bindir, self.work, self.procs, self.token = bindir, work, [], ''
        self.station_args, self.station_env = list(station_args), station_env
        base_key = base_key or 0x5700 + (os.getpid() % 0x40) * 8
        self.units = []
        for i in range(units):
            name, key = f'u{i + 1}', base_key + i
            d = os.path.join(work, name)
            os.makedirs(d, exist_ok=True)
            argv = [f'{bindir}/sim/vornsim', '--deck', f'{d}/deck', '--out', f'{d}/printed', '--link', f'{d}/tty',
                    '--cards', str(cards)] + (['--pace'] if pace else []) + (['--control', f'{d}/control'] if control else [])
            self.spawn(argv, f'{name}/sim')
            wait_for(lambda: os.path.exists(f'{d}/tty'), 5, f'simulated unit {name}')
            self.spawn([f'{bindir}/vorndaemon', '--device', f'{d}/tty', '--shm-key', str(key),
                        '--pid-file', f'{d}/vornd.pid'], f'{name}/daemon')
            self.units.append({'name': name, 'key': key, 'pid_file': f'{d}/vornd.pid', 'lock_file': f'{d}/lock',
                               'dir': d})
        for u in self.units:
            wait_for(lambda: read(f"{u['dir']}/daemon.log").count('RPS1=') >= 2, 10, f"the daemon of {u['name']}")
        with open(f'{work}/station.json', 'w') as f:
            json.dump(dict({'port': 0, 'state_dir': f'{work}/state',
                            'units': [{k: u[k] for k in ('name', 'key', 'pid_file', 'lock_file')} for u in self.units]},
                           **(station_config or {})), f)
        self.start_station()

    def start_station(self):
        log = f'{self.work}/station.log'
        before = read(log).count('page at') if os.path.exists(log) else 0  # the log is kept over restarts
        self.station = self.spawn([f'{self.bindir}/station/vornstation', '--config', f'{self.work}/station.json']
                                  + self.station_args, 'station', self.station_env)
        wait_for(lambda: read(log).count('page at') > before, 10, 'the station')
        line = [l for l in read(f'{self.work}/station.log').splitlines() if 'page at' in l][-1]
        self.url = line[line.index('http://'):].strip().rstrip('/')

    def restart_station(self, token):
        """Stops the station and starts it again over the same store, asking every API
        call for `token` (kept in a file only its owner may read, as the station demands)."""
        self.station.send_signal(signal.SIGTERM)
        self.station.wait(30)
        path = f'{self.work}/token'
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 'w') as f:
            f.write(token + '\n')
        with open(f'{self.work}/station.json') as f:
            config = json.load(f)
        config['token_file'] = path
        with open(f'{self.work}/station.json', 'w') as f:
            json.dump(config, f)
        self.token = token
        self.start_station()

    def spawn(self, argv, name, env=None):
        log = open(os.path.join(self.work, name + '.log'), 'a')
        p = subprocess.Popen(argv, stdout=log, stderr=log, env=dict(os.environ, **env) if env else None)
        self.procs.append(p)
        return p

    def api(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {'Content-Type': 'application/json'}
        if self.token:
            headers['Authorization'] = 'Bearer ' + self.token
        req = urllib.request.Request(self.url + path, method=method, data=data, headers=headers)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.load(r)

    def wait_jobs(self, ids, seconds):
        """Waits until none of the jobs is pending or processing; returns them."""
        end = time.monotonic() + seconds
        while True:
            jobs = [self.api('GET', f'/api/jobs/{i}') for i in ids]
            if all(j['state'] not in ('pending', 'processing') for j in jobs) or time.monotonic() > end:
                return jobs
            time.sleep(0.5)

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
