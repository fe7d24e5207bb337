// Whether the host can be reached, as its real window shows it: tarno-host in its desktop mode
// on a private X server, and the signaling tool, which goes away and comes back on its port.
// Start through run.sh (TARNO_E2E_TEST names this file), which gives it namespaces of its own.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  Processes, freePort, makeCa, removeDir, sourceDir, startBus, startHost, startSignalingChild,
  startX, stop, tempDir, until,
} from "./harness.mjs";

const binary = process.env.TARNO_HOST_BINARY ?? join(sourceDir, "build", "src", "app", "tarno-host");
const OFFLINE = /^Offline — (.+)\. Trying again in (\d+) s$/;
const HINT = "The ID and password cannot be used until the host is online.";
const REFUSED = "the signaling server refused the connection";
const LOST = "the connection to the signaling server was lost";

let dir;
let processes;
let display;
let bus;
let certs;
let failed = false;
const hosts = [];

// The window's line as offline: its reason and seconds, or null.
function offline(r) {
  const m = r?.line?.match(OFFLINE);
  return m ? { reason: m[1], secs: Number(m[2]) } : null;
}

// Reachability seen in the window while not online: the hint, and the ID and password dimmed.
function assertUnusable(r) {
  assert.equal(r.hint, HINT, JSON.stringify(r));
  assert.deepEqual(r.dimmed, [true, true, false], JSON.stringify(r));
}

function assertOnline(r) {
  assert.deepEqual(r, { line: "Online", hint: null, dimmed: [false, false, false] });
}

async function host(name, signalingUrl, ready) {
  const h = await startHost(processes, {
    binary, dataDir: join(dir, `${name}-data`), signalingUrl, ca: certs.ca, display, bus,
    log: join(dir, `${name}.log`), ready,
  });
  hosts.push(h);
  return h;
}

// A case that shows the hosts' logs when it fails.
function scenario(name, fn) {
  test(name, { timeout: 180_000 }, async () => {
    try {
      await fn();
    } catch (e) {
      failed = true;
      for (const h of hosts) process.stderr.write(`----- ${h.log.path} -----\n${h.log.tail(120)}\n`);
      throw e;
    }
  });
}

describe("reachability in the window", { concurrency: 1 }, () => {
  before(async () => {
    dir = tempDir();
    processes = new Processes();
    display = await startX(processes, { width: 1024, height: 768 });
    bus = await startBus(processes, { log: join(dir, "dbus.log") });
    certs = await makeCa(join(dir, "ca"));
  }, { timeout: 120_000 });

  after(async () => {
    for (const h of hosts) h.window.close();
    await processes?.stopAll();
    if (failed || process.env.TARNO_E2E_KEEP) process.stderr.write(`logs kept in ${dir}\n`);
    else if (dir) removeDir(dir);
  }, { timeout: 60_000 });

  scenario("Online once registered, Offline with the reason when the server goes, Online again when it returns", async () => {
    const log = join(dir, "signaling.log");
    let signaling = await startSignalingChild(processes, { ...certs, log });
    const port = Number(new URL(signaling.url).port);
    const h = await host("host", signaling.url);
    assertOnline(await until("the window to say Online", async () => {
      const r = await h.window.reachability();
      return r?.line === "Online" && r;
    }));

    // The server goes: within 2 s the window says so, and why.
    const from = h.log.mark();
    const gone = Date.now();
    await stop(signaling.child);
    const lost = await until("the window to say Offline", async () => {
      const r = await h.window.reachability();
      return offline(r) && r;
    }, { timeout: 2000, every: 50 });
    const took = Date.now() - gone;
    assert.equal(offline(lost).reason, LOST, lost.line);
    assertUnusable(lost);
    assert.ok(h.log.find("signaling connection ended", from), "the host never saw the end");
    process.stderr.write(`offline shown ${took} ms after the server was stopped\n`);

    // Dials that find nothing are refused; once a wait is long enough, it counts down: a lower
    // number before the next dial. Under load a reading can take a second, so the one just
    // below may be missed.
    const long = await until("a wait of 3 s or more", async () => {
      const o = offline(await h.window.reachability());
      return o?.reason === REFUSED && o.secs >= 3 && o;
    }, { timeout: 30_000, every: 100 });
    const waiting = h.log.mark();
    const readings = [];
    const later = await until("the countdown to move on", async () => {
      const r = await h.window.reachability();
      readings.push(r?.line);
      if (h.log.find(["dialing signaling"], waiting))
        throw new Error(`the wait from ${long.secs} s ended first; seen ${JSON.stringify(readings)}`);
      const o = offline(r);
      return o?.reason === REFUSED && o.secs < long.secs && r;
    }, { timeout: 10_000, every: 50, rethrow: true }).catch((e) => {
      throw readings.length && !e.message.includes("seen") ? new Error(`${e.message}; seen ${JSON.stringify(readings)}`) : e;
    });
    assertUnusable(later);

    // The server returns on its port: the next attempt registers.
    signaling = await startSignalingChild(processes, { ...certs, log, port });
    assertOnline(await until("the window to say Online again", async () => {
      const r = await h.window.reachability();
      return r?.line === "Online" && r;
    }, { timeout: 30_000 }));
    await h.log.wait(["ICE servers ready; waiting for sessions"], { from });
  });

  scenario("a URL that refuses connections shows Offline from the start", async () => {
    const port = await freePort();
    const url = `wss://127.0.0.1:${port}/ws`;
    const h = await host("refused", url, "reconnecting to signaling");
    // The first card, once the page has loaded (an evaluation during the load may fail).
    const seen = [await until("the status card", () => h.window.reachability())];
    const end = Date.now() + 3000;
    for (;;) {
      const r = seen.at(-1);
      assertUnusable(r);
      // Connecting, for the moment of each dial; never Online.
      if (!offline(r)) assert.equal(r.line, "Connecting to the signaling server…");
      else assert.equal(offline(r).reason, REFUSED, r.line);
      if (Date.now() >= end && seen.some(offline)) break;
      assert.ok(Date.now() < end + 5000, `no Offline line: ${JSON.stringify(seen)}`);
      seen.push(await h.window.reachability());
    }
    assert.ok(h.log.find(`connect to 127.0.0.1:${port}: Connection refused`));
  });
});
