// A remote client for the host's tests: headless Chromium runs client.html, and this driver
// relays JSON lines. On stdin: {"id", "cmd", ...arguments} with cmd one of offer, answer, ice,
// send, stats, close, quit. On stdout: {"type":"reply","id","ok","result"|"error"} for each
// command, and the page's events ({"type":"ready"}, "ice", "open", "message", "state",
// "channel_closed"). Exits when stdin ends or on quit, closing the browser.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const browserPath = process.env.TARNO_CHROMIUM ?? "/usr/bin/chromium";
const files = {
  "/": ["text/html", readFileSync(join(here, "client.html"))],
  "/client.js": ["text/javascript", readFileSync(join(here, "client.js"))],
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
let quitting = false;

async function quit(code) {
  if (quitting) return;
  quitting = true;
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
    ],
  });
  // Without a media permission Chromium hides host candidates behind mDNS names.
  await context.grantPermissions(["camera", "microphone"], { origin });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.exposeBinding("emit", (_source, text) => out(JSON.parse(text)));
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
      const result = await page.evaluate(([c, a]) => window.client[c](a), [cmd, args]);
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
