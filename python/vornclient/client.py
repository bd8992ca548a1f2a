"""Client: one command block, one request at a time, over the shared library."""
import ctypes
import os
import queue
import threading

from . import _capi
from ._capi import lib, text
from .errors import BadInput, Canceled, ClientFailure, DaemonError
from .results import (Card, CardRead, CardResult, Counters, IssueProgress, IssueResult, IssueStepResult, Progress,
                      Reply, Result, Status, UnitStatus, Verdict)

_POLL_S = 0.05  # how often wait() looks at a request that reports no progress
_COUNTER_INDEXES = range(4)


def _command_codes():
    """Command name to code, from the library's own table ("cmd_prt_feed": 0x19, ...)."""
    names = ((code, lib.vorn_command_name(code)) for code in range(256))
    return {text(name): code for code, name in names if name}


commands = _command_codes()

_VERDICTS = ('issued', 'failed', 'canceled')  # in the order of the C API's verdict codes
_CLASS_CODES_MAX = 16  # past the last class: the library names every further code "unknown"


def _class_codes():
    """Card class name to code, from the library's own names ("blank": 1, ...)."""
    names = {}
    for code in range(_CLASS_CODES_MAX):
        name = text(lib.vorn_issue_class_name(code))
        if code and name == 'unknown':
            break
        names[name] = code
    return names


card_classes = _class_codes()


def _result(r):
    return Result(r.ret, r.retsub, text(lib.vorn_result_name(r.ret)), text(lib.vorn_result_text(r.ret)))


def _counters(r):
    return Counters(r.counta, r.countb, r.countc, r.countd)


def _unit(r):
    return UnitStatus(r.rps1, r.rps2, r.rps3, r.statflag, tuple(r.errcnt))


def _card(r):
    return Card(r.serialno, r.cardconf, _counters(r), bytes(r.apptag), r.appgen)


def _reply(r):
    return Reply(_result(r), _unit(r), _card(r), (r.reqinfo1, r.reqinfo2, r.reqinfo3), r.rfidvalue,
                 r.progress, r.blockptr, bytes(r.resdata[:r.reslen]), bytes(r.carddata))


def _raise_for(error, r, detail=''):
    """The exception for a call that did not do its work, or None."""
    if error != _capi.E_NONE:
        kind = {_capi.E_BAD_INPUT: BadInput, _capi.E_WITHDRAWN: Canceled}.get(error, ClientFailure)
        raise kind(text(lib.vorn_error_name(error)), text(lib.vorn_error_text(error)), None, error, detail)
    severity = lib.vorn_result_severity(r.ret)
    if severity in (_capi.SEV_OK, _capi.SEV_WARNING):
        return
    kind = Canceled if severity == _capi.SEV_CANCELLED else DaemonError
    res = _result(r)
    raise kind(res.name, res.text, res.code, 0, '', _reply(r))


def _bad_input(detail):
    e = _capi.E_BAD_INPUT
    return BadInput(text(lib.vorn_error_name(e)), text(lib.vorn_error_text(e)), None, e, detail)


def _data(value, what):
    """Bytes given directly, or read from a file named by a str or path."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, (str, os.PathLike)):
        try:
            with open(value, 'rb') as f:
                return f.read()
        except OSError as e:
            raise _bad_input(f'{what} {os.fspath(value)}: {e.strerror}') from None
    raise _bad_input(f'{what} must be bytes or a file name, not {type(value).__name__}')


def _issue_result(r):
    steps = tuple(IssueStepResult(text(lib.vorn_issue_step_name(s.step)), text(lib.vorn_error_name(s.error)),
                                  Result(s.ret, s.retsub, text(lib.vorn_result_name(s.ret)),
                                         text(lib.vorn_result_text(s.ret))), s.ms)
                  for s in r.steps[:r.nsteps])
    return IssueResult(Verdict(_VERDICTS[r.verdict]), text(r.reason), r.serialno,
                       text(lib.vorn_issue_class_name(r.class_before)),
                       text(lib.vorn_issue_card_state_name(r.card_state)), _counters(r), r.first_bad_block,
                       r.refused, r.total_ms, steps)


def _issue_policy(allowed, verify, print_first, max_refused, hopper_wait):
    p = _capi.IssuePolicy()
    lib.vorn_issue_policy_init(ctypes.byref(p))
    if allowed is not None:
        unknown = [name for name in allowed if name not in card_classes]
        if unknown:
            raise _bad_input(f'no card class {unknown[0]!r}; the classes are {", ".join(card_classes)}')
        p.allowed_classes = sum(1 << card_classes[name] for name in set(allowed))
    p.verify, p.print_first = int(verify), int(print_first)
    if max_refused is not None:
        if max_refused < 0:
            raise _bad_input(f'max_refused must not be negative, not {max_refused}')
        p.max_refused = max_refused
    if hopper_wait is not None:
        if hopper_wait < 0:
            raise _bad_input(f'hopper_wait must not be negative, not {hopper_wait}')
        p.hopper_wait_ms = int(hopper_wait * 1000)
    return p


def card_dump(value):
    """A card dump (bytes or a file), refused unless it is exactly one card."""
    dump = _data(value, 'card dump')
    if len(dump) != _capi.CARD_SIZE:
        raise _bad_input(f'a card dump has {_capi.CARD_SIZE} bytes, not {len(dump)}')
    return dump


def picture_bitmap(value, threshold=-1):
    """The print bitmap of a picture (PBM, or PNG; bytes or a file), 400 x 556 pixels."""
    data = _data(value, 'picture')
    bitmap = ctypes.create_string_buffer(_capi.IMAGE_SIZE)
    why = ctypes.create_string_buffer(_capi.WHY_SIZE)
    if lib.vorn_picture_bitmap(data, len(data), threshold, bitmap, why, _capi.WHY_SIZE) != _capi.E_NONE:
        raise _bad_input(text(why.value))
    return bitmap.raw


_HOLDER_FIELDS = ('tag', 'gen', 'generation', 'record')
_GEN_MAX = 0xFFFF


def _holder_bytes(value, what):
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise _bad_input(f'holder {what} must be str or bytes, not {type(value).__name__}')


def _holder_input(holder, job, data_buf):
    """Fills job from holder fields by the library's holder rule (the one vornctl and the
    station use), its data area into data_buf."""
    if not isinstance(holder, dict):
        raise _bad_input(f'holder must be a dict, not {type(holder).__name__}')
    unknown = [k for k in holder if k not in _HOLDER_FIELDS]
    if unknown:
        raise _bad_input(f'holder has an unknown field {unknown[0]!r}; it takes {", ".join(_HOLDER_FIELDS)}')
    if 'gen' in holder and 'generation' in holder:
        raise _bad_input('holder: give "gen" or "generation", not both')
    gen = holder.get('gen', holder.get('generation', 0))
    if not isinstance(gen, int) or isinstance(gen, bool) or not 0 <= gen <= _GEN_MAX:
        raise _bad_input(f'holder gen must be a number from 0 to {_GEN_MAX}, not {gen!r}')
    tag = _holder_bytes(holder.get('tag', b''), 'tag')
    record = _holder_bytes(holder.get('record', b''), 'record')
    why = ctypes.create_string_buffer(_capi.WHY_SIZE)
    if lib.vorn_issue_input_holder(ctypes.byref(job), data_buf, tag, len(tag), gen, record, len(record), why,
                                   _capi.WHY_SIZE) != 0:
        raise _bad_input('holder: ' + text(why.value))


def holder_content(holder):
    """The card content of a holder, by the rule every surface uses: a dict with 'tag'
    (up to 8 bytes, str or bytes), 'gen' (or 'generation', 0 to 65535) and 'record' (up
    to 1968 bytes), the rest of the data area 0x00. Returns (carddata, apptag, appgen)."""
    job = _capi.IssueInput()
    lib.vorn_issue_input_init(ctypes.byref(job))
    data_buf = (_capi.u8 * _capi.CARDDATA_SIZE)()
    _holder_input(holder, job, data_buf)
    return bytes(data_buf), bytes(job.apptag), job.appgen


class Pending:
    """A submitted request. wait() returns its Reply (or raises); cancel() asks the
    daemon to stop it, or withdraws it when it has not started yet."""

    def __init__(self, client, call):
        self._client = client
        self._events = queue.Queue()
        self._done = threading.Event()
        self._outcome = None
        self._thread = threading.Thread(target=self._run, args=(call,), daemon=True)

    def _start(self):
        self._thread.start()

    def _run(self, call):
        try:
            self._outcome = (call(), None)
        except Exception as e:  # handed to the waiting thread
            self._outcome = (None, e)
        finally:
            self._client._finished()
            self._done.set()
            self._events.put(None)

    def cancel(self):
        lib.vorn_cancel(self._client._handle)

    def done(self):
        return self._done.is_set()

    def wait(self, progress=None):
        """Waits for the end; progress(Progress) is called on this thread for each change.
        Ctrl-C cancels the request, waits for it to end and raises KeyboardInterrupt."""
        try:
            while True:
                try:
                    event = self._events.get(timeout=_POLL_S)
                except queue.Empty:
                    continue
                if event is None:
                    break
                if progress:
                    progress(event)
        except KeyboardInterrupt:
            self.cancel()
            self._done.wait()
            raise
        value, error = self._outcome
        if error:
            raise error
        return value

    def _progress(self, p):
        self._events.put(p)


class Client:
    """One command block (key; None: VORN_SHM_KEY or 1330). timeout: seconds, None
    for each command's own limit. Requests of one Client run one after the other;
    other programs are kept out by the client lock, as with every client."""

    def __init__(self, key=None, timeout=None):
        self._handle = lib.vorn_open(-1 if key is None else key,
                                     -1 if timeout is None else int(timeout * 1000))
        if not self._handle:
            raise MemoryError('vornclient: no memory for a client')
        self._busy = threading.Lock()
        self._pending = None
        # Kept here so ctypes does not free it while the library may still call it.
        self._progress_fn = _capi.PROGRESS_FN(self._on_progress)
        lib.vorn_set_progress(self._handle, self._progress_fn, None)

    def close(self):
        """Frees the handle once the request in flight, if any, has ended."""
        if self._handle:
            with self._busy:
                lib.vorn_close(self._handle)
                self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _on_progress(self, p, _user):
        c = p.contents
        pending = self._pending
        if pending:
            pending._progress(Progress(c.cmd, bool(c.started), c.progress, c.retsub))

    def _finished(self):
        self._pending = None
        self._busy.release()

    def _start(self, call):
        """Runs call() on a worker thread, after the request before it has ended."""
        self._busy.acquire()
        lib.vorn_reset_cancel(self._handle)
        self._pending = pending = Pending(self, call)
        pending._start()
        return pending

    def _call(self, fn, *args):
        """Runs fn(handle, *args, reply) and turns its outcome into a Reply or an exception."""
        def call():
            r = _capi.Reply()
            _raise_for(fn(self._handle, *args, ctypes.byref(r)), r)
            return r
        return call

    # --- any command
    def submit(self, cmd, param=0, rfidparam=b'', serialno=None, apptag=None, appgen=None,
               carddata=None, image=None):
        """Starts one command; returns a Pending. carddata and image must have the
        block's sizes; fields left None are not written."""
        p = _capi.Params()
        p.param = param
        ctypes.memmove(p.rfidparam, bytes(rfidparam)[:8], min(len(rfidparam), 8))
        if serialno is not None:
            p.set |= _capi.SET_SERIALNO
            p.serialno = serialno
        if apptag is not None:
            if len(apptag) != 8:
                raise _bad_input('apptag has 8 bytes')
            p.set |= _capi.SET_APPTAG
            ctypes.memmove(p.apptag, bytes(apptag), 8)
        if appgen is not None:
            p.set |= _capi.SET_APPGEN
            p.appgen = appgen
        keep = []
        for name, value, size in (('carddata', carddata, _capi.CARDDATA_SIZE), ('image', image, _capi.IMAGE_SIZE)):
            if value is None:
                continue
            if len(value) != size:
                raise _bad_input(f'{name} has {size} bytes, not {len(value)}')
            buf = (_capi.u8 * size).from_buffer_copy(bytes(value))
            keep.append(buf)
            setattr(p, name, ctypes.cast(buf, ctypes.POINTER(_capi.u8)))
        call = self._call(lib.vorn_exec, cmd, ctypes.byref(p))

        def run(buffers=(p, keep)):  # the buffers live as long as the request
            return _reply(call())
        return self._start(run)

    def exec(self, cmd, progress=None, **fields):
        return self.submit(cmd, **fields).wait(progress)

    def cancel(self):
        """Cancels the running request, from any thread."""
        lib.vorn_cancel(self._handle)

    # --- typed calls
    def status(self):
        r = self._start(self._call(lib.vorn_status)).wait()
        return Status(_result(r), _unit(r))

    def header(self):
        r = self._start(self._call(lib.vorn_read_header)).wait()
        return CardResult(_result(r), _card(r))

    def read_dump(self, progress=None):
        dump = ctypes.create_string_buffer(_capi.CARD_SIZE)
        r = self._start(self._call(lib.vorn_read_dump, dump)).wait(progress)
        return CardRead(_result(r), dump.raw)

    def write_dump(self, dump, progress=None, keep_gen=False, all_blocks=False, step_counter_d=False,
                   skip_verify=False, close_gap=False):
        """Writes a card dump (bytes or a file of exactly 2048 bytes)."""
        data = card_dump(dump)
        w = _capi.WriteOptions(all_blocks=all_blocks, step_counter_d=step_counter_d,
                               skip_verify=skip_verify, close_gap=close_gap, keep_gen=keep_gen)
        r = self._start(self._call(lib.vorn_write_dump, data, len(data), ctypes.byref(w))).wait(progress)
        return CardResult(_result(r), _card(r))

    def print_picture(self, picture, threshold=-1, progress=None):
        """Prints a picture of 400 x 556 pixels, given as bytes or a file (PBM or PNG)."""
        bitmap = picture_bitmap(picture, threshold)
        r = self._start(self._call(lib.vorn_print_bitmap, bitmap)).wait(progress)
        return _result(r)

    def issue(self, carddata=None, apptag=None, appgen=0, picture=None, threshold=-1, progress=None, allowed=None,
              verify=True, print_first=False, max_refused=None, hopper_wait=None, holder=None):
        """Issues one card in one call: feeds and classifies a card, marks a blank one
        interim, writes the content, reads it back and compares, prints the picture (if
        any) and ejects. The content is either carddata (the whole data area, bytes or a
        file) with apptag and appgen, or holder: a dict of holder fields as
        holder_content() takes them, made into the same card vornctl and the station make.

        allowed: card class names the job may use (default blank and interim); hopper_wait:
        seconds an empty hopper is waited for. progress is called on this thread with an
        IssueProgress before and after each step, and with a Progress for each change
        within one (the picture transfer, the card reads). Returns an IssueResult, also for a job that
        failed or was canceled (its verdict and reason say so); raises for bad input."""
        job = _capi.IssueInput()
        lib.vorn_issue_input_init(ctypes.byref(job))
        if holder is not None:
            if carddata is not None or apptag is not None or appgen:
                raise _bad_input('give holder fields or carddata with apptag, not both')
            data_buf = (_capi.u8 * _capi.CARDDATA_SIZE)()
            _holder_input(holder, job, data_buf)
        else:
            if carddata is None or apptag is None:
                raise _bad_input('give carddata with apptag, or holder fields')
            data = _data(carddata, 'card data')
            if len(data) != _capi.CARDDATA_SIZE:
                raise _bad_input(f'card data has {_capi.CARDDATA_SIZE} bytes, not {len(data)}')
            tag = bytes(apptag)
            if len(tag) != _capi.APPTAG_SIZE:
                raise _bad_input(f'apptag has {_capi.APPTAG_SIZE} bytes, not {len(tag)}')
            data_buf = (_capi.u8 * len(data)).from_buffer_copy(data)
            job.carddata = ctypes.cast(data_buf, ctypes.POINTER(_capi.u8))
            ctypes.memmove(job.apptag, tag, len(tag))
            job.appgen = appgen
        policy = _issue_policy(allowed, verify, print_first, max_refused, hopper_wait)
        bitmap = None if picture is None else picture_bitmap(picture, threshold)
        image_buf = None
        if bitmap is not None:
            image_buf = (_capi.u8 * len(bitmap)).from_buffer_copy(bitmap)
            job.image = ctypes.cast(image_buf, ctypes.POINTER(_capi.u8))

        def on_step(_user, step, finished, serialno, note):
            pending = self._pending
            if pending:
                pending._progress(IssueProgress(text(lib.vorn_issue_step_name(step)), bool(finished), serialno,
                                                text(note) or ''))
        callback = _capi.ISSUE_FN(on_step)

        def run(keep=(data_buf, image_buf, callback)):  # the buffers live as long as the job
            out = _capi.IssueResult()
            if lib.vorn_issue(self._handle, ctypes.byref(job), ctypes.byref(policy), callback, None,
                              ctypes.byref(out)) == _capi.ISSUE_BAD_INPUT:
                raise _bad_input('the library refused the job')
            return _issue_result(out)
        return self._start(run).wait(progress)

    def count(self, index):
        if index not in _COUNTER_INDEXES:
            raise _bad_input(f'counter index must be 0 to 3, not {index}')
        r = self._start(self._call(lib.vorn_count, index)).wait()
        return CardResult(_result(r), _card(r))

    def void(self):
        r = self._start(self._call(lib.vorn_void_card)).wait()
        return CardResult(_result(r), _card(r))

    def recover(self, dump=None, progress=None):
        """Recovers a card after a torn write, from a dump or from the card's own content."""
        data = None if dump is None else card_dump(dump)
        size = 0 if data is None else len(data)
        r = self._start(self._call(lib.vorn_recover_dump, data, size)).wait(progress)
        return CardResult(_result(r), _card(r))
