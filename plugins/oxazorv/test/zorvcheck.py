"""What the Google recognizer's end-to-end checks share beyond e2echeck: the audio of a continuous
recognition that went on over several streams, held against its detail record."""
import json
import os
import wave

from e2echeck import expect, expect_equal

BYTES_PER_SECOND = 16000  # 8 kHz, 16-bit
FRAME_BYTES = 160  # oxahost plays a file in frames of 10 ms, the last one filled with silence


def acknowledged(record):
    """The bytes of the stream's audio its last final result ended at (result_end_time), 0 without
    one: what the recognizer need not send again."""
    end = 0
    for response in record["responses"]:
        for result in response.get("results", []):
            if result.get("isFinal"):
                micros = round(float(result["resultEndTime"].rstrip("s")) * 1e6)
                end = micros * BYTES_PER_SECOND // 1000000 // 2 * 2
    return end


def detail_record(name):
    with open(os.path.join(os.environ["ROOT"], "var", "rdr", name)) as f:
        return json.load(f)["recog-details-record"]


def expect_streams_hold_the_input(recs, rdr_name, exact):
    """Every stream began with the audio the one before got beyond its last final result, so that
    the acknowledged parts and the last stream hold the input once, without gap or repetition:
    the very bytes the detector handed on (its size in the record) in their order. The record lists
    each stream with what it was sent: with exact, what the emulator read; else at least that (the
    writes on their way when the service ended a stream)."""
    audio = []
    for r in recs:
        with open(os.path.join(os.environ["REC_DIR"], r["audio_file"]), "rb") as f:
            audio.append(f.read())
    joined = b""
    for i, r in enumerate(recs):
        if i:
            rest = audio[i - 1][acknowledged(recs[i - 1]):]
            expect(audio[i].startswith(rest), "stream %d does not begin with the %d bytes stream %d did not "
                   "acknowledge" % (i + 1, len(rest), i))
        joined += audio[i][:acknowledged(r)] if i < len(recs) - 1 else audio[i]
    played = b""
    for name in ("one.wav", "speak_to_representative.wav", "yes.wav", "one.wav"):
        with wave.open(os.path.join(os.environ["ROOT"], "data", name)) as w:
            pcm = w.readframes(w.getnframes())
        played += pcm + bytes(-len(pcm) % FRAME_BYTES)
    played += bytes(10 * BYTES_PER_SECOND)
    record = detail_record(rdr_name)
    size = int(record["input"]["size"].split()[0])
    expect_equal(len(joined), size, "bytes the streams hold once")
    expect(played.find(joined) >= 0, "the streams' audio is not the input played, in order")
    grpc = record["gRPC"]
    expect_equal(grpc["sent"], "%d bytes" % size, "sent")
    expect_equal(grpc.get("streams"), str(len(recs)), "streams in the record")
    sent = [int(s.split()[0]) for s in grpc["stream-sent"]]
    read = [len(a) for a in audio]
    if exact:
        expect_equal(sent, read, "bytes sent to each stream")
    else:
        expect(all(s >= n for s, n in zip(sent, read)) and len(sent) == len(read),
               "bytes sent to each stream %s, the emulator read %s" % (sent, read))
