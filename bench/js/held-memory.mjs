// What the daemon holds when clients or the service push large data at it:
// its resident size (VmRSS) and peak (VmHWM) after each scenario, one fresh
// daemon per scenario.
//
//   outage   the service is down; 100 edits each append 8 MiB of text
//   partial  12 connections each send 60 MiB of a 64 MiB message and stop
//   idem     3 edits with 60 MB idempotency keys
//   versions an HTML page with 50 named versions of 2 MiB, then a second
//            daemon opens it (it must, and the figures are the second's)
//   outline  10 MB Doc of "# x" lines, 10 MB HTML of nested closed
//            headings, a 10 MB HTML deck of short slides with a topic
//            each: the rise of the peak over one "outline" read of
//            each (the peak is reset once the text is written), its time
//            (the client's parse of the reply included), the daemon's CPU
//            time for it and its reply's size
//
// Usage: QM_BUILD_DIR=build node bench/js/held-memory.mjs [scenario...]
import { readFileSync, writeFileSync } from 'node:fs'
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, helloClient, startDaemon } from '../../tests/js/daemon/harness.mjs'

const MiB = 1024 * 1024
const memory = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kib = (key) => Number(status.match(new RegExp(`${key}:\\s+(\\d+) kB`))[1])
  return { rss: Math.round(kib('VmRSS') / 1024), hwm: Math.round(kib('VmHWM') / 1024) }
}
// User and system CPU time of a process so far, in ms (clock ticks of 10 ms).
const cpuMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return (Number(fields[11]) + Number(fields[12])) * 10
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// A masked client frame header (zero mask) announcing `length` bytes.
const frameHeader = (opcode, length) => {
  const h = Buffer.alloc(14)
  h[0] = 0x80 | opcode
  h[1] = 0x80 | 127
  h.writeBigUInt64BE(BigInt(length), 2)
  return h // the 4 mask bytes stay zero
}

const scenarios = {
  async outage (svc, daemon) {
    const c = await helloClient(daemon)
    const h = (await c.request('open', { room: '!held-outage:example.org', kind: 'markdown' }, { timeout: 10000 })).result.handle
    await svc.kill()
    while ((await c.request('status')).result.surfaces[0].transport !== 'down') await sleep(50)
    const counts = {}
    const text = 'a'.repeat(8 * MiB)
    for (let i = 0; i < 100; i++) {
      const r = await c.request('edit', { handle: h, ops: [{ op: 'append', text }] }, { timeout: 60000 })
      const key = r.ok ? r.result.ack : r.error.code
      counts[key] = (counts[key] ?? 0) + 1
    }
    return counts
  },
  async partial (svc, daemon) {
    const clients = []
    for (let i = 0; i < 12; i++) clients.push(await helloClient(daemon))
    const chunk = Buffer.alloc(MiB, 0x61)
    for (const c of clients) {
      const socket = c.ws._socket
      socket.write(frameHeader(0x1, 64 * MiB))
      for (let i = 0; i < 60; i++) socket.write(chunk)
    }
    await sleep(3000)
    const held = memory(daemon.child.pid)
    const closes = {}
    for (const c of clients) {
      const code = c.closeInfo?.code ?? 'open'
      closes[code] = (closes[code] ?? 0) + 1
    }
    for (const c of clients) c.terminate()
    return { held_after_3s: held, closes }
  },
  async idem (svc, daemon) {
    const c = await helloClient(daemon)
    const h = (await c.request('open', { room: '!held-idem:example.org', kind: 'markdown' }, { timeout: 10000 })).result.handle
    const counts = {}
    for (let i = 0; i < 3; i++) {
      const idem = String(i).repeat(60 * 1000 * 1000)
      const r = await c.request('edit', { handle: h, idem, ops: [{ op: 'append', text: 'x' }] }, { timeout: 60000 })
      const key = r.ok ? r.result.ack : r.error.code
      counts[key] = (counts[key] ?? 0) + 1
    }
    return counts
  }
}

scenarios.versions = async (svc, daemon) => {
  const room = '!held-versions:example.org'
  const c = await helloClient(daemon)
  const h = (await c.request('open', { room, kind: 'html' }, { timeout: 10000 })).result.handle
  // Just under 2 MiB of page text, a little different for every version.
  const base = '<p>' + 'x'.repeat(2 * MiB - 64) + '</p>'
  await c.request('edit', { handle: h, ops: [{ op: 'append', text: base }] }, { timeout: 60000 })
  let saved = 0
  for (let i = 0; i < 50; i++) {
    await c.request('edit', { handle: h, ops: [{ op: 'insert', index: 3, text: String(i % 10) }] }, { timeout: 60000 })
    let r
    for (;;) {
      r = await c.request('edit', { handle: h, ops: [{ op: 'save_version', name: `v${i}`, by: '@bench:example.org' }] }, { timeout: 60000 })
      if (r.ok || r.error.code !== 'backpressure') break
      await sleep(r.error.retry_after_ms)
    }
    if (r.ok) saved++
    else return { saved, refused: r.error }
  }
  // Everything reached the service before the second daemon asks for it.
  while ((await c.request('status')).result.surfaces.find((x) => x.room === room).pending > 0) await sleep(200)
  const state = (await svc.doc(room, 'html').update()).length
  const second = await startDaemon({ url: svc.url })
  try {
    const c2 = await helloClient(second)
    const started = Date.now()
    const opened = await c2.request('open', { room, kind: 'html' }, { timeout: 120000 })
    return { saved, state_mib: Math.round(state / MiB), second_open: opened.ok ? 'ok' : opened.error, open_ms: Date.now() - started, second_daemon_mib: memory(second.child.pid) }
  } finally {
    await second.stop().catch(() => {})
  }
}

scenarios.outline = async (svc, daemon) => {
  const pid = daemon.child.pid
  const c = await helloClient(daemon)
  const pages = [
    ['markdown', 'markdown', '# x\n'.repeat(2500000)],
    ['html', 'html', '<div><h2>x</h2>'.repeat(500000) + '</div>'.repeat(500000)],
    ['deck', 'html', '<div class=slide data-topic=t><h1>x</h1></div>'.repeat(220000)]
  ]
  const out = {}
  for (const [name, kind, text] of pages) {
    const h = (await c.request('open', { room: `!held-outline-${name}:example.org`, kind }, { timeout: 10000 })).result.handle
    await c.request('edit', { handle: h, ops: [{ op: 'append', text }] }, { timeout: 120000 })
    await sleep(6000) // a tick hands the edit's freed memory back
    writeFileSync(`/proc/${pid}/clear_refs`, '5')
    const start = memory(pid)
    const started = Date.now()
    const cpuBefore = cpuMs(pid)
    const r = await c.request('read', { handle: h, view: 'outline' }, { timeout: 120000 })
    const ms = Date.now() - started
    const cpu = cpuMs(pid) - cpuBefore
    const peak = memory(pid).hwm
    const reply = r.ok ? JSON.stringify(r.result.value).length : r.error
    out[name] = { text_mb: text.length / 1e6, read_ms: ms, daemon_cpu_ms: cpu, peak_rise_mib: peak - start.rss, times_text: +((peak - start.rss) * MiB / text.length).toFixed(1), reply }
  }
  return out
}

const wanted = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(scenarios)
for (const name of wanted) {
  const svc = await launchService({ token: TOKEN })
  const daemon = await startDaemon({ url: svc.url })
  const before = memory(daemon.child.pid)
  const outcome = await scenarios[name](svc, daemon)
  await sleep(1000)
  const after = memory(daemon.child.pid)
  console.log(JSON.stringify({ scenario: name, before_mib: before, after_mib: after, outcome }))
  await daemon.stop().catch(() => {})
  await svc.stop().catch(() => {})
}
