// The page's own road to the shell. Calls go to the web view's "tarno" message handler, which
// answers each with the JSON text of its result or rejects with an error text. Events come back
// through window.__tarno_ipc, which the shell calls with the listener's handler number and the
// payload as JSON text (parsed here, so host text never becomes script).

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
    __tarno_ipc?: (handler: number, event: string, id: number, payload: string) => void;
  }
}

const handlers = new Map<number, (payload: unknown) => void>();
let nextHandler = 1;

window.__tarno_ipc = (handler, _event, _id, payload) => {
  handlers.get(handler)?.(JSON.parse(payload));
};

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.webkit?.messageHandlers?.tarno;
  if (!bridge) throw new Error("no command bridge");
  const answer = await bridge.postMessage({ cmd, args });
  return JSON.parse(answer as string) as T;
}

// Subscribes `callback` to `event`; resolves, once the shell has confirmed, to the function
// that ends the subscription.
export async function listen<T>(event: string, callback: (payload: T) => void): Promise<() => void> {
  const handler = nextHandler++;
  handlers.set(handler, (payload) => callback(payload as T));
  const eventId = await invoke<number>("plugin:event|listen", {
    event,
    target: { kind: "Any" },
    handler,
  });
  return () => {
    handlers.delete(handler);
    void invoke("plugin:event|unlisten", { event, eventId });
  };
}
