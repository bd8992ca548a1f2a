#!/usr/bin/env python3
"""The operator page in a real browser: headless Chromium driven over the DevTools
protocol on a pipe (Python's standard library only), against the station, a simulated
unit and its daemon. Opens the page, submits a job with a picture and watches the
progress bar advance until the job completes with its printed picture, cancels a second
job, and resets the unit. Then the station is started again asking for a bearer token:
the page asks for it (a wrong one is refused and asked for again), and with it lists
the jobs and pictures, follows the event stream and submits and cancels a job; a token
given in the address is used at once and taken out of it. Last, the page for a day's
work: the queue's summary agrees with the station, the filter by state and unit shows
only what it names, a held job stands apart with what it waits for; an accessibility
engine run inside the page finds nothing serious or critical, and every control is
reached with the Tab key and has a visible label. Screenshots go to the artifacts folder.

Exit 77 (skipped) when no Chromium is installed."""
import argparse
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_rig import Rig, control, wait_for  # noqa: E402

CARD_MS = 180_000
CHROMIUM = ('/usr/bin/chromium', '/usr/bin/chromium-browser')
SKIPPED = 77
TOKEN = 'browser-test-token-5f1c2e7a'
# The accessibility engine, installed from the lock file beside this test (npm ci).
AUDIT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'a11y')
AXE = os.path.join(AUDIT_DIR, 'node_modules', 'axe-core', 'axe.min.js')
# How long the page may take to show what the station did: a bound, not a figure. A loaded
# machine starting Chromium next to a full test run needs far more than it usually takes.
PAGE_S = 60


def png(width, height, ink):
    """A grey PNG where ink(x, y) is true for black pixels."""
    rows = b''.join(b'\0' + bytes(0 if ink(x, y) else 255 for x in range(width)) for y in range(height))
    chunk = lambda kind, data: (struct.pack('>I', len(data)) + kind + data +
                                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


class Browser:
    """Chromium with the DevTools protocol on file descriptors 3 (to it) and 4 (from it)."""

    def __init__(self, exe, profile, log):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def fds():
            os.dup2(to_r, 3)
            os.dup2(from_w, 4)
        self.proc = subprocess.Popen(
            [exe, '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--remote-debugging-pipe',
             f'--user-data-dir={profile}', '--window-size=1280,1000', 'about:blank'],
            preexec_fn=fds, pass_fds=(3, 4), stdout=subprocess.DEVNULL, stderr=log)
        os.close(to_r)
        os.close(from_w)
        self.next_id, self.buf, self.session = 1, b'', None

    @classmethod
    def started(cls, exe, work, artifacts):
        """With its profile in the work folder and its log among the artifacts."""
        return cls(exe, os.path.join(work, 'profile'), open(os.path.join(artifacts, 'chromium.log'), 'w'))

    def call(self, method, params=None, session=True):
        msg = {'id': self.next_id, 'method': method, 'params': params or {}}
        if session and self.session:
            msg['sessionId'] = self.session
        self.next_id += 1
        os.write(self.to_w, json.dumps(msg).encode() + b'\0')
        while True:
            reply = self.read()
            if reply.get('id') == msg['id']:
                if 'error' in reply:
                    raise RuntimeError(f'{method}: {reply["error"]}')
                return reply['result']

    def read(self):
        while b'\0' not in self.buf:
            data = os.read(self.from_r, 1 << 16)
            if not data:
                raise RuntimeError('the browser went away')
            self.buf += data
        msg, self.buf = self.buf.split(b'\0', 1)
        return json.loads(msg)

    def open(self, url):
        target = self.call('Target.createTarget', {'url': 'about:blank'}, session=False)['targetId']
        self.session = self.call('Target.attachToTarget', {'targetId': target, 'flatten': True},
                                 session=False)['sessionId']
        self.call('Page.enable')
        self.call('Page.navigate', {'url': url})

    def js(self, expr):
        r = self.call('Runtime.evaluate', {'expression': expr, 'returnByValue': True, 'awaitPromise': True})
        if 'exceptionDetails' in r:
            raise RuntimeError(f'{expr}: {r["exceptionDetails"]}')
        return r['result'].get('value')

    def do(self, statements):
        """Runs statements in their own scope."""
        self.js('(() => { ' + statements + ' })()')

    def set_file(self, selector, path):
        root = self.call('DOM.getDocument')['root']['nodeId']
        node = self.call('DOM.querySelector', {'nodeId': root, 'selector': selector})['nodeId']
        self.call('DOM.setFileInputFiles', {'nodeId': node, 'files': [path]})

    def press_tab(self):
        for kind in ('keyDown', 'keyUp'):
            self.call('Input.dispatchKeyEvent', {'type': kind, 'key': 'Tab', 'code': 'Tab', 'windowsVirtualKeyCode': 9})

    def screenshot(self, path):
        with open(path, 'wb') as f:
            f.write(base64.b64decode(self.call('Page.captureScreenshot', {'format': 'png'})['data']))

    def close(self):
        try:
            self.call('Browser.close', session=False)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print('ok:', what)


def state_on_page(b, job):
    return b.js(f"document.querySelector('#jobs tr[data-id=\"{job}\"] td.state')?.textContent")


def wait_picture(b, job):
    wait_for(lambda: b.js(f"(() => {{ const i = document.querySelector('#jobs tr[data-id=\"{job}\"] img');"
                          " return !!i && i.complete && i.naturalWidth === 400; })()"), PAGE_S, f'the printed picture of job {job}')


def run(rig, b, shots, work):
    picture = os.path.join(work, 'portrait.png')
    with open(picture, 'wb') as f:  # not the card's size: the page scales it onto the card
        f.write(png(300, 300, lambda x, y: (x - 150) ** 2 + (y - 150) ** 2 < 100 ** 2 or x < 6 or y < 6))
    b.open(rig.url)
    wait_for(lambda: b.js("document.getElementById('link').textContent") == 'live', PAGE_S, 'the event stream')
    wait_for(lambda: b.js("!!document.querySelector('.unit[data-name=u1]')"), PAGE_S, 'the unit on the page')
    # Record what the unit box shows over time, so a short reset is not missed.
    b.do("window.seen = []; new MutationObserver(() => window.seen.push(document.querySelector('#units').innerText))"
         ".observe(document.getElementById('units'), {subtree: true, childList: true, characterData: true})")

    b.do("const f = document.getElementById('submit'); f.tag.value = 'HLD00042'; f.record.value = 'NAME=ADA;ID=42;'; "
         "f.key.value = 'browser-1'")
    b.set_file('input[name=picture]', picture)
    wait_for(lambda: b.js('bitmap !== null'), PAGE_S, 'the one-bit preview')
    check(b.js("(() => { const d = document.getElementById('preview').getContext('2d')"
               ".getImageData(200, 278, 1, 1).data; return d[0] === 0; })()"), 'the preview prints the circle black')
    b.screenshot(f'{shots}/1-form.png')
    b.do("document.querySelector('#submit button').click()")
    wait_for(lambda: b.js("document.querySelector('#jobs tr[data-id=\"1\"]') !== null"), PAGE_S, 'job 1 in the list')

    # A second job for the same unit waits behind the first; cancel it from its row.
    b.do("const f = document.getElementById('submit'); f.key.value = 'browser-2'; f.unit.value = 'u1'; "
         "document.querySelector('#submit button').click()")
    wait_for(lambda: b.js("document.querySelector('#jobs tr[data-id=\"2\"] button[data-action=cancel]') !== null"),
             PAGE_S, 'job 2 with its cancel button')
    b.do("document.querySelector('#jobs tr[data-id=\"2\"] button[data-action=cancel]')"
         ".click()")
    wait_for(lambda: b.js("document.querySelector('#jobs tr[data-id=\"2\"] td.state').textContent") == 'canceled',
             PAGE_S, 'job 2 canceled')
    print('ok: job 2 canceled from the page')

    widths, steps = [], set()
    end = time.monotonic() + CARD_MS / 1000
    while time.monotonic() < end:
        w = b.js("parseFloat(document.querySelector('.unit[data-name=u1] .bar > div').style.width) || 0")
        steps.add(b.js("document.querySelector('.unit[data-name=u1] .step').textContent"))
        if w and (not widths or w != widths[-1]):
            widths.append(w)
            if len(widths) == 3:
                b.screenshot(f'{shots}/2-progress.png')
        if b.js("document.querySelector('#jobs tr[data-id=\"1\"] td.state').textContent") == 'completed':
            break
        time.sleep(0.2)
    # Said with the job as the API has it, so that a miss tells the page from the job.
    job1 = rig.api('GET', '/api/jobs/1')
    check(b.js("document.querySelector('#jobs tr[data-id=\"1\"] td.state').textContent") == 'completed',
          f"job 1 completed on the page (the API: {job1.get('state')}, {job1.get('reason', '')!r})")
    check(len(widths) >= 3 and widths == sorted(widths), f'the progress bar advanced: {widths}')
    check(any('write' in s for s in steps), 'the step name was shown')
    wait_picture(b, 1)
    b.screenshot(f'{shots}/3-completed.png')
    check(rig.api('GET', '/api/jobs/1')['state'] == 'completed' and rig.api('GET', '/api/jobs/2')['state'] == 'canceled',
          'the API agrees with the page')

    b.do("document.querySelector('.unit[data-name=u1] button.reset').click()")
    wait_for(lambda: b.js("window.seen.some(t => t.includes('resetting'))"), PAGE_S, 'the unit shown resetting')
    wait_for(lambda: 'resetting' not in b.js("document.querySelector('#units').innerText")
             and b.js("document.querySelector('.unit[data-name=u1] .badge').textContent") == 'alive',
             PAGE_S, 'the unit back from its reset')
    print('ok: unit reset from the page')
    b.screenshot(f'{shots}/4-reset.png')


def run_with_token(rig, b, shots):
    rig.restart_station(TOKEN)
    try:
        urllib.request.urlopen(rig.url + '/api/units', timeout=10)
        refused = False
    except urllib.error.HTTPError as e:
        refused = e.code == 401
    check(refused, 'the station refuses a call without the token')

    b.open(rig.url)  # a new tab: nothing kept from the first
    wait_for(lambda: b.js("!document.getElementById('auth').hidden"), PAGE_S, 'the page asking for the token')
    check(b.js("document.getElementById('link').textContent") == 'token needed', 'the page says it needs a token')
    b.screenshot(f'{shots}/5-token-asked.png')
    b.do("const f = document.getElementById('auth'); f.token.value = 'not-the-station-token'; f.requestSubmit()")
    wait_for(lambda: b.js("!document.getElementById('auth').hidden && "
                          "document.getElementById('auth-why').textContent.includes('refused')"), PAGE_S, 'a wrong token refused')
    print('ok: a wrong token is refused and asked for again')
    b.do(f"const f = document.getElementById('auth'); f.token.value = '{TOKEN}'; f.requestSubmit()")
    wait_for(lambda: b.js("document.getElementById('link').textContent") == 'live', PAGE_S, 'the event stream with the token')
    check(b.js("document.getElementById('auth').hidden"), 'the token form goes away')
    wait_for(lambda: state_on_page(b, 1) == 'completed' and state_on_page(b, 2) == 'canceled', PAGE_S, 'the jobs listed')
    wait_picture(b, 1)

    # A job submitted with the token; its state changes reach the page over the stream.
    b.do("const f = document.getElementById('submit'); f.tag.value = 'HLD00043'; f.record.value = 'NAME=BO;ID=43;'; "
         "f.key.value = 'browser-3'; f.unit.value = 'u1'; document.querySelector('#submit button').click()")
    wait_for(lambda: state_on_page(b, 3) == 'processing', PAGE_S, 'job 3 processing on the page')
    b.screenshot(f'{shots}/6-token-live.png')
    b.do("document.querySelector('#jobs tr[data-id=\"3\"] button[data-action=cancel]').click()")
    wait_for(lambda: state_on_page(b, 3) == 'canceled', PAGE_S, 'job 3 canceled')
    check(rig.api('GET', '/api/jobs/3')['state'] == 'canceled', 'job 3 canceled from the page with the token')

    b.open(f'{rig.url}/#token={TOKEN}')
    wait_for(lambda: b.js("document.getElementById('link').textContent") == 'live', PAGE_S, 'the page with a token in its address')
    check(b.js("document.getElementById('auth').hidden && location.hash === ''"),
          'a token in the address is used without asking and taken out of it')
    b.screenshot(f'{shots}/7-token-in-address.png')


def axe_source():
    """The engine's script; installed from the lock file when missing."""
    if not os.path.exists(AXE):
        subprocess.run(['npm', 'ci', '--ignore-scripts', '--no-audit', '--no-fund'], cwd=AUDIT_DIR, check=False,
                       stdout=subprocess.DEVNULL)
    if not os.path.exists(AXE):
        raise RuntimeError(f'no accessibility engine at {AXE}: run scripts/install-deps')
    with open(AXE) as f:
        return f.read()


def serious_findings(b):
    """The accessibility engine's serious and critical findings on the page, as text."""
    b.js(axe_source())
    return b.js("axe.run(document, {resultTypes: ['violations']}).then(r => r.violations"
                ".filter(v => v.impact === 'serious' || v.impact === 'critical')"
                ".map(v => `${v.id} (${v.impact}): ${v.nodes.map(n => n.target.join(' ')).join(', ')}`))")


def arguments():
    """The test's arguments, and the Chromium to run (None when none is installed)."""
    ap = argparse.ArgumentParser()
    ap.add_argument('--bin', required=True)
    ap.add_argument('--artifacts', required=True)
    return ap.parse_args(), next((c for c in CHROMIUM if os.path.exists(c)), None)


def failed(e, browser, artifacts):
    """Says why, with a screenshot of the page as it was; the exit status."""
    print('FAILED:', e)
    if browser:
        try:
            browser.screenshot(f'{artifacts}/failure.png')
        except Exception:
            pass
    return 1


def day_page(rig, b, shots):
    """The summary, the filter and a held job, then the accessibility audit of it all."""
    unit = rig.units[0]
    check(control(unit, 'hopper 0') == 'ok', 'the unit\'s hopper emptied')
    wait_for(lambda: b.js("document.querySelector('.unit[data-name=u1] .hopper').textContent") == 'hopper empty',
             PAGE_S, 'the empty hopper on the page')
    job = rig.api('POST', '/api/jobs', {'key': 'browser-held', 'unit': 'u1', 'holder': {'tag': 'HLD00044', 'record': 'N=4;'}})
    rig.api('POST', f"/api/jobs/{job['id']}/hold")
    row = f"#held tr[data-id=\"{job['id']}\"]"
    wait_for(lambda: b.js(f"document.querySelector('{row} td.waits')?.textContent") == 'a release by the operator',
             PAGE_S, 'the held job apart with what it waits for')
    check(b.js(f"[...document.querySelectorAll('{row} button')].map(x => x.dataset.action).join()") == 'release,cancel,delete',
          'the held job offers release, cancel and delete')
    summary = rig.api('GET', '/api/summary')
    shown = lambda: b.js("Object.fromEntries([...document.querySelectorAll('#summary [data-count]')]"
                         ".map(c => [c.dataset.count, Number(c.textContent)]))")
    wait_for(lambda: shown() == {k: summary[k] for k in shown()}, PAGE_S, 'the summary as the station counts it')
    check(summary['held'] == 1 and summary['completed_today'] >= 1, f'the summary counts the day: {summary}')

    # The filter: only the canceled jobs, then only u1's, then all again.
    for state, unit_name in (('canceled', ''), ('', 'u1'), ('', '')):
        b.do(f"const f = document.getElementById('filter'); f.state.value = '{state}'; f.unit.value = '{unit_name}'; "
             "f.dispatchEvent(new Event('change'))")
        query = '&'.join(f'{k}={v}' for k, v in (('state', state), ('unit', unit_name)) if v)
        want = [j['id'] for j in rig.api('GET', f'/api/jobs?limit=100&{query}')['jobs']]
        wait_for(lambda: b.js("[...document.querySelectorAll('#jobs tbody tr')].map(r => Number(r.dataset.id))") == want,
                 PAGE_S, f'the jobs filtered by state "{state}" and unit "{unit_name}": {want}')
    print('ok: the filter by state and unit shows what the station lists')
    b.screenshot(f'{shots}/8-day-page.png')

    found = serious_findings(b)
    check(found == [], f'no serious or critical accessibility finding: {found}')
    check(b.js("performance.getEntriesByType('resource').every(e => e.name.startsWith(location.origin))"),
          'the page loaded nothing from elsewhere')

    # Every enabled control, in page order, is reached by Tab and named by text one sees.
    unnamed = b.js("""(() => {
      const shown = e => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
      const controls = [...document.querySelectorAll('button, input, select, textarea, a[href]')]
        .filter(c => !c.disabled && shown(c));
      controls.forEach((c, i) => { c.dataset.kb = i; });
      window.kbCount = controls.length;
      return controls.filter(c => {
        const text = c.matches('button') ? c.innerText : [...(c.labels || [])].filter(shown).map(l => l.innerText).join('');
        return text.trim() === '';
      }).map(c => c.outerHTML.slice(0, 80));
    })()""")
    check(unnamed == [], f'every control has a visible label: {unnamed}')
    count = b.js('window.kbCount')
    b.do("document.activeElement?.blur(); window.scrollTo(0, 0)")
    reached, outlined = set(), True
    for _ in range(count * 2 + 10):  # a bound: a control that traps focus ends the walk
        b.press_tab()
        at = b.js("(() => { const e = document.activeElement; return e && e.dataset.kb !== undefined"
                  " ? [Number(e.dataset.kb), getComputedStyle(e).outlineStyle !== 'none'] : null; })()")
        if at is None:
            continue
        if at[0] in reached:
            break
        reached.add(at[0])
        outlined = outlined and at[1]
    check(len(reached) == count, f'every control is reached with Tab: {len(reached)} of {count}')
    check(outlined, 'the focused control shows a focus ring')


def main():
    a, exe = arguments()
    if not exe:
        print('no Chromium installed: skipped')
        return SKIPPED
    shutil.rmtree(a.artifacts, ignore_errors=True)
    os.makedirs(a.artifacts)
    work = tempfile.mkdtemp(prefix='vorn-browser-')
    rig = browser = None
    try:
        rig = Rig(a.bin, work, units=1, control=True)
        browser = Browser.started(exe, work, a.artifacts)
        run(rig, browser, a.artifacts, work)
        run_with_token(rig, browser, a.artifacts)
        day_page(rig, browser, a.artifacts)
        return 0
    except (AssertionError, RuntimeError) as e:
        return failed(e, browser, a.artifacts)
    finally:
        if browser:
            browser.close()
        if rig:
            rig.stop()
            for name in ('station', 'u1/daemon', 'u1/sim'):
                shutil.copy(os.path.join(work, name + '.log'), os.path.join(a.artifacts, name.replace('/', '-') + '.log'))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
