"""A throwaway PostgreSQL cluster from Debian's server package in a temporary folder, on
a Unix socket and a free port, for the station's Python tests. Run as nobody when the
tests run as root (the server refuses root). Python's standard library only."""
import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

SUPERUSER = 'vorn'
PG_CTL_WAIT_S = 60


def server_bin():
    """The newest installed server's programs; None without the package."""
    found = sorted(glob.glob('/usr/lib/postgresql/*/bin/pg_ctl'), key=lambda p: int(p.split('/')[4]))
    return os.path.dirname(found[-1]) if found else None


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Cluster:
    def __init__(self, bindir):
        self.bin, self.dir = bindir, tempfile.mkdtemp(prefix='vorn-pg-')
        self.data, self.sock, self.log = f'{self.dir}/data', f'{self.dir}/sock', f'{self.dir}/server.log'
        self.port = free_port()
        os.mkdir(self.sock, 0o700)
        self.as_user = []
        if os.geteuid() == 0:
            nobody = pwd.getpwnam('nobody')
            for d in (self.dir, self.sock):
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
            self.as_user = ['/usr/bin/setpriv', f'--reuid={nobody.pw_uid}', f'--regid={nobody.pw_gid}',
                            '--clear-groups', '--']
        self.run('initdb', '-D', self.data, '-U', SUPERUSER, '--auth-local=trust', '-E', 'UTF8', '--locale=C',
                 '--no-sync')
        self.start_server()

    def run(self, program, *args):
        subprocess.run(self.as_user + [f'{self.bin}/{program}', *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def conninfo(self, dbname='postgres'):
        return f'host={self.sock} port={self.port} user={SUPERUSER} dbname={dbname}'

    def start_server(self):
        self.run('pg_ctl', '-D', self.data, '-l', self.log, '-w', '-t', str(PG_CTL_WAIT_S), '-o',
                 f'-p {self.port} -k {self.sock} -c listen_addresses= -c fsync=off -c full_page_writes=off', 'start')

    def stop_server(self):
        self.run('pg_ctl', '-D', self.data, '-m', 'fast', '-w', '-t', str(PG_CTL_WAIT_S), 'stop')

    def close(self):
        try:
            self.run('pg_ctl', '-D', self.data, '-m', 'immediate', '-w', 'stop')
        except subprocess.CalledProcessError:
            pass  # already stopped
        shutil.rmtree(self.dir, ignore_errors=True)
