"""RFC 6455 framing, I/O-free. Our own rather than a library's because the emulator
must also write what a library refuses to (close frames with 0 or 1 payload bytes,
data split into fragments with pings between them) and record the masking key of
every client frame."""
import base64
import dataclasses
import hashlib
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
OPCODE_NAMES = {CONTINUATION: "continuation", TEXT: "text", BINARY: "binary", CLOSE: "close",
                PING: "ping", PONG: "pong"}
MAX_FRAME_BYTES = 16 * 1024 * 1024


class ProtocolError(Exception):
    def __init__(self, message, code=1002):
        super().__init__(message)
        self.code = code


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")


def key_ok(key):
    try:
        return len(base64.b64decode(key, validate=True)) == 16
    except (ValueError, TypeError):
        return False


def apply_mask(payload, mask):
    if not payload:
        return b""
    # XOR as one big integer: fast enough for audio frames without numpy.
    n = len(payload)
    repeated = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(n, "big")


def encode(opcode, payload=b"", fin=True, mask=None, rsv=0):
    """One frame. The server sends unmasked frames; tests pass `mask` to act as a client."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    mask_bit = 0x80 if mask is not None else 0
    if n <= 125:
        head = struct.pack("!BB", first, mask_bit | n)
    elif n <= 0xFFFF:
        head = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, mask_bit | 127, n)
    if mask is not None:
        return head + mask + apply_mask(payload, mask)
    return head + payload


def close_payload(code, reason=""):
    return struct.pack("!H", code) + reason.encode("utf-8")


@dataclasses.dataclass
class Frame:
    fin: bool
    rsv: int
    opcode: int
    mask: bytes  # b"" when unmasked
    payload: bytes


class FrameReader:
    """Fed bytes as they arrive; hands out whole frames."""

    def __init__(self, max_frame=MAX_FRAME_BYTES):
        self._buf = bytearray()
        self._max = max_frame

    def feed(self, data):
        self._buf += data
        frames = []
        while True:
            frame = self._next()
            if frame is None:
                return frames
            frames.append(frame)

    def _next(self):
        buf = self._buf
        if len(buf) < 2:
            return None
        first, second = buf[0], buf[1]
        length = second & 0x7F
        pos = 2
        if length == 126:
            if len(buf) < 4:
                return None
            length = struct.unpack_from("!H", buf, 2)[0]
            pos = 4
        elif length == 127:
            if len(buf) < 10:
                return None
            length = struct.unpack_from("!Q", buf, 2)[0]
            pos = 10
            if length >> 63:
                raise ProtocolError("64-bit length with its top bit set")
        if length > self._max:
            raise ProtocolError(f"frame of {length} bytes is over the limit", 1009)
        mask = b""
        if second & 0x80:
            if len(buf) < pos + 4:
                return None
            mask = bytes(buf[pos:pos + 4])
            pos += 4
        if len(buf) < pos + length:
            return None
        payload = bytes(buf[pos:pos + length])
        del buf[:pos + length]
        if mask:
            payload = apply_mask(payload, mask)
        return Frame(bool(first & 0x80), (first >> 4) & 7, first & 0x0F, mask, payload)


class MessageAssembler:
    """Joins data frames into messages; control frames pass through at once.
    feed(frame) returns None (fragment kept) or (opcode, payload, [frames])."""

    def __init__(self):
        self._opcode = None
        self._parts = []
        self._frames = []

    def feed(self, frame):
        if frame.opcode >= 0x8:
            if not frame.fin:
                raise ProtocolError("fragmented control frame")
            if len(frame.payload) > 125:
                raise ProtocolError("control frame longer than 125 bytes")
            return frame.opcode, frame.payload, [frame]
        if frame.opcode == CONTINUATION:
            if self._opcode is None:
                raise ProtocolError("continuation frame without a message")
        elif frame.opcode in (TEXT, BINARY):
            if self._opcode is not None:
                raise ProtocolError("new message inside a fragmented one")
            self._opcode = frame.opcode
        else:
            raise ProtocolError(f"reserved opcode {frame.opcode:#x}")
        self._parts.append(frame.payload)
        self._frames.append(frame)
        if not frame.fin:
            return None
        out = (self._opcode, b"".join(self._parts), self._frames)
        self._opcode, self._parts, self._frames = None, [], []
        return out
