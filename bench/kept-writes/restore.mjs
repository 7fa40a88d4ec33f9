// What kept writes cost a daemon at its start and at its stop:
//  - restore: a daemon stopped with N MiB queued for one surface (the service
//    down) leaves a kept file; the next daemon, the service up again, sends
//    it at its start. Prints how long the restore took (start to the log line
//    that counts the kept updates), the worst round trip of a client reading
//    a small document of its own meanwhile, and the stop that follows;
//  - records: the same with a kept file of many small records (written here,
//    after the header the first daemon wrote);
//  - stop: S surfaces with M MB queued each, then SIGTERM: the time to exit.
//
//   node bench/kept-writes/restore.mjs --daemon-binary PATH [--sizes 16,32,64] [--records 95000]
//                                      [--surfaces 12] [--queued-mb 24]
//
// Uses the test service and the protocol client of tests/js.
import { appendFileSync, readdirSync } from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, helloClient, startDaemon, until } from '../../tests/js/daemon/harness.mjs'

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const req = createRequire(path.join(repoRoot, 'tests', 'js', 'package.json'))
const Y = req('yjs')
const encoding = req('lib0/encoding')

const args = process.argv.slice(2)
let binary
let sizes = [16, 32, 64]
let records = 95000
let surfaces = 12
let queuedMb = 24
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--daemon-binary') binary = args[++i]
  else if (args[i] === '--sizes') sizes = args[++i].split(',').map(Number)
  else if (args[i] === '--records') records = Number(args[++i])
  else if (args[i] === '--surfaces') surfaces = Number(args[++i])
  else if (args[i] === '--queued-mb') queuedMb = Number(args[++i])
}
if (!binary) {
  console.error('usage: restore.mjs --daemon-binary PATH [--sizes 16,32,64] [--records N] [--surfaces S] [--queued-mb M]')
  process.exit(2)
}

const now = () => Number(process.hrtime.bigint()) / 1e6
const ms = (x) => (Number.isNaN(x) ? 'not within 180000' : x.toFixed(0))
const MiB = 1024 * 1024
const open = async (c, room) => {
  const r = await c.request('open', { room, kind: 'markdown' }, { timeout: 120000 })
  if (!r.ok) throw new Error(JSON.stringify(r))
  return r.result.handle
}
const appendAll = async (c, h, bytes, chunk = MiB) => {
  let queued = 0
  for (let done = 0; done < bytes; done += chunk) {
    const r = await c.request('edit', { handle: h, ops: [{ op: 'append', text: 'k'.repeat(Math.min(chunk, bytes - done)) }] }, { timeout: 120000 })
    if (!r.ok) break // the outage queue is full
    if (r.result.ack === 'queued') queued += Math.min(chunk, bytes - done)
  }
  return queued
}
const waitDown = async (c, h) => {
  for (;;) {
    const r = await c.request('edit', { handle: h, ops: [{ op: 'append', text: '.' }] })
    if (r.ok && r.result.ack === 'queued') return
  }
}

// A first daemon keeps `fill(client, handle)`'s writes for one room; answers
// its workspace root.
const keep = async (room, fill) => {
  const svc = await launchService({ token: TOKEN })
  const d = await startDaemon({ url: svc.url, binary, args: ['--outage-queue', '200000'] })
  const c = await helloClient(d)
  const h = await open(c, room)
  await svc.kill()
  await waitDown(c, h)
  await fill(c, h)
  await d.stop({ keepWorkspace: true })
  await svc.stop().catch(() => {})
  return d.root
}

// A second daemon on `root` with the service up: the restore, a reader
// meanwhile, and the stop.
const restore = async (root) => {
  const svc = await launchService({ token: TOKEN })
  const t0 = now()
  const d = await startDaemon({ url: svc.url, binary, root })
  try {
    const c = await helloClient(d)
    const h = await open(c, '!restore-reader:example.org')
    let worst = 0
    let reads = 0
    const restored = () => /has \d+ update\(s\) kept by an earlier run/.test(d.err)
    while (!restored() && now() - t0 < 180000) {
      const t = now()
      const r = await c.request('read', { handle: h, view: 'text' }, { timeout: 180000 })
      if (!r.ok) throw new Error(JSON.stringify(r))
      worst = Math.max(worst, now() - t)
      reads++
    }
    const restoreMs = restored() ? now() - t0 : NaN
    const t1 = now()
    d.signal('SIGTERM')
    const end = await d.exited
    return { restoreMs, worst, reads, stopMs: now() - t1, end }
  } finally {
    d.cleanup()
    await svc.stop().catch(() => {})
  }
}

// A stop while the restore is under way.
const stopWhileRestoring = async (root) => {
  const svc = await launchService({ token: TOKEN })
  const d = await startDaemon({ url: svc.url, binary, root })
  try {
    const t = now()
    d.signal('SIGTERM')
    const end = await d.exited
    return { stopMs: now() - t, end }
  } finally {
    d.cleanup()
    await svc.stop().catch(() => {})
  }
}

const main = async () => {
  console.log(`kept writes, restore and stop: ${binary} (times in ms)`)
  for (const mib of sizes) {
    const fill = (c, h) => appendAll(c, h, mib * MiB)
    const r = await restore(await keep(`!restore-${mib}:example.org`, fill))
    const s = await stopWhileRestoring(await keep(`!restore-${mib}:example.org`, fill))
    console.log(`  restore ${mib} MiB: ${ms(r.restoreMs)} from start; reader worst ${ms(r.worst)} (${r.reads} reads); ` +
      `stop after ${ms(r.stopMs)} ${JSON.stringify(r.end)}; stop while restoring ${ms(s.stopMs)} ${JSON.stringify(s.end)}`)
  }
  if (records > 0) {
    const room = '!restore-records:example.org'
    // One queued write names the file; the records are added after it, each
    // one character of a client of their own.
    const fill = async (c, h) => { await appendAll(c, h, 1) }
    const addRecords = (root) => {
      const dir = path.join(root, 'ws', 'state', 'unsent')
      const file = path.join(dir, readdirSync(dir).find((n) => n.endsWith('.unsent')))
      const doc = new Y.Doc()
      doc.clientID = 777777
      const updates = []
      doc.on('update', (u) => updates.push(u))
      const text = doc.getText('markdown')
      for (let i = 0; i < records; i++) text.insert(text.length, 'r')
      const e = encoding.createEncoder()
      for (const u of updates) {
        encoding.writeVarUint(e, u.length)
        encoding.writeUint8Array(e, u)
      }
      appendFileSync(file, encoding.toUint8Array(e))
      return root
    }
    const r = await restore(addRecords(await keep(room, fill)))
    const s = await stopWhileRestoring(addRecords(await keep(room, fill)))
    console.log(`  restore ${records} records: ${ms(r.restoreMs)} from start; reader worst ${ms(r.worst)} (${r.reads} reads); ` +
      `stop after ${ms(r.stopMs)} ${JSON.stringify(r.end)}; stop while restoring ${ms(s.stopMs)} ${JSON.stringify(s.end)}`)
  }
  if (surfaces > 0) {
    const svc = await launchService({ token: TOKEN })
    const d = await startDaemon({ url: svc.url, binary })
    try {
      const c = await helloClient(d)
      const hs = []
      for (let i = 0; i < surfaces; i++) hs.push(await open(c, `!stop-${i}:example.org`))
      await svc.kill()
      for (const h of hs) await waitDown(c, h)
      let queued = 0
      for (const h of hs) queued += await appendAll(c, h, queuedMb * 1000 * 1000)
      const t = now()
      d.signal('SIGTERM')
      const end = await d.exited
      console.log(`  stop with ${surfaces} surfaces, ${(queued / 1e6).toFixed(0)} MB queued: ${ms(now() - t)} ${JSON.stringify(end)}`)
    } finally {
      d.cleanup()
      await svc.stop().catch(() => {})
    }
  }
}

main().catch((err) => { console.error(err); process.exit(1) })
