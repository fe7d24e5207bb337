// A remote client for the host's tests: headless Chromium runs client.html, and this driver
// relays JSON lines. On stdin: {"id", "cmd", ...arguments} with cmd one of fingerprint,
// offer, answer, ice, send, stats, sample, close, closeChannel {label}, quit, or one of the
// signaling commands below. On stdout: {"type":"reply","id","ok","result"|"error"} for each command, and the
// page's events ({"type":"ready"}, "ice", "open", "message", "state", "channel_closed").
// Exits when stdin ends or on quit, closing the browser.
//
// Signaling mode: the driver itself is the client of a signaling server.
//   connect {url, ca, host_id, identity, split_ice}: lookup, then an offer from the page under
//     the named identity; answer and candidates are relayed both ways. With split_ice the offer
//     is sent as a stack would that gives every bundled section its own ICE credentials and
//     candidates (the page itself keeps using the first section's). Result: session,
//     fingerprint (the certificate's colon hex), fingerprint_b64 (its 32 bytes in base64),
//     ufrags (the a=ice-ufrag values of the offer as sent, in section order).
//   hello {password, device_name, fingerprint}: client_hello on "auth"; the fingerprint defaults
//     to the session's own (base64).
//   bye: bye for the session; once the host has closed the channels (or after 15 s) the peer
//     connection and the signaling connection close. Result: closed_by_host.
//   close: the peer connection and the signaling connection close, without a bye.
//   kill_browser: Chromium and everything it started get SIGKILL; the signaling connection
//     stays open, as for a client machine whose browser died. Page commands fail after it.
// What the server sends is reported as {"type":"signal","message"}, the end of its connection
// as {"type":"signal_closed"}.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import WebSocket from "ws";

const here = fileURLToPath(new URL(".", import.meta.url));
const browserPath = process.env.TARNO_CHROMIUM ?? "/usr/bin/chromium";
const files = {
  "/": ["text/html", readFileSync(join(here, "client.html"))],
  "/client.js": ["text/javascript", readFileSync(join(here, "client.js"))],
  "/measure.js": ["text/javascript", readFileSync(join(here, "measure.js"))],
};

function out(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

const server = createServer((req, res) => {
  const file = files[new URL(req.url, "http://127.0.0.1").pathname];
  if (!file) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { "content-type": file[0] }).end(file[1]);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const userDir = mkdtempSync(join(tmpdir(), "tarno-client-"));
let context;
let page;
let quitting = false;

// The signaling connection of the current session in signaling mode, else null.
let signal = null;

function pageCall(cmd, args) {
  if (!page) return Promise.reject(new Error("the browser is gone"));
  return page.evaluate(([c, a]) => window.client[c](a), [cmd, args]);
}

function signalSend(s, message) {
  if (s.ws.readyState === WebSocket.OPEN) s.ws.send(JSON.stringify(message));
}

function closeSignal() {
  const s = signal;
  signal = null;
  if (s) s.ws.close();
}

// The page's candidates, held back until the offer has gone: the server relays a candidate to
// the host at once, and one that comes before the offer finds no session there.
function onPageEvent(event) {
  const s = signal;
  if (event.type === "ice" && s) {
    if (s.offered) signalSend(s, { type: "ice", session: s.session, candidate: event.candidate });
    else s.pending.push(event.candidate);
  }
  out(event);
}

// Every m= section after the first gets credentials of its own, one made-up host candidate and
// the end of its candidates; the first section is left as the page made it.
function splitIceCredentials(sdp) {
  const lines = sdp.split("\r\n");
  let section = -1;
  const out = [];
  for (const line of lines) {
    if (line.startsWith("m=")) section++;
    if (section > 0 && line.startsWith("a=ice-ufrag:")) {
      out.push(`a=ice-ufrag:own${section}`);
      out.push(`a=candidate:9${section} 1 udp 2122260223 192.0.2.99 ${40000 + section} typ host`);
      out.push("a=end-of-candidates");
    } else if (section > 0 && line.startsWith("a=ice-pwd:")) {
      out.push(`a=ice-pwd:${"own".repeat(8)}${section}`);
    } else {
      out.push(line);
    }
  }
  return out.join("\r\n");
}

async function connect({ url, ca, host_id, identity = "default", split_ice = false, timeout_ms = 20_000 }) {
  closeSignal();
  const ws = new WebSocket(url, ca ? { ca: readFileSync(ca) } : {});
  const s = { ws, session: null, offered: false, pending: [], fingerprint_b64: "" };
  signal = s;
  const looked = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer to lookup")), timeout_ms);
    ws.on("error", (e) => reject(e));
    ws.on("open", () => signalSend(s, { type: "lookup", host_id }));
    ws.on("close", () => {
      clearTimeout(timer);
      reject(new Error("signaling connection closed"));
      if (signal === s) out({ type: "signal_closed" });
    });
    ws.on("message", (data) => {
      let m;
      try {
        m = JSON.parse(String(data));
      } catch {
        return;
      }
      if (signal !== s) return;
      out({ type: "signal", message: m });
      if (s.session === null) {
        clearTimeout(timer);
        if (m.type === "lookup_ok") resolve(m);
        else reject(new Error(`lookup failed: ${JSON.stringify(m)}`));
        return;
      }
      if (m.session !== s.session) return;
      const relayed =
        m.type === "answer" ? pageCall("answer", { sdp: m.sdp })
        : m.type === "ice" ? pageCall("ice", { candidate: m.candidate })
        : null;
      relayed?.catch((e) => out({ type: "error", error: `${m.type}: ${e.message ?? e}` }));
    });
  });
  const found = await looked;
  s.session = found.session;
  const offer = await pageCall("offer", { identity, authFirst: null });
  s.fingerprint_b64 = Buffer.from(offer.fingerprint.replace(/:/g, ""), "hex").toString("base64");
  const sdp = split_ice ? splitIceCredentials(offer.sdp) : offer.sdp;
  const ufrags = [...sdp.matchAll(/^a=ice-ufrag:(.*)$/gm)].map((m) => m[1].trim());
  signalSend(s, { type: "offer", session: s.session, sdp });
  s.offered = true;
  for (const candidate of s.pending.splice(0))
    signalSend(s, { type: "ice", session: s.session, candidate });
  return { session: s.session, fingerprint: offer.fingerprint, fingerprint_b64: s.fingerprint_b64, ufrags };
}

async function hello({ password = null, device_name = "test client", fingerprint } = {}) {
  const text = JSON.stringify({
    type: "client_hello",
    client_cert_fingerprint: fingerprint ?? signal?.fingerprint_b64 ?? "",
    client_device_name: device_name,
    password_hash: password,
  });
  await pageCall("send", { label: "auth", text });
  return { text };
}

// The connection stays up until the host has acted on the bye (it closes the channels), as
// an orderly client's would: closed at once, the host may see the loss before the bye.
async function bye() {
  if (signal) signalSend(signal, { type: "bye", session: signal.session });
  const waited = signal ? await pageCall("untilHostCloses", {}) : {};
  return { ...(await close()), ...waited };
}

async function close() {
  const result = await pageCall("close", {});
  closeSignal();
  return result;
}

// Every process below this one, read from /proc.
function descendants() {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, "utf8");
    } catch {
      continue;
    }
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      found.push(child);
      walk(child);
    }
  };
  walk(process.pid);
  return found;
}

async function kill_browser() {
  const pids = descendants();
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  page = null;
  context = null;
  return { killed: pids.length };
}

const driverCommands = { connect, hello, bye, close, kill_browser };

async function quit(code) {
  if (quitting) return;
  quitting = true;
  closeSignal();
  try {
    await context?.close();
  } catch {}
  server.close();
  rmSync(userDir, { recursive: true, force: true });
  process.exit(code);
}

try {
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: browserPath,
    headless: true,
    timeout: 60_000,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--allow-loopback-in-peer-connection",
      ...(process.env.TARNO_CHROMIUM_ARGS ? process.env.TARNO_CHROMIUM_ARGS.split(" ") : []),
    ],
  });
  // Without a media permission Chromium hides host candidates behind mDNS names.
  await context.grantPermissions(["camera", "microphone"], { origin });
  page = context.pages()[0] ?? (await context.newPage());
  await page.exposeBinding("emit", (_source, text) => onPageEvent(JSON.parse(text)));
  await page.goto(origin + "/");
  out({ type: "ready" });

  const lines = createInterface({ input: process.stdin });
  lines.on("line", async (line) => {
    if (!line.trim()) return;
    const { id, cmd, ...args } = JSON.parse(line);
    if (cmd === "quit") {
      out({ type: "reply", id, ok: true, result: {} });
      await quit(0);
      return;
    }
    try {
      const run = driverCommands[cmd];
      const result = run ? await run(args) : await pageCall(cmd, args);
      out({ type: "reply", id, ok: true, result });
    } catch (e) {
      out({ type: "reply", id, ok: false, error: String(e.message ?? e) });
    }
  });
  lines.on("close", () => quit(0));
} catch (e) {
  out({ type: "failed", error: String(e.message ?? e) });
  await quit(1);
}
