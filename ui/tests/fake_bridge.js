// Stands in for the shell inside a plain browser: the "tarno" message handler answers the
// page's calls from the records below, and emit() delivers events the way the shell does.
// Installed before the page's script runs.
(() => {
  const fake = {
    calls: [],
    listeners: new Map(),
    nextListener: 1,
    held: new Set(),
    pending: [],
    failing: new Set(),
    status: null,
    trusted: [],
    // Called with the arguments of each resolve_trust_prompt (the host's side of the answer).
    onResolve: null,

    // Answers of `cmd` wait until release(cmd).
    hold(cmd) {
      fake.held.add(cmd);
    },
    release(cmd) {
      fake.held.delete(cmd);
      for (const p of fake.pending.filter((p) => p.cmd === cmd)) p.resume();
      fake.pending = fake.pending.filter((p) => p.cmd !== cmd);
    },
    emit(event, payload) {
      for (const [id, l] of fake.listeners)
        if (l.event === event) window.__tarno_ipc(l.handler, event, id, JSON.stringify(payload));
    },
    commands() {
      return fake.calls.map((c) => c.cmd);
    },

    answer(cmd, args) {
      if (fake.failing.has(cmd)) throw new Error(`${cmd} failed`);
      switch (cmd) {
        case "plugin:event|listen": {
          const id = fake.nextListener++;
          fake.listeners.set(id, { event: args.event, handler: args.handler });
          return id;
        }
        case "plugin:event|unlisten":
          fake.listeners.delete(args.eventId);
          return null;
        case "get_status":
          return fake.status;
        case "list_trusted":
          return fake.trusted;
        case "revoke_client":
          for (const c of fake.trusted) if (c.fingerprint === args.fingerprint) c.revoked = true;
          return null;
        case "resolve_trust_prompt":
          fake.onResolve?.(args);
          return null;
        default:
          throw new Error(`command ${cmd} not found`);
      }
    },
  };

  window.__fake = fake;
  window.webkit = {
    messageHandlers: {
      tarno: {
        postMessage(message) {
          const call = JSON.parse(JSON.stringify(message));
          fake.calls.push(call);
          const run = () => JSON.stringify(fake.answer(call.cmd, call.args));
          if (!fake.held.has(call.cmd)) return Promise.resolve().then(run);
          return new Promise((resolve, reject) => {
            fake.pending.push({
              cmd: call.cmd,
              resume: () => {
                try {
                  resolve(run());
                } catch (e) {
                  reject(e);
                }
              },
            });
          });
        },
      },
    },
  };
})();
