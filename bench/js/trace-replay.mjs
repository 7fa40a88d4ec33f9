// Replays an editing trace into yjs or ywasm, the JavaScript counterpart of
// the native trace-replay program, and prints the same one-line JSON:
//   {"replay_ms":..., "state_bytes":..., "sha256":...}
//
//   node bench/js/trace-replay.mjs [--peer yjs|ywasm] [--client-id N]
//        [--root NAME] [--mode per-edit|single] [--state-out FILE] [TRACE.json.gz]
//
// per-edit: one transaction per trace transaction, each one's v1 update
// encoded (as a peer sending every keystroke would); single: the whole trace
// in one transaction. The final text is checked against endContent.
import { createHash } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { loadYjs, loadYwasm, defaultTrace, readTrace, utf16Txns } from './peers.mjs'

export const replayYjs = (Y, txns, { clientId, root, mode }) => {
  const doc = new Y.Doc()
  doc.clientID = clientId
  const text = doc.getText(root)
  let updates = 0
  const start = performance.now()
  if (mode === 'single') {
    doc.transact(() => {
      for (const ps of txns) for (const [pos, del, ins] of ps) {
        if (del) text.delete(pos, del)
        if (ins) text.insert(pos, ins)
      }
    })
  } else {
    doc.on('update', (u) => { updates += u.length })
    for (const ps of txns) {
      doc.transact(() => {
        for (const [pos, del, ins] of ps) {
          if (del) text.delete(pos, del)
          if (ins) text.insert(pos, ins)
        }
      })
    }
  }
  const ms = performance.now() - start
  return { ms, doc, text: text.toString(), state: Y.encodeStateAsUpdate(doc), updates }
}

export const replayYwasm = (W, txns, { clientId, root, mode }) => {
  const doc = new W.YDoc({ clientID: clientId, gc: true })
  const text = doc.getText(root)
  let updates = 0
  const start = performance.now()
  if (mode === 'single') {
    const txn = doc.beginTransaction()
    for (const ps of txns) for (const [pos, del, ins] of ps) {
      if (del) text.delete(pos, del, txn)
      if (ins) text.insert(pos, ins, undefined, txn)
    }
    txn.commit()
    txn.free()
  } else {
    for (const ps of txns) {
      const txn = doc.beginTransaction()
      for (const [pos, del, ins] of ps) {
        if (del) text.delete(pos, del, txn)
        if (ins) text.insert(pos, ins, undefined, txn)
      }
      txn.commit()
      updates += txn.encodeUpdate().length
      txn.free()
    }
  }
  const ms = performance.now() - start
  return { ms, doc, text: text.toString(), state: W.encodeStateAsUpdate(doc), updates }
}

const main = async () => {
  const opts = { peer: 'yjs', clientId: 1, root: 'text', mode: 'per-edit', stateOut: null, file: defaultTrace }
  const args = process.argv.slice(2)
  for (let i = 0; i < args.length; i++) {
    const a = args[i]
    if (a === '--peer') opts.peer = args[++i]
    else if (a === '--client-id') opts.clientId = Number(args[++i])
    else if (a === '--root') opts.root = args[++i]
    else if (a === '--mode') opts.mode = args[++i]
    else if (a === '--state-out') opts.stateOut = args[++i]
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`)
    else opts.file = a
  }
  if (!['per-edit', 'single'].includes(opts.mode)) throw new Error(`unknown mode ${opts.mode}`)
  const trace = readTrace(opts.file)
  const txns = utf16Txns(trace)
  const r = opts.peer === 'ywasm'
    ? replayYwasm(await loadYwasm(), txns, opts)
    : replayYjs(await loadYjs(), txns, opts)
  if (r.text !== trace.endContent) {
    process.stderr.write('final text differs from endContent\n')
    process.exit(1)
  }
  if (opts.stateOut) writeFileSync(opts.stateOut, r.state)
  const sha256 = createHash('sha256').update(r.state).digest('hex')
  process.stdout.write(JSON.stringify({ replay_ms: Number(r.ms.toFixed(3)), state_bytes: r.state.length, sha256 }) + '\n')
}

if (import.meta.url === `file://${process.argv[1]}`) await main()
