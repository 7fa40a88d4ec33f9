// Seeded random differential run: op logs made with the real yjs (see
// oplog.mjs and OPLOG.md) replayed by the native runner, which must match
// every update, state vector, state and toJSON byte for byte.
//
// CI runs a handful of seeds. For a long run:
//   YCRDT_DIFF_SEEDS=500 [YCRDT_DIFF_SEED_START=1] QM_BUILD_DIR=build \
//     node --test tests/js/ycrdt/differential.test.mjs
// YCRDT_DIFF_STEPS=1500 makes longer runs (bigger documents);
// YCRDT_DIFF_FEATURES=text,unicode,format,bulk narrows the work (names in
// OPLOG.md), e.g. for one long formatted text.
// A failing seed is printed with the runner's report; narrow it down with
//   node tests/js/ycrdt/diffgen.mjs shrink SEED
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { generateLog } from './oplog.mjs'
import { runnerPath, writeLog, runLog } from './difftool.mjs'

const SEEDS = Number(process.env.YCRDT_DIFF_SEEDS ?? 16)
const START = Number(process.env.YCRDT_DIFF_SEED_START ?? 1)
const GEN = {}
if (process.env.YCRDT_DIFF_STEPS) GEN.steps = Number(process.env.YCRDT_DIFF_STEPS)
if (process.env.YCRDT_DIFF_FEATURES) GEN.features = process.env.YCRDT_DIFF_FEATURES.split(',')

test('op logs are deterministic and the yjs peers converge', () => {
  // Generated in one order and again in another: nothing may carry over
  // from one run to the next (yjs writes into objects it is given).
  const first = new Map()
  for (const seed of [1, 2, 3, 4]) first.set(seed, JSON.stringify(generateLog(seed)))
  for (const seed of [4, 3, 2, 1]) {
    const a = generateLog(seed)
    assert.equal(JSON.stringify(a), first.get(seed), `seed ${seed}`)
    assert.ok(a.converged, `seed ${seed}: yjs peers did not converge`)
    assert.ok(a.events.some(e => e.pending), `seed ${seed}: no update ever waited as pending`)
  }
})

const runner = runnerPath()

test(`ycrdt replays ${SEEDS} yjs op logs byte for byte (seeds ${START}..${START + SEEDS - 1})`,
  { skip: runner.path ? false : `differential runner unavailable: ${runner.why}` }, () => {
    const dir = mkdtempSync(join(tmpdir(), 'ycrdt-diff-'))
    const failures = []
    for (let seed = START; seed < START + SEEDS; seed++) {
      const file = writeLog(dir, generateLog(seed, GEN))
      const r = runLog(runner.path, file)
      if (!r.ok) failures.push(`seed ${seed}:\n${r.output.trim()}`)
    }
    if (failures.length === 0) {
      rmSync(dir, { recursive: true, force: true })
      return
    }
    assert.fail(`${failures.length} of ${SEEDS} seeds disagree with yjs (logs kept in ${dir}):\n` +
      failures.slice(0, 5).join('\n') +
      (failures.length > 5 ? `\n... and ${failures.length - 5} more` : ''))
  })
