import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "./bridge";
import "./App.css";

// Whether the host can be reached through its signaling server.
export interface Reachability {
  state: "connecting" | "online" | "offline";
  host_id?: string; // online: the id the server confirmed
  reason?: string; // offline: why the last attempt failed
  retry_in_ms?: number; // offline: until the next attempt
}

export interface HostStatus {
  host_id: string;
  password: string;
  rotates_in_secs: number;
  fingerprint: string;
  reachability?: Reachability;
}

export interface TrustedClient {
  fingerprint: string;
  device_name: string;
  first_seen_unix: number;
  last_seen_unix: number;
  revoked: boolean;
}

export interface Prompt {
  id: string;
  device_name: string;
  fingerprint: string;
}

type Decision = "trust" | "onetime" | "deny";

// After "trust" the waiting session pins the device a moment after the answer: the list is
// fetched until the device is in it, for about a second at most.
const PIN_CHECKS = 10;
const PIN_CHECK_MS = 100;
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// The reachability as the page keeps it: the next attempt as a time on this page's clock.
interface Reach {
  state: "connecting" | "online" | "offline";
  reason: string;
  retryAt: number;
}

// Anything but a clear "online" or "offline" counts as connecting: the page never shows the
// host as reachable without the host saying so.
function reachOf(r: Reachability | undefined): Reach {
  const state = r?.state === "online" || r?.state === "offline" ? r.state : "connecting";
  return { state, reason: r?.reason ?? "", retryAt: performance.now() + (r?.retry_in_ms ?? 0) };
}

function reachLine(reach: Reach, now: number): string {
  if (reach.state === "online") return "Online";
  if (reach.state === "connecting") return "Connecting to the signaling server…";
  const secs = Math.max(0, Math.ceil((reach.retryAt - now) / 1000));
  const why = reach.reason ? ` — ${reach.reason}` : "";
  return `Offline${why}. Trying again in ${secs} s`;
}

// Long fingerprints keep their first and last eight characters.
export function shortFp(fp: string): string {
  return fp.length > 16 ? `${fp.slice(0, 8)}…${fp.slice(-8)}` : fp;
}

export function App() {
  const [status, setStatus] = useState<HostStatus | null>(null);
  const [reach, setReach] = useState<Reach>(() => reachOf(undefined));
  // Moved on by the countdown, to show the line again.
  const [, setTicks] = useState(0);
  const [trusted, setTrusted] = useState<TrustedClient[]>([]);
  const [prompts, setPrompts] = useState<Prompt[]>([]);

  // The reachability comes from get_status answers and its own event only: the one inside a
  // "tarno://host-status" event may have been read before a change whose event came first.
  async function fetchStatus() {
    const answer = await invoke<HostStatus>("get_status");
    setStatus(answer);
    setReach(reachOf(answer.reachability));
  }

  async function refresh() {
    await fetchStatus();
    setTrusted(await invoke<TrustedClient[]>("list_trusted"));
  }

  const dropPrompt = (id: string) => setPrompts((list) => list.filter((p) => p.id !== id));

  useEffect(() => {
    const subscriptions: (() => void)[] = [];
    (async () => {
      await refresh();
      subscriptions.push(await listen<HostStatus>("tarno://host-status", setStatus));
      subscriptions.push(
        await listen<Prompt>("tarno://trust-prompt", (p) => setPrompts((list) => [...list, p])),
      );
      subscriptions.push(await listen<string>("tarno://prompt-resolved", dropPrompt));
      subscriptions.push(
        await listen<Reachability>("tarno://reachability", (r) => setReach(reachOf(r))),
      );
      // A change between the first answer and this subscription had no listener yet.
      await fetchStatus();
    })();
    return () => subscriptions.forEach((end) => end());
  }, []);

  // The countdown moves on at each whole second before the next attempt.
  useEffect(() => {
    if (reach.state !== "offline") return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const wait = () => {
      const left = reach.retryAt - performance.now();
      if (left > 0) timer = setTimeout(tick, left % 1000 || 1000);
    };
    const tick = () => {
      setTicks((n) => n + 1);
      wait();
    };
    wait();
    return () => clearTimeout(timer);
  }, [reach]);

  const usable = reach.state === "online";
  const row = usable ? "row" : "row unusable";

  async function showPinned(fingerprint: string) {
    for (let i = 0; i < PIN_CHECKS; i++) {
      const list = await invoke<TrustedClient[]>("list_trusted");
      setTrusted(list);
      if (list.some((c) => c.fingerprint === fingerprint && !c.revoked)) return;
      await sleep(PIN_CHECK_MS);
    }
  }

  async function decide(prompt: Prompt, decision: Decision) {
    await invoke("resolve_trust_prompt", { id: prompt.id, decision });
    dropPrompt(prompt.id);
    if (decision === "trust") await showPinned(prompt.fingerprint);
  }

  async function revoke(fingerprint: string) {
    await invoke("revoke_client", { fingerprint });
    await refresh();
  }

  return (
    <main>
      <header>
        <h1>Tarno Host</h1>
      </header>

      {status === null ? (
        <p>Loading…</p>
      ) : (
        <section class="status">
          <div class={row}>
            <span class="label">Host ID</span>
            <code class="big">{status.host_id}</code>
          </div>
          <div class={row}>
            <span class="label">Session password</span>
            <code class="big password">{status.password}</code>
            <small class="rotates">rotates every {status.rotates_in_secs}s</small>
          </div>
          <div class="row">
            <span class="label">Fingerprint</span>
            <code title={status.fingerprint}>{shortFp(status.fingerprint)}</code>
          </div>
          <p class={`reach ${reach.state}`} role="status">
            {reachLine(reach, performance.now())}
          </p>
          {!usable && (
            <p class="hint">The ID and password cannot be used until the host is online.</p>
          )}
        </section>
      )}

      {prompts.map((p) => (
        <section class="prompt" key={p.id}>
          <h2>Allow this device?</h2>
          <p>
            <b>{p.device_name}</b> wants to control this machine.
          </p>
          <p class="fp">
            cert <code>{shortFp(p.fingerprint)}</code>
          </p>
          <div class="actions">
            <button class="danger" onClick={() => decide(p, "deny")}>
              Deny
            </button>
            <button class="ghost" onClick={() => decide(p, "onetime")}>
              One time
            </button>
            <button onClick={() => decide(p, "trust")}>Trust this device</button>
          </div>
        </section>
      ))}

      <section class="trusted">
        <h2>Trusted clients</h2>
        {trusted.length === 0 ? (
          <p class="muted">No trusted clients yet.</p>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Device</th>
                <th>Fingerprint</th>
                <th>Last seen</th>
                <th></th>
              </tr>
            </thead>
            <tbody>
              {trusted.map((c) => (
                <tr key={c.fingerprint} class={c.revoked ? "revoked" : undefined}>
                  <td>{c.device_name}</td>
                  <td>
                    <code title={c.fingerprint}>{shortFp(c.fingerprint)}</code>
                  </td>
                  <td>{new Date(c.last_seen_unix * 1000).toLocaleString()}</td>
                  <td>
                    {c.revoked ? (
                      <span class="muted">revoked</span>
                    ) : (
                      <button class="ghost" onClick={() => revoke(c.fingerprint)}>
                        Revoke
                      </button>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </main>
  );
}
