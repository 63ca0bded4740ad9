// Watches the service during a soak (bench/netns_service.sh), once a second: its memory and
// CPU from /proc, and from /health how far updated_at lags behind the clock
// and how many of the busy servers are eligible.
//
//   node bench/service_watch.mjs PID PHASE SECONDS BUSY_PREFIX OUT.json
//
// PHASE names the samples (idle, traffic, after); OUT.json gets the summary.
import { readFileSync, writeFileSync } from 'node:fs';

const [pid, phase, seconds, busyPrefix, out] = process.argv.slice(2);
const ticksPerSecond = 100;  // USER_HZ on Linux

const statusKb = (text, key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
function proc() {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  // Fields after the command name, which may hold spaces: utime is 14th, stime 15th.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return {
    rss: statusKb(status, 'VmRSS'), anon: statusKb(status, 'RssAnon'), hwm: statusKb(status, 'VmHWM'),
    cpu: (Number(stat[11]) + Number(stat[12])) / ticksPerSecond,
  };
}
async function health() {
  try {
    const r = await fetch('http://127.0.0.1:17890/health', { signal: AbortSignal.timeout(5000) });
    return await r.json();
  } catch {
    return null;
  }
}

const first = proc();
const started = Date.now();
const summary = { phase, samples: 0, rss_peak_kb: 0, anon_peak_kb: 0, max_lag_s: 0, busy_min: Infinity,
                  busy_max: 0, unanswered: 0 };
let last = first;
while (Date.now() - started < Number(seconds) * 1000) {
  await new Promise((r) => setTimeout(r, 1000));
  last = proc();
  summary.samples++;
  summary.rss_peak_kb = Math.max(summary.rss_peak_kb, last.rss);
  summary.anon_peak_kb = Math.max(summary.anon_peak_kb, last.anon);
  const state = await health();
  if (!state) {
    summary.unanswered++;
    continue;
  }
  if (state.updated_at) summary.max_lag_s = Math.max(summary.max_lag_s, (Date.now() - Date.parse(state.updated_at)) / 1000);
  const busy = Object.keys(state.eligible_destinations || {}).filter((d) => d.startsWith(busyPrefix)).length;
  // The first 30 s fill the windows; after that every busy server must stay eligible.
  if (Date.now() - started > 30_000) summary.busy_min = Math.min(summary.busy_min, busy);
  summary.busy_max = Math.max(summary.busy_max, busy);
  summary.eligible_end = Object.keys(state.eligible_destinations || {}).length;
}
summary.rss_end_kb = last.rss;
summary.anon_end_kb = last.anon;
summary.hwm_kb = last.hwm;
summary.cpu_s = last.cpu - first.cpu;
summary.wall_s = (Date.now() - started) / 1000;
if (summary.busy_min === Infinity) summary.busy_min = null;
writeFileSync(out, JSON.stringify(summary) + '\n');
