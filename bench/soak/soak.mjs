// The soak: many local clients edit a few rooms through the daemon, each
// write carrying its own idempotency key, while the collaboration service is
// SIGKILLed and restarted again and again (on the same port, with its state
// file, as a crashing server would come back). At the end the service's
// documents are read and every write the daemon acknowledged must be there
// exactly once; the daemon's peak resident memory is reported.
//
//   node bench/soak/soak.mjs [--seconds N | --quick] [--clients N] [--rooms N]
//                            [--pause-ms N] [--build DIR] [--daemon-binary PATH]
//
// Each write appends one line naming its client and sequence number, so the
// final text tells which writes arrived and how often. Besides plain writes
// the clients retry the way a careful agent does:
//   backpressure  wait retry_after_ms and send the same batch, same key;
//   duplicate     now and then send an acknowledged batch again with its key:
//                 the reply must say "replayed" and nothing is written twice;
//   lost reply    now and then send a batch and drop the connection before
//                 its reply, then send it again, same key, on a new one;
//   impatient     now and then send a batch on two connections at once,
//                 same key: one run applies it, the other is its replay.
// The run fails (exit 1) when a write is lost or doubled, when a duplicate
// is not answered as a replay (or both of an impatient pair apply), or when
// the daemon and the service disagree on a document after the load.

import { readFileSync, mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchService } from '../../tests/js/service/launch.mjs'
import { Client, TOKEN, startDaemon, until } from '../../tests/js/daemon/harness.mjs'
import { loadYjs } from '../js/peers.mjs'

const Y = await loadYjs()

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const args = process.argv.slice(2)
const opt = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : fallback
}
const quick = args.includes('--quick')
const build = path.resolve(opt('--build', process.env.QM_BUILD_DIR ?? path.join(root, 'build')))
const seconds = Number(opt('--seconds', quick ? 20 : 180))
const clientCount = Number(opt('--clients', 32))
const roomCount = Number(opt('--rooms', 4))
const pauseMs = Number(opt('--pause-ms', 5))
const daemonBinary = opt('--daemon-binary', path.join(build, 'quillmered', 'quillmered'))
// The service stays up a few seconds between kills and down for up to 1.5 s
// (shorter in the quick run, so that it still sees several outages).
const upMs = quick ? [1500, 3500] : [3000, 9000]
const downMs = [200, 1500]
// How often a client sends an acknowledged batch again, or drops its
// connection before a reply.
const DUPLICATE_RATE = 0.03
const LOST_REPLY_RATE = 0.005
const IMPATIENT_RATE = 0.02
const REPLY_TIMEOUT = 60000

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const between = ([lo, hi]) => lo + Math.random() * (hi - lo)
const rooms = Array.from({ length: roomCount }, (_, i) => `!soak-${i}:example.org`)

const counts = {
  acked: 0, sent: 0, queued: 0, backpressure: 0, otherErrors: {}, duplicates: 0, notReplayed: 0,
  lostReplies: 0, kills: 0, gaveUp: 0, openRetries: 0, impatient: 0, bothApplied: 0
}
// room -> Set of tokens the daemon acknowledged.
const acked = new Map(rooms.map((room) => [room, new Set()]))
// room -> Set of every token ever sent (acknowledged or not).
const tried = new Map(rooms.map((room) => [room, new Set()]))

const readRss = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0)
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') }
}

// A local client with its handles, one per room; reconnects on demand.
class SoakClient {
  constructor (daemon, id) {
    this.daemon = daemon
    this.id = id
    this.seq = 0
  }

  // The main connection, and a spare one for impatient retries.
  async connect () {
    ;({ c: this.c, handles: this.handles } = await this.open())
    if (this.id >= 0) this.spare = await this.open()
  }

  async open () {
    const c = await Client.connect(this.daemon.socketPath)
    const hello = await c.hello()
    if (hello.ok !== true) throw new Error(`hello refused: ${JSON.stringify(hello)}`)
    const handles = new Map()
    for (const room of rooms) {
      // An open while the service is down fails as retryable when the
      // surface is not warm: try again, as an agent would.
      for (let attempt = 0; ; ++attempt) {
        const opened = await c.request('open', { room, kind: 'markdown' }, { timeout: REPLY_TIMEOUT })
        if (opened.ok === true) {
          handles.set(room, opened.result.handle)
          break
        }
        if (opened.error?.retryable !== true || attempt >= 100) throw new Error(`open refused: ${JSON.stringify(opened)}`)
        ++counts.openRetries
        await delay(200)
      }
    }
    return { c, handles }
  }

  edit (room, token, handles = this.handles) {
    return { handle: handles.get(room), idem: `soak-${token}`, ops: [{ op: 'append', text: `${token}\n` }] }
  }

  // Sends one batch until the daemon acknowledges it (retrying with the same
  // key), or gives up after `attempts` errors.
  async write (room, token, { c, handles } = { c: this.c, handles: this.handles }, attempts = 50) {
    for (let attempt = 0; attempt < attempts; ++attempt) {
      const reply = await c.request('edit', this.edit(room, token, handles), { timeout: REPLY_TIMEOUT })
      if (reply.ok === true) return reply.result
      const code = reply.error?.code
      if (code === 'backpressure') {
        ++counts.backpressure
        await delay(Math.min(reply.error.retry_after_ms ?? 100, 1000))
        continue
      }
      counts.otherErrors[code] = (counts.otherErrors[code] ?? 0) + 1
      await delay(100)
    }
    ++counts.gaveUp
    return null
  }

  async run (stop) {
    while (!stop.now) {
      const room = rooms[(this.id + this.seq) % rooms.length]
      const token = `c${this.id}-${++this.seq}`
      tried.get(room).add(token)
      if (Math.random() < LOST_REPLY_RATE) {
        // The batch leaves, the connection drops before its reply: whether
        // it was applied is unknown, so it is sent again with its key.
        ++counts.lostReplies
        this.c.sendRequest('edit', this.edit(room, token))
        this.c.terminate()
        ;({ c: this.c, handles: this.handles } = await this.open())
      }
      let result
      if (Math.random() < IMPATIENT_RATE) {
        // The same batch on both connections at once.
        ++counts.impatient
        const both = await Promise.all([this.write(room, token), this.write(room, token, this.spare)])
        if (both.every((r) => r && r.replayed !== true)) ++counts.bothApplied
        result = both[0] ?? both[1]
      } else {
        result = await this.write(room, token)
      }
      if (result) {
        acked.get(room).add(token)
        ++counts.acked
        if (result.ack === 'sent') ++counts.sent
        if (result.ack === 'queued') ++counts.queued
        if (Math.random() < DUPLICATE_RATE) {
          ++counts.duplicates
          const again = await this.write(room, token)
          if (again && again.replayed !== true) ++counts.notReplayed
        }
      }
      if (pauseMs > 0) await delay(pauseMs)
    }
    await this.c.close()
    await this.spare?.c.close()
  }
}

// The service keeps one line per applied update in its state file and
// replays them all when it starts: after a few minutes of writes that takes
// longer than the outages should last. While it is down, each document's
// lines are merged into one, as a service that snapshots would; a line cut
// by the kill is left out, as the service itself would skip it.
const compactState = (file) => {
  const byDoc = new Map()
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    let record
    try { record = JSON.parse(line) } catch { continue }
    const key = JSON.stringify([record.room, record.kind])
    if (!byDoc.has(key)) byDoc.set(key, [])
    byDoc.get(key).push(new Uint8Array(Buffer.from(record.update, 'base64')))
  }
  let out = ''
  for (const [key, updates] of byDoc) {
    const [room, kind] = JSON.parse(key)
    const update = Buffer.from(Y.mergeUpdates(updates)).toString('base64')
    out += JSON.stringify({ room, kind, update }) + '\n'
  }
  writeFileSync(`${file}.new`, out)
  renameSync(`${file}.new`, file)
}

// Kills and restarts the service until told to stop; leaves it running.
const killer = async (svc, statePath, stop) => {
  for (;;) {
    const upTill = Date.now() + between(upMs)
    while (!stop.now && Date.now() < upTill) await delay(50)
    if (stop.now) return
    await svc.kill()
    ++counts.kills
    const downTill = Date.now() + between(downMs)
    compactState(statePath)
    await delay(Math.max(0, downTill - Date.now()))
    await svc.restart()
  }
}

const lineCounts = (text) => {
  const seen = new Map()
  for (const line of text.split('\n')) if (line) seen.set(line, (seen.get(line) ?? 0) + 1)
  return seen
}

const main = async () => {
  const tmp = mkdtempSync('/tmp/qm-soak-')
  const statePath = path.join(tmp, 'service.state')
  const svc = await launchService({ token: TOKEN, state: statePath, startTimeout: 60000 })
  const daemon = await startDaemon({ url: svc.url, binary: daemonBinary })
  const pid = daemon.child.pid
  let failed = false
  try {
    const rssStart = readRss(pid).rss
    let rssPeakSampled = rssStart
    const sampler = setInterval(() => { rssPeakSampled = Math.max(rssPeakSampled, readRss(pid).rss) }, 250)

    console.log(`soak: ${clientCount} clients, ${roomCount} rooms, ${seconds} s, service killed every ` +
      `${upMs[0] / 1000}-${upMs[1] / 1000} s for ${downMs[0] / 1000}-${downMs[1] / 1000} s`)
    const stop = { now: false }
    const clients = Array.from({ length: clientCount }, (_, i) => new SoakClient(daemon, i))
    await Promise.all(clients.map((c) => c.connect()))
    const t0 = Date.now()
    const running = clients.map((c) => c.run(stop))
    const killing = killer(svc, statePath, stop)
    await delay(seconds * 1000)
    stop.now = true
    await killing
    const killingSeconds = (Date.now() - t0) / 1000
    await Promise.all(running)
    const loadSeconds = (Date.now() - t0) / 1000

    // Every surface up again with nothing left in its outage queue.
    const watcher = new SoakClient(daemon, -1)
    await watcher.connect()
    await until(async () => {
      const status = (await watcher.c.request('status')).result
      const ours = status.surfaces.filter((s) => rooms.includes(s.room))
      return ours.length === rooms.length && ours.every((s) => s.transport === 'up' && s.pending === 0)
    }, { timeout: 60000, interval: 200, what: 'every surface up with nothing pending' })

    // The service's documents: every acknowledged line once, nothing twice.
    let lost = 0
    let doubled = 0
    let unknown = 0
    let unackedPresent = 0
    let converged = true
    let lines = 0
    for (const room of rooms) {
      const doc = svc.doc(room, 'markdown')
      const want = acked.get(room)
      let seen
      try {
        await until(async () => {
          seen = lineCounts(await doc.text())
          return [...want].every((token) => seen.has(token))
        }, { timeout: 30000, interval: 250, what: `every acknowledged write of ${room} on the service` })
      } catch {
        seen = lineCounts(await doc.text())
      }
      for (const token of want) if (!seen.has(token)) ++lost
      for (const [line, n] of seen) {
        lines += n
        if (n > 1) doubled += n - 1
        if (!tried.get(room).has(line)) ++unknown
        else if (!want.has(line)) ++unackedPresent
      }
      const local = await watcher.c.request('read', { handle: watcher.handles.get(room), view: 'text' })
      if (local.result?.value !== await doc.text()) converged = false
    }
    await watcher.c.close()
    clearInterval(sampler)
    const { rss: rssEnd, hwm } = readRss(pid)

    const mib = (kib) => (kib / 1024).toFixed(1)
    const errors = Object.entries(counts.otherErrors).map(([k, v]) => `${k} ${v}`).join(', ') || 'none'
    console.log(`load                ${killingSeconds.toFixed(0)} s with ${counts.kills} service kills, then ` +
      `${(loadSeconds - killingSeconds).toFixed(1)} s until the last writes were acknowledged`)
    console.log(`writes acknowledged ${counts.acked} (${(counts.acked / loadSeconds).toFixed(0)}/s; sent ${counts.sent}, queued ${counts.queued})`)
    console.log(`retries             backpressure ${counts.backpressure}, duplicates ${counts.duplicates} ` +
      `(not replayed ${counts.notReplayed}), impatient pairs ${counts.impatient} (both applied ` +
      `${counts.bothApplied}), lost replies ${counts.lostReplies}, opens ${counts.openRetries}, gave up ${counts.gaveUp}`)
    console.log(`other errors        ${errors}`)
    console.log(`on the service      ${lines} lines; lost ${lost}, doubled ${doubled}, unknown ${unknown}, ` +
      `unacknowledged but present ${unackedPresent}; daemon and service ${converged ? 'agree' : 'DISAGREE'}`)
    console.log(`daemon memory       peak ${mib(hwm)} MiB resident (sampled peak ${mib(rssPeakSampled)}; ` +
      `${mib(rssStart)} at start, ${mib(rssEnd)} at the end)`)
    failed = lost > 0 || doubled > 0 || unknown > 0 || counts.notReplayed > 0 || counts.bothApplied > 0 || !converged
  } finally {
    if (svc.child.exitCode !== null || svc.child.signalCode !== null) await svc.restart()
    const end = await daemon.stop()
    await svc.stop()
    rmSync(tmp, { recursive: true, force: true })
    if (end.code !== 0) {
      console.log(`daemon exit ${JSON.stringify(end)}; its log ends: ${daemon.err.slice(-2000)}`)
      failed = true
    }
  }
  if (failed) {
    console.log('soak: FAILED')
    process.exit(1)
  }
  console.log('soak: ok')
}

main().catch((err) => { console.error(err); process.exit(1) })
