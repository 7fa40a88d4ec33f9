// Command-line companion of the differential test, for hunting a
// disagreement by hand:
//
//   node tests/js/ycrdt/diffgen.mjs write SEED [OUT.json] [--features a,b] [--steps N] [--peers N]
//       writes one op log (default oplog-SEED.json in the current folder)
//   node tests/js/ycrdt/diffgen.mjs run FROM [TO]
//       generates seeds FROM..TO and runs the native runner on each
//       (QM_BUILD_DIR must point at a build with ycrdt-diff-runner)
//   node tests/js/ycrdt/diffgen.mjs shrink SEED
//       narrows a failing seed to few steps, features and peers and prints
//       the op sequence with the runner's report
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { generateLog } from './oplog.mjs'
import { runnerPath, writeLog, runLog, shrink, opSummary } from './difftool.mjs'

const args = process.argv.slice(2)
const opts = {}
const pos = []
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--features') opts.features = args[++i].split(',')
  else if (args[i] === '--steps') opts.steps = Number(args[++i])
  else if (args[i] === '--peers') opts.peers = Number(args[++i])
  else pos.push(args[i])
}
const [cmd, a, b] = pos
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
    const r = runLog(runner, file)
    process.stdout.write(r.output.split('\n')[0] + '\n')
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
} else {
  console.error('usage: diffgen.mjs write SEED [OUT] | run FROM [TO] | shrink SEED  [--features a,b] [--steps N] [--peers N]')
  process.exit(2)
}
