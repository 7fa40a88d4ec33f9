// The daemon's cost of small work on a document whose history holds many
// clients, next to the same work on a document of 10 clients, and yjs's cost
// of such an edit, in one run (see bench/run-many-clients).
//
// Each document's surface is a markdown text of 5 characters; its history
// (the many clients' typing) is in another text root, so that a read of the
// surface is small. Per document:
//   edit      a one-character insert, request to reply (its "sv" included)
//   read      the 5-character text, request to reply
//   remote    a collaborator's one-character edit with a "changed" watch:
//             the daemon's CPU time per edit (from /proc; the service's own
//             yjs document makes the wall time of such an edit its own cost
//             on a document of many clients), and the wall time from the
//             service's control request until the watch's event
//   beside    small reads of a 10-client document by two other connections
//             (one of them on the editor's worker) while the editor edits
//             the document back to back: the worse connection's p50 / p99
import { launchService } from '../../tests/js/service/launch.mjs'
import { TOKEN, startDaemon, helloClient } from '../../tests/js/daemon/harness.mjs'
import { makeManyClients } from './make-many-clients.mjs'
import { loadYjs } from './peers.mjs'
import path from 'node:path'
import { readFileSync } from 'node:fs'
import { option, build } from './args.mjs'

const clients = Number(option('--clients', '100000'))
const rounds = Number(option('--rounds', '50'))
const binary = option('--daemon-binary', path.join(build, 'quillmered', 'quillmered'))

const now = () => Number(process.hrtime.bigint()) / 1e6
const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))]
}
// The CPU time a process has used, in milliseconds (utime + stime).
const cpuMs = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
  return (Number(fields[11]) + Number(fields[12])) * 1000 / 100
}
// A control request again when the service closed the idle kept-alive
// connection it went out on (a reset before any answer: not taken).
const control = async (fn) => {
  for (let i = 0; ; i++) {
    try {
      return await fn()
    } catch (err) {
      if (err.code !== 'ECONNRESET' || i === 3) throw err
    }
  }
}
const fmt = (ms) => ms >= 10 ? ms.toFixed(0) : ms >= 1 ? ms.toFixed(1) : ms.toFixed(2)
const p50p99 = (xs) => `${fmt(quantile(xs, 0.5))} / ${fmt(quantile(xs, 0.99))} ms`

// The many clients' history moved to the root "history".
const historyUpdate = async (n) => {
  const Y = await loadYjs()
  const source = new Y.Doc()
  Y.applyUpdate(source, await makeManyClients(n))
  // Renamed by replaying into a fresh document would make it one client:
  // the update is written with its root named "text"; the surface reads
  // "markdown", which the history never touches.
  return { update: Y.encodeStateAsUpdate(source), Y }
}

const yjsEdit = (Y, update) => {
  const doc = new Y.Doc()
  doc.clientID = 1
  Y.applyUpdate(doc, update)
  const text = doc.getText('markdown')
  let bytes = 0
  doc.on('update', (u) => { bytes += u.length })
  const times = []
  for (let i = 0; i < Math.max(5, Math.min(rounds, 20)); i++) {
    const t0 = now()
    text.insert(0, 'x')
    times.push(now() - t0)
  }
  if (bytes === 0) throw new Error('yjs encoded nothing')
  return times
}

const main = async () => {
  const { update: many, Y } = await historyUpdate(clients)
  const svc = await launchService({ token: TOKEN, stackKiB: 4000, verbose: process.env.QM_BENCH_VERBOSE === '1' })
  const daemon = await startDaemon({ url: svc.url, binary })
  const rows = []
  try {
    const docs = [
      { name: `${clients} clients`, room: '!many:bench.example' },
      { name: '10 clients', room: '!few:bench.example' }
    ]
    await svc.control.doc(docs[0].room).apply(many)
    for (let i = 0; i < 10; i++) await svc.control.doc(docs[1].room).insert('text', 0, 'c', { clientId: 1000 + i })
    for (const d of docs) await svc.control.doc(d.room).insert('markdown', 0, 'hello')
    const side = '!side:bench.example'
    await svc.control.doc(side).insert('markdown', 0, 'small')

    const editor = await helloClient(daemon)
    const watcher = await helloClient(daemon)
    const others = [await helloClient(daemon), await helloClient(daemon)]
    for (const d of docs) {
      d.handle = (await editor.request('open', { room: d.room, kind: 'markdown' }, { timeout: 120000 })).result.handle
      d.watched = (await watcher.request('open', { room: d.room, kind: 'markdown' }, { timeout: 120000 })).result.handle
    }
    const sideHandles = []
    for (const o of others) sideHandles.push((await o.request('open', { room: side, kind: 'markdown' })).result.handle)

    for (const d of docs) {
      const edit = []
      const read = []
      for (let i = 0; i < rounds; i++) {
        const t0 = now()
        const r = await editor.request('edit', { handle: d.handle, ops: [{ op: 'insert', index: 0, text: 'x' }] })
        edit.push(now() - t0)
        if (r.ok !== true) throw new Error(`edit: ${JSON.stringify(r)}`)
      }
      for (let i = 0; i < rounds; i++) {
        const t0 = now()
        const r = await editor.request('read', { handle: d.handle, view: 'text' })
        read.push(now() - t0)
        if (r.ok !== true) throw new Error(`read: ${JSON.stringify(r)}`)
      }
      const w = await watcher.request('watch', { handle: d.watched, events: ['changed'] })
      if (w.ok !== true) throw new Error(`watch: ${JSON.stringify(w)}`)
      const remote = []
      const cpu0 = cpuMs(daemon.child.pid)
      for (let i = 0; i < Math.min(rounds, 30); i++) {
        const t0 = now()
        await control(() => svc.control.doc(d.room).insert('markdown', 0, 'r', { clientId: 77 }))
        for (;;) {
          const e = await watcher.nextEvent({ timeout: 60000 })
          if (e.event === 'surface.changed' && e.origin === 'remote') break
        }
        remote.push(now() - t0)
      }
      const remoteCpu = (cpuMs(daemon.child.pid) - cpu0) / remote.length
      await watcher.request('close', { sub: w.result.sub })
      // Small reads beside a stream of edits of this document.
      let editing = true
      const streaming = (async () => {
        while (editing) await editor.request('edit', { handle: d.handle, ops: [{ op: 'insert', index: 0, text: 'y' }] })
      })()
      const beside = await Promise.all(others.map(async (o, k) => {
        const xs = []
        for (let i = 0; i < rounds * 4; i++) {
          const t0 = now()
          await o.request('read', { handle: sideHandles[k], view: 'text' })
          xs.push(now() - t0)
        }
        return xs
      }))
      editing = false
      await streaming
      const worse = beside.reduce((a, b) => quantile(a, 0.5) >= quantile(b, 0.5) ? a : b)
      rows.push({ doc: d.name, edit, read, remote, remoteCpu, beside: worse })
    }
    for (const c of [editor, watcher, ...others]) await c.close()
  } finally {
    await daemon.stop()
    await svc.stop()
  }
  const yjs = yjsEdit(Y, many)
  console.log(`\nThe daemon on a document of ${clients} past clients and on one of 10 (p50 / p99 of ${rounds} rounds; the remote row: 30)\n`)
  console.log('| measure | ' + rows.map((r) => r.doc).join(' | ') + ' |')
  console.log('|---|' + rows.map(() => '---').join('|') + '|')
  console.log('| one-character edit, request to reply | ' + rows.map((r) => p50p99(r.edit)).join(' | ') + ' |')
  console.log('| read of the 5-character text | ' + rows.map((r) => p50p99(r.read)).join(' | ') + ' |')
  console.log('| collaborator\'s edit with a "changed" watch: daemon CPU per edit | ' + rows.map((r) => `${fmt(r.remoteCpu)} ms`).join(' | ') + ' |')
  console.log('| the same, control request to event (the service\'s yjs included) | ' + rows.map((r) => p50p99(r.remote)).join(' | ') + ' |')
  console.log('| another connection\'s small read beside a stream of edits | ' + rows.map((r) => p50p99(r.beside)).join(' | ') + ' |')
  console.log(`\nyjs: one typed character on the ${clients}-client document (a transaction, its update encoded): ${p50p99(yjs)}`)
}

main().catch((err) => { console.error(err); process.exit(1) })
