// Client-side round trips through the real daemon over its workspace socket
// (WebSocket framing on a Unix socket, as local agents use it): a 100-op
// edit batch on a Doc of 100,000 characters, a small edit (one append to a
// short Doc) and a small read, each from the request's send to its reply,
// and the daemon's CPU time per small edit (with the link to the service up,
// so each edit also travels to the service); next to the raw round trip of a
// plain Unix stream socket from this same client to a native echo server
// (`ipc-edit-bench echo`), so the protocol's share shows.
//
//   node bench/ipc-edit/client.mjs [--build DIR] [--runs N] [--daemon-binary PATH]
//
// DIR defaults to $QM_BUILD_DIR, then build/; it must hold quillmered and
// bench/ipc-edit/ipc-edit-bench. --daemon-binary runs another build's daemon
// with the same client, to compare two builds side by side. The
// collaboration service is the test service (tests/js/service), started on a
// free port.

import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { performance } from 'node:perf_hooks'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, helloClient, startDaemon } from '../../tests/js/daemon/harness.mjs'
import { option, build } from '../js/args.mjs'

const runs = Number(option('--runs', '50'))
const daemonBinary = path.resolve(option('--daemon-binary', path.join(build, 'quillmered', 'quillmered')))

const bigText = () => {
  const line = 'The quick brown fox jumps over the lazy dog near the river bank. '
  let s = ''
  let chars = 0
  for (let i = 0; chars < 100000; ++i) {
    if (i % 5 === 4) { s += '\u{1F600} '; chars += 2 } else { s += line; chars += line.length }
  }
  return s
}

// The same 100 ops as the native benchmark.
const batch = (round) => {
  const ops = []
  for (let i = 0; i < 100; ++i) {
    if (i % 3 === 0) ops.push({ op: 'append', text: ` more ${round} \u{1F389}` })
    else if (i % 3 === 1) ops.push({ op: 'insert', index: (i * 997) % 90000, text: 'ins' })
    else ops.push({ op: 'replace', old: 'lazy', new: 'sleepy' })
  }
  return ops
}

// A Doc of 100,000 characters holds about 1,200 words to replace, 33 per
// batch: a new Doc (another room, seeded outside the timing) every so many
// batches keeps it from running out.
const BATCHES_PER_DOC = 20

const stats = (what, times) => {
  const v = [...times].sort((a, b) => a - b)
  const us = (ms) => (ms * 1000).toFixed(1).padStart(9)
  console.log(`${what.padEnd(52)} median ${us(v[v.length >> 1])} us   p90 ${us(v[Math.floor(v.length * 0.9)])} us`)
}

const timed = async (fn) => {
  const t0 = performance.now()
  await fn()
  return performance.now() - t0
}

// Round trips of `size` bytes to the echo server on a Unix socket.
const rawRoundTrips = (socketPath, size, count) => new Promise((resolve, reject) => {
  const sock = net.createConnection(socketPath)
  const payload = Buffer.alloc(size, 120)
  const times = []
  let got = 0
  let t0 = 0
  const warmUp = 200
  let n = 0
  sock.setNoDelay?.(true)
  sock.on('error', reject)
  sock.on('connect', () => { t0 = performance.now(); sock.write(payload) })
  sock.on('data', (d) => {
    got += d.length
    if (got < size) return
    got -= size
    if (n++ >= warmUp) times.push(performance.now() - t0)
    if (times.length >= count) { sock.destroy(); resolve(times); return }
    t0 = performance.now()
    sock.write(payload)
  })
})

const main = async () => {
  const tmp = mkdtempSync('/tmp/qm-ipc-bench-')
  const echoPath = path.join(tmp, 'echo.sock')
  const echo = spawn(path.join(build, 'bench', 'ipc-edit', 'ipc-edit-bench'), ['echo', echoPath], { stdio: ['ignore', 'pipe', 'inherit'] })
  await new Promise((resolve, reject) => {
    echo.once('error', reject)
    echo.stdout.once('data', resolve)
  })
  const svc = await launchService({ token: TOKEN })
  const daemon = await startDaemon({ url: svc.url, binary: daemonBinary })
  try {
    const c = await helloClient(daemon)
    const text = bigText()
    const newDoc = async (n) => {
      const handle = (await c.request('open', { room: `!bench-${n}:example.org`, kind: 'markdown' })).result.handle
      const seeded = await c.request('edit', { handle, ops: [{ op: 'append', text }] })
      if (!seeded.ok) throw new Error(JSON.stringify(seeded))
      return handle
    }
    const page = (await c.request('open', { room: '!bench:example.org', kind: 'html' })).result.handle
    await c.request('edit', { handle: page, ops: [{ op: 'set_app_state', key: 'theme', value: 'dark' }, { op: 'set_app_state', key: 'zoom', value: 1.25 }] })

    const edits = []
    let doc
    for (let r = 0; r < runs + 3; ++r) {
      if (r % BATCHES_PER_DOC === 0) {
        if (doc) await c.request('close', { handle: doc })
        doc = await newDoc(r / BATCHES_PER_DOC)
      }
      const ops = batch(r)
      let reply
      const t = await timed(async () => { reply = await c.request('edit', { handle: doc, ops }) })
      if (!reply.ok || reply.result.applied !== 100) throw new Error(JSON.stringify(reply).slice(0, 300))
      if (r >= 3) edits.push(t)
    }
    // Small edits: one append each to a short Doc; the daemon's CPU time over
    // all of them, from /proc (user + system ticks).
    const small = (await c.request('open', { room: '!bench-small:example.org', kind: 'markdown' })).result.handle
    await c.request('edit', { handle: small, ops: [{ op: 'append', text: 'x'.repeat(1000) }] })
    const smallEdits = []
    const cpuTicks = () => {
      const fields = readFileSync(`/proc/${daemon.child.pid}/stat`, 'utf8').split(') ')[1].split(' ')
      return Number(fields[11]) + Number(fields[12])
    }
    const smallRuns = runs * 40
    for (let r = 0; r < 50; ++r) await c.request('edit', { handle: small, ops: [{ op: 'append', text: ` w${r}` }] })
    const ticks0 = cpuTicks()
    for (let r = 0; r < smallRuns; ++r) {
      let reply
      const t = await timed(async () => { reply = await c.request('edit', { handle: small, ops: [{ op: 'append', text: ` s${r}` }] }) })
      if (!reply.ok || reply.result.ack !== 'sent') throw new Error(JSON.stringify(reply))
      smallEdits.push(t)
    }
    const cpuUsPerEdit = ((cpuTicks() - ticks0) * 1e6 / 100) / smallRuns

    const reads = []
    for (let r = 0; r < runs * 4 + 10; ++r) {
      let reply
      const t = await timed(async () => { reply = await c.request('read', { handle: page, view: 'app_state' }) })
      if (!reply.ok) throw new Error(JSON.stringify(reply))
      if (r >= 10) reads.push(t)
    }
    const requestBytes = JSON.stringify({ id: 1, op: 'edit', args: { handle: doc, ops: batch(10) } }).length
    console.log(`runs: ${runs}, Doc of 100000 characters (a new one every ${BATCHES_PER_DOC} batches), request of ${requestBytes} bytes`)
    stats('client: edit, 100 ops (send to reply)', edits)
    stats('client: small edit, 1 append (send to reply)', smallEdits)
    console.log(`${'daemon CPU per small edit'.padEnd(52)} ${cpuUsPerEdit.toFixed(1).padStart(9)} us   (${smallRuns} edits)`)
    stats('client: small read ("app_state")', reads)
    stats('raw Unix socket round trip, 64 bytes', await rawRoundTrips(echoPath, 64, 1000))
    stats('raw Unix socket round trip, request-sized', await rawRoundTrips(echoPath, requestBytes, 1000))
    await c.close()
  } finally {
    await daemon.stop()
    await svc.stop()
    echo.kill('SIGTERM')
    rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((err) => { console.error(err); process.exit(1) })
