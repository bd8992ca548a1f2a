#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, well-formed example of what its target's input means, so the
fuzzer starts from the paths that matter instead of finding the framing by chance.
Run it again after changing a target's input layout; the files are committed.
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def command_codes():
    """The client command codes by name, read from the one command list."""
    with open(os.path.join(HERE, "..", "contract", "vorn_commands.h")) as f:
        return {m.group(1): int(m.group(2), 16) for m in re.finditer(r"X\((\w+), 0x([0-9A-Fa-f]+),", f.read())}


CMD = command_codes()
STX, ETX, ENQ, ACK, NAK = 0x02, 0x03, 0x05, 0x06, 0x15


def xor(bs):
    x = 0
    for b in bs:
        x ^= b
    return x


def request(cmd, payload=b""):
    body = bytes([len(payload) + 6, cmd, 0, 0, 0]) + payload + bytes([ETX])
    return bytes([STX]) + body + bytes([xor(body)])


def reply(rps1=0x20, rps2=0x30, rps3=0x30, data=b"", code=0x20, check_delta=0):
    body = bytes([len(data) + 6, code, rps1, rps2, rps3]) + data + bytes([ETX])
    return bytes([STX]) + body + bytes([xor(body) ^ check_delta])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def reply_seeds():
    # [who reads] then the line: ACK for the request, then the replies to ENQ.
    ok = bytes([ACK]) + reply()
    write("reply", "status_ok", b"\x00" + ok)
    write("reply", "status_busy_then_done", b"\x00" + bytes([ACK]) + reply(rps3=0x33) * 2 + reply())
    write("reply", "status_error_class", b"\x00" + bytes([ACK]) + reply(rps2=0x61))
    write("reply", "insert_first_reply_busy", b"\x01" + bytes([ACK]) + reply(rps1=0x21, rps3=0x33))
    write("reply", "bringup", b"\x02" + ok + ok)
    write("reply", "keepalive_noise_before_stx", b"\x03" + bytes([ACK]) + b"\xff\x15\x00" + reply())
    write("reply", "refused_then_acked", b"\x00" + bytes([NAK, ACK]) + reply())
    write("reply", "bad_check_then_good", b"\x00" + bytes([ACK]) + reply(check_delta=1) + reply())
    write("reply", "short_length", b"\x00" + bytes([ACK, STX, 0x01, 0x20]) + reply())
    write("reply", "reader_status", b"\x04" + bytes([ACK]) + reply(code=0xD1, data=b"\x0a\x00"))
    write("reply", "reader_read_page", b"\x04" + bytes([ACK]) + reply(code=0xD1, data=b"\x0b" + bytes(range(128))))
    write("reply", "raw_poll_longest", b"\x05" + reply(data=bytes(249)))


def reader_seeds():
    # [action] [argument] then answer records: length and bytes, or 0xFF for the
    # simulated reader's own answer. Actions index the reader codes of the command
    # table, then the primitives (setpt, read, write, count, adjust).
    real = b"\xff"
    for action in range(40):
        write("reader", "action_%02d" % action, bytes([action, 0x01]))
    errors = [b"\x1a\x20", b"\x1a\x10", b"\x1a\x40", b"\x3a\x00", b"\x2a\x00", b"\x4a\x01",
              b"\x5a\x01", b"\xcb\x00", b"\x4b\x12\x34", b"\x8b", b"\x0a\x40", b""]
    for i, e in enumerate(errors):
        write("reader", "status_answer_%02d" % i, bytes([0, 0, len(e)]) + e)
        # The same answer in the middle of a card header read's acquisition.
        write("reader", "header_read_%02d" % i, bytes([16, 0]) + real * 3 + bytes([len(e)]) + e)
    page = b"\x0b" + b"\x00" * 16 + b"RZT \x00\x00\x00\x00" + b"\x00" * 24 + b"\xff\xf0" * 4 + b"TorvaneK" + \
        b"\xaa\x55" + b"\xff" * 54
    write("reader", "header_page_given", bytes([16, 0]) + real * 5 + bytes([len(page)]) + page)


def block(cmd, param=0, ctrl=0, window=(0, 0, 0, 0), rfidparam=b"\x00" * 8, writes=(), tail=b""):
    h = bytearray(132)
    h[0] = cmd
    h[3] = ctrl
    struct.pack_into("<I", h, 4, param)
    struct.pack_into("<H", h, 54, 0xFFFF)
    struct.pack_into("<HHHH", h, 60, *window)
    h[69:77] = rfidparam
    w = bytes([len(writes)])
    for after, off, value in writes:
        w += bytes([after, off & 0xFF, off >> 8, value])
    return bytes(h) + w + tail


def block_seeds():
    for c in sorted(CMD.values()):
        write("block", "cmd_%02x" % c, block(c))
    write("block", "unknown_cmd", block(0x00))
    write("block", "held", block(CMD["CMD_PRT_STATUS"], ctrl=0x40))
    write("block", "partimage_unaligned", block(CMD["CMD_PRT_PARTIMAGE"], param=3, window=(3, 10, 10, 20)))
    write("block", "partimage_last_row", block(CMD["CMD_PRT_PARTIMAGE"], window=(392, 555, 8, 1)))
    write("block", "partimage_outside", block(CMD["CMD_PRT_PARTIMAGE"], window=(400, 0, 8, 1)))
    write("block", "partimage_overflowing_width", block(CMD["CMD_PRT_PARTIMAGE"], window=(8, 0, 0xFFF8, 2)))
    write("block", "image_cancelled", block(CMD["CMD_PRT_IMAGE"], writes=[(3, 3, 0x01)]))
    write("block", "image_window_changed", block(CMD["CMD_PRT_PARTIMAGE"], window=(0, 0, 400, 20), writes=[(2, 64, 0xFF), (0, 65, 0xFF)]))
    write("block", "read_and_move", block(CMD["CMD_RFID_READ"], rfidparam=b"\x10\x00" + b"\x00" * 6))
    write("block", "write_range", block(CMD["ATOM_WRITEALL"], param=(240 << 8) | (10 << 16) | 0x1F, tail=b"\x5a" * 64))
    write("block", "read_select_pages", block(CMD["ATOM_READSELECT"], param=0x4001))
    write("block", "count_index", block(CMD["CMD_RFID_COUNT"], param=6))
    write("block", "insert_wait_cancelled", block(CMD["ATOM_WAITINSERTANDHOLD"], writes=[(5, 3, 0x01)]))
    write("block", "maintenance_cancelled", block(CMD["ATOM_MAINTENANCE"], writes=[(2, 3, 0x01)]))


def frame_parser_seeds():
    # [stall period] then the line.
    frames = request(0x20) + request(0xD0, b"\x31") + bytes([ENQ])
    write("frame_parser", "frames_and_enq", b"\x00" + frames)
    write("frame_parser", "longest_payload", b"\x00" + request(0x7B, bytes(248)))
    write("frame_parser", "noise_then_frame", b"\x00" + b"\xff\x00\x15" + request(0x10, b"\x30"))
    bad = bytearray(request(0x20))
    bad[-1] ^= 1
    write("frame_parser", "bad_check", b"\x00" + bytes(bad) + request(0x20))
    write("frame_parser", "impossible_length", b"\x00" + bytes([STX, 0x01]) + request(0x20))
    write("frame_parser", "stalled_frame", b"\x05" + request(0xF0)[:4] + request(0xF0))


def request_seeds():
    # First byte: 0 raw request, 1 JSON body, 2 multipart body, 3 path and query.
    import base64
    dump = base64.b64encode(bytes(2048)).decode()
    pbm = base64.b64encode(b"P4\n400 556\n" + bytes(50 * 556)).decode()
    write("request", "json_dump", b"\x01" + ('{"key":"k1","dump":"%s"}' % dump).encode())
    write("request", "json_holder_picture", b"\x01" + ('{"unit":"u1","holder":{"tag":"HLD1","generation":2,'
                                                       '"record":"NAME=A"},"picture":"%s","policy":{"verify":false}}'
                                                       % pbm).encode())
    part = lambda name, value, file="": (b"--fuzzbound\r\nContent-Disposition: form-data; name=\"" + name.encode() +
                                         b"\"" + (b"; filename=\"" + file.encode() + b"\"" if file else b"") +
                                         b"\r\n\r\n" + value + b"\r\n")
    write("request", "multipart_holder", b"\x02" + part("tag", b"HLD2") + part("generation", b"1") +
          part("picture", b"P4\n400 556\n" + bytes(50 * 556), "p.pbm") + b"--fuzzbound--\r\n")
    write("request", "multipart_dump", b"\x02" + part("dump", bytes(2048), "card.bin") + b"--fuzzbound--\r\n")
    write("request", "list_filtered", b"\x03jobs?state=pending&unit=u1&limit=5&before=9")
    write("request", "raw_cancel", b"\x00POST /api/jobs/1/cancel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
    write("request", "raw_headers", b"\x00GET /api/units HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer abc\r\n"
          b"Range: bytes=0-10\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")


if __name__ == "__main__":
    reply_seeds()
    reader_seeds()
    block_seeds()
    frame_parser_seeds()
    request_seeds()
