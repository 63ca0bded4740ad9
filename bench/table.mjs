// Builds the benchmark table from the JSON that bench/run_all.sh collected.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2];
const load = (name) => JSON.parse(readFileSync(join(dir, name), 'utf8'));
const byName = (doc) => Object.fromEntries(doc.benchmarks.map((b) => [b.name, b]));
const activity = byName(load('activity.json'));
const capture = byName(load('capture.json'));
const http = load('http.json');
const find = (set, prefix) => Object.values(set).find((b) => b.name.startsWith(prefix));

const M = (v) => `${(v / 1e6).toFixed(2)} M/s`;
const pct = (v) => `${(100 * v).toFixed(1)} %`;
const rows = [];
const row = (figure, value, reference, ratio, goal) => rows.push([figure, value, reference, ratio, goal]);

const step = activity.BM_PacketStep;
row('packet step, 1,000 destinations', M(step.items_per_second), '5.00 M/s (goal)',
    (step.items_per_second / 5e6).toFixed(2), '>= 5 M steps/s');
row('packet step, allocations per step', step.allocs_per_step.toFixed(3), '0', '-', '0');
const shortLived = find(activity, 'BM_PacketStepShortLived');
row('packet step, 1,000 short-lived destinations at a time', M(shortLived.items_per_second), '-', '-', 'reported');

const queue = find(capture, 'BM_CaptureToQueue/0/');
const loop = find(activity, 'BM_CaptureToLoop/0/');
row('capture to loop, destinations taken', M(loop.destinations_per_s),
    `${M(queue.destinations_per_s)} (plain queue consumer)`,
    (loop.destinations_per_s / queue.destinations_per_s).toFixed(2), '>= 1 M/s');
const loopAt1M = find(activity, 'BM_CaptureToLoop/1000000/');
row('capture to loop at 1 M packets/s, dropped', pct(loopAt1M.drop_share),
    `${pct(find(capture, 'BM_CaptureToQueue/1000000/').drop_share)} (plain queue consumer)`, '-', 'reported');

const recv = capture.BM_ReceiveLoop;
row('capture receive loop, packets', M(recv.items_per_second), '-', '-', '-');
row('capture receive loop, allocations per packet', recv.allocs_per_packet.toFixed(3), '-', '-', 'destination texts only');
const burst = find(capture, 'BM_LinuxCaptureBurst');
if (burst) {
  row('Linux capture burst, captured of sent', `${burst.captured} of ${burst.sent}`, `${burst.sent}`,
      (burst.captured / burst.sent).toFixed(3), 'reported');
  row('Linux capture burst, libpcap drops', `${burst.pcap_dropped}`, '0', '-', 'reported');
}

row('local API /health', `${Math.round(http.service_rps)} req/s`, `${Math.round(http.nginx_rps)} req/s (nginx file)`,
    (http.service_rps / http.nginx_rps).toFixed(2), '>= 0.5');
const stall = load('stall.json');
const ms = (v) => (v === null ? 'no reply' : `${v.toFixed(1)} ms`);
for (const [kind, what] of [['bodies', 'stall their bodies'], ['heads', 'stall their heads'], ['idle', 'sit idle']]) {
  const r = stall[kind];
  row(`/health while ${stall.connections} connections ${what}, largest`, ms(r.max_ms),
      `${ms(stall.none.max_ms)} (nothing stalling)`, r.max_ms === null ? '-' : (r.max_ms / 1000).toFixed(3), '<= 1 s');
}
row('service resident memory, idle', `${(http.rss_idle_kb / 1024).toFixed(1)} MB`, '10 MB (goal)',
    (http.rss_idle_kb / 1024 / 10).toFixed(2), '<= 10 MB');
row('service resident memory, after load', `${(http.rss_loaded_kb / 1024).toFixed(1)} MB`, '-', '-', 'reported');

const MB = (kb) => (kb / 1024).toFixed(1);
const cost = load('cost.json');
const runOf = (name) => cost.runs.find((r) => r.name === name);
const cpuRow = (figure, name) => {
  const r = runOf(name);
  const service = 100 * r.service_cpu_s / r.seconds, tcpdump = 100 * r.tcpdump_cpu_s / r.seconds;
  row(figure, `${service.toFixed(2)} % of a core`, `${tcpdump.toFixed(2)} % (tcpdump)`, (service / tcpdump).toFixed(2),
      name.endsWith('100k') ? '<= tcpdump' : '< 2 %');
};
cpuRow('service CPU at 10k pps, 1,000 destinations', 'spread10k');
cpuRow('service CPU at 10k pps, 5 destinations', 'few10k');
cpuRow('service CPU at 100k pps, 1,000 destinations', 'spread100k');
cpuRow('service CPU at 100k pps, 5 destinations', 'few100k');
const few = runOf('few100k');
row('captured of sent at 100k pps', `${few.counted} of ${few.sent}`, `${few.tcpdump_captured} (tcpdump)`,
    (few.counted / few.sent).toFixed(4), 'all');
row('service memory after 100k pps', `${MB(cost.after.rss_end_kb)} / ${MB(cost.after.anon_end_kb)} MB`,
    `${MB(cost.idle.rss_end_kb)} / ${MB(cost.idle.anon_end_kb)} MB (idle)`, '-', 'resident / private, bounded');

const churn = load('churn.json');
const soak = `churn ${churn.rate / 1000}k pps, ${churn.seconds} s`;
row(`${soak}: resident / anonymous, peak`, `${MB(churn.rss_peak_kb)} / ${MB(churn.anon_peak_kb)} MB`,
    `${MB(churn.rss_idle_kb)} / ${MB(churn.anon_idle_kb)} MB (idle)`, '-', 'anonymous < 20 MB');
row(`${soak}: resident / anonymous, after`, `${MB(churn.rss_final_kb)} / ${MB(churn.anon_final_kb)} MB`,
    `${MB(churn.rss_idle_kb)} / ${MB(churn.anon_idle_kb)} MB (idle)`,
    ((churn.anon_final_kb - churn.anon_idle_kb) / 1024).toFixed(1) + ' MB over', 'within 2 MB of idle');
row(`${soak}: CPU`, `${churn.cpu_pct.toFixed(1)} % of a core`, `${churn.cpu_after_pct.toFixed(1)} % (after)`, '-', 'reported');
row(`${soak}: commands of releases`, `${churn.release_commands}`, `${churn.decisions} decisions`, '-',
    'decided destinations only');
row(`${soak}: updated_at lag, largest`, `${churn.max_lag_s.toFixed(1)} s`, `${churn.interval} s interval`,
    (churn.max_lag_s / churn.interval).toFixed(2), '<= 2 intervals');
row(`${soak}: busy servers eligible`, `${churn.busy_min} of 20 at least`, '20', '-', 'all, while busy');

const head = ['figure', 'value', 'reference', 'ratio', 'goal'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
const line = (cells) => `| ${cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
console.log(line(head));
console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
for (const r of rows) console.log(line(r));
