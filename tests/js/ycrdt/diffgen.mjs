// Command-line companion of the differential test, for hunting a
// disagreement by hand:
//
//   node tests/js/ycrdt/diffgen.mjs write SEED [OUT.json] [--features a,b] [--steps N] [--peers N]
//       writes one op log (default oplog-SEED.json in the current folder)
//   node tests/js/ycrdt/diffgen.mjs run FROM [TO] [--keep-going]
//       generates seeds FROM..TO and runs the native runner on each
//       (QM_BUILD_DIR must point at a build with ycrdt-diff-runner);
//       --keep-going: differing updates are listed and the replay goes on
//   node tests/js/ycrdt/diffgen.mjs decode HEX...
//       prints the structs and delete set of v1 updates, as yjs reads them
//   node tests/js/ycrdt/diffgen.mjs peer LOG.json PEER EVENT
//       replays one peer of a log in yjs up to an event and prints its state
//       vector, pending structs, and what applying that event emits
//   node tests/js/ycrdt/diffgen.mjs items LOG.json PEER EVENT PATH-JSON
//       the item list (ids, lengths, deleted, content) of one type, as yjs
//       has it on that peer just before the event, e.g. '["xml",2]'
//   node tests/js/ycrdt/diffgen.mjs shrink SEED
//       narrows a failing seed to few steps, features and peers and prints
//       the op sequence with the runner's report
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import * as Y from 'yjs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { generateLog, runOp, opFromLog, fromHex } from './oplog.mjs'
import { runnerPath, writeLog, runLog, shrink, opSummary } from './difftool.mjs'

const args = process.argv.slice(2)
const opts = {}
const pos = []
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--features') opts.features = args[++i].split(',')
  else if (args[i] === '--steps') opts.steps = Number(args[++i])
  else if (args[i] === '--peers') opts.peers = Number(args[++i])
  else if (args[i] === '--keep-going') opts.keepGoing = true
  else pos.push(args[i])
}
const [cmd, a, b] = pos
// A peer's yjs document just before event `upto`, its roots typed when the
// generator typed them.
function rootOf (doc, log, name) {
  const kind = log.roots[name]
  return kind === 'text' ? doc.getText(name) : kind === 'map' ? doc.getMap(name) : kind === 'array' ? doc.getArray(name) : doc.getXmlFragment(name)
}
function replayPeer (log, p, upto) {
  const doc = new Y.Doc({ gc: log.gc })
  doc.clientID = log.peers[p].client
  for (let i = 0; i < upto; i++) {
    const e = log.events[i]
    if (e.peer !== p) continue
    if (e.e !== 'apply' && e.e !== 'sync') for (const name of Object.keys(log.roots)) rootOf(doc, log, name)
    if (e.e === 'txn') doc.transact(() => { for (const op of e.ops) runOp(doc, log.roots, opFromLog(op)) })
    else if (e.e === 'apply' || e.e === 'sync') Y.applyUpdate(doc, fromHex(e.update))
  }
  return doc
}
const rep = (k, v) => typeof v === 'bigint' ? String(v) : v
const id = (x) => x ? `${x.client}:${x.clock}` : '-'
function printUpdate (u, indent = '') {
  for (const s of u.structs) {
    let line = `${indent}${s.constructor.name} ${id(s.id)} len ${s.length}`
    if (s.content) {
      // A type not in a document cannot be read (yjs warns): name it only.
      const shown = s.content.constructor.name === 'ContentType' ? s.content.type.constructor.name : JSON.stringify(s.content.getContent?.() ?? null, rep)?.slice(0, 80)
      line += ` ${s.content.constructor.name} ${shown}`
      if (s.content.key !== undefined) line += ` ${s.content.key}=${JSON.stringify(s.content.value)}`
      line += ` origin ${id(s.origin)} right ${id(s.rightOrigin)} parent ${typeof s.parent === 'string' ? s.parent : id(s.parent)}${s.parentSub !== null ? ' sub ' + s.parentSub : ''}`
    }
    console.log(line)
  }
  console.log(`${indent}deletes ${JSON.stringify([...u.ds.clients].map(([c, r]) => [c, r.map(x => [x.clock, x.len])]))}`)
}
const needRunner = () => {
  const r = runnerPath()
  if (!r.path) { console.error(r.why); process.exit(2) }
  return r.path
}

if (cmd === 'write') {
  const log = generateLog(Number(a), opts)
  const file = writeLog('', log, resolve(b ?? `oplog-${a}.json`))
  console.log(file)
} else if (cmd === 'run') {
  const runner = needRunner()
  const dir = mkdtempSync(join(tmpdir(), 'ycrdt-diff-'))
  let failed = 0
  const to = Number(b ?? a)
  for (let s = Number(a); s <= to; s++) {
    const file = writeLog(dir, generateLog(s, opts))
    const r = runLog(runner, file, false, opts.keepGoing)
    process.stdout.write(opts.keepGoing ? r.output : r.output.split('\n')[0] + '\n')
    if (!r.ok) failed++
  }
  console.log(`${to - Number(a) + 1} seeds, ${failed} failed; logs in ${dir}`)
  process.exit(failed ? 1 : 0)
} else if (cmd === 'shrink') {
  const runner = needRunner()
  const dir = mkdtempSync(join(tmpdir(), 'ycrdt-shrink-'))
  const r = shrink(runner, dir, Number(a), opts)
  if (!r) { console.log(`seed ${a} passes`); rmSync(dir, { recursive: true }); process.exit(0) }
  const ev = Number((r.output.match(/event=#(\d+)/) || [])[1] ?? Infinity)
  console.log(`seed ${a} with ${JSON.stringify(r.options)} (log ${r.file})`)
  console.log(r.output.trim())
  console.log(opSummary(r.log, ev))
} else if (cmd === 'decode') {
  for (const h of pos.slice(1)) printUpdate(Y.decodeUpdate(fromHex(h)))
} else if (cmd === 'items') {
  const log = JSON.parse(readFileSync(a))
  const doc = replayPeer(log, Number(b), Number(pos[3]))
  const path = JSON.parse(pos[4])
  let t = rootOf(doc, log, path[0])
  for (const step of path.slice(1)) t = t.get(step)
  for (let it = t._start; it !== null; it = it.right) {
    const c = it.content
    let what = c.constructor.name
    if (c.str !== undefined) what += ' ' + JSON.stringify(c.str)
    else if (c.key !== undefined) what += ` ${c.key}=${JSON.stringify(c.value)}`
    else if (c.embed !== undefined) what += ' ' + JSON.stringify(c.embed)
    console.log(`${id(it.id)} len ${it.length}${it.deleted ? ' deleted' : ''}${it.countable ? '' : ' (not counted)'} ${what}`)
  }
} else if (cmd === 'peer') {
  const log = JSON.parse(readFileSync(a))
  const p = Number(b)
  const upto = Number(pos[3])
  const doc = replayPeer(log, p, upto)
  const pending = (d) => {
    const ps = d.store.pendingStructs
    console.log('  pending structs:', ps ? JSON.stringify([...ps.missing]) + ' missing' : 'none', '| pending deletes:', d.store.pendingDs ? 'yes' : 'none')
    if (ps) printUpdate(Y.decodeUpdateV2(ps.update), '    ')
  }
  console.log(`peer ${p} (client ${doc.clientID}) before event #${upto}: sv ${JSON.stringify([...Y.decodeStateVector(Y.encodeStateVector(doc))])}`)
  pending(doc)
  const ev = log.events[upto]
  if (ev && ev.peer === p && (ev.e === 'apply' || ev.e === 'sync')) {
    console.log(`event #${upto} ${ev.e} applies:`)
    printUpdate(Y.decodeUpdate(fromHex(ev.update)), '    ')
    const out = []
    doc.on('update', u => out.push(u))
    Y.applyUpdate(doc, fromHex(ev.update))
    console.log('after it:')
    pending(doc)
    out.forEach((u, i) => { console.log(`  emitted update ${i}:`); printUpdate(Y.decodeUpdate(u), '    ') })
  }
} else {
  console.error('usage: diffgen.mjs write SEED [OUT] | run FROM [TO] [--keep-going] | shrink SEED | decode HEX... | peer LOG PEER EVENT  [--features a,b] [--steps N] [--peers N]')
  process.exit(2)
}
