"""The HTTP/1.1 our services need, over asyncio streams: requests are kept as they
came on the wire (request line, header lines in order and spelling, body), so a
record shows exactly what a client wrote. Lenient in what it reads (absolute-form
targets, no space after a header colon), exact in what it writes."""
import asyncio
import http
import socket
import ssl
import struct
import urllib.parse

MAX_HEAD_BYTES = 64 * 1024
MAX_BODY_BYTES = 4 * 1024 * 1024
# A request names the script entry it wants with this query key, else this header.
SELECT_QUERY_KEY = "x-emulator"
SELECT_HEADER = "X-Emulator"


class BadRequest(Exception):
    pass


class Request:
    def __init__(self, request_line, header_lines, raw_head):
        self.request_line = request_line
        self.header_lines = header_lines  # each "Name:Value" exactly as sent
        self.raw_head = raw_head  # bytes up to and including the blank line
        self.body = b""
        self.body_framing = None  # "content-length", "chunked" or None
        parts = request_line.split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            raise BadRequest(f"bad request line {request_line!r}")
        self.method, self.target, self.version = parts
        self.headers = []  # (name, value) in order, value without surrounding white space
        for line in header_lines:
            name, sep, value = line.partition(":")
            if not sep or not name or name != name.strip():
                raise BadRequest(f"bad header line {line!r}")
            self.headers.append((name, value.strip(" \t")))
        # Absolute form ("GET http://host:port/path?q HTTP/1.1") as some clients write it.
        self.absolute = "://" in self.target.split("?", 1)[0]
        split = urllib.parse.urlsplit(self.target)
        if self.absolute:
            self.scheme, self.authority = split.scheme.lower(), split.netloc
        else:
            self.scheme, self.authority = None, None
        self.path = split.path or "/"
        self.query_string = split.query
        self.query = urllib.parse.parse_qsl(split.query, keep_blank_values=True)

    def header(self, name):
        """First value of a header (name compared without case), or None."""
        low = name.lower()
        for n, v in self.headers:
            if n.lower() == low:
                return v
        return None

    def header_count(self, name):
        low = name.lower()
        return sum(1 for n, _ in self.headers if n.lower() == low)

    def query_value(self, key):
        for k, v in self.query:
            if k == key:
                return v
        return None

    def selected_entry(self):
        """The script entry the request names, or None."""
        name = self.query_value(SELECT_QUERY_KEY)
        return self.header(SELECT_HEADER) if name is None else name

    def keep_alive(self):
        tokens = {t.strip().lower() for t in (self.header("Connection") or "").split(",")}
        if self.version == "HTTP/1.0":
            return "keep-alive" in tokens
        return "close" not in tokens

    def record(self):
        """What the client wrote, for records."""
        return {
            "request_line": self.request_line,
            "method": self.method,
            "target": self.target,
            "absolute_target": self.absolute,
            "path": self.path,
            "query": self.query_string,
            "header_lines": list(self.header_lines),
            "headers": [[n, v] for n, v in self.headers],
            "body_framing": self.body_framing,
        }


async def read_head(reader, limit=MAX_HEAD_BYTES):
    """Bytes up to and including the first blank line; None on a clean end of
    stream before any byte. Raises BadRequest on oversize or a cut head."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial:
            return None
        raise BadRequest("connection ended inside the request head") from None
    except asyncio.LimitOverrunError:
        raise BadRequest("request head too long") from None
    if len(head) > limit:
        raise BadRequest("request head too long")
    return head


def parse_head(head):
    text = head.decode("latin-1")
    lines = text[:-4].split("\r\n")
    # Leading blank lines before a request are allowed (RFC 9112, 2.2).
    while lines and lines[0] == "":
        lines.pop(0)
    if not lines:
        raise BadRequest("empty request")
    return Request(lines[0], lines[1:], head)


async def read_request(reader):
    """The next request with its body, or None when the client closed first."""
    head = await read_head(reader)
    if head is None:
        return None
    req = parse_head(head)
    try:
        if (req.header("Transfer-Encoding") or "").lower() == "chunked":
            req.body_framing = "chunked"
            req.body = await _read_chunked(reader)
        elif req.header("Content-Length") is not None:
            req.body_framing = "content-length"
            try:
                length = int(req.header("Content-Length"))
            except ValueError:
                raise BadRequest("bad Content-Length") from None
            if length < 0 or length > MAX_BODY_BYTES:
                raise BadRequest("Content-Length out of range")
            req.body = await reader.readexactly(length)
    except asyncio.IncompleteReadError:
        raise BadRequest("connection ended inside the request body") from None
    return req


async def _read_chunked(reader):
    body = bytearray()
    while True:
        line = await reader.readuntil(b"\r\n")
        try:
            size = int(line.split(b";", 1)[0].strip(), 16)
        except ValueError:
            raise BadRequest("bad chunk size") from None
        if size == 0:
            while (await reader.readuntil(b"\r\n")) != b"\r\n":
                pass
            return bytes(body)
        if len(body) + size > MAX_BODY_BYTES:
            raise BadRequest("body too long")
        body += await reader.readexactly(size)
        if await reader.readexactly(2) != b"\r\n":
            raise BadRequest("bad chunk end")


async def serve_connection(reader, writer, on_request, on_bad_request):
    """Requests on one connection until one of them ends it, then closes it.
    await on_request(req, n) (n: the request's place on the connection, from 1) answers
    and returns whether the connection serves a further request. A request that cannot
    be read goes to on_bad_request(error), is answered 400 and ends the connection."""
    on_connection = 0
    try:
        while True:
            try:
                req = await read_request(reader)
            except BadRequest as e:
                on_bad_request(e)
                writer.write(response(400, [("Connection", "close")], str(e)))
                await writer.drain()
                return
            if req is None:
                return
            on_connection += 1
            if not await on_request(req, on_connection):
                return
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
        pass
    finally:
        if not writer.is_closing():
            writer.close()


def reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def response_head(status, headers):
    lines = [f"HTTP/1.1 {status} {reason(status)}"]
    lines += [f"{n}: {v}" for n, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def response(status, headers=(), body=b""):
    """A whole response with Content-Length."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    return response_head(status, list(headers) + [("Content-Length", str(len(body)))]) + body


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


LAST_CHUNK = b"0\r\n\r\n"


def reset(writer):
    """Ends the connection with a TCP reset instead of an orderly close."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


def drop(writer, rst=False):
    if rst:
        reset(writer)
    else:
        writer.transport.abort()
