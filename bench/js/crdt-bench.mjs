// The CRDT comparison rows, measured in yjs or ywasm (the native side is
// bench/crdt-compare's crdt-bench, with the same rows and output):
//
//   node bench/js/crdt-bench.mjs --peer yjs|ywasm ROW [--runs N] [--trace FILE] [--input FILE]
//        [--state FILE] [--updates FILE] [--budget SECONDS]
//
// --budget: stop repeating a row once this much time went into it (at least
// one run); ywasm needs minutes for some rows.
//
// --state: the trace's final v1 state; --updates: its per-edit v1 updates
// (each as a 4-byte little-endian length and the bytes). Both are computed
// by this peer when not given; bench/run-crdt-compare makes them once so that
// every peer reads the same bytes and slow peers skip a long setup.
//
// Rows (times in ms, memory in bytes per document):
//   replay-per-edit  the trace, one transaction per edit, each v1 update encoded
//   replay-single    the trace in one transaction
//   apply-updates    the per-edit v1 updates applied one by one to a fresh document
//   load-state       the final v1 state applied to an empty document
//   encode-state     the full v1 state encoded
//   encode-sync2     the state encoded against the state vector half-way through
//   memory           resident growth per document from loading 20 copies of the state
//   apply-big        one big v1 update (--input FILE) applied to an empty document
//   random-edits     seeded random edits on a map, an array and nested texts,
//                    one transaction each with its update encoded
//   many-apply       the update from many clients (--input FILE, made by
//                    make-many-clients.mjs) applied to an empty document
//   many-memory      resident growth from that one apply (bytes)
//   many-edit        then one character typed into its text, the update
//                    encoded (ms per edit, the mean of 100)
//   many-sv          then its state vector encoded (ms each, the mean of 100)
//   many-reply       then what an edit request costs the daemon: one typed
//                    character, its update, and the reply's fingerprint
//                    (SHA-256 of the encoded state vector)
//   many-read        then a 5-character second text read whole
//   many-remote      then a collaborator's one-character update applied and
//                    the fingerprint a watch sends with it
//   pending-apply    250 updates of 64 one-character structs each applied to a
//                    document that lacks the client they all depend on
//
// Prints one JSON line: {"row":..,"peer":..,"unit":"ms"|"bytes","runs":[..],"state_bytes":..,"sha256":..}
// (the hash of the resulting state, so that the peers can be seen to agree).
import { createHash } from 'node:crypto'
import { readFileSync, writeFileSync } from 'node:fs'
import { loadYjs, loadYwasm, defaultTrace, readTrace, utf16Txns } from './peers.mjs'
import { replayYjs, replayYwasm } from './trace-replay.mjs'
import { randomEditsYjs, randomEditsYwasm } from './random-edits.mjs'

const sha = (u8) => createHash('sha256').update(u8).digest('hex')

export const writeUpdates = (file, ups) => {
  let n = 0
  for (const u of ups) n += 4 + u.length
  const out = Buffer.alloc(n)
  let at = 0
  for (const u of ups) {
    out.writeUInt32LE(u.length, at)
    out.set(u, at + 4)
    at += 4 + u.length
  }
  writeFileSync(file, out)
}

export const readUpdates = (file) => {
  const b = readFileSync(file)
  const ups = []
  for (let at = 0; at < b.length;) {
    const n = b.readUInt32LE(at)
    ups.push(new Uint8Array(b.buffer, b.byteOffset + at + 4, n))
    at += 4 + n
  }
  return ups
}

// One peer behind a common face.
const makePeer = async (name) => {
  if (name === 'yjs') {
    const Y = await loadYjs()
    return {
      replay: (txns, mode) => replayYjs(Y, txns, { clientId: 1, root: 'text', mode }),
      perEditUpdates: (txns) => {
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
        return ups
      },
      fresh: (clientId) => {
        const doc = new Y.Doc()
        if (clientId !== undefined) doc.clientID = clientId
        return doc
      },
      apply: (doc, u) => Y.applyUpdate(doc, u),
      // One character (or `what`) typed at `pos` in one transaction; the
      // bytes of its update (kept in `into` when given).
      typeOne: (doc, pos, root = 'text', what = 'x', into = null) => {
        let n = 0
        const on = (u) => { n += u.length; into?.push(u) }
        doc.on('update', on)
        doc.getText(root).insert(pos, what)
        doc.off('update', on)
        return n
      },
      // `f` in one transaction, its update kept in `into`.
      transact: (doc, f, into) => {
        const on = (u) => into.push(u)
        doc.on('update', on)
        doc.transact(f)
        doc.off('update', on)
      },
      encode: (doc, sv) => sv ? Y.encodeStateAsUpdate(doc, sv) : Y.encodeStateAsUpdate(doc),
      sv: (doc) => Y.encodeStateVector(doc),
      text: (doc) => doc.getText('text').toString(),
      randomEdits: (n) => randomEditsYjs(Y, n)
    }
  }
  const W = await loadYwasm()
  return {
    replay: (txns, mode) => replayYwasm(W, txns, { clientId: 1, root: 'text', mode }),
    perEditUpdates: (txns) => {
      const doc = new W.YDoc({ clientID: 1 })
      const text = doc.getText('text')
      const ups = []
      for (const ps of txns) {
        const txn = doc.beginTransaction()
        for (const [pos, del, ins] of ps) {
          if (del) text.delete(pos, del, txn)
          if (ins) text.insert(pos, ins, undefined, txn)
        }
        txn.commit()
        ups.push(txn.encodeUpdate())
        txn.free()
      }
      return ups
    },
    fresh: () => new W.YDoc({}),
    apply: (doc, u) => W.applyUpdate(doc, u, undefined),
    encode: (doc, sv) => sv ? W.encodeStateAsUpdate(doc, sv) : W.encodeStateAsUpdate(doc),
    sv: (doc) => W.encodeStateVector(doc),
    text: (doc) => doc.getText('text').toString(),
    randomEdits: (n) => randomEditsYwasm(W, n)
  }
}

const main = async () => {
  const opts = { peer: 'yjs', runs: 5, trace: defaultTrace, input: null, row: null, edits: 20000, state: null, updates: null }
  const args = process.argv.slice(2)
  for (let i = 0; i < args.length; i++) {
    const a = args[i]
    if (a === '--peer') opts.peer = args[++i]
    else if (a === '--runs') opts.runs = Number(args[++i])
    else if (a === '--trace') opts.trace = args[++i]
    else if (a === '--input') opts.input = args[++i]
    else if (a === '--edits') opts.edits = Number(args[++i])
    else if (a === '--state') opts.state = args[++i]
    else if (a === '--updates') opts.updates = args[++i]
    else if (a === '--budget') opts.budget = Number(args[++i])
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`)
    else opts.row = a
  }
  const P = await makePeer(opts.peer)
  const runs = []
  const started = performance.now()
  // Repetitions left: all of them, or fewer once the budget is spent.
  const more = (i) => i < opts.runs && (i === 0 || !opts.budget || performance.now() - started < opts.budget * 1000)
  let state = null
  let unit = 'ms'
  // The memory row reads no trace when given the state: the parsed trace
  // would leave heap behind for the documents to reuse.
  const noTrace = ['apply-big', 'random-edits', 'read-edited', 'pending-apply'].includes(opts.row) || opts.row.startsWith('many-') || (opts.row === 'memory' && opts.state)
  const trace = noTrace ? null : readTrace(opts.trace)
  const txns = trace && utf16Txns(trace)
  const time = (f) => { const t0 = performance.now(); f(); return performance.now() - t0 }
  const finalState = () => opts.state ? new Uint8Array(readFileSync(opts.state)) : P.replay(txns, 'single').state
  const perEditUpdates = () => opts.updates ? readUpdates(opts.updates) : P.perEditUpdates(txns)

  switch (opts.row) {
    case 'replay-per-edit':
    case 'replay-single':
      for (let i = 0; more(i); i++) {
        const r = P.replay(txns, opts.row === 'replay-single' ? 'single' : 'per-edit')
        if (r.text !== trace.endContent) throw new Error('final text differs from endContent')
        runs.push(r.ms)
        state = r.state
      }
      break
    case 'apply-updates': {
      const ups = perEditUpdates()
      for (let i = 0; more(i); i++) {
        const doc = P.fresh()
        runs.push(time(() => { for (const u of ups) P.apply(doc, u) }))
        if (P.text(doc) !== trace.endContent) throw new Error('final text differs from endContent')
        state = P.encode(doc)
      }
      break
    }
    case 'load-state': {
      const s = finalState()
      for (let i = 0; more(i); i++) {
        const doc = P.fresh()
        runs.push(time(() => P.apply(doc, s)))
        if (P.text(doc) !== trace.endContent) throw new Error('final text differs from endContent')
        state = P.encode(doc)
      }
      break
    }
    case 'encode-state':
    case 'encode-sync2': {
      const s = finalState()
      const doc = P.fresh()
      P.apply(doc, s)
      let sv
      if (opts.row === 'encode-sync2') {
        const half = P.fresh()
        const ups = perEditUpdates()
        for (const u of ups.slice(0, ups.length >> 1)) P.apply(half, u)
        sv = P.sv(half)
      }
      for (let i = 0; more(i); i++) runs.push(time(() => { state = P.encode(doc, sv) }))
      break
    }
    case 'memory': {
      unit = 'bytes'
      const s = finalState()
      const keep = []
      globalThis.gc?.()
      const before = process.memoryUsage().rss
      for (let i = 0; i < 20; i++) {
        const doc = P.fresh()
        P.apply(doc, s)
        keep.push(doc)
      }
      globalThis.gc?.()
      runs.push((process.memoryUsage().rss - before) / 20)
      state = P.encode(keep[19])
      break
    }
    case 'apply-big': {
      if (!opts.input) throw new Error('apply-big needs --input FILE')
      const u = new Uint8Array(readFileSync(opts.input))
      for (let i = 0; more(i); i++) {
        const doc = P.fresh()
        runs.push(time(() => P.apply(doc, u)))
        state = P.encode(doc)
      }
      break
    }
    case 'many-apply':
    case 'many-memory':
    case 'many-edit':
    case 'many-sv':
    case 'many-reply':
    case 'many-read':
    case 'many-remote': {
      if (!opts.input) throw new Error(`${opts.row} needs --input FILE`)
      const u = new Uint8Array(readFileSync(opts.input))
      if (opts.row === 'many-apply') {
        for (let i = 0; more(i); i++) {
          const doc = P.fresh()
          runs.push(time(() => P.apply(doc, u)))
          state = P.encode(doc)
        }
        break
      }
      if (opts.row === 'many-memory') {
        unit = 'bytes'
        globalThis.gc?.()
        const before = process.memoryUsage().rss
        const doc = P.fresh()
        P.apply(doc, u)
        globalThis.gc?.()
        runs.push(process.memoryUsage().rss - before)
        state = P.encode(doc)
        break
      }
      // The daemon's work per request: the reply's fingerprint is the
      // SHA-256 of the encoded state vector.
      const fingerprint = (doc) => createHash('sha256').update(P.sv(doc)).digest('hex').length
      const doc = P.fresh(1)
      P.apply(doc, u)
      if (opts.row === 'many-read') P.typeOne(doc, 0, 'note', 'hello')
      const peer = P.fresh(2)
      if (opts.row === 'many-remote') P.apply(peer, u)
      const each = 100
      let seed = 7
      const nextPos = (length) => {
        seed = (Math.imul(seed, 1103515245) + 12345) >>> 0
        return (seed >>> 8) % (length + 1)
      }
      for (let i = 0; more(i); i++) {
        let bytes = 0
        const remote = []
        if (opts.row === 'many-remote') {
          for (let k = 0; k < each; k++) P.typeOne(peer, nextPos(peer.getText('text').length), 'text', 'x', remote)
        }
        runs.push(time(() => {
          for (let k = 0; k < each; k++) {
            if (opts.row === 'many-sv') { bytes += P.sv(doc).length; continue }
            if (opts.row === 'many-read') { bytes += doc.getText('note').toString().length; continue }
            if (opts.row === 'many-remote') { P.apply(doc, remote[k]); bytes += fingerprint(doc); continue }
            bytes += P.typeOne(doc, nextPos(doc.getText('text').length))
            if (opts.row === 'many-reply') bytes += fingerprint(doc)
          }
        }) / each)
        if (bytes === 0) throw new Error('nothing encoded')
      }
      state = P.encode(doc)
      break
    }
    case 'pending-apply': {
      // The same updates as the native side: client 3 types one character,
      // client 4 (who saw it) then sends 250 updates of 64 characters typed
      // at seeded places after it; a fresh document gets client 4's only.
      const missing = P.fresh(3)
      P.typeOne(missing, 0, 'text', 'm')
      const writer = P.fresh(4)
      P.apply(writer, P.encode(missing))
      const updates = []
      let seed = 11
      for (let k = 0; k < 250; k++) {
        P.transact(writer, () => {
          const t = writer.getText('text')
          for (let j = 0; j < 64; j++) {
            seed = (Math.imul(seed, 1103515245) + 12345) >>> 0
            t.insert(1 + (seed >>> 8) % t.length, 'p')
          }
        }, updates)
      }
      for (let i = 0; more(i); i++) {
        const doc = P.fresh()
        runs.push(time(() => { for (const u of updates) P.apply(doc, u) }))
        state = P.encode(doc)
      }
      break
    }
    case 'read-edited': {
      if (!opts.state) throw new Error('read-edited needs --state FILE')
      const doc = P.fresh()
      P.apply(doc, new Uint8Array(readFileSync(opts.state)))
      for (let i = 0; more(i); i++) runs.push(time(() => { if (P.text(doc).length === 0) throw new Error('no text') }))
      state = P.encode(doc)
      break
    }
    case 'random-edits':
      for (let i = 0; more(i); i++) {
        const r = P.randomEdits(opts.edits)
        runs.push(r.ms)
        state = r.state
      }
      break
    default:
      throw new Error(`unknown row ${opts.row}`)
  }
  process.stdout.write(JSON.stringify({
    row: opts.row, peer: opts.peer, unit, runs: runs.map(x => Number(x.toFixed(3))),
    state_bytes: state.length, sha256: sha(state)
  }) + '\n')
}

if (import.meta.url === `file://${process.argv[1]}`) await main()
