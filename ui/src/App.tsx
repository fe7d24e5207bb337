import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "./bridge";
import "./App.css";

export interface HostStatus {
  host_id: string;
  password: string;
  rotates_in_secs: number;
  fingerprint: string;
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

// Long fingerprints keep their first and last eight characters.
export function shortFp(fp: string): string {
  return fp.length > 16 ? `${fp.slice(0, 8)}…${fp.slice(-8)}` : fp;
}

export function App() {
  const [status, setStatus] = useState<HostStatus | null>(null);
  const [trusted, setTrusted] = useState<TrustedClient[]>([]);
  const [prompts, setPrompts] = useState<Prompt[]>([]);

  async function refresh() {
    setStatus(await invoke<HostStatus>("get_status"));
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
    })();
    return () => subscriptions.forEach((end) => end());
  }, []);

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
          <div class="row">
            <span class="label">Host ID</span>
            <code class="big">{status.host_id}</code>
          </div>
          <div class="row">
            <span class="label">Session password</span>
            <code class="big password">{status.password}</code>
            <small class="rotates">rotates every {status.rotates_in_secs}s</small>
          </div>
          <div class="row">
            <span class="label">Fingerprint</span>
            <code title={status.fingerprint}>{shortFp(status.fingerprint)}</code>
          </div>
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
