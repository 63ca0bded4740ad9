// The status latency of the service on 127.0.0.1:17890 while many
// connections stall (bench/stall_load.sh runs it): for each kind of stall,
// `count` connections that send it and reconnect whenever the service closes
// them, then `samples` status requests one after another, each timed from
// connect to the end of its reply.
//
//   node bench/stall_probe.mjs [count] [samples] [json-out]
import net from 'node:net';
import { writeFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';

const count = Number(process.argv[2] ?? 300);
const samples = Number(process.argv[3] ?? 5);
const jsonOut = process.argv[4];
const host = 'Host: 127.0.0.1:17890\r\n';
const kinds = {
  bodies: `POST /optimize HTTP/1.1\r\n${host}Content-Length: 100000\r\n\r\n{"dest`,
  heads: `GET /health HTTP/1.1\r\n${host}`,
  idle: `GET /health HTTP/1.1\r\n${host}\r\n`, // answered, then the connection idles
};
const sampleLimitMs = 60000;
const settleLimitMs = 60000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One GET /health on a new connection: milliseconds to a whole 200 reply, or
// null when it failed or took longer than the limit.
function status() {
  return new Promise((resolve) => {
    const start = performance.now();
    let got = '';
    const s = net.connect(17890, '127.0.0.1', () => s.write(`GET /health HTTP/1.1\r\n${host}Connection: close\r\n\r\n`));
    const timer = setTimeout(() => s.destroy(), sampleLimitMs);
    s.setEncoding('latin1');
    s.on('data', (d) => { got += d; });
    s.on('error', () => {});
    s.on('close', () => {
      clearTimeout(timer);
      resolve(got.startsWith('HTTP/1.1 200 ') ? performance.now() - start : null);
    });
  });
}

// `count` connections that send `bytes` and come back whenever they are
// closed; settled once each has sent (and, for a whole request, read a reply).
function stall(bytes) {
  const whole = bytes.endsWith('\r\n\r\n');
  const sockets = new Set();
  let running = true;
  let settled = 0;
  const open = (first) => {
    const s = net.connect(17890, '127.0.0.1', () => {
      s.write(bytes);
      if (first && !whole) settled++;
    });
    let answered = false;
    s.on('data', () => {
      if (first && whole && !answered) settled++;
      answered = true;
    });
    s.on('error', () => {});
    s.on('close', () => {
      sockets.delete(s);
      if (running) open(false);
    });
    sockets.add(s);
  };
  for (let i = 0; i < count; i++) open(true);
  return {
    settled: () => settled,
    stop: () => {
      running = false;
      for (const s of sockets) s.destroy();
    },
  };
}

async function measure() {
  const times = [];
  for (let i = 0; i < samples; i++) times.push(await status());
  const ok = times.filter((t) => t !== null).sort((a, b) => a - b);
  return {
    median_ms: ok.length ? ok[Math.floor(ok.length / 2)] : null,
    max_ms: ok.length ? ok[ok.length - 1] : null,
    failed: times.length - ok.length,
  };
}

// The service may still be starting.
for (let i = 0; i < 100 && (await status()) === null; i++) await sleep(100);

const result = { connections: count, samples, none: await measure() };
for (const [kind, bytes] of Object.entries(kinds)) {
  const load = stall(bytes);
  const until = performance.now() + settleLimitMs;
  while (load.settled() < count && performance.now() < until) await sleep(20);
  result[kind] = await measure();
  load.stop();
  await sleep(500); // the service sees the closes before the next kind
}

const fmt = (v) => (v === null ? '     -' : v.toFixed(1).padStart(8));
const label = { none: 'nothing stalling', bodies: `${count} stalled bodies`, heads: `${count} stalled heads`,
  idle: `${count} idle keep-alive` };
for (const kind of ['none', ...Object.keys(kinds)]) {
  const r = result[kind];
  console.log(`/health, ${label[kind].padEnd(22)} median ${fmt(r.median_ms)} ms  largest ${fmt(r.max_ms)} ms` +
    (r.failed ? `  (${r.failed} failed)` : ''));
}
if (jsonOut) writeFileSync(jsonOut, JSON.stringify(result) + '\n');
