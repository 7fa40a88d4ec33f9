// Runs the CRDT comparison rows for ycrdt (crdt-bench from a build), yjs and
// ywasm side by side and prints a table of medians and ratios with each
// row's goal. Started by bench/run-crdt-compare; see there for options.
import { spawnSync } from 'node:child_process'
import { existsSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { repoRoot, median, defaultTrace, loadYjs, readTrace, utf16Txns } from './peers.mjs'
import { makeBigUpdate } from './make-big-update.mjs'
import { makeEditedText } from './make-edited-text.mjs'
import { makeManyClients } from './make-many-clients.mjs'
import { writeUpdates } from './crdt-bench.mjs'

const ROWS = [
  'replay-per-edit', 'replay-single', 'apply-updates', 'load-state',
  'encode-state', 'encode-sync2', 'memory', 'apply-big', 'apply-big-first', 'random-edits', 'read-edited',
  'many-apply', 'many-memory', 'many-edit', 'many-sv', 'many-reply', 'many-read', 'many-remote',
  'pending-apply'
]
// Rows about the update from many clients: yjs is their yardstick (ywasm
// is left out of them).
const MANY = ['many-apply', 'many-memory', 'many-edit', 'many-sv', 'many-reply', 'many-read', 'many-remote']
const LABEL = {
  'replay-per-edit': 'trace replay, one txn per edit, updates encoded',
  'replay-single': 'trace replay in one transaction',
  'apply-updates': 'apply the per-edit updates one by one',
  'load-state': 'load the final v1 state',
  'encode-state': 'encode the full v1 state',
  'encode-sync2': 'encode sync step 2 against half-way sv',
  memory: 'resident memory per loaded document',
  'apply-big': 'apply one ~10 MB v1 update',
  'apply-big-first': 'the same, first apply in a fresh process',
  'random-edits': 'random map/array/nested-text edits (20k txns)',
  'read-edited': 'whole text of 10 M characters after 200k inserts',
  'many-apply': 'apply an update from N clients (--clients N)',
  'many-memory': 'resident growth from that apply',
  'many-edit': 'then one typed character, update encoded',
  'many-sv': 'then one state vector encoded',
  'many-reply': 'then an edit with its reply\'s fingerprint',
  'many-read': 'then a 5-character second text read',
  'many-remote': 'then a collaborator\'s edit and its fingerprint',
  'pending-apply': '250 updates of 64 structs waiting on a missing client'
}

const opts = {
  runs: 5,
  rows: ROWS,
  peers: ['ycrdt', 'yjs', 'ywasm'],
  build: process.env.QM_BUILD_DIR || join(repoRoot, 'build'),
  budget: 120,
  trace: defaultTrace,
  clients: 100000
}
const args = process.argv.slice(2)
for (let i = 0; i < args.length; i++) {
  const a = args[i]
  if (a === '--runs') opts.runs = Math.max(1, Number(args[++i]))
  else if (a === '--rows') opts.rows = args[++i].split(',')
  else if (a === '--peers') opts.peers = args[++i].split(',')
  else if (a === '--build') opts.build = args[++i]
  else if (a === '--trace') opts.trace = args[++i]
  else if (a === '--budget') opts.budget = Number(args[++i])
  else if (a === '--clients') opts.clients = Number(args[++i])
  else { console.error(`unknown option ${a}`); process.exit(2) }
}

const nativeBin = join(opts.build, 'bench', 'crdt-compare', 'crdt-bench')
if (opts.peers.includes('ycrdt') && !existsSync(nativeBin)) {
  console.error(`note: ${nativeBin} is not built (cmake --build ${opts.build} --target crdt-bench); ycrdt left out`)
  opts.peers = opts.peers.filter(p => p !== 'ycrdt')
}

// An input document made once with yjs and kept in the temporary
// directory between runs (`what` names it in the progress note).
const madeOnce = (name, what, make) => async () => {
  const file = join(tmpdir(), name)
  if (!existsSync(file)) {
    process.stderr.write(`making ${what} (${file})...\n`)
    writeFileSync(file, await make())
  }
  return file
}
const bigUpdate = madeOnce('ycrdt-bench-big-update-v1.bin', 'the big update', makeBigUpdate)
const editedText = madeOnce('ycrdt-bench-edited-text-v1.bin', 'the edited text', makeEditedText)
const manyClients = () => madeOnce(`ycrdt-bench-many-clients-${opts.clients}-v1.bin`, `the update from ${opts.clients} clients`,
  () => makeManyClients(opts.clients))()

// The trace's final state and per-edit updates, made once with yjs and read
// by every peer (the same bytes for all, and no slow setup per process).
let prepared = null
const prepare = async () => {
  if (prepared) return prepared
  const Y = await loadYjs()
  const txns = utf16Txns(readTrace(opts.trace))
  const doc = new Y.Doc()
  doc.clientID = 1
  const text = doc.getText('text')
  const ups = []
  doc.on('update', (u) => ups.push(u))
  for (const ps of txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of ps) {
        if (del) text.delete(pos, del)
        if (ins) text.insert(pos, ins)
      }
    })
  }
  const dir = tmpdir()
  prepared = { state: join(dir, `ycrdt-bench-state-${process.pid}.bin`), updates: join(dir, `ycrdt-bench-updates-${process.pid}.bin`) }
  writeFileSync(prepared.state, Y.encodeStateAsUpdate(doc))
  writeUpdates(prepared.updates, ups)
  process.on('exit', () => { for (const f of Object.values(prepared)) try { rmSync(f) } catch {} })
  return prepared
}

const runOnce = async (peer, row, runs) => {
  const extra = ['--trace', opts.trace]
  if (['apply-updates', 'load-state', 'encode-state', 'encode-sync2', 'memory'].includes(row)) {
    const p = await prepare()
    extra.push('--state', p.state, '--updates', p.updates)
  }
  if (row === 'apply-big' || row === 'apply-big-first') extra.push('--input', await bigUpdate())
  if (row === 'read-edited') extra.push('--state', await editedText())
  if (MANY.includes(row)) extra.push('--input', await manyClients())
  // The first apply is the apply row run once in a fresh process.
  const name = row === 'apply-big-first' ? 'apply-big' : row
  const cmd = peer === 'ycrdt'
    ? [nativeBin, [name, '--runs', String(runs), ...extra]]
    : [process.execPath, ['--expose-gc', join(repoRoot, 'bench', 'js', 'crdt-bench.mjs'), '--peer', peer, name, '--runs', String(runs), '--budget', String(opts.budget), ...extra]]
  const r = spawnSync(cmd[0], cmd[1], { encoding: 'utf8', maxBuffer: 16 << 20 })
  if (r.status !== 0) throw new Error(`${peer} ${row} failed (${r.status ?? r.signal}): ${r.stderr}`)
  return JSON.parse(r.stdout.trim().split('\n').pop())
}

// Memory and the first apply are measured once per fresh process; other
// times in one process.
const measure = async (peer, row) => {
  if (row !== 'memory' && row !== 'apply-big-first' && row !== 'many-memory') return runOnce(peer, row, opts.runs)
  let last = null
  const runs = []
  for (let i = 0; i < opts.runs; i++) {
    last = await runOnce(peer, row, 1)
    runs.push(...last.runs)
  }
  return { ...last, runs }
}

const results = {}
for (const row of opts.rows) {
  results[row] = {}
  for (const peer of opts.peers) {
    if (peer === 'ywasm' && (MANY.includes(row) || row === 'pending-apply')) continue
    process.stderr.write(`${row} / ${peer}...\n`)
    try {
      const r = await measure(peer, row)
      results[row][peer] = { ...r, median: median(r.runs) }
    } catch (e) {
      results[row][peer] = { error: e.message.split('\n')[0] }
    }
  }
}

const fmt = (row, v, n) => {
  if (v === undefined) return '—'
  const few = n !== undefined && n < opts.runs ? ` (n=${n})` : ''
  if (row === 'memory' || row === 'many-memory') return `${(v / 1048576).toFixed(2)} MB${few}`
  return (v >= 100 ? `${v.toFixed(0)} ms` : `${v.toFixed(2)} ms`) + few
}
const med = (row, peer) => results[row]?.[peer]?.median
const ratio = (a, b) => (a === undefined || b === undefined) ? undefined : a / b
const rfmt = (x) => x === undefined ? '—' : x < 0.1 ? `1/${(1 / x).toFixed(0)}` : x.toFixed(2)

// Each goal: [text, test(ours, yjs, ywasm, all)]
const GOALS = {
  'replay-per-edit': ['≤ 1/10 yjs, ≤ 1/100 ywasm', (o, y, w) => o <= y / 10 && (w === undefined || o <= w / 100)],
  'replay-single': ['≤ 1.5 × own per-edit', (o) => o <= 1.5 * med('replay-per-edit', 'ycrdt')],
  'apply-updates': ['≤ 1/10 yjs', (o, y) => o <= y / 10],
  'load-state': ['≤ 1/7 yjs', (o, y) => o <= y / 7],
  'encode-state': ['≤ 1/5 yjs', (o, y) => o <= y / 5],
  'encode-sync2': ['≤ 1/5 yjs', (o, y) => o <= y / 5],
  memory: ['≤ 1.5 MB, < yjs, < ywasm', (o, y, w) => o <= 1.5 * 1048576 && o < y && (w === undefined || o < w)],
  'apply-big': ['≤ 1/10 yjs', (o, y) => o <= y / 10],
  'apply-big-first': ['≤ 1/10 yjs', (o, y) => o <= y / 10],
  'random-edits': ['(coverage)', null],
  'read-edited': ['≤ yjs', (o, y) => o <= y],
  'many-apply': ['≤ yjs', (o, y) => o <= y],
  'many-memory': ['≤ yjs', (o, y) => o <= y],
  'many-edit': ['≤ yjs', (o, y) => o <= y],
  'many-sv': ['≤ yjs', (o, y) => o <= y],
  'many-reply': ['≤ 1/10 yjs', (o, y) => o <= y / 10],
  'many-read': ['≤ yjs', (o, y) => o <= y],
  'many-remote': ['≤ 1/10 yjs', (o, y) => o <= y / 10],
  'pending-apply': ['≤ 1/10 yjs', (o, y) => o <= y / 10]
}

const lines = []
lines.push(`CRDT comparison: medians of ${opts.runs} runs (fewer where marked n=: that peer's row ran past its ${opts.budget} s budget); ycrdt from ${opts.build}; yjs 13.6.33 and ywasm 0.18.3 in Node ${process.version}`)
lines.push('')
lines.push('| measure | ycrdt | yjs | ywasm | ycrdt/yjs | ycrdt/ywasm | goal | met |')
lines.push('|---|---|---|---|---|---|---|---|')
for (const row of opts.rows) {
  const o = med(row, 'ycrdt')
  const y = med(row, 'yjs')
  const w = med(row, 'ywasm')
  const [goal, test] = GOALS[row] || ['', null]
  let met = '—'
  if (test && o !== undefined && y !== undefined) {
    try { met = test(o, y, w) ? 'yes' : 'NO' } catch { met = '—' }
  }
  const n = (peer) => results[row]?.[peer]?.runs?.length
  lines.push(`| ${LABEL[row] || row} | ${fmt(row, o, n('ycrdt'))} | ${fmt(row, y, n('yjs'))} | ${fmt(row, w, n('ywasm'))} | ${rfmt(ratio(o, y))} | ${rfmt(ratio(o, w))} | ${goal} | ${met} |`)
}
lines.push('')
// Do the states agree? ycrdt must equal yjs byte for byte; ywasm writes
// JavaScript numbers differently, so its hash may differ on number rows.
for (const row of opts.rows) {
  const rs = results[row]
  const notes = []
  for (const peer of opts.peers) {
    if (rs[peer]?.error) notes.push(`${peer} failed: ${rs[peer].error}`)
  }
  if (rs.ycrdt?.sha256 && rs.yjs?.sha256 && rs.ycrdt.sha256 !== rs.yjs.sha256) {
    notes.push(`ycrdt state differs from yjs (${rs.ycrdt.state_bytes} vs ${rs.yjs.state_bytes} bytes)`)
  }
  if (notes.length) lines.push(`- ${row}: ${notes.join('; ')}`)
}
console.log(lines.join('\n'))
