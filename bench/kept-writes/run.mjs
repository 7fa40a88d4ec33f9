// The small-edit path with kept writes: one client appends a few characters
// at a time to one document, first with the collaboration service up, then
// while it is down (each write answered "queued" once it is on disk); during
// the outage two other clients read a small document of their own back to
// back, so that one of them shares the writer's worker. Prints p50 / p99 of
// the edits' round trips and of the readers' reads, per build:
//
//   node bench/kept-writes/run.mjs --daemon-binary A [--daemon-binary B ...] [--edits N]
//
// Each binary gets a fresh workspace and service; rows are printed side by
// side. Uses the test service and the protocol client of tests/js.
import { mkdtempSync, rmSync } from 'node:fs'
import path from 'node:path'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, helloClient, startDaemon } from '../../tests/js/daemon/harness.mjs'

const args = process.argv.slice(2)
const binaries = []
let edits = 2000
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--daemon-binary') binaries.push(args[++i])
  else if (args[i] === '--edits') edits = Number(args[++i])
}
if (binaries.length === 0) {
  console.error('usage: run.mjs --daemon-binary PATH [--daemon-binary PATH ...] [--edits N]')
  process.exit(2)
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(p * s.length))]
}
const ms = (x) => x.toFixed(3)
const now = () => Number(process.hrtime.bigint()) / 1e6

const timedEdits = async (c, h, n) => {
  const times = []
  const acks = {}
  for (let i = 0; i < n; i++) {
    const t = now()
    const r = await c.request('edit', { handle: h, ops: [{ op: 'append', text: `e${i} ` }] })
    times.push(now() - t)
    if (!r.ok) throw new Error(JSON.stringify(r))
    acks[r.result.ack] = (acks[r.result.ack] ?? 0) + 1
  }
  return { times, acks }
}

const reader = (c, h, stop) => (async () => {
  const times = []
  while (!stop.done) {
    const t = now()
    const r = await c.request('read', { handle: h, view: 'text' })
    times.push(now() - t)
    if (!r.ok) throw new Error(JSON.stringify(r))
  }
  return times
})()

const measure = async (binary) => {
  const scratch = mkdtempSync('/tmp/qm-kept-bench-')
  const svc = await launchService({ token: TOKEN })
  const daemon = await startDaemon({ url: svc.url, binary, args: ['--outage-queue', String(edits + 10)] })
  try {
    const w = await helloClient(daemon)
    const r1 = await helloClient(daemon)
    const r2 = await helloClient(daemon)
    const open = async (c, room) => (await c.request('open', { room, kind: 'markdown' }, { timeout: 60000 })).result.handle
    const hw = await open(w, '!bench-write:example.org')
    const h1 = await open(r1, '!bench-read-1:example.org')
    const h2 = await open(r2, '!bench-read-2:example.org')
    await r1.request('edit', { handle: h1, ops: [{ op: 'append', text: 'x'.repeat(2000) }] })
    await r2.request('edit', { handle: h2, ops: [{ op: 'append', text: 'x'.repeat(2000) }] })

    const up = await timedEdits(w, hw, edits)
    await svc.kill()
    // Until the daemon has seen the link go.
    for (;;) {
      const r = await w.request('edit', { handle: hw, ops: [{ op: 'append', text: '.' }] })
      if (r.ok && r.result.ack === 'queued') break
    }
    const stop = { done: false }
    const readers = [reader(r1, h1, stop), reader(r2, h2, stop)]
    const down = await timedEdits(w, hw, edits)
    stop.done = true
    const [reads1, reads2] = await Promise.all(readers)
    const t = now()
    daemon.signal('SIGTERM')
    await daemon.exited
    const stopMs = now() - t
    return { up, down, reads1, reads2, stopMs }
  } finally {
    await daemon.stop().catch(() => {})
    daemon.cleanup()
    await svc.stop().catch(() => {})
    rmSync(scratch, { recursive: true, force: true })
  }
}

const main = async () => {
  const results = []
  for (const b of binaries) results.push([b, await measure(b)])
  console.log(`kept writes bench: ${edits} one-op appends each row (times in ms)`)
  for (const [b, r] of results) {
    console.log(`\n${b}`)
    console.log(`  edit, link up      p50 ${ms(pct(r.up.times, 0.5))}  p99 ${ms(pct(r.up.times, 0.99))}  acks ${JSON.stringify(r.up.acks)}`)
    console.log(`  edit, outage       p50 ${ms(pct(r.down.times, 0.5))}  p99 ${ms(pct(r.down.times, 0.99))}  acks ${JSON.stringify(r.down.acks)}`)
    for (const [name, xs] of [['reader 1', r.reads1], ['reader 2', r.reads2]])
      console.log(`  ${name}, outage   p50 ${ms(pct(xs, 0.5))}  p99 ${ms(pct(xs, 0.99))}  worst ${ms(Math.max(...xs))}  (${xs.length} reads)`)
    console.log(`  stop (SIGTERM to exit) ${ms(r.stopMs)}`)
  }
}

main().catch((err) => { console.error(err); process.exit(1) })
