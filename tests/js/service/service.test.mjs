// Proves the test collaboration service with real Yjs clients over ws: sync
// and convergence, no echo, the bearer check, routes, scripted refusals,
// closes, hangs and stalls, the control reads and edits, and the process
// wrapper (port line, SIGTERM, kill and restart on the same port).

import { test, describe, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import net from 'node:net'
import os from 'node:os'
import fs from 'node:fs'
import path from 'node:path'
import { execFile } from 'node:child_process'
import WebSocket from 'ws'
import * as Y from 'yjs'
import { CollaborationService, parseRoute } from './service.mjs'
import { ServiceControl } from './control.mjs'
import { launchService } from './launch.mjs'
import { connectYClient, documentAddress, percentEncode } from './yclient.mjs'

const TOKEN = 'tok-3f9a'

let service
let control
let root
let roomSeq = 0
const clients = []
const freshRoom = () => `!room${++roomSeq}:example.org`
const connect = async (opts) => {
  const client = await connectYClient({ root, token: TOKEN, ...opts })
  clients.push(client)
  return client
}

// Answers of an upgrade request made by hand: status, headers and body.
const rawUpgrade = (target, protocol = `bearer, ${TOKEN}`) => new Promise((resolve, reject) => {
  const socket = net.connect(service.port, '127.0.0.1', () => {
    socket.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
      'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
      (protocol === null ? '' : `Sec-WebSocket-Protocol: ${protocol}\r\n`) + 'User-Agent: quillmered/0.1.0\r\n\r\n')
  })
  let data = Buffer.alloc(0)
  socket.on('data', (d) => {
    data = Buffer.concat([data, d])
    const end = data.indexOf('\r\n\r\n')
    if (end < 0) return
    const head = data.subarray(0, end).toString('latin1').split('\r\n')
    const status = Number(head[0].split(' ')[1])
    const headers = Object.fromEntries(head.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]))
    const length = Number(headers['content-length'] ?? 0)
    if (status !== 101 && data.length < end + 4 + length) return
    socket.destroy()
    resolve({ status, headers, body: data.subarray(end + 4, end + 4 + length) })
  })
  socket.on('error', reject)
})

before(async () => {
  service = new CollaborationService({ token: TOKEN })
  await service.listen(0)
  control = new ServiceControl(service.port)
  root = `http://127.0.0.1:${service.port}`
})

beforeEach(async () => {
  for (const c of clients.splice(0)) c.ws.terminate()
  await control.reset()
})

after(async () => {
  for (const c of clients.splice(0)) c.ws.terminate()
  await service.close()
})

describe('sync', () => {
  test('two clients converge through the service, and the service holds the text', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    const b = await connect({ room })
    await Promise.all([a.synced, b.synced])
    a.doc.getText('markdown').insert(0, 'hello')
    b.doc.getText('markdown').insert(0, '😀 ')
    const doc = control.doc(room)
    await control.until(() => a.text() === b.text() && a.text().length === 8, { what: 'convergence' })
    assert.equal(await doc.text(), a.text())
    const stats = await doc.stats()
    assert.equal(stats.accepted, 2)
    assert.equal(stats.open, 2)
    assert.equal(stats.received.syncStep1, 2)
  })

  test('a late client gets the document and the peers through its sync', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    await a.synced
    a.doc.getText('markdown').insert(0, 'first')
    a.awareness.setLocalState({ name: 'a' })
    const doc = control.doc(room)
    await control.until(async () => (await doc.text()) === 'first' && (await doc.awareness()).length === 1)
    const b = await connect({ room })
    await b.synced
    assert.equal(b.text(), 'first')
    await control.until(() => b.awareness.getStates().get(a.doc.clientID)?.name === 'a', { what: 'awareness on join' })
  })

  test("a client's own updates and awareness are never sent back to it", async () => {
    const room = freshRoom()
    const a = await connect({ room })
    const b = await connect({ room })
    await Promise.all([a.synced, b.synced])
    for (let i = 0; i < 5; i++) a.doc.getText('markdown').insert(0, `${i}`)
    a.awareness.setLocalState({ cursor: 3 })
    await control.until(() => b.text().length === 5 && b.awareness.getStates().has(a.doc.clientID))
    assert.equal((await control.doc(room).stats()).received.update, 5)
    assert.ok(b.count('update') >= 1)
    // b's next change reaches a after anything the service sent a about a's
    // own updates and awareness, which it handled before.
    b.doc.getText('markdown').insert(0, 'b')
    await control.until(() => a.text().length === 6)
    assert.equal(a.count('update'), 1)
    assert.equal(a.count('awareness'), 0)
  })

  test('awareness: relayed, listed, and withdrawn when the peer leaves', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    const b = await connect({ room })
    await Promise.all([a.synced, b.synced])
    a.awareness.setLocalState({ user: { name: 'agent' } })
    const doc = control.doc(room)
    await control.until(async () => (await doc.awareness()).length === 1)
    const [entry] = await doc.awareness()
    assert.equal(entry.clientId, a.doc.clientID)
    assert.deepEqual(entry.state, { user: { name: 'agent' } })
    await a.close()
    await control.until(async () => (await doc.awareness()).length === 0 && !b.awareness.getStates().has(a.doc.clientID),
      { what: 'withdrawal' })
  })

  test('documents are per room and kind; markdown is the kind without a query', async () => {
    const room = freshRoom()
    const md = await connect({ room })
    const html = await connect({ room, kind: 'html' })
    await Promise.all([md.synced, html.synced])
    md.doc.getText('markdown').insert(0, 'md')
    html.doc.getText('html').insert(0, '<p>h</p>')
    await control.until(async () => (await control.doc(room).text()) === 'md' && (await control.doc(room, 'html').text()) === '<p>h</p>')
    assert.equal(html.text('markdown'), '')
    const explicit = await rawUpgrade(`/api/v1/loomwell/${percentEncode(room)}/ws?kind=markdown`)
    assert.equal(explicit.status, 101)
    assert.equal((await control.doc(room).stats()).handshakes, 2)
  })

  test('pings are answered and counted', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    await a.synced
    const pong = new Promise((resolve) => a.ws.once('pong', resolve))
    a.ws.ping()
    await pong
    await control.until(async () => (await control.doc(room).stats()).pings === 1)
  })

  test('undecodable messages are counted and the link stays up', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    const b = await connect({ room })
    await Promise.all([a.synced, b.synced])
    a.ws.send(Uint8Array.of(0, 2, 9, 1))
    a.ws.send(Uint8Array.of(0, 2, 2, 0xff, 0xff))
    a.ws.send(Uint8Array.of(7))
    a.doc.getText('markdown').insert(0, 'still')
    await control.until(() => b.text() === 'still')
    const { received } = await control.doc(room).stats()
    assert.equal(received.other, 1)
    assert.ok(received.invalid >= 1)
  })
})

describe('handshake', () => {
  const cases = [
    { name: 'wrong token', protocol: 'bearer, nope', status: 401, body: 'unknown bearer token' },
    { name: 'no sub-protocol', protocol: null, status: 401, body: 'missing bearer sub-protocol' },
    { name: 'token without bearer', protocol: TOKEN, status: 401, body: 'missing bearer sub-protocol' },
    { name: 'good token', protocol: `bearer, ${TOKEN}`, status: 101 },
    { name: 'token with characters ws rejects', protocol: `bearer, ${TOKEN}/=`, status: 401, body: 'unknown bearer token' }
  ]
  for (const c of cases) {
    test(c.name, async () => {
      const room = freshRoom()
      const res = await rawUpgrade(`/api/v1/loomwell/${percentEncode(room)}/ws`, c.protocol)
      assert.equal(res.status, c.status)
      if (c.status === 101) {
        assert.equal(res.headers['sec-websocket-protocol'], 'bearer')
      } else {
        assert.equal(res.body.toString(), c.body)
      }
      const stats = await control.doc(room).stats()
      assert.equal(stats.handshakes, 1)
      assert.equal(stats.requests[0].userAgent, 'quillmered/0.1.0')
      assert.equal(stats.requests[0].protocol, c.protocol)
    })
  }

  test('a ws client with a bad token sees 401 and the body', async () => {
    await assert.rejects(connectYClient({ root, room: freshRoom(), token: 'wrong' }),
      (err) => err.status === 401 && err.body.toString() === 'unknown bearer token')
  })

  test('routes: prefixes, the pagewick route, percent-decoding, and what is not a route', async () => {
    const room = 'r!: é~'
    const enc = percentEncode(room)
    assert.equal(enc, 'r%21%3A%20%C3%A9~')
    assert.deepEqual(parseRoute(`/x/api/v1/loomwell/${enc}/ws?kind=board`), { room, kind: 'board' })
    assert.deepEqual(parseRoute(`/api/v1/pagewick/${enc}/ws`), { room, kind: 'markdown' })
    assert.deepEqual(parseRoute(`/api/v1/loomwell/${enc}/ws?kind=`), { room, kind: 'markdown' })
    assert.deepEqual(parseRoute('/api/v1/loomwell/r/ws?a=1&kind=markdown-abcd1234'), { room: 'r', kind: 'markdown-abcd1234' })
    assert.deepEqual(parseRoute('/api/v1/loomwell/r%ZZ/ws'), { error: 'malformed percent-encoding' })
    assert.equal(parseRoute('/api/v1/loomwell/r/w'), null)
    assert.equal(parseRoute('/api/v1/loomwell//ws'), null)
    assert.equal((await rawUpgrade(`/api/v1/pagewick/${enc}/ws`)).status, 101)
    assert.equal((await control.doc(room).stats()).accepted, 1)
    assert.equal((await rawUpgrade('/elsewhere')).status, 404)
    assert.equal((await rawUpgrade('/api/v1/loomwell/r%ZZ/ws')).status, 400)
    const probe = await fetch(documentAddress(root, 'r').replace(/^ws/, 'http'))
    assert.equal(probe.status, 426)
    assert.equal(await probe.text(), 'websocket only')
  })
})

describe('scripts', () => {
  test('refusals: status and body, counted uses, then accepted', async () => {
    const room = freshRoom()
    const doc = control.doc(room)
    await doc.refuse({ status: 403, body: 'error code: 1010', times: 2 })
    const target = `/api/v1/loomwell/${percentEncode(room)}/ws`
    for (let i = 0; i < 2; i++) {
      const res = await rawUpgrade(target)
      assert.equal(res.status, 403)
      assert.equal(res.body.toString(), 'error code: 1010')
    }
    assert.equal((await rawUpgrade(target)).status, 101)
    const stats = await doc.stats()
    assert.deepEqual([stats.handshakes, stats.refused, stats.accepted], [3, 2, 1])
  })

  test('refusal table', async () => {
    const cases = [
      { rule: { status: 403, body: '{"reason":"insufficient power level"}', contentType: 'application/json' }, body: Buffer.from('{"reason":"insufficient power level"}'), type: 'application/json' },
      { rule: { status: 404 }, body: Buffer.alloc(0) },
      { rule: { status: 503, body: 'restarting' }, body: Buffer.from('restarting') },
      { rule: { status: 418, bodyBase64: Buffer.from([0x6e, 0xff, 0x6f]).toString('base64') }, body: Buffer.from([0x6e, 0xff, 0x6f]) }
    ]
    for (const c of cases) {
      const room = freshRoom()
      await control.doc(room).refuse(c.rule)
      const res = await rawUpgrade(`/api/v1/loomwell/${percentEncode(room)}/ws`)
      assert.equal(res.status, c.rule.status)
      assert.deepEqual(res.body, c.body)
      if (c.type) assert.equal(res.headers['content-type'], c.type)
      // Without times the rule holds.
      assert.equal((await rawUpgrade(`/api/v1/loomwell/${percentEncode(room)}/ws`)).status, c.rule.status)
    }
    await assert.rejects(control.doc('r').refuse({ status: 101 }), /status/)
  })

  test('a rule without a room covers every document without its own rule', async () => {
    const a = freshRoom()
    const b = freshRoom()
    await control.refuse({ status: 502, body: 'bad gateway' })
    await control.doc(b).refuse({ status: 403, body: 'mine' })
    assert.equal((await rawUpgrade(`/api/v1/loomwell/${percentEncode(a)}/ws?kind=board`)).status, 502)
    assert.equal((await rawUpgrade(`/api/v1/loomwell/${percentEncode(b)}/ws`)).body.toString(), 'mine')
    await control.reset()
    assert.equal((await rawUpgrade(`/api/v1/loomwell/${percentEncode(a)}/ws`)).status, 101)
  })

  test('the bearer check comes before a scripted refusal', async () => {
    const room = freshRoom()
    await control.doc(room).refuse({ status: 403, body: 'x', times: 1 })
    assert.equal((await rawUpgrade(`/api/v1/loomwell/${percentEncode(room)}/ws`, 'bearer, bad')).status, 401)
    assert.equal((await rawUpgrade(`/api/v1/loomwell/${percentEncode(room)}/ws`)).status, 403)
  })

  test('closes: at once, after sync, now, without a code, and dropped', async () => {
    const cases = [
      { name: 'open', rule: { code: 4403, reason: 'no longer a member', when: 'open' }, expect: { code: 4403, reason: 'no longer a member' }, synced: false },
      { name: 'sync', rule: { code: 4403, reason: '{"reason":"could not verify access"}', when: 'sync' }, expect: { code: 4403, reason: '{"reason":"could not verify access"}' }, synced: true },
      { name: 'sync delayed', rule: { code: 4503, when: 'sync', delayMs: 30 }, expect: { code: 4503, reason: '' }, synced: true },
      { name: 'no code', rule: { when: 'open' }, expect: { code: 1005, reason: '' }, synced: false },
      { name: 'now', now: { code: 1011, reason: 'boom' }, expect: { code: 1011, reason: 'boom' }, synced: true },
      { name: 'drop', drop: true, expect: { code: 1006, reason: '' }, synced: true }
    ]
    for (const c of cases) {
      const room = freshRoom()
      const doc = control.doc(room)
      if (c.rule) await doc.close({ ...c.rule, times: 1 })
      const client = await connect({ room })
      if (c.now || c.drop) {
        await client.synced
        if (c.now) assert.deepEqual(await doc.closeNow(c.now), { closed: 1 })
        else assert.deepEqual(await doc.drop(), { dropped: 1 })
      }
      assert.deepEqual(await client.closed, c.expect, c.name)
      assert.equal(client.count('syncStep2') > 0, c.synced, c.name)
      if (c.name === 'open') assert.equal(client.received.length, 0)
      const stats = await doc.stats()
      assert.equal(stats.closes.length, 1, c.name)
      assert.equal(stats.closes[0].by, c.drop ? 'drop' : 'service', c.name)
      // A rule with times: 1 is used up: the next connection syncs and stays.
      if (c.rule) {
        const next = await connect({ room })
        await next.synced
      }
    }
  })

  test("a client's own close is recorded with its code", async () => {
    const room = freshRoom()
    const a = await connect({ room })
    await a.synced
    a.ws.close(1000)
    await a.closed
    await control.until(async () => (await control.doc(room).stats()).closes.length === 1)
    const { closes, open } = await control.doc(room).stats()
    assert.deepEqual({ code: closes[0].code, reason: closes[0].reason, by: closes[0].by }, { code: 1000, reason: '', by: 'client' })
    assert.equal(open, 0)
  })

  test('hang: the upgrade is never answered until reset', async () => {
    const room = freshRoom()
    await control.doc(room).hang({ times: 1 })
    const ws = new WebSocket(documentAddress(root, room), ['bearer', TOKEN])
    let opened = false
    ws.on('open', () => { opened = true })
    const ended = new Promise((resolve) => ws.on('error', resolve))
    await control.until(async () => (await control.doc(room).stats()).hung === 1)
    await control.reset()
    // An answer would have opened the connection before it ended.
    await ended
    assert.equal(opened, false)
    const next = await connect({ room })
    await next.synced
  })

  test('mute: nothing sent or read until unmuted, then the exchange completes', async () => {
    const room = freshRoom()
    const doc = control.doc(room)
    await doc.insert('markdown', 0, 'seed')
    await doc.mute()
    const a = await connect({ room })
    a.doc.getText('markdown').insert(0, 'mine ')
    // The service has taken the connection and holds its greeting back.
    await control.until(async () => (await doc.stats()).accepted === 1)
    const stats = await doc.stats()
    assert.deepEqual(stats.sent, { syncStep1: 0, syncStep2: 0, update: 0, awareness: 0, raw: 0 })
    assert.equal(stats.received.syncStep1, 0)
    assert.equal(a.received.length, 0)
    await doc.mute(false)
    await a.synced
    await control.until(async () => (await doc.text()) === 'mine seed' || (await doc.text()) === 'seedmine ')
    assert.equal(a.text(), await doc.text())
  })

  test('send: raw text and binary messages reach every open connection', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    await a.synced
    const got = []
    a.ws.on('message', (data, isBinary) => got.push([Buffer.from(data).toString(), isBinary]))
    assert.deepEqual(await control.doc(room).send({ text: 'abc' }), { sent: 1 })
    await control.doc(room).send({ bytes: Uint8Array.of(0x78, 0x79) })
    await control.doc(room).send({ fill: { length: 3, byte: 0x7a } })
    await control.until(() => got.length === 3)
    assert.deepEqual(got, [['abc', false], ['xy', true], ['zzz', true]])
  })
})

describe('control reads and edits', () => {
  test('edits as another peer reach clients, with values of every kind', async () => {
    const room = freshRoom()
    const a = await connect({ room, kind: 'sheet' })
    await a.synced
    const doc = control.doc(room, 'sheet')
    const now = Date.now()
    await doc.edit([
      { op: 'set', root: 'cells', key: 'int', value: 42 },
      { op: 'set', root: 'cells', key: 'float', value: 1.5 },
      { op: 'set', root: 'cells', key: 'now', value: now },
      { op: 'set', root: 'cells', key: 'null', value: null },
      { op: 'set', root: 'cells', key: 'bytes', value: { $bytes: Buffer.from([1, 2, 255]).toString('base64') } },
      { op: 'set', root: 'cells', key: 'nested', value: { $map: { list: { $array: [1, { $map: { deep: true } }] }, note: { $text: 'hi' } } } },
      { op: 'set', root: 'cells', key: 'plain', value: { a: [1, 'two'] } }
    ], { clientId: 4242 })
    const cells = a.doc.getMap('cells')
    await control.until(() => cells.size === 7)
    assert.equal(cells.get('int'), 42)
    assert.equal(cells.get('now'), now)
    assert.deepEqual(cells.get('bytes'), Uint8Array.of(1, 2, 255))
    assert.ok(cells.get('nested') instanceof Y.Map)
    assert.ok(cells.get('nested').get('list') instanceof Y.Array)
    assert.equal(cells.get('nested').get('note').toString(), 'hi')
    const roots = await doc.json()
    assert.deepEqual(roots.cells, {
      int: 42,
      float: 1.5,
      now,
      null: null,
      bytes: { $bytes: 'AQL/' },
      nested: { list: [1, { deep: true }], note: 'hi' },
      plain: { a: [1, 'two'] }
    })
    const { clients } = await doc.stateVector()
    assert.ok(clients['4242'] >= 7)
    assert.equal(Object.keys(clients).length, 1)
    await doc.edit([{ op: 'set', root: 'cells', key: 'deeper', value: 1, path: ['nested'] },
      { op: 'push', root: 'cells', path: ['nested', 'list'], values: ['end'] },
      { op: 'unset', root: 'cells', key: 'null' }])
    await control.until(() => cells.get('nested').get('list').length === 3 && !cells.has('null'))
    assert.equal(cells.get('nested').get('deeper'), 1)
    // The second edit was made by the same peer (the service's own by default).
    assert.equal(Object.keys((await doc.stateVector()).clients).length, 2)
  })

  test('text edits, reads, state vector and full update', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    await a.synced
    const doc = control.doc(room)
    await doc.insert('markdown', 0, 'hello world')
    await doc.delete('markdown', 5, 6)
    await doc.insert('markdown', 5, ' 🌍')
    await control.until(() => a.text() === 'hello 🌍')
    assert.equal(await doc.text(), 'hello 🌍')
    assert.equal(await doc.text('markdown'), 'hello 🌍')
    const copy = new Y.Doc()
    Y.applyUpdate(copy, await doc.update())
    assert.equal(copy.getText('markdown').toString(), 'hello 🌍')
    const { bytes } = await doc.stateVector()
    assert.deepEqual(bytes, Y.encodeStateVector(a.doc))
    // A diff against the client's state vector is empty of structs.
    const diff = await doc.update(Y.encodeStateVector(a.doc))
    const probe = new Y.Doc()
    Y.applyUpdate(probe, diff)
    assert.equal(probe.getText('markdown').toString(), '')
    await assert.rejects(doc.insert('markdown', 99, 'x'), (err) => err.status === 400 && /past the end/.test(err.message))
    await assert.rejects(control.doc(room, 'board').text(), /no text root/)
  })

  test('apply a given update and set a peer presence', async () => {
    const room = freshRoom()
    const a = await connect({ room, kind: 'html' })
    await a.synced
    const doc = control.doc(room, 'html')
    const other = new Y.Doc()
    other.getText('html').insert(0, '<h1>t</h1>')
    await doc.apply(Y.encodeStateAsUpdate(other))
    await control.until(() => a.text('html') === '<h1>t</h1>')
    await assert.rejects(doc.apply(Uint8Array.of(9, 9, 9)), /does not apply/)
    await doc.setAwareness(77, { user: { name: 'Ann' } })
    await control.until(() => a.awareness.getStates().get(77)?.user?.name === 'Ann')
    assert.deepEqual(await doc.awareness(), [{ clientId: 77, clock: 1, state: { user: { name: 'Ann' } } }])
    await doc.setAwareness(77, null)
    await control.until(() => !a.awareness.getStates().has(77))
    assert.deepEqual(await doc.awareness(), [])
  })

  test('roots written by a client read back by their content', async () => {
    const room = freshRoom()
    const a = await connect({ room, kind: 'board' })
    await a.synced
    a.doc.getArray('items').push([1, 'x', 2 ** 40])
    a.doc.getMap('state').set('big', 12345678901234n)
    a.doc.getText('notes').insert(0, 'n')
    const doc = control.doc(room, 'board')
    await control.until(async () => Object.keys(await doc.json()).length === 3)
    assert.deepEqual(await doc.json(), { items: [1, 'x', 2 ** 40], state: { big: { $bigint: '12345678901234' } }, notes: 'n' })
    assert.deepEqual(await doc.json({ root: 'notes', type: 'text' }), { notes: 'n' })
  })

  test('reset with forget drops connections and documents', async () => {
    const room = freshRoom()
    const a = await connect({ room })
    await a.synced
    await control.doc(room).insert('markdown', 0, 'gone')
    await control.doc(room).reset({ forget: true })
    assert.equal((await a.closed).code, 1006)
    assert.equal(await control.doc(room).text(), '')
    assert.equal((await control.doc(room).stats()).handshakes, 0)
  })

  test('bad control requests answer 4xx with a reason', async () => {
    await assert.rejects(control.get('/control/nope'), (err) => err.status === 404)
    await assert.rejects(control.post('/control/doc/edit', { room: 'r', ops: [{ op: 'fly' }] }), /unknown op/)
    await assert.rejects(control.post('/control/doc/edit', { ops: [] }), /room is required/)
    await assert.rejects(control.post('/control/close', { room: 'r', when: 'later' }), /when must be/)
    for (const bad of [{ code: 1006 }, { code: 2000 }, { code: 1000, reason: 'x'.repeat(124) }, { reason: 'no code' }]) {
      await assert.rejects(control.post('/control/close', { room: 'r', ...bad }), (err) => err.status === 400, JSON.stringify(bad))
    }
  })
})

describe('process', () => {
  test('prints its port, keeps documents across a kill with --state, and stops on SIGTERM', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-service-'))
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }))
    const svc = await launchService({ token: TOKEN, state: path.join(dir, 'state.jsonl') })
    t.after(() => svc.kill())
    assert.ok(svc.port > 0)
    assert.equal(svc.url, `http://127.0.0.1:${svc.port}`)
    const room = '!kill:example.org'
    const a = await connectYClient({ root: svc.url, room, token: TOKEN })
    await a.synced
    a.doc.getText('markdown').insert(0, 'kept')
    await svc.control.until(async () => (await svc.doc(room).text()) === 'kept')
    const port = svc.port
    assert.equal((await svc.kill()).signal, 'SIGKILL')
    assert.equal((await a.closed).code, 1006)
    await svc.restart()
    assert.equal(svc.port, port)
    assert.equal(await svc.doc(room).text(), 'kept')
    const b = await connectYClient({ root: svc.url, room, token: TOKEN })
    await b.synced
    assert.equal(b.text(), 'kept')
    const out = await new Promise((resolve, reject) => execFile(process.execPath,
      [new URL('./control.mjs', import.meta.url).pathname, '--port', String(svc.port), 'GET', '/control/doc/text', JSON.stringify({ room })],
      (err, stdout) => (err ? reject(err) : resolve(stdout))))
    assert.deepEqual(JSON.parse(out), { root: 'markdown', text: 'kept' })
    const [exit, closed] = await Promise.all([svc.stop(), b.closed])
    assert.deepEqual(exit, { code: 0, signal: null })
    assert.deepEqual(closed, { code: 1001, reason: 'service stopping' })
  })

  test('refuses to start without a token', async () => {
    const code = await new Promise((resolve) => execFile(process.execPath, [new URL('./server.mjs', import.meta.url).pathname],
      (err) => resolve(err?.code ?? 0)))
    assert.equal(code, 2)
  })
})
