// Measurements on the decoded picture, for the host's benchmarks. Adds to window.client (loaded
// after client.js). Times are wall clock in ms since 1970 (performance.timeOrigin + now), to be
// compared with the host's CLOCK_REALTIME on the same machine.

(() => {
  const video = document.getElementById("video");
  const probe = document.createElement("canvas");
  probe.width = 1;
  probe.height = 1;
  const g = probe.getContext("2d", { willReadFrequently: true });

  // The armed watch: its target and the promise of its first match.
  let watch = null;

  const wall = (t) => performance.timeOrigin + t;
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));

  function place(fx, fy, w, h) {
    return [Math.min(w - 1, Math.round(fx * (w - 1))), Math.min(h - 1, Math.round(fy * (h - 1)))];
  }

  // Through a canvas: drawn and read back. Here this costs 20-80 ms a frame and holds up the
  // page's rendering, so it is kept only to show that cost.
  function canvasPixel(fx, fy) {
    const [x, y] = place(fx, fy, video.videoWidth, video.videoHeight);
    g.drawImage(video, x, y, 1, 1, 0, 0, 1, 1);
    const d = g.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2]];
  }

  // Straight from the decoded frame: a 2x2 block of its planes (under 1 ms) at each of `points`
  // ([x, y] fractions of the picture), converted with the frame's own matrix and range.
  async function framePixels(points) {
    const frame = new VideoFrame(video);
    try {
      if (frame.format !== "I420" && frame.format !== "NV12")
        throw new Error(`frame format ${frame.format}`);
      const out = [];
      for (const [fx, fy] of points) out.push(await pixelOf(frame, fx, fy));
      return out;
    } finally {
      frame.close();
    }
  }
  async function pixelOf(frame, fx, fy) {
    const shown = frame.visibleRect;
    const [px, py] = place(fx, fy, shown.width, shown.height);
    const rect = {
      x: (shown.x + Math.min(px, shown.width - 2)) & ~1,
      y: (shown.y + Math.min(py, shown.height - 2)) & ~1,
      width: 2,
      height: 2,
    };
    const bytes = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(bytes, { rect });
    const Y = bytes[layout[0].offset];
    const U = bytes[layout[1].offset];
    const V = frame.format === "I420" ? bytes[layout[2].offset] : bytes[layout[1].offset + 1];
    const full = frame.colorSpace?.fullRange === true;
    const c = full ? Y : 1.164 * (Y - 16);
    const k = full ? 1 : 1.138; // chroma scale, 255/224
    const d = (U - 128) * k;
    const e = (V - 128) * k;
    const bt709 = (frame.colorSpace?.matrix ?? "bt709") === "bt709";
    return bt709
      ? [clamp(c + 1.5748 * e), clamp(c - 0.1873 * d - 0.4681 * e), clamp(c + 1.8556 * d)]
      : [clamp(c + 1.402 * e), clamp(c - 0.3441 * d - 0.7141 * e), clamp(c + 1.772 * d)];
  }

  // A frame's visible picture as I420 planes, each packed and in base64 (an NV12 frame's
  // chroma split into two planes): for comparing the decoded picture with the screen.
  async function planesOf(frame) {
    const rect = frame.visibleRect;
    if (frame.format !== "I420" && frame.format !== "NV12")
      throw new Error(`frame format ${frame.format}`);
    const bytes = new Uint8Array(frame.allocationSize({ rect }));
    const layout = await frame.copyTo(bytes, { rect });
    const w = rect.width;
    const h = rect.height;
    const cw = (w + 1) >> 1;
    const ch = (h + 1) >> 1;
    const plane = (index, width, rows, pitch = 1, first = 0) => {
      const out = new Uint8Array(width * rows);
      const { offset, stride } = layout[index];
      for (let r = 0; r < rows; ++r)
        for (let x = 0; x < width; ++x) out[r * width + x] = bytes[offset + r * stride + x * pitch + first];
      return out;
    };
    const nv12 = frame.format === "NV12";
    const y = plane(0, w, h);
    const u = nv12 ? plane(1, cw, ch, 2, 0) : plane(1, cw, ch);
    const v = nv12 ? plane(1, cw, ch, 2, 1) : plane(2, cw, ch);
    const base64 = (a) => {
      let text = "";
      for (let i = 0; i < a.length; i += 0x8000) text += String.fromCharCode(...a.subarray(i, i + 0x8000));
      return btoa(text);
    };
    return { width: w, height: h, y: base64(y), u: base64(u), v: base64(v), timestamp: frame.timestamp };
  }

  // The frame on show now, as planesOf gives it.
  async function frame_planes() {
    const frame = new VideoFrame(video);
    try {
      return await planesOf(frame);
    } finally {
      frame.close();
    }
  }

  // The receiver's own counters (getStats of the video inbound-rtp), sampled every few ms while
  // a watch is armed: which frame was assembled, decoded or dropped when, and what it waited for.
  const STAT_KEYS = [
    "packetsReceived",
    "framesReceived",
    "framesDecoded",
    "framesDropped",
    "keyFramesDecoded",
    "jitterBufferDelay",
    "jitterBufferTargetDelay",
    "jitterBufferMinimumDelay",
    "jitterBufferEmittedCount",
    "totalProcessingDelay",
    "totalAssemblyTime",
    "totalDecodeTime",
    "totalInterFrameDelay",
    "freezeCount",
    "pauseCount",
    "nackCount",
    "pliCount",
    "firCount",
    "lastPacketReceivedTimestamp",
  ];
  async function inboundVideo() {
    const receiver = window.client.receiver?.();
    if (!receiver) return null;
    let found = null;
    (await receiver.getStats()).forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video") found = s;
    });
    if (!found) return null;
    const row = { t: wall(performance.now()) };
    for (const k of STAT_KEYS) row[k] = found[k] ?? null;
    return row;
  }
  // Keeps only the rows where a frame counter moved, plus the first and the last.
  function sampleStats(w, every_ms) {
    let last = null;
    let busy = false;
    const tick = async () => {
      if (busy || w.cancelled) return;
      busy = true;
      try {
        const row = await inboundVideo();
        if (row) {
          const moved =
            !last ||
            ["packetsReceived", "framesReceived", "framesDecoded", "framesDropped"].some(
              (k) => row[k] !== last[k]);
          if (moved) w.stats.push(row);
          else w.tail = row;
          last = row;
        }
      } catch {
        // the connection may be closing
      }
      busy = false;
    };
    tick();
    w.timer = setInterval(tick, every_ms);
  }
  function finishStats(w) {
    clearInterval(w.timer);
    if (w.tail && w.stats.at(-1) !== w.tail) w.stats.push(w.tail);
    return w.stats;
  }

  // Arms a watch and returns at once: every decoded frame (requestVideoFrameCallback) is sampled
  // at [x, y] (fractions of the picture) until its colour is within `tolerance` of `rgb` in each
  // channel. `via` is "frame" or "canvas". The result is taken with colour_seen: the wall-clock
  // times the match was made (seen_ms), the frame was handed to the compositor (presented_ms) and
  // its last packet arrived (received_ms), and how many frames went by unexamined just before
  // (then the colour may have shown a frame earlier).
  //
  // With `stats_every_ms` the receiver's counters are sampled that often until the match and
  // returned as `stats`; `presented` lists each frame seen by the watch (its RTP time stamp,
  // receive, presentation and expected display times, and the colour read).
  //
  // With `planes` the matched frame's picture comes with the result as well (planesOf). With
  // `points` (a list of [x, y]) every one of them must match, read from the decoded frame; `rgb`
  // in the result is the first one's, `worst` the largest difference over them all.
  function watch_colour({ x = 0.5, y = 0.5, rgb, tolerance = 40, via = "frame", stats_every_ms = 0,
                          planes = false, points = null }) {
    const at = points ?? [[x, y]];
    const within = (px) => px.every((v, i) => Math.abs(v - rgb[i]) <= tolerance);
    const worst = (pxs) => Math.max(...pxs.map((px) => Math.max(...px.map((v, i) => Math.abs(v - rgb[i])))));
    if (!("requestVideoFrameCallback" in HTMLVideoElement.prototype))
      throw new Error("requestVideoFrameCallback is not available");
    if (watch) {
      watch.cancelled = true;
      clearInterval(watch.timer);
      clearInterval(watch.poll);
    }
    const w = { cancelled: false, frames: 0, stats: [], presented: [], polled_ms: null };
    if (stats_every_ms > 0) sampleStats(w, stats_every_ms);
    // The frame on show is also read every 10 ms: a frame that reaches the screen without a
    // frame callback of its own is seen all the same (polled_ms).
    if (via === "frame") {
      w.poll = setInterval(async () => {
        if (w.cancelled || w.polled_ms !== null || w.polling) return;
        w.polling = true;
        try {
          const pxs = await framePixels(at);
          if (w.polled_ms === null && pxs.every(within))
            w.polled_ms = wall(performance.now());
        } catch {
          // no frame yet
        }
        w.polling = false;
      }, 10);
    }
    w.seen = new Promise((resolve, reject) => {
      let last = null;
      const onFrame = async (_now, meta) => {
        if (w.cancelled) return;
        w.frames += 1;
        const unexamined = last === null ? 0 : meta.presentedFrames - last - 1;
        last = meta.presentedFrames;
        const entry = {
          rtp: meta.rtpTimestamp ?? null,
          received_ms: meta.receiveTime !== undefined ? wall(meta.receiveTime) : null,
          presented_ms: wall(meta.presentationTime),
          expected_ms: wall(meta.expectedDisplayTime),
          callback_ms: wall(_now),
          presented_frames: meta.presentedFrames,
        };
        w.presented.push(entry);
        let pxs;
        try {
          // Any colour at all: the frame itself is the match (its pixels may not be readable
          // yet on the first one).
          pxs = tolerance >= 255 ? at.map(() => rgb)
              : via === "canvas" ? [canvasPixel(x, y)] : await framePixels(at);
        } catch (e) {
          reject(e);
          return;
        }
        const px = pxs[0];
        entry.rgb = px;
        entry.worst = worst(pxs);
        const checked = performance.now();
        if (pxs.every(within)) {
          clearInterval(w.poll);
          let picture;
          try {
            picture = planes ? await frame_planes() : undefined;
          } catch (e) {
            reject(e);
            return;
          }
          resolve({
            planes: picture,
            polled_ms: w.polled_ms,
            seen_ms: wall(checked),
            presented_ms: wall(meta.presentationTime),
            received_ms: meta.receiveTime !== undefined ? wall(meta.receiveTime) : null,
            unexamined,
            rgb: px,
            worst: worst(pxs),
            frames: w.frames,
            rtp: meta.rtpTimestamp ?? null,
            presented: w.presented,
            stats: finishStats(w),
          });
          return;
        }
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    });
    // A failure is reported by colour_seen.
    w.seen.catch(() => {});
    watch = w;
    if (video.paused) video.play().catch(() => {});
    return { armed: true };
  }

  // The armed watch's first match; fails after `timeout_ms` without one.
  async function colour_seen({ timeout_ms = 5000 } = {}) {
    const w = watch;
    if (!w) throw new Error("no watch armed");
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => {
        w.cancelled = true;
        clearInterval(w.timer);
        clearInterval(w.poll);
        reject(new Error(`colour not seen in ${timeout_ms} ms after ${w.frames} frames`));
      }, timeout_ms);
    });
    try {
      return await Promise.race([w.seen, late]);
    } finally {
      clearTimeout(timer);
      if (watch === w) watch = null;
    }
  }

  // The connection's counters over a whole run, for figures per second: started with
  // stats_log, read (and stopped) with stats_log_take. Each row has the video inbound-rtp's
  // counters, what the transport received and the selected candidate pair's round trip.
  const LOG_KEYS = [
    "packetsReceived",
    "packetsLost",
    "framesReceived",
    "framesDecoded",
    "framesDropped",
    "keyFramesDecoded",
    "nackCount",
    "pliCount",
    "firCount",
    "freezeCount",
    "totalFreezesDuration",
    "retransmittedPacketsReceived",
    "bytesReceived",
    "headerBytesReceived",
    "frameWidth",
    "frameHeight",
  ];
  let statsLog = null;
  async function connectionRow() {
    const pc = window.client.connection?.();
    if (!pc) return null;
    const report = await pc.getStats();
    const row = { t: wall(performance.now()), transportBytesReceived: 0, rtt_ms: null };
    const pairs = new Map();
    let selected = null;
    report.forEach((s) => {
      if (s.type === "inbound-rtp" && s.kind === "video")
        for (const k of LOG_KEYS) row[k] = s[k] ?? null;
      if (s.type === "transport") {
        row.transportBytesReceived += s.bytesReceived || 0;
        selected = s.selectedCandidatePairId ?? selected;
      }
      if (s.type === "candidate-pair") pairs.set(s.id, s);
    });
    const pair =
      pairs.get(selected) ?? [...pairs.values()].find((p) => p.nominated && p.state === "succeeded");
    if (pair?.currentRoundTripTime !== undefined) row.rtt_ms = pair.currentRoundTripTime * 1e3;
    return row;
  }
  function stats_log({ every_ms = 100 } = {}) {
    if (statsLog) clearInterval(statsLog.timer);
    const log = { rows: [], busy: false };
    const tick = async () => {
      if (log.busy) return;
      log.busy = true;
      try {
        const row = await connectionRow();
        if (row) log.rows.push(row);
      } catch {
        // the connection may be closing
      }
      log.busy = false;
    };
    tick();
    log.timer = setInterval(tick, every_ms);
    statsLog = log;
    return { started: true };
  }
  function stats_log_take() {
    const log = statsLog;
    statsLog = null;
    if (!log) throw new Error("no stats log started");
    clearInterval(log.timer);
    return { rows: log.rows };
  }

  // The page's wall clock now, for checking it against the host's.
  function wall_clock() {
    return { now_ms: wall(performance.now()), date_ms: Date.now() };
  }

  const LABELS = ["auth", "ctrl", "clip", "files", "chat", "meta"];

  // The same set-up between two peers in this page, as a yardstick for the host's: one offers
  // the six channels and a receive-only video section as the client does, the other answers
  // with a video track. Each round's time runs from the offer handed to the answerer to its
  // six channels open; the first round is the page's first answering peer connection.
  async function loopback_setup({ rounds = 1 } = {}) {
    const canvas = document.createElement("canvas");
    canvas.width = 64;
    canvas.height = 64;
    const stream = canvas.captureStream(30);
    const took_ms = [];
    for (let round = 0; round < rounds; ++round) {
      const offerer = new RTCPeerConnection({ bundlePolicy: "max-bundle" });
      const answerer = new RTCPeerConnection({ bundlePolicy: "max-bundle" });
      // Candidates wait until their receiver has the other side's description.
      let offered, answered;
      const haveOffer = new Promise((resolve) => (offered = resolve));
      const haveAnswer = new Promise((resolve) => (answered = resolve));
      offerer.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate)
          haveOffer.then(() => answerer.addIceCandidate(e.candidate)).catch(() => {});
      };
      answerer.onicecandidate = (e) => {
        if (e.candidate && e.candidate.candidate)
          haveAnswer.then(() => offerer.addIceCandidate(e.candidate)).catch(() => {});
      };
      offerer.addTransceiver("video", { direction: "recvonly" });
      for (const label of LABELS) offerer.createDataChannel(label);
      await offerer.setLocalDescription(await offerer.createOffer());
      const opened = new Promise((resolve) => {
        let open = 0;
        answerer.ondatachannel = (e) => {
          const counted = () => {
            if (++open === LABELS.length) resolve();
          };
          if (e.channel.readyState === "open") counted();
          else e.channel.onopen = counted;
        };
      });
      const start = performance.now();
      await answerer.setRemoteDescription(offerer.localDescription);
      offered();
      answerer.addTrack(stream.getVideoTracks()[0], stream);
      await answerer.setLocalDescription(await answerer.createAnswer());
      await offerer.setRemoteDescription(answerer.localDescription);
      answered();
      await opened;
      took_ms.push(performance.now() - start);
      offerer.close();
      answerer.close();
    }
    stream.getTracks().forEach((t) => t.stop());
    return { took_ms };
  }

  Object.assign(window.client, {
    watch_colour,
    colour_seen,
    wall_clock,
    loopback_setup,
    frame_planes,
    stats_log,
    stats_log_take,
  });
})();
