// Microsoft's Speech SDK for JavaScript against the Azure speech emulator: a single
// recognition and a continuous one get the results the emulator's script holds.
// Needs EMULATOR_PORT (a plain emulator started with script.json).
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const sdk = require("microsoft-cognitiveservices-speech-sdk");

const port = process.env.EMULATOR_PORT;
const RATE = 16000;

function endpoint(mode, entry) {
  return new URL(`ws://127.0.0.1:${port}/speech/recognition/${mode}/cognitiveservices/v1?x-emulator=${entry}`);
}

// One second of a quiet tone: enough audio for every scripted step.
function audio(ms) {
  const samples = (RATE * ms) / 1000;
  const buf = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) {
    buf.writeInt16LE(Math.round(1000 * Math.sin((2 * Math.PI * 440 * i) / RATE)), i * 2);
  }
  return buf;
}

function recognizer(mode, entry) {
  const config = sdk.SpeechConfig.fromEndpoint(endpoint(mode, entry), "sdk-test-key");
  config.speechRecognitionLanguage = "en-US";
  config.outputFormat = sdk.OutputFormat.Detailed;
  const stream = sdk.AudioInputStream.createPushStream(sdk.AudioStreamFormat.getWaveFormatPCM(RATE, 16, 1));
  const pcm = audio(1000);
  stream.write(pcm.buffer.slice(pcm.byteOffset, pcm.byteOffset + pcm.length));
  stream.close();
  return new sdk.SpeechRecognizer(config, sdk.AudioConfig.fromStreamInput(stream));
}

test("recognizeOnce gets the scripted phrase", async () => {
  const rec = recognizer("interactive", "once");
  try {
    const result = await new Promise((resolve, reject) => rec.recognizeOnceAsync(resolve, reject));
    assert.strictEqual(result.reason, sdk.ResultReason.RecognizedSpeech, result.errorDetails);
    assert.strictEqual(result.text, "Call home.");
    const json = JSON.parse(result.properties.getProperty(sdk.PropertyId.SpeechServiceResponse_JsonResult));
    assert.deepStrictEqual(json.NBest.map((n) => [n.Lexical, n.Confidence]), [["call home", 0.93], ["call holm", 0.41]]);
  } finally {
    rec.close();
  }
});

test("continuous recognition gets every scripted phrase", async () => {
  const rec = recognizer("conversation", "continuous");
  const phrases = [];
  const hypotheses = [];
  try {
    await new Promise((resolve, reject) => {
      rec.recognizing = (_, e) => hypotheses.push(e.result.text);
      rec.recognized = (_, e) => {
        if (e.result.reason === sdk.ResultReason.RecognizedSpeech) phrases.push(e.result.text);
      };
      rec.canceled = (_, e) => {
        if (e.reason === sdk.CancellationReason.Error) reject(new Error(e.errorDetails));
        else resolve();
      };
      rec.sessionStopped = () => resolve();
      rec.startContinuousRecognitionAsync(() => {}, reject);
    });
    await new Promise((resolve, reject) => rec.stopContinuousRecognitionAsync(resolve, reject));
    assert.deepStrictEqual(phrases, ["First phrase.", "Second phrase."]);
    assert.deepStrictEqual(hypotheses, ["first", "second"]);
  } finally {
    rec.close();
  }
});
