// Benchmark aid (not a test): compares two heap snapshots of one page, such as the ones
// use.bench.mjs writes with USE_SNAPSHOTS. It prints the self sizes by kind (compiled code, the
// engine's native objects, the page's own data) and the constructors and closures whose count or
// size grew most; with PATHS=<type:name> (e.g. "object:Object"), a shortest retainer path of each
// object of that group that the later snapshot holds and the earlier did not (ids are kept for
// the page's life, so a new id is a new object).
//   node e2e/bench/heap-compare.mjs <earlier.heapsnapshot> <later.heapsnapshot> [rows = 30]
import { readFileSync } from 'node:fs';

function load(file) {
  const snapshot = JSON.parse(readFileSync(file, 'utf8'));
  const meta = snapshot.snapshot.meta;
  const nf = meta.node_fields;
  const ef = meta.edge_fields;
  const at = (fields, name) => fields.indexOf(name);
  const N = nf.length;
  const E = ef.length;
  const { nodes, edges, strings } = snapshot;
  const count = nodes.length / N;
  const kinds = meta.node_types[0];
  const edgeKinds = meta.edge_types[0];
  const node = (i) => {
    const type = kinds[nodes[i * N + at(nf, 'type')]];
    const named = !/string|number/.test(type);
    return {
      type,
      name: named ? strings[nodes[i * N + at(nf, 'name')]].slice(0, 70) : '',
      id: nodes[i * N + at(nf, 'id')],
      size: nodes[i * N + at(nf, 'self_size')],
    };
  };
  const firstEdge = new Uint32Array(count + 1);
  for (let i = 0, e = 0; i < count; i++) {
    firstEdge[i] = e;
    e += nodes[i * N + at(nf, 'edge_count')] * E;
    firstEdge[i + 1] = e;
  }
  // A shortest strong retainer of every node, from the root.
  const parent = new Int32Array(count).fill(-1);
  const parentEdge = new Int32Array(count).fill(-1);
  const queue = [0];
  for (let head = 0; head < queue.length; head++) {
    const i = queue[head];
    for (let e = firstEdge[i]; e < firstEdge[i + 1]; e += E) {
      if (edgeKinds[edges[e + at(ef, 'type')]] === 'weak') continue;
      const to = edges[e + at(ef, 'to_node')] / N;
      if (to !== 0 && parent[to] < 0) {
        parent[to] = i;
        parentEdge[to] = e;
        queue.push(to);
      }
    }
  }
  const edgeName = (e) => {
    const kind = edgeKinds[edges[e + at(ef, 'type')]];
    const value = edges[e + at(ef, 'name_or_index')];
    return kind === 'element' || kind === 'hidden' ? `[${value}]` : strings[value];
  };
  const path = (i) => {
    const steps = [];
    for (let k = i; parent[k] >= 0 && steps.length < 16; k = parent[k]) {
      const p = node(parent[k]);
      steps.push(`${p.type}:${p.name.slice(0, 40)}.${String(edgeName(parentEdge[k])).slice(0, 30)}`);
    }
    return steps.reverse().join(' > ');
  };
  return { count, node, path };
}

function kindOf(type) {
  if (type === 'code') return 'code';
  if (type === 'native' || type === 'synthetic') return 'native';
  return 'data';
}

function totals(heap) {
  const byKind = { code: 0, native: 0, data: 0 };
  const byGroup = new Map();
  for (let i = 0; i < heap.count; i++) {
    const n = heap.node(i);
    byKind[kindOf(n.type)] += n.size;
    const key = `${n.type}:${n.name}`;
    const group = byGroup.get(key) ?? { count: 0, size: 0 };
    group.count += 1;
    group.size += n.size;
    byGroup.set(key, group);
  }
  return { byKind, byGroup };
}

const [earlierFile, laterFile, rowsArg] = process.argv.slice(2);
if (!laterFile) {
  console.error('usage: node e2e/bench/heap-compare.mjs <earlier.heapsnapshot> <later.heapsnapshot> [rows]');
  process.exit(2);
}
const KiB = (bytes) => Math.round(bytes / 1024);
const earlier = load(earlierFile);
const later = load(laterFile);
const a = totals(earlier);
const b = totals(later);
for (const kind of ['code', 'native', 'data']) {
  console.log(`${kind.padEnd(6)} ${KiB(a.byKind[kind])} -> ${KiB(b.byKind[kind])} KiB`);
}
const rows = [...new Set([...a.byGroup.keys(), ...b.byGroup.keys()])].map((key) => {
  const before = a.byGroup.get(key) ?? { count: 0, size: 0 };
  const after = b.byGroup.get(key) ?? { count: 0, size: 0 };
  return { key, count: after.count - before.count, size: after.size - before.size, now: after.count };
});
rows.sort((x, y) => y.size - x.size || y.count - x.count);
console.log('count+  KiB+   count  type:name');
for (const row of rows.slice(0, Number(rowsArg ?? 30))) {
  console.log(`${String(row.count).padStart(6)} ${String(KiB(row.size)).padStart(5)} ${String(row.now).padStart(7)}  ${row.key}`);
}
if (process.env.PATHS) {
  const seen = new Set();
  for (let i = 0; i < earlier.count; i++) seen.add(earlier.node(i).id);
  for (let i = 0; i < later.count; i++) {
    const n = later.node(i);
    if (!seen.has(n.id) && `${n.type}:${n.name}` === process.env.PATHS) console.log(later.path(i));
  }
}
