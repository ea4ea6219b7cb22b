"""Access tokens and the token endpoint (POST .../sts/v1.0/issueToken).

Tokens are JWT-shaped and signed with a key every emulator process shares, so a
token from one emulator is good at another (fail-over tests run two); each carries
its own expiry, in milliseconds."""
import asyncio
import base64
import hashlib
import hmac
import json
import time

from azure_speech.script import ScriptError
from emukit import http1

TOKEN_PATH_SUFFIX = "/sts/v1.0/issueToken"
TOKEN_CONTENT_TYPE = "application/jwt; charset=us-ascii"
_SIGNING_KEY = b"oxa-azure-emulator-token-key"
ISSUER = "oxa-azure-emulator"

# The order and values the token client writes; anything else is noted in the record.
EXPECTED_HEADERS = ["Host", "Connection", "Content-type", "Ocp-Apim-Subscription-Key"]

MISSING_KEY = ("Access denied due to missing subscription key. Make sure to include "
               "subscription key when making requests to an API.")
INVALID_KEY = ("Access denied due to invalid subscription key or wrong API endpoint. Make sure "
               "to provide a valid key for an active subscription and use a correct regional "
               "API endpoint for your resource.")
EXPIRED_TOKEN = "Access denied due to an expired access token."
INVALID_TOKEN = "Access denied due to an invalid access token."


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mint(ttl_ms, serial, now=None):
    now = time.time() if now is None else now
    header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    claims = {"iss": ISSUER, "n": serial, "iat": int(now), "exp": int(now + ttl_ms / 1000) + 1,
              "exp_ms": int(now * 1000 + ttl_ms)}
    payload = _b64(json.dumps(claims, separators=(",", ":")).encode())
    signature = hmac.new(_SIGNING_KEY, f"{header}.{payload}".encode(), hashlib.sha256).digest()
    return f"{header}.{payload}.{_b64(signature)}"


def check(token, now=None):
    """"valid", "expired" or "invalid"."""
    now = time.time() if now is None else now
    parts = token.split(".")
    if len(parts) != 3:
        return "invalid"
    try:
        signature = _unb64(parts[2])
        claims = json.loads(_unb64(parts[1]))
    except (ValueError, TypeError):
        return "invalid"
    good = hmac.new(_SIGNING_KEY, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
    if not hmac.compare_digest(signature, good) or not isinstance(claims, dict):
        return "invalid"
    if not isinstance(claims.get("exp_ms"), int) or now * 1000 >= claims["exp_ms"]:
        return "expired"
    return "valid"


def error_body(code, message):
    return json.dumps({"error": {"code": str(code), "message": message}})


def authorize(req, keys):
    """Checks a service request's credentials as the services do: a bearer token of
    ours that has not expired, or a subscription key. Returns (ok, how, message)."""
    auth = req.header("Authorization")
    if auth is not None:
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            return False, "authorization", INVALID_TOKEN
        state = check(token.strip())
        if state == "valid":
            return True, "bearer", None
        return False, "bearer", EXPIRED_TOKEN if state == "expired" else INVALID_TOKEN
    return check_key(req.header("Ocp-Apim-Subscription-Key"), keys)


def check_key(key, keys):
    if not key:
        return False, None, MISSING_KEY
    if keys and key not in keys:
        return False, "subscription-key", INVALID_KEY
    return True, "subscription-key", None


def header_problems(req, expected_names):
    """Differences between the header names a client wrote and the ones expected, in order."""
    names = [n for n, _ in req.headers]
    # An HTTP library adds "Content-Length: 0" to a POST without a body.
    if names and names[-1] == "Content-Length" and "Content-Length" not in expected_names \
            and req.headers[-1][1] == "0":
        names = names[:-1]
    if names != expected_names:
        return [f"headers {names}, expected {expected_names}"]
    return []


async def serve_token(rt, req, writer, connection):
    """One token request. Returns whether the connection may be kept."""
    number = rt.next_number()
    problems = []
    if req.method != "POST":
        problems.append(f"method {req.method}, expected POST")
    problems += header_problems(req, EXPECTED_HEADERS)
    for name, want in (("Connection", "close"), ("Content-type", "application/x-www-form-urlencoded")):
        if req.header(name) is not None and req.header(name) != want:
            problems.append(f"{name}: {req.header(name)!r}, expected {want!r}")
    if req.body:
        problems.append(f"a body of {len(req.body)} bytes, expected none")
    try:
        label, entry = rt.select("token", req)
        broken = None
    except ScriptError as e:
        label, entry, broken = None, None, f"emulator script: {e}"
    record = {"kind": "token", "number": number, "connection": connection, "script_entry": label,
              "request": req.record(), "body_bytes": len(req.body), "problems": problems,
              "started": time.time()}
    rt.count("token")
    if broken:
        status, body, token = 500, error_body(500, broken), None
    else:
        status, body, token = _answer(rt, req, entry, number)
    entry = entry or {}
    if entry.get("delay_ms"):
        await asyncio.sleep(entry["delay_ms"] / 1000)
    keep = req.keep_alive()
    if entry.get("stall"):
        record["outcome"] = "stalled"
        rt.write_record(number, record, problems)
        return "stall"
    if entry.get("reset"):
        record["outcome"] = "reset"
        rt.write_record(number, record, problems)
        http1.drop(writer, entry["reset"] == "rst")
        return "dropped"
    headers = list(entry.get("headers") or [])
    if status == 200:
        headers = [("Content-Type", TOKEN_CONTENT_TYPE)] + headers
    elif body:
        headers = [("Content-Type", "application/json; charset=utf-8")] + headers
    if not keep:
        headers.append(("Connection", "close"))
    record.update({"outcome": "answered", "status": status, "token": token,
                   "response_body": body})
    rt.write_record(number, record, problems)
    writer.write(http1.response(status, headers, body or ""))
    await writer.drain()
    return "keep" if keep else "close"


def _answer(rt, req, entry, number):
    """(status, body, token or None) for a token request."""
    if entry is not None and entry["status"] != 200:
        return entry["status"], entry["body"] if entry["body"] is not None else \
            error_body(entry["status"], http1.reason(entry["status"])), None
    ok, _, message = check_key(req.header("Ocp-Apim-Subscription-Key"), rt.keys)
    if not ok:
        return 401, error_body(401, message), None
    if req.method != "POST":
        return 405, error_body(405, "Method not allowed."), None
    ttl = entry["ttl_ms"] if entry is not None and entry["ttl_ms"] is not None else rt.token_ttl_ms
    if entry is not None and entry["body"] is not None:
        # "{token}" in a scripted body stands for a fresh token (e.g. "{token}\n").
        if "{token}" not in entry["body"]:
            return 200, entry["body"], None
        token = mint(ttl, number)
        return 200, entry["body"].replace("{token}", token), token
    token = mint(ttl, number)
    return 200, token, token
