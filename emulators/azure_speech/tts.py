"""The text-to-speech REST service: POST of an SSML document to the regional
/cognitiveservices/v1 (or the legacy /synthesize), answered with real speech made
by espeak-ng and converted by sox to the format X-Microsoft-OutputFormat names,
streamed in chunks (chunked transfer coding) at the script's pace."""
import asyncio
import collections
import io
import re
import struct
import subprocess
import time
import uuid
import wave
import xml.etree.ElementTree as ET

from azure_speech import tokens
from azure_speech.script import ScriptError, tts_entry
from emukit import http1
from emukit.serve import log

PATHS = ("/cognitiveservices/v1", "/synthesize")
SSML_TYPE = "application/ssml+xml"
ESPEAK_RATE = 22050
ESPEAK_WPM = 175
DEFAULT_VOICE_LANG = "en-us"
VARIANTS = ("m1", "f1", "m3", "f2", "m2", "f3", "m4", "f4")
XML_NS = "{http://www.w3.org/XML/1998/namespace}"

# name: (rate, sox encoding, bits, RIFF header, WAV format code, Content-Type)
FORMATS = {
    "raw-8khz-8bit-mono-mulaw": (8000, "mu-law", 8, False, 7, "audio/basic"),
    "riff-8khz-8bit-mono-mulaw": (8000, "mu-law", 8, True, 7, "audio/x-wav"),
    "raw-8khz-8bit-mono-alaw": (8000, "a-law", 8, False, 6, "audio/basic"),
    "riff-8khz-8bit-mono-alaw": (8000, "a-law", 8, True, 6, "audio/x-wav"),
    "raw-8khz-16bit-mono-pcm": (8000, "signed", 16, False, 1, "audio/x-wav"),
    "riff-8khz-16bit-mono-pcm": (8000, "signed", 16, True, 1, "audio/x-wav"),
    "raw-16khz-16bit-mono-pcm": (16000, "signed", 16, False, 1, "audio/x-wav"),
    "riff-16khz-16bit-mono-pcm": (16000, "signed", 16, True, 1, "audio/x-wav"),
    "raw-24khz-16bit-mono-pcm": (24000, "signed", 16, False, 1, "audio/x-wav"),
    "riff-24khz-16bit-mono-pcm": (24000, "signed", 16, True, 1, "audio/x-wav"),
}

RATE_WORDS = {"x-slow": 0.5, "slow": 0.75, "medium": 1.0, "default": 1.0, "fast": 1.5, "x-fast": 2.0}
PITCH_WORDS = {"x-low": 20, "low": 35, "medium": 50, "default": 50, "high": 65, "x-high": 80}
VOLUME_WORDS = {"silent": 0, "x-soft": 25, "soft": 50, "medium": 100, "default": 100, "loud": 150,
                "x-loud": 200}
BREAK_STRENGTH_MS = {"none": 0, "x-weak": 250, "weak": 500, "medium": 750, "strong": 1000,
                     "x-strong": 1250}


class SsmlError(Exception):
    pass


def expected_headers(req):
    """The header names, in order, that the synthesizer writes."""
    cred = "Authorization" if req.header("Authorization") is not None else "Ocp-Apim-Subscription-Key"
    names = ["Host", "Connection", "Content-type", "X-Microsoft-OutputFormat", "Content-Length"]
    if req.header(cred) is not None:
        names.append(cred)
    return names + ["User-Agent", "X-ConnectionId"]


def _local(tag):
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else ""


def _relative(value, base, words, scale):
    value = (value or "").strip()
    if not value:
        return base
    if value in words:
        return words[value] * (base if scale else 1)
    m = re.fullmatch(r"([+-]?\d+(?:\.\d+)?)%", value)
    if m:
        return base * (1 + float(m.group(1)) / 100)
    m = re.fullmatch(r"[+-]?\d+(?:\.\d+)?", value)
    if m:
        return float(value) * (base if scale else 1)
    return base


def _break_ms(elem):
    t = elem.get("time")
    if t:
        m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*(ms|s)\s*", t)
        if m:
            return float(m.group(1)) * (1000 if m.group(2) == "s" else 1)
    return BREAK_STRENGTH_MS.get(elem.get("strength", "medium"), 750)


def parse_ssml(text):
    """[("say", voice, lang, text, speed, pitch, amplitude) | ("break", ms)] of an SSML
    document; raises SsmlError as the service refuses bad documents."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        raise SsmlError(f"SSML is not well-formed XML: {e}") from None
    if _local(root.tag) != "speak":
        raise SsmlError("the root element is not speak")
    out = []
    voices = []
    lang = root.get(XML_NS + "lang") or "en-US"

    def text_of(chunk, state):
        words = " ".join((chunk or "").split())
        if words and state["voice"] is not None:
            out.append(("say", state["voice"], state["lang"], words, state["speed"],
                        state["pitch"], state["amp"]))

    def walk(elem, state):
        name = _local(elem.tag)
        state = dict(state)
        if name == "voice":
            state["voice"] = elem.get("name") or ""
            if not state["voice"]:
                raise SsmlError("a voice element without a name")
            voices.append(state["voice"])
            state["lang"] = elem.get(XML_NS + "lang") or _voice_lang(state["voice"]) or state["lang"]
        elif name == "lang":
            state["lang"] = elem.get(XML_NS + "lang") or state["lang"]
        elif name == "prosody":
            state["speed"] = _relative(elem.get("rate"), state["speed"], RATE_WORDS, True)
            state["pitch"] = _relative(elem.get("pitch"), state["pitch"], PITCH_WORDS, False)
            state["amp"] = _relative(elem.get("volume"), state["amp"], VOLUME_WORDS, False)
        elif name == "break":
            out.append(("break", _break_ms(elem)))
            return
        elif name in ("audio", "bookmark", "mark", "backgroundaudio", "viseme"):
            return
        elif name == "sub":
            text_of(elem.get("alias"), state)
            return
        text_of(elem.text, state)
        for child in elem:
            walk(child, state)
            text_of(child.tail, state)

    walk(root, {"voice": None, "lang": lang, "speed": 1.0, "pitch": 50, "amp": 100})
    if not voices:
        raise SsmlError("no voice element: the service needs a voice name")
    return out


def _voice_lang(voice):
    m = re.match(r"^([a-zA-Z]{2,3}-[a-zA-Z]{2,4})-", voice)
    return m.group(1) if m else None


class Synthesizer:
    """espeak-ng and sox; results are kept for repeated requests."""

    def __init__(self):
        self._languages = None
        self._cache = collections.OrderedDict()

    def check(self):
        for tool in (["espeak-ng", "--version"], ["sox", "--version"]):
            try:
                subprocess.run(tool, capture_output=True, check=True)
            except (OSError, subprocess.CalledProcessError):
                return f"{tool[0]} not found (Debian packages espeak-ng and sox)"
        return None

    def _espeak_voice(self, voice, lang):
        if self._languages is None:
            listing = subprocess.run(["espeak-ng", "--voices"], capture_output=True, text=True).stdout
            self._languages = {line.split()[1] for line in listing.splitlines()[1:] if line.split()}
        lang = (lang or "").lower()
        base = next((c for c in (lang, lang.split("-")[0]) if c in self._languages), DEFAULT_VOICE_LANG)
        # Each voice name keeps its own variant, so two voices sound different.
        variant = VARIANTS[sum(voice.encode()) % len(VARIANTS)]
        return f"{base}+{variant}"

    async def synthesize(self, parts, fmt):
        key = (tuple(parts), fmt)
        if key in self._cache:
            self._cache.move_to_end(key)
            return self._cache[key]
        pcm = bytearray()
        for part in parts:
            if part[0] == "break":
                pcm += b"\0\0" * int(ESPEAK_RATE * part[1] / 1000)
                continue
            _, voice, lang, text, speed, pitch, amp = part
            args = ["espeak-ng", "-v", self._espeak_voice(voice, lang),
                    "-s", str(int(min(450, max(80, ESPEAK_WPM * speed)))),
                    "-p", str(int(min(99, max(0, pitch)))), "-a", str(int(min(200, max(0, amp)))),
                    "--stdout"]
            pcm += _wav_frames(await _run(args, text.encode("utf-8")))
        rate, encoding, bits, riff, code, _ = FORMATS[fmt]
        audio = await _run(["sox", "-q", "-t", "raw", "-r", str(ESPEAK_RATE), "-e", "signed", "-b", "16",
                            "-c", "1", "-", "-t", "raw", "-r", str(rate), "-e", encoding, "-b", str(bits),
                            "-c", "1", "-"], bytes(pcm))
        if riff:
            audio = riff_header(len(audio), rate, bits, code) + audio
        self._cache[key] = audio
        while len(self._cache) > 64:
            self._cache.popitem(last=False)
        return audio


async def _run(args, data):
    proc = await asyncio.create_subprocess_exec(*args, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE)
    out, err = await proc.communicate(data)
    if proc.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {err.decode(errors='replace').strip()}")
    return out


def _wav_frames(data):
    # espeak-ng writes its WAV to a pipe with unknown sizes; read what is there.
    with wave.open(io.BytesIO(data)) as w:
        return w.readframes(w.getnframes() or (len(data) // 2))


def riff_header(size, rate, bits, code):
    block = bits // 8
    return b"RIFF" + struct.pack("<I", 36 + size) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, code, 1, rate, rate * block, block, bits) + b"data" + struct.pack("<I", size)


def _error(status, message):
    return status, tokens.error_body(status, message)


async def serve_tts(rt, req, reader, writer, connection, on_connection):
    """One synthesis request; returns "keep", "close", "stall" or "dropped"."""
    del reader
    number = rt.next_number()
    rt.count("tts")
    problems = tokens.header_problems(req, expected_headers(req))
    if req.method != "POST":
        problems.append(f"method {req.method}, expected POST")
    if (req.header("Content-type") or "").lower() != SSML_TYPE:
        problems.append(f"Content-type {req.header('Content-type')!r}, expected {SSML_TYPE!r}")
    if req.body_framing != "content-length":
        problems.append("no Content-Length")
    ssml = req.body.decode("utf-8", "replace")
    fmt = req.header("X-Microsoft-OutputFormat")
    record = {"kind": "tts", "number": number, "connection": connection,
              "request_on_connection": on_connection, "request": req.record(), "ssml": ssml,
              "output_format": fmt, "problems": problems, "started": time.time()}
    try:
        label, entry = rt.select("tts", req)
        broken = None
    except ScriptError as e:
        label, entry, broken = None, None, f"emulator script: {e}"
    record["script_entry"] = label
    entry = entry or tts_entry({}, "tts")
    keep = req.keep_alive() and entry["keep_alive"]
    if entry["delay_ms"]:
        await asyncio.sleep(entry["delay_ms"] / 1000)

    async def fault(moment):
        """Carries out a scripted stall or reset at this moment; True when it did."""
        if entry["stall"] == moment:
            record["outcome"] = f"stalled {moment}"
            rt.write_record(number, record, problems, bytes(sent))
            return "stall"
        if entry["reset"] == moment:
            record["outcome"] = f"reset {moment}"
            rt.write_record(number, record, problems, bytes(sent))
            http1.drop(writer, entry["rst"])
            return "dropped"
        return None

    sent = bytearray()
    done = await fault("before_response")
    if done:
        return done
    status, body, audio = 200, None, None
    if broken:
        status, body = _error(500, broken)
    elif entry["status"] != 200:
        status = entry["status"]
        body = entry["body"] if entry["body"] is not None else \
            tokens.error_body(status, http1.reason(status))
    else:
        status, body, audio = await _synthesis(rt, req, ssml, fmt, record)
    headers = [("X-RequestId", uuid.uuid4().hex.upper())]
    if audio is None:
        headers.append(("Content-Type", "application/json; charset=utf-8"))
        if status == 429:
            headers.append(("Retry-After", "1"))
        headers += list(entry["headers"]) + [("Connection", "keep-alive" if keep else "close")]
        record.update({"outcome": "answered", "status": status, "response_body": body})
        rt.write_record(number, record, problems)
        writer.write(http1.response(status, headers, body or ""))
        await writer.drain()
        return "keep" if keep else "close"
    headers.append(("Content-Type", FORMATS[fmt][5]))
    headers += list(entry["headers"])
    headers.append(("Connection", "keep-alive" if keep else "close"))
    if entry["chunked"]:
        headers.append(("Transfer-Encoding", "chunked"))
    else:
        headers.append(("Content-Length", str(len(audio))))
    writer.write(http1.response_head(200, headers))
    await writer.drain()
    record.update({"status": 200, "audio_bytes": len(audio)})
    done = await fault("after_headers")
    if done:
        return done
    rate, _, bits, riff, _, _ = FORMATS[fmt]
    step = max(1, int(rate * bits // 8 * entry["chunk_ms"] / 1000))
    pieces = [audio[i:i + step] for i in range(0, len(audio), step)] or [b""]
    for i, piece in enumerate(pieces):
        if i and entry["pace"]:
            await asyncio.sleep(entry["chunk_ms"] / 1000 / entry["pace"])
        if i == len(pieces) - 1:
            # On disk before the response ends: a client that saw the end can read it.
            record.update({"outcome": "answered", "chunks": len(pieces)})
            rt.write_record(number, record, problems, audio)
        writer.write(http1.chunk(piece) if entry["chunked"] else piece)
        sent += piece
        await writer.drain()
        if i == 0:
            done = await fault("after_first_chunk")
            if done:
                return done
    if entry["chunked"]:
        writer.write(http1.LAST_CHUNK)
        await writer.drain()
    return "keep" if keep else "close"


async def _synthesis(rt, req, ssml, fmt, record):
    """(status, error body, audio) for a request the script lets through."""
    ok, how, message = tokens.authorize(req, rt.keys)
    record["auth"] = how
    if not ok:
        return 401, tokens.error_body(401, message), None
    if req.method != "POST":
        return 405, tokens.error_body(405, "Method not allowed."), None
    if fmt is None:
        return 400, tokens.error_body(400, "X-Microsoft-OutputFormat is required."), None
    if fmt not in FORMATS:
        return 400, tokens.error_body(400, f"Unsupported output format {fmt}."), None
    try:
        parts = parse_ssml(ssml)
    except SsmlError as e:
        return 400, tokens.error_body(400, str(e)), None
    record["voices"] = sorted({p[1] for p in parts if p[0] == "say"})
    record["text"] = " ".join(p[3] for p in parts if p[0] == "say")
    try:
        audio = await rt.synthesizer.synthesize(parts, fmt)
    except RuntimeError as e:
        log(f"tts: {e}")
        return 500, tokens.error_body(500, "Synthesis failed."), None
    return 200, None, audio
