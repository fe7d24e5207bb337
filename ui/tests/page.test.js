// The status page alone in headless Chromium, against the fake bridge of fake_bridge.js.
// The built page (TARNO_UI_DIST, the build tree's copy of it; ui/dist by hand) is served through
// request interception: nothing goes on the network.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = process.env.TARNO_UI_DIST ?? join(here, "..", "dist");
const browserPath = "/usr/bin/chromium";
const origin = "http://127.0.0.1:9";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".map": "application/json" };

const FP_A = "a".repeat(56) + "00000001";
const FP_B = "b".repeat(56) + "00000002";
const STATUS = {
  host_id: "123 456 789",
  fingerprint: Array.from({ length: 32 }, (_, i) => i.toString(16).padStart(2, "0")).join(":"),
  password: "482913",
  rotates_in_secs: 60,
};

const skip = !existsSync(browserPath) && "chromium is not installed";
let context;
let userDir;

before(async () => {
  if (skip) return;
  userDir = mkdtempSync(join(tmpdir(), "tarno-page-"));
  context = await chromium.launchPersistentContext(userDir, {
    executablePath: browserPath,
    headless: true,
    timeout: 60_000,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  context.setDefaultTimeout(15_000);
  await context.addInitScript({ path: join(here, "fake_bridge.js") });
  // Later routes win: everything else is refused.
  await context.route("**", (route) => route.abort());
  await context.route(`${origin}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: types[extname(file)], body: readFileSync(file) });
  });
});

after(async () => {
  await context?.close();
  if (userDir) rmSync(userDir, { recursive: true, force: true });
});

// A fresh page whose fake host holds `status` and `trusted`; `hold` lists commands whose
// answers wait for release(). With `clock`, time is Playwright's to move, in every page of the
// context until resume().
async function openPage({ status = STATUS, trusted = [], hold = [], failing = [], clock = false } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (clock) await page.clock.install();
  await page.addInitScript(
    ({ status, trusted, hold, failing }) => {
      window.__fake.status = status;
      window.__fake.trusted = trusted;
      for (const c of hold) window.__fake.hold(c);
      for (const c of failing) window.__fake.failing.add(c);
    },
    { status, trusted, hold, failing },
  );
  await page.goto(`${origin}/index.html`);
  return { page, errors };
}

// All four subscriptions made, and the status fetched again after the last.
const subscribed = (page) =>
  page.waitForFunction(() => window.__fake.listeners.size === 4 &&
    window.__fake.calls.filter((c) => c.cmd === "get_status").length >= 2);
const fake = (page, fn, arg) => page.evaluate(fn, arg);

// The reachability line of `page` through changes and countdowns, on a paused clock.
async function countdown(page) {
  const line = page.locator(".status .reach");
  const emit = (r) => fake(page, (r) => window.__fake.emit("tarno://reachability", r), r);
  const shows = async (text) => {
    await page.locator(".status .reach", { hasText: text }).waitFor();
    assert.equal(await line.textContent(), text);
  };
  await shows("Connecting to the signaling server…");

  await emit({ state: "online", host_id: "123 456 789" });
  await shows("Online");
  assert.equal(await page.locator(".status .hint").count(), 0);

  const lost = "Offline — the connection to the signaling server was lost. Trying again in";
  await emit({ state: "offline", reason: "the connection to the signaling server was lost", retry_in_ms: 2500 });
  await shows(`${lost} 3 s`);
  await page.clock.runFor(499);
  await shows(`${lost} 3 s`);
  await page.clock.runFor(2);
  await shows(`${lost} 2 s`);
  await page.clock.runFor(1000);
  await shows(`${lost} 1 s`);
  await page.clock.runFor(1000);
  await shows(`${lost} 0 s`);
  await page.clock.runFor(5000);
  await shows(`${lost} 0 s`);
  await page.locator(".status .hint").waitFor();

  await emit({ state: "connecting" });
  await shows("Connecting to the signaling server…");
  // A new wait starts its own countdown, however far the last one had come.
  await emit({ state: "offline", reason: "the signaling server refused the connection", retry_in_ms: 4000 });
  await shows("Offline — the signaling server refused the connection. Trying again in 4 s");
  await page.clock.runFor(1000);
  await shows("Offline — the signaling server refused the connection. Trying again in 3 s");
  await emit({ state: "online", host_id: "123 456 789" });
  await shows("Online");
  await page.clock.runFor(5000);
  await shows("Online");

  // A rotation's status event, read before the last change, does not take it back.
  await emit({ state: "offline", reason: "the signaling server closed the connection", retry_in_ms: 9000 });
  await fake(page, (s) => window.__fake.emit("tarno://host-status",
    { ...s, password: "000777", reachability: { state: "online", host_id: s.host_id } }), STATUS);
  await page.locator("code.password", { hasText: "000777" }).waitFor();
  await shows("Offline — the signaling server closed the connection. Trying again in 9 s");
}

describe("status page", { skip }, () => {
  test("shows Loading… until get_status answers, then the status rows", async () => {
    const { page } = await openPage({ hold: ["get_status"] });
    await page.getByText("Loading…").waitFor();
    assert.equal(await page.locator(".trusted p.muted").textContent(), "No trusted clients yet.");
    assert.equal(await page.locator("h1").textContent(), "Tarno Host");
    assert.equal(await page.locator(".status").count(), 0);

    await fake(page, () => window.__fake.release("get_status"));
    await page.locator(".status").waitFor();
    assert.equal(await page.getByText("Loading…").count(), 0);
    const labels = await page.locator(".status .row .label").allTextContents();
    assert.deepEqual(labels, ["Host ID", "Session password", "Fingerprint"]);
    assert.equal(await page.locator("code.big").first().textContent(), "123 456 789");
    const password = page.locator("code.big.password");
    assert.equal(await password.textContent(), "482913");
    assert.equal(await password.evaluate((e) => getComputedStyle(e).letterSpacing), "1.68px");
    assert.equal(await page.locator(".rotates").textContent(), "rotates every 60s");
    const fp = page.locator(".status .row:nth-child(3) code");
    assert.equal(await fp.textContent(), "00:01:02…1d:1e:1f");
    assert.equal(await fp.getAttribute("title"), STATUS.fingerprint);
    await subscribed(page);
    assert.deepEqual(await fake(page, () => window.__fake.commands()), [
      "get_status",
      "list_trusted",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "plugin:event|listen",
      "get_status",
    ]);
    const listens = await fake(page, () => window.__fake.calls.filter((c) => c.cmd === "plugin:event|listen"));
    assert.deepEqual(
      listens.map((c) => [c.args.event, c.args.target]),
      [
        ["tarno://host-status", { kind: "Any" }],
        ["tarno://trust-prompt", { kind: "Any" }],
        ["tarno://prompt-resolved", { kind: "Any" }],
        ["tarno://reachability", { kind: "Any" }],
      ],
    );
    await page.close();
  });

  test("a status without rotates_in_secs reads 'rotates every s'", async () => {
    const { password, host_id, fingerprint } = STATUS;
    const { page } = await openPage({ status: { password, host_id, fingerprint } });
    assert.equal(await page.locator(".rotates").textContent(), "rotates every s");
    await page.close();
  });

  test("a rotation event replaces the password and leaves the table alone", async () => {
    const trusted = [{ fingerprint: FP_A, device_name: "Desk", first_seen_unix: 1, last_seen_unix: 1700000000, revoked: false }];
    const { page } = await openPage({ trusted });
    await subscribed(page);
    const before = await fake(page, () => window.__fake.calls.length);
    await fake(page, (s) => window.__fake.emit("tarno://host-status", { ...s, password: "000777" }), STATUS);
    await page.locator("code.password", { hasText: "000777" }).waitFor();
    assert.equal(await fake(page, () => window.__fake.calls.length), before);
    assert.equal(await page.locator(".trusted tbody tr").count(), 1);
    await page.close();
  });

  test("prompts show in arrival order, and an answer removes only its own card", async () => {
    const { page } = await openPage();
    await subscribed(page);
    const name = '<img src=x onerror="window.__pwned=1"><i>Laptop</i>';
    await fake(page, (p) => window.__fake.emit("tarno://trust-prompt", p), { id: "p1", device_name: "First", fingerprint: FP_A });
    await fake(page, (p) => window.__fake.emit("tarno://trust-prompt", p), { id: "p2", device_name: name, fingerprint: FP_B });
    await page.locator(".prompt").nth(1).waitFor();
    assert.deepEqual(await page.locator(".prompt b").allTextContents(), ["First", name]);
    assert.equal(await page.locator(".prompt img, .prompt i").count(), 0);
    const card = page.locator(".prompt").first();
    assert.equal(await card.locator("h2").textContent(), "Allow this device?");
    assert.equal(await card.locator("p").first().textContent(), "First wants to control this machine.");
    assert.equal(await card.locator(".fp").textContent(), "cert aaaaaaaa…00000001");
    assert.equal(await card.locator(".fp code").getAttribute("title"), null);
    const buttons = card.locator(".actions button");
    assert.deepEqual(await buttons.allTextContents(), ["Deny", "One time", "Trust this device"]);
    assert.deepEqual(await buttons.evaluateAll((bs) => bs.map((b) => b.className)), ["danger", "ghost", ""]);

    await page.locator(".prompt").nth(1).getByText("One time").click();
    await page.locator(".prompt").nth(1).waitFor({ state: "detached" });
    assert.deepEqual(await page.locator(".prompt b").allTextContents(), ["First"]);
    const resolves = await fake(page, () => window.__fake.calls.filter((c) => c.cmd === "resolve_trust_prompt"));
    assert.deepEqual(resolves.map((c) => c.args), [{ id: "p2", decision: "onetime" }]);

    // The host's own resolution event removes the other card; a repeat finds nothing.
    await fake(page, () => window.__fake.emit("tarno://prompt-resolved", "p1"));
    await page.locator(".prompt").waitFor({ state: "detached" });
    await fake(page, () => window.__fake.emit("tarno://prompt-resolved", "p1"));
    assert.equal(await fake(page, () => window.__pwned), undefined);
    await page.close();
  });

  test("each button decides its own word", async () => {
    const { page } = await openPage();
    await subscribed(page);
    for (const [i, label] of ["Deny", "One time", "Trust this device"].entries()) {
      await fake(page, (p) => window.__fake.emit("tarno://trust-prompt", p), { id: `q${i}`, device_name: "D", fingerprint: FP_A });
      await page.locator(".prompt").getByText(label).click();
      await page.locator(".prompt").waitFor({ state: "detached" });
    }
    const resolves = await fake(page, () => window.__fake.calls.filter((c) => c.cmd === "resolve_trust_prompt"));
    assert.deepEqual(resolves.map((c) => c.args.decision), ["deny", "onetime", "trust"]);
    await page.close();
  });

  test("trusting a device shows its row once the host has stored it, without a reload", async () => {
    const trusted = [{ fingerprint: FP_B, device_name: "Old", first_seen_unix: 5, last_seen_unix: 1700000000, revoked: true }];
    const { page } = await openPage({ trusted });
    await subscribed(page);
    // The host stores the pin a moment after it has answered the page.
    await fake(page, (fp) => {
      window.__fake.onResolve = (args) => {
        if (args.decision !== "trust") return;
        setTimeout(() => window.__fake.trusted.unshift(
          { fingerprint: fp, device_name: "New", first_seen_unix: 9, last_seen_unix: 9, revoked: false }), 250);
      };
    }, FP_A);
    await fake(page, (p) => window.__fake.emit("tarno://trust-prompt", p), { id: "t1", device_name: "New", fingerprint: FP_A });
    await fake(page, () => (window.__fake.calls.length = 0));
    await page.locator(".prompt").getByText("Trust this device").click();
    const rows = page.locator(".trusted tbody tr");
    await rows.filter({ hasText: "New" }).waitFor({ timeout: 1000 });
    assert.deepEqual(await rows.locator("td:first-child").allTextContents(), ["New", "Old"]);
    assert.equal(await rows.first().locator("button").textContent(), "Revoke");
    // The list is asked for until the device is in it, and no more.
    await page.waitForTimeout(300);
    const calls = await fake(page, () => window.__fake.commands());
    assert.equal(calls[0], "resolve_trust_prompt");
    assert.ok(calls.slice(1).every((c) => c === "list_trusted"), calls.join());
    assert.ok(calls.length >= 3 && calls.length <= 6, calls.join());

    // "One time" and "Deny" store nothing: the list is not fetched for them.
    for (const [id, label] of [["t2", "One time"], ["t3", "Deny"]]) {
      await fake(page, (p) => window.__fake.emit("tarno://trust-prompt", p), { id, device_name: "X", fingerprint: FP_B });
      await fake(page, () => (window.__fake.calls.length = 0));
      await page.locator(".prompt").getByText(label).click();
      await page.locator(".prompt").waitFor({ state: "detached" });
      await page.waitForTimeout(150);
      assert.deepEqual(await fake(page, () => window.__fake.commands()), ["resolve_trust_prompt"]);
    }
    await page.close();
  });

  test("revoke refreshes both records and dims the row", async () => {
    const trusted = [
      { fingerprint: FP_A, device_name: "<b>Desk</b>", first_seen_unix: 5, last_seen_unix: 1700000000, revoked: false },
      { fingerprint: FP_B, device_name: "Old", first_seen_unix: 5, last_seen_unix: 1700000000, revoked: true },
    ];
    const { page } = await openPage({ trusted });
    await subscribed(page);
    assert.deepEqual(await page.locator(".trusted th").allTextContents(), ["Device", "Fingerprint", "Last seen", ""]);
    const rows = page.locator(".trusted tbody tr");
    assert.equal(await rows.first().locator("td").first().textContent(), "<b>Desk</b>");
    assert.equal(await rows.first().locator("code").getAttribute("title"), FP_A);
    const shown = await page.evaluate(() => new Date(1700000000 * 1000).toLocaleString());
    assert.equal(await rows.first().locator("td").nth(2).textContent(), shown);
    assert.equal(await rows.nth(1).getAttribute("class"), "revoked");
    assert.equal(await rows.nth(1).locator("td span.muted").textContent(), "revoked");

    await fake(page, () => (window.__fake.calls.length = 0));
    await rows.first().getByText("Revoke").click();
    await rows.first().locator("span.muted").waitFor();
    assert.deepEqual(await fake(page, () => window.__fake.calls), [
      { cmd: "revoke_client", args: { fingerprint: FP_A } },
      { cmd: "get_status", args: {} },
      { cmd: "list_trusted", args: {} },
    ]);
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.first().getAttribute("class"), "revoked");
    assert.equal(await rows.first().evaluate((e) => getComputedStyle(e).opacity), "0.5");
    assert.equal(await rows.first().locator("button").count(), 0);
    await page.close();
  });

  test("each reachability shows its one line; until online the ID and password are dimmed", async () => {
    const hint = "The ID and password cannot be used until the host is online.";
    const cases = [
      [{ state: "online", host_id: "123 456 789" }, "Online", false],
      [{ state: "connecting" }, "Connecting to the signaling server…", true],
      // The line counts down in real time here (the countdown itself is tested on a paused
      // clock below): a slow page may show a second or two less.
      [{ state: "offline", reason: "the signaling server refused the connection", retry_in_ms: 12_900 },
        /^Offline — the signaling server refused the connection\. Trying again in (1[0-3]|[1-9]) s$/, true],
      [{ state: "offline", reason: "<b>held</b>", retry_in_ms: 0 }, "Offline — <b>held</b>. Trying again in 0 s", true],
      // What the page cannot read is never taken for online.
      [undefined, "Connecting to the signaling server…", true],
      [{ state: "ONLINE" }, "Connecting to the signaling server…", true],
    ];
    for (const [reachability, line, dimmed] of cases) {
      const { page } = await openPage({ status: { ...STATUS, reachability } });
      await subscribed(page);
      const shown = page.locator(".status .reach");
      if (line instanceof RegExp) assert.match(await shown.textContent(), line, JSON.stringify(reachability));
      else assert.equal(await shown.textContent(), line, JSON.stringify(reachability));
      assert.equal(await shown.getAttribute("role"), "status");
      assert.equal(await page.locator(".status .reach b").count(), 0);
      assert.deepEqual(await page.locator(".status .row").evaluateAll((rows) =>
        rows.map((r) => [r.classList.contains("unusable"), getComputedStyle(r).opacity])),
      [[dimmed, dimmed ? "0.45" : "1"], [dimmed, dimmed ? "0.45" : "1"], [false, "1"]]);
      assert.deepEqual(await page.locator(".status .hint").allTextContents(), dimmed ? [hint] : []);
      // The rows stay as they were: the host id and password are still shown.
      assert.equal(await page.locator("code.big.password").textContent(), "482913");
      await page.close();
    }
  });

  test("reachability changes arrive as events, and the countdown runs to the next attempt", async () => {
    const { page } = await openPage({ status: { ...STATUS, reachability: { state: "connecting" } }, clock: true });
    await subscribed(page);
    // Time moves only when the test moves it.
    await page.clock.pauseAt(Date.now() + 60_000);
    try {
      await countdown(page);
    } finally {
      await page.clock.resume();
      await page.close();
    }
  });

  test("a change between the first status and the subscription is not lost", async () => {
    const { page } = await openPage({ status: { ...STATUS, reachability: { state: "connecting" } }, hold: ["list_trusted"] });
    await page.locator(".status .reach", { hasText: "Connecting" }).waitFor();
    // The host registers while the page is still starting: no listener hears of it.
    await fake(page, () => {
      window.__fake.status = { ...window.__fake.status, reachability: { state: "online", host_id: "123 456 789" } };
      window.__fake.release("list_trusted");
    });
    await page.locator(".status .reach", { hasText: "Online" }).waitFor();
    await subscribed(page);
    await page.close();
  });

  test("shortFp keeps 16 characters whole and shortens 17", async () => {
    const cases = [
      ["0123456789abcdef", "0123456789abcdef"],
      ["0123456789abcdefg", "01234567…9abcdefg"],
    ];
    const trusted = cases.map(([fp]) => ({ fingerprint: fp, device_name: "d", first_seen_unix: 0, last_seen_unix: 0, revoked: false }));
    const { page } = await openPage({ trusted });
    await page.locator(".trusted tbody tr").nth(1).waitFor();
    assert.deepEqual(await page.locator(".trusted tbody code").allTextContents(), cases.map(([, shown]) => shown));
    await page.close();
  });

  test("a failed list_trusted at start stops before the subscriptions", async () => {
    const { page, errors } = await openPage({ failing: ["list_trusted"] });
    await page.locator(".status").waitFor();
    // The rejection ends the start sequence as an uncaught error.
    if (errors.length === 0) await page.waitForEvent("pageerror");
    assert.match(errors[0], /list_trusted failed/);
    assert.deepEqual(await fake(page, () => window.__fake.commands()), ["get_status", "list_trusted"]);
    await page.close();
  });
});
