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
row('service resident memory, idle', `${(http.rss_idle_kb / 1024).toFixed(1)} MB`, '10 MB (goal)',
    (http.rss_idle_kb / 1024 / 10).toFixed(2), '<= 10 MB');
row('service resident memory, after load', `${(http.rss_loaded_kb / 1024).toFixed(1)} MB`, '-', '-', 'reported');

const head = ['figure', 'value', 'reference', 'ratio', 'goal'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
const line = (cells) => `| ${cells.map((c, i) => String(c).padEnd(widths[i])).join(' | ')} |`;
console.log(line(head));
console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`);
for (const r of rows) console.log(line(r));
