// The remote client inside the page: one peer connection at a time with the six channels and a
// receive-only video transceiver. Commands come from the driver through window.client; events go
// back through window.emit (a binding the driver exposes).

const LABELS = ["auth", "ctrl", "clip", "files", "chat", "meta"];
const video = document.getElementById("video");

// Named identities: each keeps one certificate for the life of the page.
const certificates = new Map();
let pc = null;
let channels = new Map();
// Candidates wait for the answer: the driver hands commands over without waiting for each.
let answered = null;
let markAnswered = null;

// Not named "emit": a global function of that name would replace the driver's binding.
function report(event) {
  window.emit(JSON.stringify(event));
}

// One certificate per identity for the life of the page, so that every session of an identity
// shows the same fingerprint.
async function ensureCertificate(identity) {
  if (!certificates.has(identity)) {
    const cert = await RTCPeerConnection.generateCertificate({ name: "ECDSA", namedCurve: "P-256" });
    certificates.set(identity, cert);
  }
  return certificates.get(identity);
}

// The identity's certificate fingerprint (colon hex), made now if it is new.
async function fingerprint({ identity = "default" } = {}) {
  const cert = await ensureCertificate(identity);
  const fp = cert.getFingerprints().find((f) => f.algorithm === "sha-256");
  return { fingerprint: fp ? fp.value : "" };
}

function watchChannel(channel, firstMessage) {
  channels.set(channel.label, channel);
  channel.onopen = () => {
    // Sent in the same turn as the open event: the host must have queued it anyway.
    if (firstMessage !== undefined && firstMessage !== null) channel.send(firstMessage);
    report({ type: "open", label: channel.label });
  };
  channel.onmessage = (e) => {
    const data = typeof e.data === "string" ? e.data : "[binary]";
    report({ type: "message", label: channel.label, data });
  };
  channel.onclose = () => report({ type: "channel_closed", label: channel.label });
}

async function offer({ labels = LABELS, authFirst = "hello", identity = "default" } = {}) {
  const cert = await ensureCertificate(identity);
  close();
  pc = new RTCPeerConnection({ certificates: [cert], bundlePolicy: "max-bundle" });
  channels = new Map();
  answered = new Promise((resolve) => (markAnswered = resolve));
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) report({ type: "ice", candidate: e.candidate.candidate });
  };
  pc.onconnectionstatechange = () => report({ type: "state", state: pc.connectionState });
  pc.ontrack = (e) => {
    video.srcObject = e.streams[0] ?? new MediaStream([e.track]);
  };
  pc.addTransceiver("video", { direction: "recvonly" });
  for (const label of labels) {
    watchChannel(pc.createDataChannel(label), label === "auth" ? authFirst : undefined);
  }
  const description = await pc.createOffer();
  await pc.setLocalDescription(description);
  const fingerprint = cert.getFingerprints().find((f) => f.algorithm === "sha-256");
  return { sdp: description.sdp, fingerprint: fingerprint ? fingerprint.value : "" };
}

async function answer({ sdp }) {
  await pc.setRemoteDescription({ type: "answer", sdp });
  markAnswered();
  return {};
}

async function ice({ candidate }) {
  // The host's lines carry no media id: with one bundled transport the first section is right.
  await answered;
  await pc.addIceCandidate({ candidate, sdpMLineIndex: 0 });
  return {};
}

function send({ label, text }) {
  channels.get(label).send(text);
  return {};
}

async function stats() {
  let framesDecoded = 0;
  let framesReceived = 0;
  let keyFramesDecoded = 0;
  let packetsReceived = 0;
  let packetsLost = 0;
  let nackCount = 0;
  let pliCount = 0;
  let firCount = 0;
  let retransmittedPacketsReceived = 0;
  let bytesReceived = 0;
  let frameWidth = 0;
  let frameHeight = 0;
  if (pc) {
    const report = await pc.getStats();
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") {
        framesDecoded += s.framesDecoded || 0;
        framesReceived += s.framesReceived || 0;
        keyFramesDecoded += s.keyFramesDecoded || 0;
        packetsReceived += s.packetsReceived || 0;
        packetsLost += s.packetsLost || 0;
        nackCount += s.nackCount || 0;
        pliCount += s.pliCount || 0;
        firCount += s.firCount || 0;
        retransmittedPacketsReceived += s.retransmittedPacketsReceived || 0;
        frameWidth = s.frameWidth || frameWidth;
        frameHeight = s.frameHeight || frameHeight;
      }
      if (s.type === "transport") bytesReceived += s.bytesReceived || 0;
    });
  }
  return {
    framesDecoded,
    framesReceived,
    keyFramesDecoded,
    packetsReceived,
    packetsLost,
    nackCount,
    pliCount,
    firCount,
    retransmittedPacketsReceived,
    bytesReceived,
    frameWidth,
    frameHeight,
    state: pc ? pc.connectionState : "none" };
}

// The colours of the decoded picture at the given points, each [x, y] as fractions of its width
// and height; no pixels while nothing has been decoded.
function sample({ points = [] } = {}) {
  const width = video.videoWidth;
  const height = video.videoHeight;
  if (!width || !height) return { width, height, pixels: [] };
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  g.drawImage(video, 0, 0, width, height);
  const pixels = points.map(([fx, fy]) => {
    const x = Math.min(width - 1, Math.round(fx * (width - 1)));
    const y = Math.min(height - 1, Math.round(fy * (height - 1)));
    const d = g.getImageData(x, y, 1, 1).data;
    return [d[0], d[1], d[2]];
  });
  return { width, height, pixels };
}

// Resolves once the host has closed every channel or the connection has gone, or after
// `timeout_ms`; reports which.
async function untilHostCloses({ timeout_ms = 15_000 } = {}) {
  const gone = () => !pc || ["closed", "failed", "disconnected"].includes(pc.connectionState) ||
    [...channels.values()].every((c) => c.readyState === "closed");
  const end = Date.now() + timeout_ms;
  while (!gone()) {
    if (Date.now() > end) return { closed_by_host: false };
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return { closed_by_host: true };
}

// Chromium fires the channels' close events after pc.close() has returned: the connection's
// handlers go first, so that nothing of it is reported once the next one has begun.
function close() {
  if (pc) {
    for (const channel of channels.values()) channel.onopen = channel.onmessage = channel.onclose = null;
    pc.onicecandidate = pc.onconnectionstatechange = pc.ontrack = null;
    pc.close();
  }
  pc = null;
  video.srcObject = null;
  return {};
}

// Closes one channel and leaves the rest of the connection as it is.
function closeChannel({ label }) {
  const channel = channels.get(label);
  if (!channel) throw new Error(`no channel ${label}`);
  channel.close();
  return {};
}

// The video receiver of the current connection, for the measurements.
function receiver() {
  return pc?.getReceivers().find((r) => r.track?.kind === "video") ?? null;
}

// The current peer connection (null between sessions), for the measurements.
function connection() {
  return pc;
}

window.client = {
  receiver,
  connection,
  fingerprint,
  offer,
  answer,
  ice,
  send,
  stats,
  sample,
  close,
  closeChannel,
  untilHostCloses,
};
