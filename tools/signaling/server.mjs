#!/usr/bin/env node
// Signaling server for tests and local use. Options: see README.md.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';
import { Relay } from './lib/relay.mjs';
import { loadScript, runScript } from './lib/script.mjs';

const LISTEN_HOST = '127.0.0.1';
const MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

function log(text) {
  process.stderr.write(`signaling: ${text}\n`);
}

function die(text) {
  log(text);
  process.exit(2);
}

function options() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      'port-file': { type: 'string' },
      cert: { type: 'string' },
      key: { type: 'string' },
      plain: { type: 'boolean', default: false },
      'turn-urls': { type: 'string', multiple: true, default: [] },
      'turn-username': { type: 'string', default: '' },
      'turn-credential': { type: 'string' },
      'turn-credential-file': { type: 'string' },
      'turn-ttl': { type: 'string', default: '3600' },
      script: { type: 'string' },
      record: { type: 'string' },
    },
    strict: true,
  });
  const port = Number(values.port);
  if (!Number.isInteger(port) || port < 0 || port > 65535) die(`bad --port ${values.port}`);
  if (values.plain === Boolean(values.cert || values.key)) die('give either --cert and --key, or --plain');
  if (!values.plain && !(values.cert && values.key)) die('--cert and --key go together');
  if (Boolean(values.script) !== Boolean(values.record)) die('--script and --record go together');
  if (values['turn-credential'] !== undefined && values['turn-credential-file'] !== undefined)
    die('give --turn-credential or --turn-credential-file, not both');
  const ttl = Number(values['turn-ttl']);
  if (!Number.isInteger(ttl) || ttl < 0 || ttl > 0xffffffff) die(`bad --turn-ttl ${values['turn-ttl']}`);
  let credential = values['turn-credential'] ?? '';
  if (values['turn-credential-file'] !== undefined)
    credential = fs.readFileSync(values['turn-credential-file'], 'utf8').replace(/\r?\n$/, '');
  return {
    ...values,
    port,
    turn: {
      urls: values['turn-urls'].flatMap((u) => u.split(',')).filter((u) => u !== ''),
      username: values['turn-username'],
      credential,
      ttl_seconds: ttl,
    },
  };
}

function writeAtomically(path, text) {
  fs.writeFileSync(`${path}.tmp`, text);
  fs.renameSync(`${path}.tmp`, path);
}

async function main() {
  const opts = options();
  let steps;
  if (opts.script) {
    try {
      steps = loadScript(opts.script);
    } catch (err) {
      die(`bad script ${opts.script}: ${err.message}`);
    }
  }

  const server = opts.plain
    ? http.createServer()
    : https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) });
  server.on('tlsClientError', (err) => log(`TLS handshake failed: ${err.message}`));
  const wss = new WebSocketServer({ server, maxPayload: MAX_MESSAGE_BYTES });

  let done;
  if (steps) {
    done = runScript(wss, steps, opts.record, log);
  } else {
    const relay = new Relay({ turn: opts.turn, log });
    wss.on('connection', (ws, req) => relay.attach(ws, req));
  }

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(opts.port, LISTEN_HOST, resolve);
  });
  const { port } = server.address();
  const url = `${opts.plain ? 'ws' : 'wss'}://${LISTEN_HOST}:${port}/`;
  if (opts['port-file']) writeAtomically(opts['port-file'], `${port}\n`);
  process.stdout.write(`listening ${url}\n`);
  log(`listening ${url}${steps ? ` (scripted, ${steps.length} steps)` : ''}`);

  if (done) {
    const passed = await done;
    log(`script ${passed ? 'passed' : 'failed'}`);
    process.exit(passed ? 0 : 1);
  }
}

process.on('SIGTERM', () => process.exit(0));
process.on('SIGINT', () => process.exit(0));
main().catch((err) => die(err.message));
