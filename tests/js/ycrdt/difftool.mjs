// Helpers shared by the differential test and the command-line tool: where
// the native runner lives, writing logs, running the runner on them, and
// narrowing a failing seed down to a short op sequence.
import { spawnSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { generateLog, ALL_FEATURES } from './oplog.mjs'
import { builtProgram } from '../built.mjs'

export const runnerPath = () => {
  const runner = builtProgram('ycrdt/tests/diff/ycrdt-diff-runner')
  return { path: runner.path, why: runner.skip || null }
}

export const logName = (seed) => `oplog-${seed}.json`

export const writeLog = (dir, log, name = logName(log.seed)) => {
  const file = join(dir, name)
  writeFileSync(file, JSON.stringify(log))
  return file
}

// Runs the runner on one log: { ok, crashed, output }.
export const runLog = (runner, file, verbose = false, keepGoing = false) => {
  const args = [...(verbose ? ['--verbose'] : []), ...(keepGoing ? ['--keep-going'] : []), file]
  const r = spawnSync(runner, args, { encoding: 'utf8', maxBuffer: 64 << 20, timeout: 120_000 })
  const output = (r.stdout || '') + (r.stderr || '')
  if (r.status === 0) return { ok: true, crashed: false, output }
  const crashed = r.status === null || r.status > 2
  const why = r.error ? `could not run: ${r.error.message}` : r.status === null ? `killed by ${r.signal}` : `exit ${r.status}`
  return { ok: false, crashed, output: crashed ? `${output}\n(runner ${why})` : output }
}

// Narrows a failing seed: the fewest steps that still fail (the first k
// steps of a seed do not depend on the step count), then features dropped
// one by one, then fewer peers. Returns { options, log, output }.
export const shrink = (runner, dir, seed, base = {}) => {
  const fails = (opts) => {
    const log = generateLog(seed, opts)
    const file = writeLog(dir, log, `shrink-${seed}.json`)
    const r = runLog(runner, file, true)
    return r.ok ? null : { log, output: r.output, file }
  }
  let opts = { ...base }
  let best = fails(opts)
  if (!best) return null
  const total = best.log.stepsRun
  let lo = 0
  let hi = total
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    const r = fails({ ...opts, steps: mid })
    if (r) { hi = mid; best = r } else lo = mid + 1
  }
  opts.steps = hi
  best = fails(opts) || best
  for (const feat of opts.features ?? ALL_FEATURES) {
    const features = (opts.features ?? ALL_FEATURES).filter(x => x !== feat)
    const r = fails({ ...opts, features })
    if (r) { opts = { ...opts, features }; best = r }
  }
  for (let peers = 2; peers < best.log.peers.length; peers++) {
    const r = fails({ ...opts, peers })
    if (r) { opts = { ...opts, peers }; best = r; break }
  }
  // The file was overwritten by later tries: write the best one back.
  best = fails(opts) || best
  return { options: opts, ...best }
}

// The local transactions of a log, one line each, for a report.
export const opSummary = (log, uptoEvent = Infinity) => {
  const lines = []
  log.events.forEach((ev, i) => {
    if (i > uptoEvent) return
    const who = `peer ${ev.peer} (client ${log.peers[ev.peer].client})`
    if (ev.e === 'txn') lines.push(`#${i} ${who} txn ${JSON.stringify(ev.ops)}`)
    else if (ev.e === 'apply') lines.push(`#${i} ${who} apply ${ev.how} ${ev.update.length / 2} bytes${ev.pending ? ' -> pending' : ''}`)
    else if (ev.e === 'sync') lines.push(`#${i} ${who} sync from peer ${ev.from}${ev.pending ? ' -> pending' : ''}`)
    else lines.push(`#${i} ${who} check`)
  })
  return lines.join('\n')
}
