// ./scripts/run as a new user runs it, with no TARNO_SIGNALING: it starts the bundled signaling
// server, prints the command that connects the test client, and the host registers; that
// command reaches the host, and the client is accepted once the trust card is answered. Ctrl-C
// then stops everything. Start through src/app/e2e/run.sh, which gives it network and PID
// namespaces of its own (so every candidate is local and /proc shows only what it started).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, existsSync, openSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, test } from "node:test";
import { LogFile, Processes, Window, removeDir, sourceDir, startX, tempDir, until, within } from
  "../src/app/e2e/harness.mjs";

const DEVICE = "run test client";

const processes = new Processes();
const dir = tempDir();
after(async () => {
  await processes.stopAll();
  removeDir(dir);
});

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Every live process of this namespace but ourselves, our parents and the ones we keep: pid
// and command line. Zombies have ended; they wait only for the namespace's first process.
function others(keep) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    if (pid === process.pid || pid === process.ppid || pid === 1 || keep.includes(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      out.push({ pid, cmd: readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ").trim() });
    } catch {}
  }
  return out;
}

// The driver, started by the printed command line: JSON lines in and out.
function startClient(command, log) {
  const fd = openSync(log, "a");
  const child = processes.start("client", "bash", ["-c", command], { stdio: ["pipe", "pipe", fd] });
  closeSync(fd);
  const events = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    try {
      events.push(JSON.parse(line));
    } catch {}
  });
  return {
    child,
    send: (message) => child.stdin.write(JSON.stringify(message) + "\n"),
    event: (what, match, timeout = 30_000) => until(what, () => events.find(match), { timeout }),
  };
}

// ./scripts/run started as from a terminal, in a process group of its own; resolves once the
// host has registered.
async function startRun({ display, data, log: logPath, inspector }) {
  const env = { ...process.env };
  delete env.TARNO_SIGNALING;
  const fd = openSync(logPath, "a");
  const run = spawn("dbus-run-session", ["--", join(sourceDir, "scripts", "run")], {
    detached: true,
    stdio: ["ignore", fd, fd],
    env: {
      ...env,
      DISPLAY: display,
      TARNO_DATA_DIR: data,
      TARNO_LOG: "info",
      NO_COLOR: "1",
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspector}`,
    },
  });
  closeSync(fd);
  const exited = new Promise((resolve) => run.once("exit", (code, signal) => resolve({ code, signal })));
  const log = new LogFile(logPath);
  const r = { run, exited, log };
  started.push(r);
  const died = exited.then((e) => { throw new Error(`scripts/run exited: ${JSON.stringify(e)}`); });
  died.catch(() => {});
  // Set-up and the build check come first; the build itself is already there.
  await Promise.race([log.wait("INFO tarno_host: registered; fetching ICE servers", { timeout: 240_000 }), died]);
  return r;
}

// Ctrl-C: SIGINT to the whole foreground group. Then nothing it started may be left.
async function interrupt({ run, exited }, keep) {
  process.kill(-run.pid, "SIGINT");
  const end = await within(30_000, exited, "scripts/run did not stop on SIGINT");
  assert.notEqual(end.code, 0, JSON.stringify(end));
  const left = await until("every process to end", () => (others(keep).length === 0 ? [] : null),
    { timeout: 10_000 }).catch(() => others(keep));
  assert.deepEqual(left, [], "processes left behind");
}

const started = [];
after(() => {
  for (const { run } of started) {
    try {
      process.kill(-run.pid, "SIGKILL");
    } catch {}
  }
});

test("scripts/run serves on the first run, and Ctrl-C stops it all", async (t) => {
  const build = process.env.TARNO_BUILD_DIR;
  const expected = join(sourceDir, process.env.TARNO_SANITIZE === "1" ? "build-asan" : "build");
  if (build && build !== expected) {
    t.skip(`scripts/run builds in ${expected}, not in this build directory ${build}`);
    return;
  }
  const display = await startX(processes, { width: 1280, height: 720 });
  const keep = others([]).map((p) => p.pid); // Xvfb and the like
  const inspector = await freePort();
  const data = join(dir, "data");
  const first = { display, data, inspector, log: join(dir, "run.log") };
  let current;
  try {
    current = await startRun(first);
    const log = current.log;
    const text = log.text();
    const command = log.find("  (echo ")?.trim();
    assert.ok(command, "no client command printed");
    assert.ok(text.indexOf(command) < text.indexOf("tarno-host identity ready"),
      "the command comes before the host starts");
    const caPath = join(data, "test-ca", "ca.pem");
    assert.ok(existsSync(caPath), "the test CA is in the data directory");

    const client = startClient(command, join(dir, "client.log"));
    const connected = await client.event("the connect reply", (e) => e.type === "reply" && e.id === 1, 90_000);
    assert.equal(connected.ok, true, JSON.stringify(connected));
    await client.event("the auth channel to open", (e) => e.type === "open" && e.label === "auth");
    const window = await Window.open(inspector);
    const { password } = await window.status();
    client.send({ id: 2, cmd: "hello", password, device_name: DEVICE });
    await until("the trust card", async () => (await window.prompts()).includes(DEVICE), { timeout: 30_000 });
    assert.equal(await window.answerPrompt(DEVICE, "One time"), true);
    const accepted = await client.event("accepted",
      (e) => e.type === "message" && e.label === "auth" && JSON.parse(e.data).type === "accepted");
    assert.equal(JSON.parse(accepted.data).permissions.view, true);
    window.close();
    client.send({ id: 3, cmd: "quit" });
    client.child.stdin.end(); // and the command's `cat` ends with its input
    await within(20_000, new Promise((resolve) => client.child.once("exit", resolve)), "the client did not quit");
    await interrupt(current, keep);

    // The next run keeps the CA it made.
    const ca = readFileSync(caPath, "utf8");
    current = await startRun({ ...first, log: join(dir, "run2.log") });
    assert.equal(readFileSync(caPath, "utf8"), ca);
    assert.ok(current.log.find(`"ca":"${caPath}"`), "the second command names the same CA");
    await interrupt(current, keep);
  } catch (e) {
    if (current) e.message += `\n--- scripts/run output ---\n${current.log.tail(80)}`;
    throw e;
  }
});
