"""A simulated unit and a daemon for each test, from the build tree (VORN_BIN_DIR) or
from the installed programs (VORN_BIN_DIR unset: vornsim and vorndaemon on PATH)."""
import itertools
import os
import shutil
import subprocess
import time
from dataclasses import dataclass

import pytest

_KEY_BASE = 0x57000000  # away from the keys the C++ suites use
_keys = itertools.count()
_START_S = 10


def program(name, build_path):
    bin_dir = os.environ.get('VORN_BIN_DIR')
    if bin_dir:
        return os.path.join(bin_dir, build_path)
    found = shutil.which(name) or shutil.which(name, path='/usr/sbin:/sbin')
    if not found:
        pytest.skip(f'{name} is not installed')
    return found


def remove_segment(key):
    subprocess.run(['ipcrm', '-M', str(key)], capture_output=True)


@dataclass
class Unit:
    key: int
    dir: str
    printed: str
    control: str

    def sim(self, line):
        """One line to vornsim's control socket; its answer."""
        import socket
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control)
            s.sendall(line.encode() + b'\n')
            return s.makefile().readline().strip()


def _wait_for(check, what, proc):
    deadline = time.monotonic() + _START_S
    while time.monotonic() < deadline:
        if check():
            return
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    raise RuntimeError(f'{what} did not come up')


@pytest.fixture
def unit(tmp_path, monkeypatch):
    import vornclient
    key = _KEY_BASE + (os.getpid() % 0xFFFF) * 16 + next(_keys) % 16
    remove_segment(key)
    d = str(tmp_path)
    for sub in ('deck', 'printed'):
        os.mkdir(os.path.join(d, sub))
    monkeypatch.setenv('VORN_PID_FILE', f'{d}/vornd.pid')
    monkeypatch.setenv('VORN_LOCK_FILE', f'{d}/client.lock')
    sim = subprocess.Popen([program('vornsim', 'sim/vornsim'), '--deck', f'{d}/deck', '--out', f'{d}/printed',
                            '--cards', '3', '--link', f'{d}/tty', '--control', f'{d}/control'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = [sim]
    try:
        _wait_for(lambda: os.path.exists(f'{d}/tty') and os.path.exists(f'{d}/control'), 'vornsim', sim)
        daemon = subprocess.Popen([program('vorndaemon', 'vorndaemon'), '--device', f'{d}/tty', '--shm-key',
                                   str(key), '--pid-file', f'{d}/vornd.pid'],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(daemon)

        def answers():
            try:
                with vornclient.Client(key, timeout=1) as c:
                    c.status()
                return True
            except vornclient.VornError:
                return False
        _wait_for(answers, 'vorndaemon', daemon)
        yield Unit(key, d, f'{d}/printed', f'{d}/control')
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()
        remove_segment(key)
