// The Google speech emulator as Google's own Node client (@google-cloud/speech) sees it:
// streams on v1 and v1p1beta1, with and without interim results, and the errors the
// service reports. Run by run.sh, which installs the pinned client first.
'use strict';

const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {after, before, test} = require('node:test');

// Only the loopback emulator is ever contacted: no probing for a cloud metadata server.
process.env.METADATA_SERVER_DETECTION = 'none';
process.env.GCE_METADATA_HOST = '127.0.0.1:9';

const speech = require('@google-cloud/speech');
const {grpc} = require('google-gax');

const LAUNCHER = path.join(__dirname, '..', '..', 'run_google_emulator.sh');
const RATE = 8000;
const CHUNK = Buffer.alloc((2 * RATE) / 10); // 100 ms of silence

// Chosen per stream by the x-emulator-stream metadata.
const SCRIPT = {
  named: {
    utterance: {
      steps: [
        {after_audio_ms: 100, interim: {transcript: 'call', stability: 0.4}},
        {after_audio_ms: 200, interim: {transcript: 'call home', stability: 0.8}},
        {
          after_audio_ms: 300,
          final: {
            alternatives: [
              {transcript: 'call home', confidence: 0.91},
              {transcript: 'call Holm', confidence: 0.5},
            ],
          },
        },
      ],
    },
    silent: {},
  },
};

class Emulator {
  constructor(dir) {
    const script = path.join(dir, 'script.json');
    fs.writeFileSync(script, JSON.stringify(SCRIPT));
    this.recordPaths = [];
    this.waiters = [];
    this.proc = spawn(LAUNCHER, ['run', '--port', '0', '--script', script, '--record-dir', path.join(dir, 'records')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    this.exited = new Promise(resolve => this.proc.once('exit', resolve));
    this.port = new Promise((resolve, reject) => {
      this.exited.then(code => reject(new Error(`emulator exited (${code}) before announcing its port`)));
      readline.createInterface({input: this.proc.stdout}).on('line', line => {
        const space = line.indexOf(' ');
        const [word, rest] = [line.slice(0, space), line.slice(space + 1)];
        if (word === 'PORT') resolve(Number(rest));
        if (word === 'RECORD') {
          this.recordPaths.push(rest);
          this.waiters = this.waiters.filter(w => !w());
        }
      });
    });
  }

  // The record of the stream tagged `tag`, once the emulator has written it.
  record(tag) {
    return new Promise(resolve => {
      const check = () => {
        for (const p of this.recordPaths) {
          const record = JSON.parse(fs.readFileSync(p, 'utf8'));
          if (record.metadata['x-test'] === tag) {
            resolve(record);
            return true;
          }
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    await this.exited;
  }
}

let emulator;
let tmp;
let clients = [];
let tags = 0;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'oxa-fidelity-'));
  emulator = new Emulator(tmp);
  await emulator.port;
});

after(async () => {
  await Promise.all(clients.map(c => c.close()));
  await emulator.stop();
  fs.rmSync(tmp, {recursive: true, force: true});
});

async function client(api) {
  const c = new speech[api].SpeechClient({
    apiEndpoint: '127.0.0.1',
    port: await emulator.port,
    sslCreds: grpc.credentials.createInsecure(),
    universeDomain: 'googleapis.com', // known, so the client asks no credentials for it
  });
  clients.push(c);
  return c;
}

function callOptions(entry) {
  const tag = `n${++tags}`;
  return {tag, options: {otherArgs: {headers: {'x-emulator-stream': entry, 'x-test': tag}}}};
}

// Everything the stream delivers: its responses and, when it fails, the error.
function collect(stream) {
  return new Promise(resolve => {
    const responses = [];
    stream.on('data', r => responses.push(r));
    stream.on('error', error => resolve({responses, error}));
    stream.on('end', () => resolve({responses, error: null}));
  });
}

function kinds(responses) {
  return responses.map(r =>
    r.speechEventType !== 'SPEECH_EVENT_UNSPECIFIED'
      ? r.speechEventType
      : r.results.map(x => (x.isFinal ? 'final' : 'interim')).join('+'),
  );
}

const CASES = [];
for (const api of ['v1', 'v1p1beta1']) {
  CASES.push({api, interimResults: true, expected: ['interim', 'interim', 'END_OF_SINGLE_UTTERANCE', 'final']});
  CASES.push({api, interimResults: false, expected: ['END_OF_SINGLE_UTTERANCE', 'final']});
}

for (const c of CASES) {
  test(`streaming recognition on ${c.api}, interim results ${c.interimResults}`, {timeout: 30000}, async () => {
    const speechClient = await client(c.api);
    const {tag, options} = callOptions('utterance');
    const config = {
      config: {
        encoding: 'LINEAR16',
        sampleRateHertz: RATE,
        languageCode: 'en-US',
        maxAlternatives: 2,
        enableWordTimeOffsets: true,
        enableWordConfidence: true,
      },
      singleUtterance: true,
      interimResults: c.interimResults,
    };
    const stream = speechClient.streamingRecognize(config, options);
    const done = collect(stream);
    for (let i = 0; i < 5; i++) stream.write(CHUNK);
    stream.end();
    const {responses, error} = await done;
    assert.equal(error, null);
    assert.deepEqual(kinds(responses), c.expected);

    for (const r of responses.filter(r => r.results.length && !r.results[0].isFinal)) {
      const [interim] = r.results;
      assert.ok(interim.stability > 0);
      assert.equal(interim.alternatives.length, 1);
      assert.equal(interim.alternatives[0].confidence, 0);
    }
    const last = responses[responses.length - 1];
    const [final] = last.results;
    assert.equal(final.languageCode, 'en-us');
    assert.equal(final.stability, 0);
    assert.equal(Number(final.resultEndTime.seconds) * 1000 + final.resultEndTime.nanos / 1e6, 300);
    const [top, lower] = final.alternatives;
    assert.equal(top.transcript, 'call home');
    assert.ok(Math.abs(top.confidence - 0.91) < 1e-6);
    assert.deepEqual(top.words.map(w => w.word), ['call', 'home']);
    assert.ok(top.words.every(w => w.startTime && w.endTime && w.confidence > 0));
    // Only the top alternative has a confidence and words.
    assert.equal(lower.transcript, 'call Holm');
    assert.equal(lower.confidence, 0);
    assert.deepEqual(lower.words, []);
    // Billed time on the last response only.
    assert.deepEqual(
      responses.map(r => Boolean(r.totalBilledTime)),
      responses.map((_, i) => i === responses.length - 1),
    );
    assert.equal(Number(last.totalBilledTime.seconds), 1);

    // The request as the emulator saw it.
    const record = await emulator.record(tag);
    assert.equal(record.api, c.api);
    assert.equal(record.status.code, 'OK');
    assert.equal(Boolean(record.config.interimResults), c.interimResults);
    assert.equal(record.config.config.sampleRateHertz, RATE);
    assert.equal(record.audio_bytes, 5 * CHUNK.length);
  });
}

const NO_AUDIO_AFTER_CONFIG =
  'Malordered Data Received. Expected audio_content none was set. Send exactly one config, followed by audio data.';

const ERRORS = [
  {
    name: 'a bad sample rate',
    api: 'v1',
    run(speechClient, options) {
      const stream = speechClient.streamingRecognize(
        {config: {encoding: 'LINEAR16', sampleRateHertz: 4000, languageCode: 'en-US'}},
        options,
      );
      const done = collect(stream);
      stream.write(CHUNK);
      stream.end();
      return done;
    },
    details: "Invalid recognition 'config': bad sample rate hertz.",
  },
  {
    name: 'an empty request after the config',
    api: 'v1p1beta1',
    run(speechClient, options) {
      // The raw stream: the helper above never sends anything but audio after the config.
      const stream = speechClient._streamingRecognize(options);
      const done = collect(stream);
      stream.write({streamingConfig: {config: {encoding: 'LINEAR16', sampleRateHertz: RATE, languageCode: 'en-US'}}});
      stream.write({audioContent: CHUNK});
      stream.write({});
      stream.end();
      return done;
    },
    details: NO_AUDIO_AFTER_CONFIG,
  },
];

for (const e of ERRORS) {
  test(`${e.name} fails the stream with INVALID_ARGUMENT`, {timeout: 30000}, async () => {
    const speechClient = await client(e.api);
    const {options} = callOptions('silent');
    const {responses, error} = await e.run(speechClient, options);
    assert.deepEqual(responses, []);
    assert.ok(error, 'the stream did not fail');
    assert.equal(error.code, grpc.status.INVALID_ARGUMENT);
    assert.equal(error.details, e.details);
  });
}
