"""The shared library's C API as ctypes sees it (client/vornclient_c.h)."""
import ctypes
import os

from ._version import LIBRARY_SONAME


class Sizes(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ('params', 'reply', 'resdata', 'carddata', 'image', 'card')]


def _open_library():
    """The library by its soname, or the file VORN_CLIENT_LIBRARY names (a build tree)."""
    library = ctypes.CDLL(os.environ.get('VORN_CLIENT_LIBRARY') or LIBRARY_SONAME)
    library.vorn_get_sizes.restype = None
    library.vorn_get_sizes.argtypes = [ctypes.POINTER(Sizes)]
    sizes = Sizes()
    library.vorn_get_sizes(ctypes.byref(sizes))
    return library, sizes


lib, SIZES = _open_library()
# The block's array sizes come from the library, so they are never written twice.
RESDATA_SIZE, CARDDATA_SIZE = SIZES.resdata, SIZES.carddata
IMAGE_SIZE, CARD_SIZE = SIZES.image, SIZES.card
WHY_SIZE = 512

u8, u16, u32 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32


class Params(ctypes.Structure):
    _fields_ = [('param', u32), ('rfidparam', u8 * 8),
                ('imgx', u16), ('imgy', u16), ('imgw', u16), ('imgh', u16),
                ('set', u32), ('serialno', u32), ('apptag', u8 * 8), ('appgen', u16),
                ('carddata', ctypes.POINTER(u8)), ('image', ctypes.POINTER(u8))]


class Reply(ctypes.Structure):
    _fields_ = [('error', ctypes.c_int), ('ret', u8), ('retsub', u8),
                ('rps1', u8), ('rps2', u8), ('rps3', u8), ('statflag', u8),
                ('errcnt', u16 * 4), ('reqinfo1', u8), ('reqinfo2', u8), ('reqinfo3', u16),
                ('serialno', u32), ('cardconf', u32),
                ('counta', u16), ('countb', u16), ('countc', u16), ('countd', u16),
                ('rfidvalue', u32), ('apptag', u8 * 8),
                ('progress', u16), ('blockptr', u16), ('appgen', u16),
                ('reslen', u8), ('resdata', u8 * RESDATA_SIZE), ('carddata', u8 * CARDDATA_SIZE)]


class Progress(ctypes.Structure):
    _fields_ = [('cmd', u8), ('started', u8), ('progress', u16), ('retsub', u8)]


class WriteOptions(ctypes.Structure):
    _fields_ = [('all_blocks', u8), ('step_counter_d', u8), ('skip_verify', u8),
                ('close_gap', u8), ('keep_gen', u8), ('start', u8), ('count', u8)]


PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.POINTER(Progress), ctypes.c_void_p)

# The issuing operation (client/vornclient_issue_c.h).
ISSUE_MAX_STEPS, ISSUE_REASON_SIZE = 32, 160
ISSUE_BAD_INPUT = -1
APPTAG_SIZE = 8


class IssuePolicy(ctypes.Structure):
    _fields_ = [('allowed_classes', u32), ('verify', ctypes.c_int), ('print_first', ctypes.c_int),
                ('max_refused', ctypes.c_int), ('hopper_wait_ms', ctypes.c_int)]


class IssueInput(ctypes.Structure):
    _fields_ = [('carddata', ctypes.POINTER(u8)), ('apptag', u8 * APPTAG_SIZE), ('appgen', u16),
                ('image', ctypes.POINTER(u8)), ('has_window', ctypes.c_int),
                ('imgx', u16), ('imgy', u16), ('imgw', u16), ('imgh', u16), ('window_param', u32)]


class IssueStep(ctypes.Structure):
    _fields_ = [('step', ctypes.c_int), ('error', ctypes.c_int), ('ret', u8), ('retsub', u8), ('ms', u32)]


class IssueResult(ctypes.Structure):
    _fields_ = [('verdict', ctypes.c_int), ('class_before', ctypes.c_int), ('card_state', ctypes.c_int),
                ('serialno', u32), ('counta', u16), ('countb', u16), ('countc', u16), ('countd', u16),
                ('first_bad_block', ctypes.c_int), ('refused', ctypes.c_int), ('total_ms', u32),
                ('nsteps', ctypes.c_int), ('steps', IssueStep * ISSUE_MAX_STEPS),
                ('reason', ctypes.c_char * ISSUE_REASON_SIZE)]


ISSUE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, u32, ctypes.c_char_p)

SET_SERIALNO, SET_APPTAG, SET_APPGEN = 0x01, 0x02, 0x04
E_NONE, E_BAD_INPUT, E_WITHDRAWN = 0, 9, 8
SEV_OK, SEV_WARNING, SEV_CANCELLED, SEV_ERROR = 0, 1, 2, 3

_handle = ctypes.c_void_p
_reply_p = ctypes.POINTER(Reply)
_bytes = ctypes.c_char_p
_SIGNATURES = {
    'vorn_open': (_handle, [ctypes.c_int, ctypes.c_int]),
    'vorn_close': (None, [_handle]),
    'vorn_exec': (ctypes.c_int, [_handle, u8, ctypes.POINTER(Params), _reply_p]),
    'vorn_cancel': (None, [_handle]),
    'vorn_reset_cancel': (None, [_handle]),
    'vorn_set_progress': (None, [_handle, PROGRESS_FN, ctypes.c_void_p]),
    'vorn_version': (ctypes.c_char_p, []),
    'vorn_result_name': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_result_text': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_result_severity': (ctypes.c_int, [ctypes.c_int]),
    'vorn_error_name': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_error_text': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_command_name': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_status': (ctypes.c_int, [_handle, _reply_p]),
    'vorn_read_header': (ctypes.c_int, [_handle, _reply_p]),
    'vorn_count': (ctypes.c_int, [_handle, ctypes.c_uint, _reply_p]),
    'vorn_void_card': (ctypes.c_int, [_handle, _reply_p]),
    'vorn_print_bitmap': (ctypes.c_int, [_handle, _bytes, _reply_p]),
    'vorn_read_dump': (ctypes.c_int, [_handle, ctypes.c_void_p, _reply_p]),
    'vorn_write_dump': (ctypes.c_int, [_handle, _bytes, ctypes.c_size_t, ctypes.POINTER(WriteOptions), _reply_p]),
    'vorn_recover_dump': (ctypes.c_int, [_handle, _bytes, ctypes.c_size_t, _reply_p]),
    'vorn_issue_input_init': (None, [ctypes.POINTER(IssueInput)]),
    'vorn_issue_policy_init': (None, [ctypes.POINTER(IssuePolicy)]),
    'vorn_issue_input_holder': (ctypes.c_int, [ctypes.POINTER(IssueInput), ctypes.POINTER(u8), _bytes, ctypes.c_size_t,
                                               u32, _bytes, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    'vorn_issue': (ctypes.c_int, [_handle, ctypes.POINTER(IssueInput), ctypes.POINTER(IssuePolicy), ISSUE_FN,
                                  ctypes.c_void_p, ctypes.POINTER(IssueResult)]),
    'vorn_issue_step_name': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_issue_class_name': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_issue_card_state_name': (ctypes.c_char_p, [ctypes.c_int]),
    'vorn_picture_bitmap': (ctypes.c_int, [_bytes, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p,
                                           ctypes.c_char_p, ctypes.c_size_t]),
}


def _declare():
    """Types every call and checks that the structs here are the library's."""
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    for ours, theirs in ((Params, SIZES.params), (Reply, SIZES.reply)):
        if ctypes.sizeof(ours) != theirs:
            raise ImportError(f'vornclient: {ours.__name__} has {ctypes.sizeof(ours)} bytes, '
                              f'the library {theirs}')


_declare()


def text(raw):
    return raw.decode('utf-8', 'replace') if raw is not None else None
