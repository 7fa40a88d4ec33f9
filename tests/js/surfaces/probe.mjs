// The surfaces' JavaScript interop tests drive qm-surfaces-probe: it reads a
// view of a Yjs state given on stdin, or applies an edit batch on top of it
// and prints the outcome with the update it made. These helpers run it and
// keep `doc` (a real Y.Doc) in step with what the probe wrote.
//
// Needs qm-surfaces-probe from the build named by QM_BUILD_DIR.
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import * as Y from 'yjs'
import { builtProgram } from '../built.mjs'

const probePath = builtProgram('qm-surfaces/qm-surfaces-probe')
export const skip = probePath.skip && `qm-surfaces-probe unavailable: ${probePath.skip}`

// { status, out }: exit status 0 (a result) or 3 (a refusal), stdout trimmed.
// `doc` is a Y.Doc (its state as yjs encodes it) or the bytes of an update.
export const run = (args, doc) => {
  const input = doc instanceof Uint8Array ? Buffer.from(doc) : doc ? Buffer.from(Y.encodeStateAsUpdate(doc)) : Buffer.alloc(0)
  const r = spawnSync(probePath.path, args, { input, encoding: 'utf8', timeout: 60_000 })
  if (r.status !== 0 && r.status !== 3) assert.fail(`probe ${args.join(' ')} exited ${r.status}: ${r.stderr}`)
  return { status: r.status, out: r.stdout.trim() }
}

// The view's JSON text exactly as the daemon writes it (numbers keep "1.0").
export const readView = (doc, kind, view, params) =>
  run(['read', kind, view, ...(params ? [JSON.stringify(params)] : [])], doc)

// Applies a batch with the probe on top of `doc`'s state and returns its
// parsed outcome; its update is applied to `doc` when there is one.
export const edit = (doc, kind, ops, openPost) => {
  const { out } = run(['edit', kind, JSON.stringify(ops), ...(openPost ? [openPost] : [])], doc)
  const outcome = JSON.parse(out)
  if (doc && outcome.update) Y.applyUpdate(doc, Buffer.from(outcome.update, 'hex'))
  return outcome
}

// A document whose client id is 1, like the probe's.
export const newDoc = () => {
  const doc = new Y.Doc()
  doc.clientID = 1
  return doc
}

// Fails on any BigInt anywhere inside a value.
export const assertNoBigInt = (value, path = '$') => {
  assert.notEqual(typeof value, 'bigint', `${path} is a BigInt`)
  if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) assertNoBigInt(v, `${path}.${k}`)
  }
}

export { NOW } from '../sheet-fixture.mjs'
