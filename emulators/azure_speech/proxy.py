"""An HTTP proxy stub: CONNECT tunnels (and absolute-form plain requests) to
loopback targets only. Records the request head as the client wrote it; the script
can refuse (407, 403, ...), stall, reset, or split the reply across writes."""
import asyncio
import ipaddress
import time

from azure_speech.script import ScriptError
from emukit import http1

SPLIT_PIECES = (b"HTTP/1.1 2", b"00 Connection established\r", b"\n")


def _loopback(host):
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _split_target(req):
    """(host, port) the client wants, or None."""
    authority = req.target if req.method == "CONNECT" else req.authority
    if not authority:
        return None
    host, sep, port = authority.rpartition(":")
    if not sep or not port.isdigit() or (":" in host and not host.startswith("[")):
        if req.method == "CONNECT" or not authority:
            return None
        host, port = authority, "80"
    return host.strip("[]"), int(port)


class ProxyConnection:
    def __init__(self, rt, reader, writer, connection):
        self.rt = rt
        self.reader = reader
        self.writer = writer
        self.number = rt.next_number()
        self.record = {"kind": "proxy", "number": self.number, "connection": connection,
                       "started": time.time(), "bytes_up": 0, "bytes_down": 0, "problems": []}
        self.recorded = False

    async def run(self):
        self.rt.count("proxy")
        self.rt.live.add(self)
        try:
            await self._serve()
        except (ConnectionError, asyncio.IncompleteReadError):
            self.record.setdefault("outcome", "transport error")
        finally:
            self.rt.live.discard(self)
            self.write_record()

    def write_record(self):
        if not self.recorded:
            self.recorded = True
            self.rt.write_record(self.number, self.record, self.record["problems"])

    async def _reply(self, status, headers=()):
        self.record["status"] = status
        self.writer.write(http1.response(status, list(headers) + [("Connection", "close")]))
        await self.writer.drain()

    async def _serve(self):
        try:
            head = await http1.read_head(self.reader)
            if head is None:
                self.record["outcome"] = "closed before a request"
                return
            req = http1.parse_head(head)
        except http1.BadRequest as e:
            self.record["outcome"] = f"bad request: {e}"
            await self._reply(400)
            return
        self.record["request"] = req.record()
        self.record["raw_head"] = head.decode("latin-1")
        try:
            label, entry = self.rt.select("proxy", req)
        except ScriptError as e:
            self.record["outcome"] = f"emulator script: {e}"
            await self._reply(500)
            return
        self.record["script_entry"] = label
        entry = entry or self.rt.proxy_default
        target = _split_target(req)
        if req.method != "CONNECT" and not req.absolute:
            self.record["outcome"] = "not a proxy request"
            await self._reply(400)
            return
        if target is None:
            self.record["outcome"] = "no target"
            await self._reply(400)
            return
        self.record["target"] = f"{target[0]}:{target[1]}"
        if entry["stall"]:
            self.record["outcome"] = "stalled"
            while await self.reader.read(65536):
                pass
            return
        if entry["reset"]:
            self.record["outcome"] = "reset"
            http1.drop(self.writer, True)
            return
        if entry["status"] != 200:
            self.record["outcome"] = "refused"
            extra = [("Proxy-Authenticate", 'Basic realm="emulator"')] if entry["status"] == 407 else []
            await self._reply(entry["status"], extra + list(entry["headers"]))
            return
        if not _loopback(target[0]):
            self.record["outcome"] = "target not on loopback"
            await self._reply(403)
            return
        try:
            up_reader, up_writer = await asyncio.open_connection(*target)
        except OSError as e:
            self.record["outcome"] = f"target unreachable: {e}"
            await self._reply(502)
            return
        try:
            if req.method == "CONNECT":
                await self._established(entry)
            else:
                up_writer.write(head)
            self.record["outcome"] = "tunnelled"
            await asyncio.gather(self._pipe(self.reader, up_writer, "bytes_up"),
                                 self._pipe(up_reader, self.writer, "bytes_down"))
        finally:
            up_writer.close()

    async def _established(self, entry):
        self.record["status"] = 200
        reply = http1.response_head(200, entry["headers"]).replace(
            b"200 OK", b"200 Connection established", 1)
        if entry["split_ms"] is None:
            self.writer.write(reply)
            await self.writer.drain()
            return
        pieces = list(SPLIT_PIECES) + [reply[sum(map(len, SPLIT_PIECES)):]]
        for piece in pieces:
            self.writer.write(piece)
            await self.writer.drain()
            await asyncio.sleep(entry["split_ms"] / 1000)

    async def _pipe(self, reader, writer, counter):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.record[counter] += len(data)
                writer.write(data)
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            if writer.can_write_eof():
                try:
                    writer.write_eof()
                except OSError:
                    pass
