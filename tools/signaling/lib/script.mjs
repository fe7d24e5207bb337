// Scripted mode: play a fixed list of steps against one connection and record what arrives.
import fs from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { isObject } from './wire.mjs';

const ACTIONS = ['expect', 'send', 'send_raw', 'send_binary', 'send_bytes', 'wait_ms', 'close', 'drop', 'wait_close'];
const DEFAULT_TIMEOUT_MS = 10_000;

// Loads and checks a script file; throws with a readable message on a bad one.
export function loadScript(path) {
  const steps = JSON.parse(fs.readFileSync(path, 'utf8'));
  if (!Array.isArray(steps)) throw new Error('a script is a JSON array of steps');
  steps.forEach((step, i) => {
    const actions = isObject(step) ? Object.keys(step).filter((k) => ACTIONS.includes(k)) : [];
    if (actions.length !== 1) throw new Error(`step ${i}: needs exactly one of ${ACTIONS.join(', ')}`);
    if (step.expect !== undefined && !isObject(step.expect)) throw new Error(`step ${i}: expect takes an object`);
    if (step.send_raw !== undefined && typeof step.send_raw !== 'string') throw new Error(`step ${i}: send_raw takes a string`);
    for (const key of ['send_binary', 'send_bytes'])
      if (step[key] !== undefined && typeof step[key] !== 'string') throw new Error(`step ${i}: ${key} takes base64 text`);
    for (const key of ['wait_ms', 'wait_close', 'timeout_ms'])
      if (step[key] !== undefined && !(Number.isInteger(step[key]) && step[key] >= 0))
        throw new Error(`step ${i}: ${key} takes a non-negative integer`);
  });
  return steps;
}

// Every member of `pattern` must be in `value` with an equal value; objects match recursively.
function matches(value, pattern) {
  if (isObject(pattern)) return isObject(value) && Object.keys(pattern).every((k) => matches(value[k], pattern[k]));
  return JSON.stringify(value) === JSON.stringify(pattern);
}

class Recorder {
  constructor(path) {
    this.path = path;
    this.record = { result: 'waiting', request: null, events: [] };
    this.flush();
  }

  // Rewritten whole after every event so a test may read it while the server runs.
  flush() {
    const tmp = `${this.path}.tmp`;
    fs.writeFileSync(tmp, `${JSON.stringify(this.record, null, 1)}\n`);
    fs.renameSync(tmp, this.path);
  }

  event(e) {
    this.record.events.push(e);
    this.flush();
  }

  set(key, value) {
    this.record[key] = value;
    this.flush();
  }
}

class Connection {
  constructor(ws, recorder) {
    this.ws = ws;
    this.recorder = recorder;
    this.frames = [];
    this.waiters = new Set();
    this.closed = null; // { code, reason } once the connection has ended
    ws.on('message', (data, isBinary) => {
      const frame = isBinary
        ? { event: 'frame', kind: 'binary', data: data.toString('base64') }
        : { event: 'frame', kind: 'text', data: data.toString('utf8') };
      recorder.event(frame);
      this.frames.push(frame);
      this.wake();
    });
    ws.on('ping', (data) => recorder.event({ event: 'ping', data: data.toString('base64') }));
    ws.on('pong', (data) => recorder.event({ event: 'pong', data: data.toString('base64') }));
    ws.on('error', (err) => recorder.event({ event: 'socket_error', message: err.message }));
    ws.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString('utf8') };
      recorder.event({ event: 'close', ...this.closed });
      this.wake();
    });
  }

  wake() {
    for (const check of [...this.waiters]) check();
  }

  // Resolves true once `ready()` holds, or to `ready()` after `ms`.
  until(ready, ms) {
    return new Promise((resolve) => {
      const check = () => {
        if (!ready()) return;
        clearTimeout(timer);
        this.waiters.delete(check);
        resolve(true);
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        resolve(ready());
      }, ms);
      this.waiters.add(check);
      check();
    });
  }

  sendText(text) {
    this.ws.send(text);
    this.recorder.event({ event: 'sent', kind: 'text', data: text });
  }
}

function substitute(value, captured) {
  if (typeof value === 'string') {
    const whole = /^\{\{(\w+)\}\}$/.exec(value);
    if (whole) return lookup(whole[1], captured);
    return value;
  }
  if (Array.isArray(value)) return value.map((v) => substitute(v, captured));
  if (isObject(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v, captured)]));
  return value;
}

function substituteText(text, captured) {
  return text.replace(/\{\{(\w+)\}\}/g, (_, name) => {
    const v = lookup(name, captured);
    return typeof v === 'string' ? v : JSON.stringify(v);
  });
}

function lookup(name, captured) {
  if (!(name in captured)) throw new Error(`nothing captured as ${name}`);
  return captured[name];
}

async function runStep(step, conn, captured) {
  const ws = conn.ws;
  if (step.expect) {
    const ok = await conn.until(() => conn.frames.length > 0 || conn.closed, step.timeout_ms ?? DEFAULT_TIMEOUT_MS);
    if (!conn.frames.length) throw new Error(ok ? 'connection closed before the expected frame' : 'no frame in time');
    const frame = conn.frames.shift();
    let message;
    try {
      message = frame.kind === 'text' ? JSON.parse(frame.data) : undefined;
    } catch {
      message = undefined;
    }
    if (!matches(message, step.expect)) throw new Error(`frame does not match: ${frame.data}`);
    for (const name of step.capture ?? []) captured[name] = message[name];
  } else if (step.send !== undefined) {
    conn.sendText(JSON.stringify(substitute(step.send, captured)));
  } else if (step.send_raw !== undefined) {
    conn.sendText(substituteText(step.send_raw, captured));
  } else if (step.send_binary !== undefined) {
    ws.send(Buffer.from(step.send_binary, 'base64'));
    conn.recorder.event({ event: 'sent', kind: 'binary', data: step.send_binary });
  } else if (step.send_bytes !== undefined) {
    // Beneath the WebSocket framing: for frames that ws would refuse to make.
    ws._socket.write(Buffer.from(step.send_bytes, 'base64'));
    conn.recorder.event({ event: 'sent', kind: 'bytes', data: step.send_bytes });
  } else if (step.wait_ms !== undefined) {
    await sleep(step.wait_ms);
  } else if (step.close !== undefined) {
    const { code = 1000, reason = '' } = isObject(step.close) ? step.close : {};
    ws.close(code, reason);
    conn.recorder.event({ event: 'sent', kind: 'close', code, reason });
    await conn.until(() => conn.closed, step.timeout_ms ?? DEFAULT_TIMEOUT_MS);
  } else if (step.drop !== undefined) {
    conn.recorder.event({ event: 'sent', kind: 'drop' });
    ws.terminate();
    await conn.until(() => conn.closed, DEFAULT_TIMEOUT_MS);
  } else if (step.wait_close !== undefined) {
    if (!(await conn.until(() => conn.closed, step.wait_close))) throw new Error('the peer did not close in time');
  }
}

// Serves one connection from `wss` by the script; resolves to true when every step passed.
export function runScript(wss, steps, recordPath, log) {
  const recorder = new Recorder(recordPath);
  return new Promise((resolve) => {
    let taken = false;
    wss.on('connection', async (ws, req) => {
      if (taken) {
        log('scripted mode serves one connection; another was refused');
        ws.close(1013, 'busy');
        return;
      }
      taken = true;
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      recorder.set('request', { method: req.method, target: req.url, http_version: req.httpVersion, headers });
      recorder.set('result', 'running');
      const conn = new Connection(ws, recorder);
      const captured = {};
      let passed = true;
      for (const [i, step] of steps.entries()) {
        try {
          await runStep(step, conn, captured);
        } catch (err) {
          passed = false;
          log(`script step ${i} failed: ${err.message}`);
          recorder.event({ event: 'step_failed', step: i, reason: err.message });
          if (ws.readyState === WebSocket.OPEN) ws.close(1011, `script step ${i} failed`);
          break;
        }
      }
      // Past the last step, go on recording until the peer has gone.
      await new Promise((r) => (conn.closed ? r() : ws.once('close', r)));
      recorder.set('result', passed ? 'passed' : 'failed');
      resolve(passed);
    });
  });
}
