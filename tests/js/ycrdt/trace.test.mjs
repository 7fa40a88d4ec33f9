// Trace replays must leave ycrdt's state byte-identical to yjs's: the real
// editing trace against its known yjs state, and a generated trace full of
// astral characters (two UTF-16 units each; the trace counts code points)
// against a yjs replay done here. Needs the trace-replay program of a full build
// ($QM_BUILD_DIR/bench/trace-replay/trace-replay).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'
import * as Y from 'yjs'
import { makeRng } from './oplog.mjs'
import { builtProgram } from '../built.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const paperTrace = join(here, '..', '..', '..', '..', 'shared', 'data', 'editing-traces', 'automerge-paper.json.gz')
const { path: bin, skip } = builtProgram('bench/trace-replay/trace-replay')

const replay = (args) => {
  const r = spawnSync(bin, args, { encoding: 'utf8', timeout: 120_000 })
  assert.equal(r.status, 0, `trace-replay ${args.join(' ')} failed: ${r.stderr}`)
  return JSON.parse(r.stdout)
}

test('the automerge-paper trace replays to yjs\'s state', { skip: skip || (!existsSync(paperTrace) && `${paperTrace} is missing`) }, () => {
  for (const mode of ['per-edit', 'single']) {
    const r = replay(['--client-id', '1', '--root', 'text', '--mode', mode, paperTrace])
    assert.equal(r.state_bytes, 223414, mode)
    assert.equal(r.sha256, '5b1ee44ce61e094b8afd4eeca73a8f5a7541f29bacde8710806fc6117c8c1265', mode)
  }
})

// A trace of random edits whose positions count code points, as the trace
// format has them; inserted text mixes ASCII, BMP and astral characters.
const makeTrace = (seed, n) => {
  const rng = makeRng(seed)
  const pieces = ['a', 'b', ' ', 'é', '中', '😀', '👍🏽', '𝄞', 'xyz']
  let cps = []
  const txns = []
  for (let i = 0; i < n; i++) {
    const pos = rng.int(cps.length + 1)
    const del = rng.chance(0.3) ? Math.min(1 + rng.int(3), cps.length - pos) : 0
    const ins = rng.chance(0.8) ? rng.pick(pieces) : ''
    cps.splice(pos, del, ...Array.from(ins))
    txns.push({ time: '', patches: [[pos, del, ins]] })
  }
  return { startContent: '', endContent: cps.join(''), txns }
}

const yjsReplay = (trace, mode) => {
  const doc = new Y.Doc()
  doc.clientID = 7
  const text = doc.getText('t')
  let cps = []
  const run = () => {
    for (const t of trace.txns) {
      const step = () => {
        for (const [pos, del, ins] of t.patches) {
          const at = cps.slice(0, pos).join('').length
          const len = cps.slice(pos, pos + del).join('').length
          if (len) text.delete(at, len)
          if (ins) text.insert(at, ins)
          cps.splice(pos, del, ...Array.from(ins))
        }
      }
      if (mode === 'single') step()
      else doc.transact(step)
    }
  }
  if (mode === 'single') doc.transact(run)
  else run()
  assert.equal(text.toString(), trace.endContent)
  const state = Y.encodeStateAsUpdate(doc)
  return { state_bytes: state.length, sha256: createHash('sha256').update(state).digest('hex') }
}

test('a trace with astral characters replays to yjs\'s state', { skip }, () => {
  const dir = mkdtempSync(join(tmpdir(), 'ycrdt-trace-'))
  try {
    for (const seed of [1, 2]) {
      const trace = makeTrace(seed, 3000)
      const file = join(dir, `t${seed}.json.gz`)
      writeFileSync(file, gzipSync(JSON.stringify(trace)))
      for (const mode of ['per-edit', 'single']) {
        const want = yjsReplay(trace, mode)
        const got = replay(['--client-id', '7', '--root', 't', '--mode', mode, file])
        assert.deepEqual({ state_bytes: got.state_bytes, sha256: got.sha256 }, want, `seed ${seed} ${mode}`)
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
})
