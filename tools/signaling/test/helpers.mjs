// Test helpers: a server process per test file, and peers that speak the protocol.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const TOOL = path.resolve(HERE, '..');
const WAIT_MS = 10_000;

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'signaling-test-'));
}

let ca;
// One test CA per test file, made by the same script that host tests use.
export function testCa() {
  if (!ca) {
    const dir = tempDir();
    execFileSync(path.join(TOOL, 'make-test-ca.sh'), [dir]);
    ca = {
      dir,
      ca: path.join(dir, 'ca.pem'),
      cert: path.join(dir, 'server.pem'),
      key: path.join(dir, 'server.key'),
    };
  }
  return ca;
}

// Starts server.mjs with `args`; wss with the test CA unless `plain`.
export async function startServer(args = [], { plain = false } = {}) {
  const dir = tempDir();
  const portFile = path.join(dir, 'port');
  const tls = plain ? ['--plain'] : ['--cert', testCa().cert, '--key', testCa().key];
  const proc = spawn(process.execPath, [path.join(TOOL, 'server.mjs'), '--port', '0', '--port-file', portFile, ...tls, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  proc.stdout.resume();
  const exited = new Promise((resolve) => proc.once('exit', (code) => resolve(code)));
  for (let waited = 0; !fs.existsSync(portFile); waited += 20) {
    if (waited > WAIT_MS || proc.exitCode !== null) {
      proc.kill();
      throw new Error(`server did not start: ${stderr}`);
    }
    await sleep(20);
  }
  const port = Number(fs.readFileSync(portFile, 'utf8'));
  return {
    port,
    url: `${plain ? 'ws' : 'wss'}://127.0.0.1:${port}/`,
    stderr: () => stderr,
    exited: () => withTimeout(exited, 'server exit'),
    stop: () => {
      if (proc.exitCode === null) proc.kill('SIGKILL');
    },
  };
}

function withTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS)));
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// A WebSocket peer with a queue of received JSON messages.
export class Peer {
  static async connect(url, { headers } = {}) {
    const ws = new WebSocket(url, { ca: url.startsWith('wss') ? fs.readFileSync(testCa().ca) : undefined, headers });
    const peer = new Peer(ws);
    await withTimeout(new Promise((resolve, reject) => (ws.once('open', resolve), ws.once('error', reject))), 'open');
    return peer;
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    ws.on('message', (data, isBinary) => {
      this.queue.push(isBinary ? { binary: data } : data.toString());
      this.waiters.shift()?.();
    });
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  async nextRaw() {
    if (!this.queue.length) await withTimeout(new Promise((resolve) => this.waiters.push(resolve)), 'a message');
    return this.queue.shift();
  }

  async next() {
    return JSON.parse(await this.nextRaw());
  }

  close() {
    this.ws.terminate();
  }
}

// A host identity: a real Ed25519 key and a fingerprint (random bytes standing for a cert digest).
export function makeIdentity(fingerprint = crypto.randomBytes(32)) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const pubkey = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  return {
    host_id: fingerprint.readUInt32BE(0) % 1_000_000_000,
    fingerprint: fingerprint.toString('base64'),
    pubkey: pubkey.toString('base64'),
    sign: (bytes) => crypto.sign(null, bytes, privateKey).toString('base64'),
  };
}

export function registerMessage(id, overrides = {}) {
  return {
    type: 'register',
    host_id: id.host_id,
    fingerprint: id.fingerprint,
    pubkey: id.pubkey,
    version: { major: 1, minor: 0 },
    ...overrides,
  };
}

// Runs the whole registration as the host does; returns the server's last answer.
export async function register(peer, id) {
  peer.send(registerMessage(id));
  const challenge = await peer.next();
  if (challenge.type !== 'register_challenge') return challenge;
  peer.send({ type: 'register_answer', challenge_signature: id.sign(Buffer.from(challenge.nonce, 'base64')) });
  return peer.next();
}
