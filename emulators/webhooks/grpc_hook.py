"""The gRPC webhook: oxa_sr_webhook.WebhookService/TriggerWebhook.

Requests are taken as the bytes that came (recorded as they are) and parsed here, so
a record shows exactly what the client sent. What is answered, and when, is the
script's: content and content type, a status, a delay, or no answer at all."""
import asyncio
import base64
import struct
import time

import grpc
from google.protobuf.message import DecodeError

from emukit.records import metadata_dict
from webhooks.script import ScriptError

SERVICE = "oxa_sr_webhook.WebhookService"
METHOD = f"/{SERVICE}/TriggerWebhook"
UNAUTHENTICATED = "Request had invalid authentication credentials."


def shortest_float32(value):
    """The shortest decimal that reads back as the same 32-bit float (0.87, not
    0.8700000047683716), so records compare with what the client was given."""
    bits = struct.pack("<f", value)
    for digits in range(1, 10):
        text = f"{value:.{digits}g}"
        if struct.pack("<f", float(text)) == bits:
            return float(text)
    return value


def request_record(request):
    return {
        "conversation_id": request.conversation_id,
        "request_id": request.request_id,
        "parameters": dict(request.parameters),
        "transcribed_text": request.transcribed_text,
        "confidence_score": shortest_float32(request.confidence_score),
        "confidence_score_f32_hex": struct.pack(">f", request.confidence_score).hex(),
    }


def request_problems(request, pairs):
    """What differs from the recognizer's call: both ids carry the channel identifier;
    a token goes as one "authorization: Bearer <token>" entry."""
    problems = []
    if not request.conversation_id:
        problems.append("conversation_id is empty")
    if request.request_id != request.conversation_id:
        problems.append(f"request_id {request.request_id!r} differs from conversation_id "
                        f"{request.conversation_id!r}")
    auth = [v for k, v in pairs if k == "authorization"]
    if len(auth) > 1:
        problems.append(f"{len(auth)} authorization entries")
    for value in auth:
        scheme, _, token = value.partition(" ")
        if scheme != "Bearer" or not token or token != token.strip():
            problems.append(f"authorization {value!r} is not 'Bearer <token>'")
    return problems


def add_to_server(server, rt, pb2):
    async def trigger(raw, context):
        return await Call(rt, pb2, raw, context).run()

    handler = grpc.unary_unary_rpc_method_handler(
        trigger, request_deserializer=None,
        response_serializer=pb2.WebhookResponse.SerializeToString)
    server.add_generic_rpc_handlers(
        (grpc.method_handlers_generic_handler(SERVICE, {"TriggerWebhook": handler}),))


class Call:
    def __init__(self, rt, pb2, raw, context):
        self.rt = rt
        self.pb2 = pb2
        self.raw = raw
        self.ctx = context
        self.number = rt.next_number()
        self.t0 = time.monotonic()
        pairs = [(m.key, m.value) for m in context.invocation_metadata()]
        remaining = context.time_remaining()
        self.record = {
            "kind": "grpc", "number": self.number, "method": METHOD, "peer": context.peer(),
            "tls": rt.tls,
            "metadata": metadata_dict(pairs),
            "metadata_pairs": [[k, v if isinstance(v, str) else base64.b64encode(v).decode()]
                               for k, v in pairs],
            "deadline_ms": None if remaining is None else round(remaining * 1000),
            "request_bytes": len(raw), "request": None, "script_entry": None, "problems": [],
            "outcome": None, "ended_by": None, "status": None, "response": None,
            "started": time.time(),
        }
        self.pairs = pairs

    def _finish(self, outcome, ended_by, status=None, response=None):
        self.record.update({"outcome": outcome, "ended_by": ended_by, "status": status,
                            "response": response,
                            "duration_ms": round((time.monotonic() - self.t0) * 1000, 1)})
        self.rt.write_record(self.number, self.record, self.raw)

    async def _fail(self, code, message):
        self._finish("answered", "response", {"code": code.name, "message": message})
        await self.ctx.abort(code, message)

    async def run(self):
        self.rt.announce_call(self.number)
        try:
            request = self.pb2.WebhookRequest.FromString(self.raw)
        except DecodeError as e:
            self.record["problems"].append(f"request does not parse: {e}")
            return await self._fail(grpc.StatusCode.INTERNAL, "Failed to parse request")
        self.record["request"] = request_record(request)
        self.record["problems"] += request_problems(request, self.pairs)
        if not self.rt.token_ok(self.record["metadata"].get("authorization")):
            return await self._fail(grpc.StatusCode.UNAUTHENTICATED, UNAUTHENTICATED)
        name = self.record["metadata"].get("x-emulator", request.parameters.get("x-emulator"))
        try:
            label, entry = self.rt.scripts.select(name)
        except ScriptError as e:
            return await self._fail(grpc.StatusCode.INTERNAL, f"emulator script: {e}")
        self.record["script_entry"] = label
        entry = entry or {}
        try:
            if entry.get("delay_ms"):
                await asyncio.sleep(entry["delay_ms"] / 1000)
            if entry.get("stall"):
                await asyncio.get_running_loop().create_future()
        except asyncio.CancelledError:
            self._finish("stalled" if entry.get("stall") else "cancelled",
                         "emulator_stop" if self.rt.stopping else "client")
            raise
        status = entry.get("status", "OK")
        if status != "OK":
            return await self._fail(grpc.StatusCode[status], entry["message"])
        content = entry.get("content")
        response = {"content": request.transcribed_text if content is None else content,
                    "content_type": entry.get("content_type", "text/plain")}
        self._finish("answered", "response", {"code": "OK", "message": ""}, response)
        return self.pb2.WebhookResponse(**response)
