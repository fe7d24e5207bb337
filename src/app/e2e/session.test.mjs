// Remote sessions end to end: tarno-host in its desktop mode on a private X server, the
// signaling tool, and Chromium as the remote client, which finds the host by its id, offers,
// and authenticates on "auth". Start through run.sh, which gives it a network namespace.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";
import {
  Client, Processes, X, keyWindow, makeCa, removeDir, sleep, sourceDir, startBus, startHost,
  startSignaling, startX, tempDir, until,
} from "./harness.mjs";

const run = promisify(execFile);
const binary = process.env.TARNO_HOST_BINARY ?? join(sourceDir, "build", "src", "app", "tarno-host");
const WIDTH = 1280;
const HEIGHT = 720;
// Right of the host's window (720 x 540 at the origin) and clear of the key window below it.
const SAMPLES = [[0.75, 0.2], [0.95, 0.05], [0.9, 0.6], [0.7, 0.95]];

const PROMPTED = '{"type":"accepted","unattended":false,"permissions":{"view":true,"control":true,' +
  '"clipboard":true,"files":true,"audio":true,"unattended":false}}';
const rejected = (reason) => `{"type":"rejected","reason":"${reason}"}`;

let dir;
let processes;
let x;
let signalingUrl;
let ca;
let host;
let client;
let hostId;
let failed = false;
const pinned = {}; // what earlier cases left for later ones

function tail(path, lines = 60) {
  return existsSync(path) ? readFileSync(path, "utf8").split("\n").slice(-lines).join("\n") : "";
}

// The host's log from `from` on (its last 200 lines), and the tails of the others.
function dumpLogs(from = 0) {
  let out = "";
  if (host) out += `----- host log -----\n${host.log.tail(200, from)}\n`;
  for (const name of dir ? ["client-events.log", "client.log", "signaling.log"] : [])
    out += `----- ${name} (tail) -----\n${tail(join(dir, name))}\n`;
  process.stderr.write(out);
}

// A case that shows the logs when it fails.
function scenario(name, fn) {
  test(name, { timeout: 180_000 }, async (t) => {
    const from = host?.log.mark() ?? 0;
    try {
      await fn(t);
    } catch (e) {
      failed = true;
      dumpLogs(from);
      throw e;
    }
  });
}

// A new session of `identity`: looked up, offered, connected, "auth" open. `options` go to the
// client's connect (split_ice: every bundled section with ICE credentials of its own).
async function open(identity, options = {}) {
  client.reset();
  const from = host.log.mark();
  const s = await client.command("connect", { url: signalingUrl, ca, host_id: hostId, identity, ...options });
  const opened = (e) => e.type === "open" && e.label === "auth";
  await until("the auth channel to open", () => {
    if (host.log.find("session failed", from)) throw new Error("the host turned the session down");
    return client.seen(opened);
  }, { timeout: 30_000, rethrow: true });
  return { ...s, from };
}

const isAuthMessage = (e) => e.type === "message" && e.label === "auth";

// The host's reply on "auth"; an error at once when the channel closes without one.
async function authReply(timeout = 20_000) {
  const closed = (e) => e.type === "channel_closed" && e.label === "auth";
  let closedAt = 0;
  await until("the host's reply on auth", () => {
    if (client.seen(isAuthMessage)) return true;
    if (!closedAt && client.seen(closed)) closedAt = Date.now();
    if (closedAt && Date.now() - closedAt > 500) throw new Error("auth closed without a reply from the host");
  }, { timeout, rethrow: true });
  return await client.message("auth");
}

async function hello(args) {
  await client.command("hello", args);
  return await authReply();
}

// A session of `identity` that gives the window's password as `device`, up to the card in the
// window. A password that rotated between reading and checking is tried once more.
async function promptedSession(identity, device, options = {}) {
  for (let attempt = 0; attempt < 2; ++attempt) {
    const s = await open(identity, options);
    const { password } = await host.window.status();
    s.helloAt = Date.now(); // the host's prompt can start no earlier
    await client.command("hello", { password, device_name: device });
    const got = await until("a trust prompt or a reply", async () => {
      if (client.seen(isAuthMessage)) return "reply";
      if ((await host.window.prompts()).includes(device)) return "card";
    });
    if (got === "card") return s;
    const reply = await authReply();
    await sleep(300);
    const rotated = (await host.window.status()).password !== password;
    await client.command("close");
    if (!(rotated && reply === rejected("bad_password")))
      throw new Error(`expected a trust prompt, got ${reply}`);
  }
  throw new Error("the password rotated twice");
}

// After a failed handshake: the host's bye, and the session's end in its log.
async function expectDropped(s) {
  await client.event((e) => e.type === "signal" && e.message.type === "bye" && e.message.session === s.session);
  await host.log.wait(["auth handshake failed — dropping session"], { from: s.from });
  await host.log.wait(["session ended"], { from: s.from });
  await client.command("close");
}

// The trust store as the window's own command lists it.
async function trustedList() {
  const answer = await host.window.eval(
    `window.webkit.messageHandlers.tarno.postMessage({ cmd: "list_trusted", args: {} })`);
  return typeof answer === "string" ? JSON.parse(answer) : answer;
}

const isChat = (text) => (e) => e.type === "message" && e.label === "chat" && e.data === text;

async function chat(text) {
  await client.command("send", { label: "chat", text });
  await client.event(isChat(`pong: ${text}`));
}

// The host handles "ctrl", "chat" and "clip" only once it has wired the session, a moment
// after its accepted reply, and drops what comes earlier: chat until an answer comes.
async function wired() {
  for (let i = 0; i < 40; ++i) {
    const text = `wired? ${i}`;
    await client.command("send", { label: "chat", text });
    try {
      return await client.event(isChat(`pong: ${text}`), 500);
    } catch {}
  }
  throw new Error("the host never answered on chat");
}

function near(pixel, rgb, tolerance) {
  return pixel.every((v, i) => Math.abs(v - rgb[i]) <= tolerance);
}

// Until every sample point of the decoded video shows `rgb`.
async function videoShows(rgb) {
  let last;
  try {
    return await until(`the video to show ${rgb}`, async () => {
      last = await client.command("sample", { points: SAMPLES });
      return last.pixels.length === SAMPLES.length && last.pixels.every((p) => near(p, rgb, 16)) && last;
    }, { timeout: 20_000, every: 200 });
  } catch (e) {
    throw new Error(`${e.message}; last sample ${JSON.stringify(last)}`);
  }
}

async function stats() {
  return await client.command("stats");
}

const mouse = (fx, fy) => JSON.stringify({ type: "mouse", x: fx, y: fy, buttons: 0, down: false });
const pixelOf = (f, extent) => Math.round(f * (extent - 1));

// One statement on a database the host has open; false when no SQLite client is installed.
async function sqlite(db, sql) {
  const script = "import sqlite3,sys\nc=sqlite3.connect(sys.argv[1],timeout=5)\nc.execute(sys.argv[2])\nc.commit()";
  for (const [cmd, args] of [["sqlite3", ["-cmd", ".timeout 5000", db, sql]],
    ["/usr/bin/python3", ["-c", script, db, sql]]]) {
    try {
      await run(cmd, args);
      return true;
    } catch (e) {
      if (e.code !== "ENOENT") throw e;
    }
  }
  return false;
}

describe("remote session", { concurrency: 1 }, () => {
  before(async () => {
    dir = tempDir();
    processes = new Processes();
    const display = await startX(processes, { width: WIDTH, height: HEIGHT });
    const bus = await startBus(processes, { log: join(dir, "dbus.log") });
    x = new X(display);
    await x.background("#404040");
    const certs = await makeCa(join(dir, "ca"));
    ca = certs.ca;
    signalingUrl = await startSignaling(processes, { ...certs, log: join(dir, "signaling.log") });
    client = new Client(processes, { log: join(dir, "client.log"), events: join(dir, "client-events.log") });
    try {
      host = await startHost(processes, {
        binary, dataDir: join(dir, "data"), signalingUrl, ca, display, bus, log: join(dir, "host.log"),
      });
      await client.ready();
      hostId = (await host.window.status()).hostId;
    } catch (e) {
      failed = true;
      dumpLogs();
      throw e;
    }
  }, { timeout: 180_000 });

  after(async () => {
    await client?.quit();
    host?.window.close();
    await processes?.stopAll();
    if (failed || process.env.TARNO_E2E_KEEP) process.stderr.write(`logs kept in ${dir}\n`);
    else if (dir) removeDir(dir);
  }, { timeout: 60_000 });

  scenario("password, trust card, then video, input, clipboard, chat and bye", async () => {
    const s = await promptedSession("alice", "alice");
    // The card names the stated certificate, shortened to its first and last eight digits.
    const hex = s.fingerprint.replace(/:/g, "").toLowerCase();
    assert.equal(await host.window.promptFingerprint("alice"), `${hex.slice(0, 8)}…${hex.slice(-8)}`);
    assert.ok(await host.window.answerPrompt("alice", "Trust this device"));
    // The open window lists the device within a second of the answer, without a reload.
    await until("the window to list alice", async () =>
      (await host.window.trusted()).some((r) => r.device === "alice" && !r.revoked), { timeout: 1000, every: 50 });
    assert.equal(await authReply(), PROMPTED);
    await until("the card to go", async () => !(await host.window.prompts()).includes("alice"));
    await host.log.wait(["auth complete — wiring channels"], { from: s.from });

    const list = JSON.parse(await client.message("ctrl"));
    assert.equal(list.type, "monitor_list");
    assert.deepEqual(list.monitors.map((m) => [m.width, m.height]), [[WIDTH, HEIGHT]]);
    await wired();

    // The decoded video is the X screen, and follows it.
    await x.background("#b04030");
    const shown = await videoShows([0xb0, 0x40, 0x30]);
    assert.deepEqual([shown.width, shown.height], [WIDTH, HEIGHT]);
    await x.background("#3060a0");
    await videoShows([0x30, 0x60, 0xa0]);
    assert.ok((await stats()).framesDecoded > 0);

    // A pointer position lands on the mapped pixel.
    await client.command("send", { label: "ctrl", text: mouse(0.25, 0.75) });
    const target = { x: pixelOf(0.25, WIDTH), y: pixelOf(0.75, HEIGHT) };
    await until("the pointer to move", async () => {
      const p = await x.pointer();
      return p.x === target.x && p.y === target.y;
    });
    await client.command("send", { label: "ctrl", text: mouse(1, 0) });
    await until("the pointer at the last column", async () => {
      const p = await x.pointer();
      return p.x === WIDTH - 1 && p.y === 0;
    });

    // A key reaches the focused X client: usage 4 is "a".
    const keys = await keyWindow(processes, x, { geometry: "300x120+0+580" });
    await client.command("send", { label: "ctrl", text: JSON.stringify({ type: "key", usage: 4, down: true }) });
    await client.command("send", { label: "ctrl", text: JSON.stringify({ type: "key", usage: 4, down: false }) });
    await until("xev to see a pressed and released", () =>
      /KeyPress event[^]*?keysym 0x61, a\)[^]*KeyRelease event[^]*?keysym 0x61, a\)/.test(keys.text()));

    // Clipboard, client to host first: once that text is on the X clipboard the host's
    // clipboard work runs, so a later change on the X side has to reach the client.
    const fromClient = 'from the client: "quoted" \\ ünïcode\nsecond line';
    await client.command("send", { label: "clip", text: JSON.stringify({ type: "text", value: fromClient }) });
    await until("the client's text on the X clipboard", async () => (await x.clipboard()) === fromClient);
    await sleep(1200); // two polls, in which an echo would come back
    assert.ok(!client.seen((e) => e.type === "message" && e.label === "clip"));
    const fromHost = "from the host ✓ \t tab";
    await x.setClipboard(fromHost);
    const clip = JSON.parse(await client.message("clip", 10_000));
    assert.deepEqual(clip, { type: "text", value: fromHost });

    await chat("abc");

    // The client keeps its connection until the host closes it: the bye is what ends it.
    assert.ok((await client.command("bye")).closed_by_host, "the host did not close after the bye");
    await host.log.wait(["peer said Bye — closing"], { from: s.from });
    await host.log.wait(["session ended"], { from: s.from });
    pinned.alice = s;
  });

  scenario("an offer whose bundled sections each carry their own ICE credentials is admitted", async () => {
    const s = await promptedSession("bundled", "bundled", { split_ice: true });
    assert.equal(s.ufrags.length, 2);
    assert.notEqual(s.ufrags[0], s.ufrags[1]);
    assert.ok(await host.window.answerPrompt("bundled", "One time"));
    assert.equal(await authReply(), PROMPTED);
    assert.equal(JSON.parse(await client.message("ctrl")).type, "monitor_list");
    await wired();
    await x.background("#a07020");
    await videoShows([0xa0, 0x70, 0x20]);
    assert.ok((await stats()).framesDecoded > 0);
    await chat("bundled");
    await client.command("bye");
    await host.log.wait(["session ended"], { from: s.from });
  });

  scenario("a pinned certificate is admitted without password or card, but only its own", async (t) => {
    if (!pinned.alice) return t.skip("needs the pinned client of the first case");
    const s = await open("alice");
    assert.equal(s.fingerprint_b64, pinned.alice.fingerprint_b64);
    assert.equal(await hello({ password: null, device_name: "alice" }), PROMPTED);
    assert.deepEqual(await host.window.prompts(), []);
    await wired();
    await client.command("bye");
    await host.log.wait(["session ended"], { from: s.from });

    // Another certificate that names the pinned one is refused, with or without the password.
    for (const withPassword of [false, true]) {
      const other = await open("carol");
      const password = withPassword ? (await host.window.status()).password : null;
      assert.equal(await hello({ password, device_name: "carol", fingerprint: pinned.alice.fingerprint_b64 }),
        rejected("bad_password"));
      assert.deepEqual(await host.window.prompts(), []);
      await expectDropped(other);
    }
  });

  scenario("after Revoke: the password path again; One time admits without pinning; Deny refuses", async (t) => {
    if (!pinned.alice) return t.skip("needs the pinned client of the first case");
    // The row shown since the trust decision, in the same page, without a reload.
    assert.deepEqual(await host.window.trusted(), [{ device: "alice", revoked: false }]);
    assert.ok(await host.window.revoke("alice"));
    await until("the window to list alice as revoked", async () =>
      (await host.window.trusted()).some((r) => r.device === "alice" && r.revoked));

    let s = await open("alice");
    assert.equal(await hello({ password: null, device_name: "alice" }), rejected("bad_password"));
    await expectDropped(s);

    s = await promptedSession("alice", "alice one time");
    assert.ok(await host.window.answerPrompt("alice one time", "One time"));
    assert.equal(await authReply(), PROMPTED);
    await wired();
    await client.command("bye");
    await host.log.wait(["session ended"], { from: s.from });
    const records = await trustedList();
    assert.deepEqual(records.map((r) => [r.device_name, r.revoked]), [["alice", true]]);

    s = await promptedSession("alice", "alice denied");
    assert.ok(await host.window.answerPrompt("alice denied", "Deny"));
    assert.equal(await authReply(), rejected("user_declined"));
    await expectDropped(s);
    await host.log.wait(["auth handshake failed — dropping session", "trust prompt denied by user"],
      { from: s.from });
    assert.deepEqual(await host.window.prompts(), []);
  });

  scenario("a pinned record's rights: no view gives no video, no control drops input", async (t) => {
    const db = join(dir, "data", "trust.db");
    const seed = async (identity, permissions) => {
      const { fingerprint } = await client.command("fingerprint", { identity });
      const bytes = Buffer.from(fingerprint.replace(/:/g, ""), "hex");
      const record = JSON.stringify({
        fingerprint: bytes.toString("base64"), device_name: identity,
        permissions: { view: false, control: false, clipboard: false, files: false, audio: false,
          unattended: false, ...permissions },
        first_seen_unix: 1, last_seen_unix: 1, revoked: false,
      });
      return await sqlite(db,
        `INSERT OR REPLACE INTO trust (key, value) VALUES ('${bytes.toString("hex")}', '${record}')`);
    };
    if (!(await seed("no-view", { control: true })) || !(await seed("no-control", { view: true })))
      return t.skip("no SQLite client (sqlite3 or python3) to seed the trust store with");
    await x.movePointer(100, 100);

    // Without view: monitors are listed, input works, and no video comes.
    let s = await open("no-view");
    assert.equal(await hello({ password: null, device_name: "no-view" }),
      '{"type":"accepted","unattended":false,"permissions":{"view":false,"control":true,' +
      '"clipboard":false,"files":false,"audio":false,"unattended":false}}');
    assert.equal(JSON.parse(await client.message("ctrl")).type, "monitor_list");
    await wired();
    await client.command("send", { label: "ctrl", text: mouse(0.5, 0.5) });
    const middle = { x: pixelOf(0.5, WIDTH), y: pixelOf(0.5, HEIGHT) };
    await until("the pointer to move", async () => {
      const p = await x.pointer();
      return p.x === middle.x && p.y === middle.y;
    }, { timeout: 5000 });
    await sleep(2000);
    const blind = await stats();
    assert.equal(blind.packetsReceived, 0);
    assert.equal(blind.framesDecoded, 0);
    assert.equal(host.log.find("video pipeline started", s.from), undefined);
    await client.command("bye");
    await host.log.wait(["session ended"], { from: s.from });

    // Without control: video comes, the pointer stays where it is.
    s = await open("no-control");
    assert.equal(await hello({ password: null, device_name: "no-control" }),
      '{"type":"accepted","unattended":false,"permissions":{"view":true,"control":false,' +
      '"clipboard":false,"files":false,"audio":false,"unattended":false}}');
    await x.background("#40a050");
    await videoShows([0x40, 0xa0, 0x50]);
    await wired();
    await client.command("send", { label: "ctrl", text: mouse(0.1, 0.1) });
    await chat("after the mouse");
    await sleep(2000);
    assert.deepEqual(await x.pointer(), middle);
    await client.command("bye");
    await host.log.wait(["session ended"], { from: s.from });
  });

  scenario("five wrong passwords, then rate_limited even with the right one", async () => {
    for (let i = 0; i < 5; ++i) {
      const s = await open("mallory");
      assert.equal(await hello({ password: "nope", device_name: "mallory" }), rejected("bad_password"));
      await expectDropped(s);
    }
    const s = await open("mallory");
    const { password } = await host.window.status();
    assert.equal(await hello({ password, device_name: "mallory" }), rejected("rate_limited"));
    await expectDropped(s);
    assert.deepEqual(await host.window.prompts(), []);
  });

  scenario("no ClientHello within 15 s ends the session", async () => {
    const started = Date.now();
    const s = await open("mute");
    await host.log.wait(["auth handshake failed — dropping session", "ClientHello timed out"],
      { from: s.from, timeout: 30_000 });
    const waited = Date.now() - started;
    assert.ok(waited >= 14_000, `the host gave up after ${waited} ms`);
    await client.event((e) => e.type === "signal" && e.message.type === "bye" && e.message.session === s.session);
    await host.log.wait(["session ended"], { from: s.from });
    assert.ok(!client.seen(isAuthMessage));
    await client.command("close");
  });

  scenario("a card left alone for 60 s refuses and leaves the window by itself", async () => {
    const s = await promptedSession("ignored", "ignored");
    assert.equal(await authReply(75_000), rejected("user_declined"));
    // From the hello on: the card is seen in the window only some time after it was raised.
    const waited = Date.now() - s.helloAt;
    assert.ok(waited >= 59_000, `the card was given up after ${waited} ms`);
    // The host tells the page: no stale card stays to be answered.
    await until("the card to go", async () => !(await host.window.prompts()).includes("ignored"), { timeout: 5000 });
    await expectDropped(s);
    assert.ok(!(await trustedList()).some((r) => r.device_name === "ignored"));
  });

  // Last: the client's browser does not come back.
  scenario("a client whose browser is killed is dropped within 30 s, and its session's threads and fds go", async () => {
    const fdTargets = () => readdirSync(`/proc/${host.child.pid}/fd`).map((fd) => {
      try {
        return readlinkSync(`/proc/${host.child.pid}/fd/${fd}`);
      } catch {
        return "?";
      }
    });
    // WebKit opens /proc and /sys files of its own (memory pressure) once the host has run a
    // while: what a session holds is sockets, pipes and the like.
    const counts = () => ({
      threads: readdirSync(`/proc/${host.child.pid}/task`).length,
      fds: fdTargets().filter((t) => !t.startsWith("/proc/") && !t.startsWith("/sys/")).length,
    });
    // The first session of a process leaves shared pieces behind (GStreamer's, the X
    // connections): idle is what the host holds after one ordinary session has ended.
    const warm = await promptedSession("warm-up", "warm-up");
    assert.ok(await host.window.answerPrompt("warm-up", "One time"));
    assert.equal(await authReply(), PROMPTED);
    await wired();
    await client.command("bye");
    await host.log.wait(["session ended"], { from: warm.from });
    let idle = counts();
    await until("the host to settle", async () => {
      await sleep(1000);
      const now = counts();
      const same = now.threads === idle.threads && now.fds === idle.fds;
      idle = now;
      return same;
    });
    const idleFds = fdTargets();
    const s = await promptedSession("vanishing", "vanishing");
    assert.ok(await host.window.answerPrompt("vanishing", "One time"));
    assert.equal(await authReply(), PROMPTED);
    await wired();
    await x.background("#a0a040");
    await videoShows([0xa0, 0xa0, 0x40]);
    const busy = counts();
    assert.ok(busy.threads > idle.threads, `threads ${JSON.stringify({ idle, busy })}`);

    // SIGKILL to the browser: no close, no bye, and the signaling connection stays open.
    const from = host.log.mark();
    const killed = Date.now();
    await client.command("kill_browser");
    const lost = await host.log.wait(["peer connection lost — closing"], { from, timeout: 45_000 });
    const took = Date.now() - killed;
    assert.match(lost, /reason=nothing received from the peer for 30 s/);
    assert.ok(took >= 25_000, `lost after ${took} ms, before the limit`);
    await host.log.wait(["session ended"], { from });
    await client.event((e) => e.type === "signal" && e.message.type === "bye" && e.message.session === s.session);
    assert.ok(!client.seen((e) => e.type === "signal_closed"));
    await until("the session's threads and fds to go", () => {
      const now = counts();
      return now.threads <= idle.threads && now.fds <= idle.fds && now;
    }, { timeout: 20_000 }).catch((e) => {
      throw new Error(`${e.message}: idle ${JSON.stringify(idle)}, now ${JSON.stringify(counts())}, ` +
        `new fds ${JSON.stringify(fdTargets().filter((t) => !idleFds.includes(t)))}`);
    });
  });
});
