// The pieces of a remote session on one machine: an X server, the signaling tool, the host in
// its desktop mode (its window reached through WebKit's remote inspector) and the test client
// in headless Chromium. run.sh has put this process in a network namespace of its own, so
// every port and candidate is loopback and nobody else's.
import { execFile, spawn } from "node:child_process";
import { appendFileSync, closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const here = fileURLToPath(new URL(".", import.meta.url));
export const sourceDir = process.env.TARNO_SOURCE_DIR ?? join(here, "..", "..", "..");
const clientDir = join(sourceDir, "tools", "client");
const signalingDir = join(sourceDir, "tools", "signaling");
const WebSocket = createRequire(join(clientDir, "package.json"))("ws");
const run = promisify(execFile);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `promise`, or an error after `ms`; the timer goes either way, so none keeps the process.
export async function within(ms, promise, message) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(message)), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls `probe` until it returns something other than undefined, null or false. A probe that
// throws is tried again, unless `rethrow`.
export async function until(what, probe, { timeout = 20_000, every = 100, rethrow = false } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
    } catch (e) {
      if (rethrow) throw e;
      last = e;
    }
    if (Date.now() > end)
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(every);
  }
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Every process started here; stopped in reverse order at the end.
export class Processes {
  #children = [];

  // stdout and stderr go to `log` (a file) unless stdio is given.
  start(name, cmd, args, { env, log, stdio } = {}) {
    const fd = log ? openSync(log, "a") : null;
    const child = spawn(cmd, args, {
      env: { ...process.env, ...env },
      stdio: stdio ?? ["ignore", fd ?? "ignore", fd ?? "ignore"],
    });
    if (fd !== null) closeSync(fd);
    child.name = name;
    child.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    child.once("error", () => {});
    this.#children.push(child);
    return child;
  }

  async stopAll() {
    for (const child of this.#children.reverse()) await stop(child);
    this.#children = [];
  }
}

export async function stop(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const done = await within(graceMs, child.exited, "").catch(() => null);
  if (!done) {
    child.kill("SIGKILL");
    await child.exited;
  }
}

// Xvfb on a display number of its own. It listens on the abstract socket only, which
// belongs to this network namespace: X clients outside cannot reach it by guessing its number.
// The number comes from a high range, not from Xvfb's own pick: in our PID namespace the lock
// file of an outside server looks stale, so Xvfb would take over (and at its end remove) the
// lock of a display that other tests still use.
export async function startX(processes, { width, height }) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const n = 400 + Math.floor(Math.random() * 500);
    if (existsSync(`/tmp/.X${n}-lock`)) continue;
    const child = processes.start("Xvfb", "Xvfb",
      [`:${n}`, "-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp",
        "-nolisten", "unix", "-noreset"],
      { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    const line = await within(20_000, Promise.race([
      new Promise((resolve) => createInterface({ input: child.stdio[3] }).once("line", resolve)),
      child.exited.then(() => null),
    ]), "Xvfb did not report its display");
    if (line !== null) return `:${line.trim()}`;
  }
  throw new Error("Xvfb found no free display number");
}

// A D-Bus session bus of our own; its address.
export async function startBus(processes, { log }) {
  const fd = openSync(log, "a");
  const child = processes.start("dbus-daemon", "dbus-daemon",
    ["--session", "--nofork", "--nopidfile", "--print-address=1"], { stdio: ["ignore", "pipe", fd] });
  closeSync(fd);
  const line = await within(20_000, Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve)),
    child.exited.then(() => { throw new Error("dbus-daemon exited"); }),
  ]), "dbus-daemon did not report its address");
  return line.trim();
}

// The X tools, on the given display.
export class X {
  constructor(display) {
    this.env = { ...process.env, DISPLAY: display };
  }

  async run(cmd, args, input) {
    if (input === undefined) return (await run(cmd, args, { env: this.env, timeout: 10_000 })).stdout;
    return await new Promise((resolve, reject) => {
      const child = spawn(cmd, args, { env: this.env, stdio: ["pipe", "ignore", "ignore"] });
      child.once("error", reject);
      child.once("exit", (code) => (code === 0 ? resolve("") : reject(new Error(`${cmd} exited ${code}`))));
      child.stdin.end(input);
    });
  }

  async pointer() {
    const out = await this.run("xdotool", ["getmouselocation"]);
    const m = out.match(/x:(-?\d+) y:(-?\d+)/);
    return { x: Number(m[1]), y: Number(m[2]) };
  }

  movePointer(x, y) {
    return this.run("xdotool", ["mousemove", "--sync", String(x), String(y)]);
  }

  background(colour) {
    return this.run("xsetroot", ["-solid", colour]);
  }

  // xclip serves the text from a background child of its own until another owner takes over.
  setClipboard(text) {
    return this.run("xclip", ["-selection", "clipboard", "-i"], text);
  }

  async clipboard() {
    return await this.run("xclip", ["-selection", "clipboard", "-o"]);
  }
}

// An xev window that has the keyboard focus; `text()` is everything it printed.
export async function keyWindow(processes, x, { geometry }) {
  const name = "tarno-e2e-keys";
  const child = processes.start("xev", "xev", ["-geometry", geometry, "-name", name, "-event", "keyboard"],
    { env: x.env, stdio: ["ignore", "pipe", "ignore"] });
  let output = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => (output += chunk));
  const id = await until("the xev window", async () =>
    (await x.run("xdotool", ["search", "--name", name])).trim().split("\n")[0] || undefined);
  await x.run("xdotool", ["windowfocus", "--sync", id]);
  return { child, id, text: () => output };
}

export async function makeCa(dir) {
  await run(join(signalingDir, "make-test-ca.sh"), [dir]);
  return { ca: join(dir, "ca.pem"), cert: join(dir, "server.pem"), key: join(dir, "server.key") };
}

// The signaling tool on `port` (0: a free one); its URL.
export async function startSignaling(processes, { cert, key, log, port = 0 }) {
  return (await startSignalingChild(processes, { cert, key, log, port })).url;
}

// The same, with the tool's process, for tests that stop it.
export async function startSignalingChild(processes, { cert, key, log, port = 0 }) {
  const fd = openSync(log, "a");
  const child = processes.start("signaling", "node",
    [join(signalingDir, "server.mjs"), "--port", String(port), "--cert", cert, "--key", key],
    { stdio: ["ignore", "pipe", fd] });
  closeSync(fd);
  const line = await within(20_000, Promise.race([
    new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve)),
    child.exited.then(() => { throw new Error("the signaling tool exited"); }),
  ]), "the signaling tool did not start");
  const m = line.match(/^listening (wss:\/\/\S+)$/);
  if (!m) throw new Error(`signaling tool said: ${line}`);
  return { child, url: m[1] };
}

// A growing log file read from a mark on.
export class LogFile {
  constructor(path) {
    this.path = path;
  }

  text() {
    return existsSync(this.path) ? readFileSync(this.path, "utf8") : "";
  }

  mark() {
    return this.text().length;
  }

  // The first line after `from` that contains every one of `parts`.
  find(parts, from = 0) {
    const list = Array.isArray(parts) ? parts : [parts];
    return this.text().slice(from).split("\n").find((line) => list.every((p) => line.includes(p)));
  }

  wait(parts, { from = 0, timeout = 20_000 } = {}) {
    return until(`host log line ${JSON.stringify(parts)}`, () => this.find(parts, from), { timeout });
  }

  tail(lines = 150, from = 0) {
    return this.text().slice(from).split("\n").slice(-lines).join("\n");
  }
}

// The host's window through WebKit's remote inspector: one page target, commands wrapped in
// Target.sendMessageToTarget.
export class Window {
  #ws;
  #target;
  #onTarget;
  #next = 0;
  #pending = new Map();

  static async open(port) {
    const path = await until("the inspector's page target", async () => {
      const html = await (await fetch(`http://127.0.0.1:${port}/`)).text();
      return html.match(/\/socket\/\d+\/\d+\/WebPage/)?.[0];
    }, { timeout: 30_000 });
    const w = new Window();
    const target = new Promise((resolve) => (w.#onTarget = resolve));
    const ws = new WebSocket(`ws://127.0.0.1:${port}${path}`);
    w.#ws = ws;
    ws.on("message", (data) => w.#onMessage(JSON.parse(String(data))));
    await new Promise((resolve, reject) => {
      ws.once("open", resolve);
      ws.once("error", reject);
    });
    w.#target = await within(10_000, target, "no inspector target");
    return w;
  }

  #onMessage(m) {
    // A reload may bring a new target: commands go to the newest.
    if (m.method === "Target.targetCreated") {
      if (typeof this.#target === "string") this.#target = m.params.targetInfo.targetId;
      else this.#onTarget(m.params.targetInfo.targetId);
    }
    if (m.method !== "Target.dispatchMessageFromTarget") return;
    const inner = JSON.parse(m.params.message);
    const waiter = this.#pending.get(inner.id);
    if (!waiter) return;
    this.#pending.delete(inner.id);
    waiter(inner);
  }

  async #call(method, params) {
    const id = ++this.#next;
    const answer = new Promise((resolve) => this.#pending.set(id, resolve));
    const message = JSON.stringify({ id, method, params });
    this.#ws.send(JSON.stringify({ id, method: "Target.sendMessageToTarget",
      params: { targetId: this.#target, message } }));
    const inner = await within(10_000, answer, `inspector gave no answer to ${method}`);
    if (inner.error) throw new Error(`inspector: ${JSON.stringify(inner.error)}`);
    return inner.result;
  }

  // The value of a JavaScript expression in the page, a promise's once it settles. Runtime.evaluate
  // here does not wait for promises itself: the value goes through Runtime.awaitPromise.
  async eval(expression) {
    const made = await this.#call("Runtime.evaluate", { expression: `Promise.resolve(${expression})` });
    if (made.wasThrown) throw new Error(`page threw: ${JSON.stringify(made.result)}`);
    const settled = await this.#call("Runtime.awaitPromise",
      { promiseObjectId: made.result.objectId, returnByValue: true });
    if (settled.wasThrown) throw new Error(`page threw: ${JSON.stringify(settled.result)}`);
    return settled.result.value;
  }

  // Host id (digits only) and session password as the window shows them.
  async status() {
    return await until("the status in the window", async () => {
      const s = await this.eval(`(() => {
        const codes = document.querySelectorAll("section.status code.big");
        return codes.length < 2 ? null : { hostId: codes[0].textContent, password: codes[1].textContent };
      })()`);
      if (!s || !/^\d{6}$/.test(s.password)) return null;
      return { hostId: Number(s.hostId.replace(/\D/g, "")), password: s.password };
    });
  }

  // The status card's reachability line, its hint, and which rows are dimmed; null before the
  // card is shown.
  reachability() {
    return this.eval(`(() => {
      const card = document.querySelector("section.status");
      if (!card) return null;
      return {
        line: card.querySelector(".reach")?.textContent ?? null,
        hint: card.querySelector(".hint")?.textContent ?? null,
        dimmed: [...card.querySelectorAll(".row")].map((r) => r.classList.contains("unusable")),
      };
    })()`);
  }

  // The device names of the trust-prompt cards on show.
  prompts() {
    return this.eval(`[...document.querySelectorAll("section.prompt b")].map((b) => b.textContent)`);
  }

  // The certificate text on the card of `device`.
  promptFingerprint(device) {
    return this.eval(`[...document.querySelectorAll("section.prompt")]
      .find((s) => s.querySelector("b")?.textContent === ${JSON.stringify(device)})
      ?.querySelector(".fp code")?.textContent ?? null`);
  }

  // Presses a button of the card of `device`; false when there is no such card.
  answerPrompt(device, label) {
    return this.eval(`(() => {
      const card = [...document.querySelectorAll("section.prompt")]
        .find((s) => s.querySelector("b")?.textContent === ${JSON.stringify(device)});
      const button = card && [...card.querySelectorAll("button")]
        .find((b) => b.textContent.trim() === ${JSON.stringify(label)});
      if (!button) return false;
      button.click();
      return true;
    })()`);
  }

  // The rows of the trusted-clients list: device name and whether it is revoked.
  trusted() {
    return this.eval(`[...document.querySelectorAll("section.trusted tbody tr")].map((tr) => ({
      device: tr.cells[0].textContent, revoked: tr.classList.contains("revoked") }))`);
  }

  // Presses "Revoke" in the row of `device`; false when there is no such button.
  revoke(device) {
    return this.eval(`(() => {
      const row = [...document.querySelectorAll("section.trusted tbody tr")]
        .find((tr) => tr.cells[0].textContent === ${JSON.stringify(device)});
      const button = row && [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "Revoke");
      if (!button) return false;
      button.click();
      return true;
    })()`);
  }

  close() {
    this.#ws?.close();
  }
}

// The host, once its log shows `ready` (by default: registered and waiting for sessions). The
// wait only guards against a host that never gets there: under load the window's start alone
// has taken 20 s.
export async function startHost(processes, { binary, dataDir, signalingUrl, ca, display, bus, log,
  ready = "ICE servers ready; waiting for sessions" }) {
  const inspectorPort = await freePort();
  const child = processes.start("tarno-host", binary, [], {
    log,
    env: {
      DISPLAY: display,
      DBUS_SESSION_BUS_ADDRESS: bus,
      TARNO_DATA_DIR: dataDir,
      TARNO_SIGNALING: signalingUrl,
      SSL_CERT_FILE: ca,
      TARNO_LOG: "debug",
      NO_COLOR: "1",
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
    },
  });
  const hostLog = new LogFile(log);
  await Promise.race([
    hostLog.wait(ready, { timeout: 120_000 }),
    child.exited.then(({ code, signal }) => { throw new Error(`tarno-host exited (${code ?? signal})`); }),
  ]);
  const window = await Window.open(inspectorPort);
  return { child, log: hostLog, window };
}

// The test client: tools/client/driver.mjs over JSON lines.
export class Client {
  #next = 0;
  #replies = new Map();
  #events = [];
  #waiters = [];

  // The driver's stderr goes to `log`, and every line it prints to `events`.
  constructor(processes, { log, events }) {
    const fd = openSync(log, "a");
    this.child = processes.start("client", "node", [join(clientDir, "driver.mjs")],
      { stdio: ["pipe", "pipe", fd] });
    closeSync(fd);
    this.eventLog = events ? openSync(events, "a") : null;
    createInterface({ input: this.child.stdout }).on("line", (line) => {
      if (this.eventLog !== null) appendFileSync(this.eventLog, `${new Date().toISOString()} ${line}\n`);
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      if (event.type === "reply") {
        this.#replies.get(event.id)?.(event);
        this.#replies.delete(event.id);
        return;
      }
      this.#events.push(event);
      for (const w of [...this.#waiters]) w();
    });
  }

  async ready() {
    await this.event((e) => e.type === "ready" || e.type === "failed", 90_000).then((e) => {
      if (e.type === "failed") throw new Error(`client failed to start: ${e.error}`);
    });
  }

  async command(cmd, args = {}, timeout = 30_000) {
    const id = ++this.#next;
    const reply = new Promise((resolve) => this.#replies.set(id, resolve));
    const line = JSON.stringify({ id, cmd, ...args });
    if (this.eventLog !== null) appendFileSync(this.eventLog, `${new Date().toISOString()} > ${line}\n`);
    this.child.stdin.write(line + "\n");
    const r = await within(timeout, reply, `client gave no reply to ${cmd}`);
    if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
    return r.result;
  }

  // Forgets the events seen so far (the start of a new session).
  reset() {
    this.#events = [];
  }

  // Takes the first event (seen or to come) for which `match` holds.
  event(match, timeout = 20_000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const i = this.#events.findIndex(match);
        if (i < 0) return false;
        done();
        resolve(this.#events.splice(i, 1)[0]);
        return true;
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`client event not seen within ${timeout} ms: ${match}`));
      }, timeout);
      const done = () => {
        clearTimeout(timer);
        this.#waiters = this.#waiters.filter((w) => w !== check);
      };
      if (!check()) this.#waiters.push(check);
    });
  }

  // Whether such an event has been seen, without waiting.
  seen(match) {
    return this.#events.some(match);
  }

  async message(label, timeout = 20_000) {
    const e = await this.event((e) => e.type === "message" && e.label === label, timeout);
    return e.data;
  }

  async quit() {
    try {
      await this.command("quit", {}, 10_000);
    } catch {}
    this.child.stdin.end();
    if (this.eventLog !== null) closeSync(this.eventLog);
    this.eventLog = null;
  }
}

export function tempDir() {
  return mkdtempSync(join(tmpdir(), "tarno-e2e-"));
}

export function removeDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}
