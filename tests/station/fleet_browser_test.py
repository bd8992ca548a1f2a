#!/usr/bin/env python3
"""The operator page of a fleet in a real browser: two stations (desk-1 and desk-2) with a
simulated unit each, on a throwaway database cluster. desk-1's page shows desk-2's unit
beside its own (without a reset button: that unit is reset from its own station), submits
a job for desk-2's unit from its form and follows it to completed over its own event
stream, says the database is away while the server is stopped and takes that back by
itself once it is up again. The accessibility engine finds nothing serious or critical
on the fleet's page. Screenshots go to the artifacts folder.

Exit 77 (skipped) when no Chromium or no database server is installed."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import (PAGE_S, SKIPPED, Browser, arguments, check, failed, serious_findings,  # noqa: E402
                          state_on_page)
from pg_throwaway import Cluster, server_bin  # noqa: E402
from station_rig import Rig, wait_for  # noqa: E402

# An unpaced unit issues a card in seconds; the bound is for a loaded machine.
CARD_S = 120
REMOTE = '.unit[data-name="desk-2/u1"]'


def run(desks, pg, b, shots):
    one, two = desks
    b.open(one.url)
    wait_for(lambda: b.js("document.getElementById('link').textContent") == 'live', PAGE_S, 'the event stream')
    wait_for(lambda: b.js(f"!!document.querySelector('{REMOTE}')"), PAGE_S, "desk-2's unit on desk-1's page")
    check(b.js(f"document.querySelector('{REMOTE} h3').textContent") == 'desk-2/u1', 'the unit named station/unit')
    check(b.js(f"!document.querySelector('{REMOTE} button.reset') && "
               "!!document.querySelector('.unit[data-name=u1] button.reset')"),
          'only the station\'s own unit offers a reset')
    b.screenshot(f'{shots}/1-fleet-units.png')

    options = "[...document.getElementById('submit').unit.options].map(o => o.value)"
    wait_for(lambda: {'desk-2', 'desk-2/u1'} <= set(b.js(options)), PAGE_S, 'desk-2 and its unit among the targets')
    b.do("const f = document.getElementById('submit'); f.tag.value = 'HLD00051'; f.record.value = 'NAME=FLEET;'; "
         "f.key.value = 'fleet-1'; f.unit.value = 'desk-2/u1'; document.querySelector('#submit button').click()")
    wait_for(lambda: b.js("document.querySelector('#jobs tr[data-id=\"1\"]') !== null"), PAGE_S, 'job 1 in the list')
    wait_for(lambda: state_on_page(b, 1) == 'completed', CARD_S, 'job 1 completed on desk-1\'s page')
    job = two.api('GET', '/api/jobs/1')
    check(job['state'] == 'completed' and job['station'] == 'desk-2' and job['unit'] == 'u1',
          f"the job ran on desk-2's unit: {job['station']}/{job['unit']} {job['state']}")
    b.screenshot(f'{shots}/2-fleet-job.png')

    pg.stop_server()
    wait_for(lambda: b.js("!document.getElementById('away').hidden"), PAGE_S, 'the page saying the database is away')
    check('Database away' in b.js("document.getElementById('away').textContent"), 'the banner says why')
    b.screenshot(f'{shots}/3-database-away.png')
    pg.start_server()
    wait_for(lambda: b.js("document.getElementById('away').hidden"), PAGE_S, 'the banner gone with the database back')
    print('ok: the banner comes and goes with the database')
    # What changed while it was away (the job's end, desk-2's unit idle again) is shown.
    wait_for(lambda: b.js("document.querySelector('#summary [data-count=completed_today]').textContent") == '1',
             PAGE_S, 'the summary counting the job')
    wait_for(lambda: b.js(f"document.querySelector('{REMOTE} .step').textContent") == 'idle', PAGE_S,
             "desk-2's unit idle")
    b.screenshot(f'{shots}/4-database-back.png')

    found = serious_findings(b)
    check(found == [], f'no serious or critical accessibility finding on the fleet\'s page: {found}')


def main():
    a, exe = arguments()
    pg_bin = server_bin()
    if not exe or not pg_bin:
        print('no Chromium or no database server installed: skipped')
        return SKIPPED
    shutil.rmtree(a.artifacts, ignore_errors=True)
    os.makedirs(a.artifacts)
    work = tempfile.mkdtemp(prefix='vorn-fleet-browser-')
    pg, desks, browser = None, [], None
    base_key = 0x5900 + (os.getpid() % 0x40) * 8  # apart from the single station's test
    try:
        pg = Cluster(pg_bin)
        for i, name in enumerate(('desk-1', 'desk-2')):
            os.makedirs(f'{work}/{name}')
            desks.append(Rig(a.bin, f'{work}/{name}', units=1, pace=False, base_key=base_key + i,
                             station_config={'store': pg.conninfo(), 'station': name}))
        browser = Browser.started(exe, work, a.artifacts)
        run(desks, pg, browser, a.artifacts)
        return 0
    except (AssertionError, RuntimeError) as e:
        return failed(e, browser, a.artifacts)
    finally:
        if browser:
            browser.close()
        for d in desks:
            d.stop()
            name = os.path.basename(d.work)
            shutil.copy(os.path.join(d.work, 'station.log'), os.path.join(a.artifacts, f'{name}-station.log'))
        if pg:
            pg.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
