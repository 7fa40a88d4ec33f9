// The connection handshake of the real daemon, end to end: the hello reply,
// every refusal of a first frame with its exact text and close code, the
// protocol 1 opening, oversized messages, and a peer of another user.

import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { chmodSync, cpSync, mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import { Client, TOKEN, daemonBinary, fingerprint, withServiceAndDaemon } from './harness.mjs'

const bin = daemonBinary()
const HERE = path.dirname(fileURLToPath(import.meta.url))
const require = createRequire(import.meta.url)

describe('daemon handshake', { skip: bin.skip }, () => {
  let svc, daemon
  withServiceAndDaemon((s, d) => { svc = s; daemon = d })

  const connect = () => Client.connect(daemon.socketPath)

  test('a good hello gets the exact reply; any minor is served as 2.0', async () => {
    const c = await connect()
    c.send({ op: 'hello', protocol: { major: 2, minor: 7 }, fp: fingerprint(), client: 'e2e' })
    const text = (await c.take()).text
    const session = JSON.parse(text).session
    assert.match(session, /^[0-9a-f]{16}$/)
    assert.equal(text, '{"daemon":"quillmered/0.1.0","features":["decide","actions","explicit","frames"],' +
      '"limits":{"events_queue":512,"frame_bytes":67108864,"handles":16,"hello_timeout_ms":5000,' +
      '"idem_ttl_ms":600000,"inflight":32,"outage_queue":512},"ok":true,"protocol":{"major":2,"minor":0},' +
      `"session":"${session}"}`)
    const other = await connect()
    const second = await other.hello()
    assert.notEqual(second.session, session)
    await c.close()
    await other.close()
  })

  const refusals = [
    {
      what: 'a wrong credential',
      hello: { fp: fingerprint('another-token') },
      error: { code: 'credential_mismatch', message: 'a different credential; use the workspace that holds it', retryable: false }
    },
    {
      what: 'a credential differing in its last digit',
      hello: { fp: fingerprint().slice(0, 15) + (fingerprint().endsWith('0') ? '1' : '0') },
      error: { code: 'credential_mismatch', message: 'a different credential; use the workspace that holds it', retryable: false }
    },
    {
      what: 'the credential in upper case',
      hello: { fp: fingerprint().toUpperCase() },
      error: { code: 'credential_mismatch', message: 'a different credential; use the workspace that holds it', retryable: false }
    },
    {
      what: 'major 3 (checked before the credential)',
      hello: { major: 3, fp: 'wrong' },
      error: {
        code: 'protocol_mismatch',
        message: 'protocol 3.x asked; this daemon serves 2.0 to 2.0',
        protocol: { max: { major: 2, minor: 0 }, min: { major: 2, minor: 0 } },
        retryable: false
      }
    },
    {
      what: 'major 1 on a hello',
      hello: { major: 1 },
      error: {
        code: 'protocol_mismatch',
        message: 'protocol 1.x asked; this daemon serves 2.0 to 2.0',
        protocol: { max: { major: 2, minor: 0 }, min: { major: 2, minor: 0 } },
        retryable: false
      }
    }
  ]
  for (const r of refusals) {
    test(`refused hello: ${r.what}`, async () => {
      const c = await connect()
      const reply = await c.hello(r.hello)
      assert.deepEqual(reply, { error: r.error, ok: false })
      assert.deepEqual(await c.closed, { code: 1008, reason: r.error.code })
    })
  }

  const closes = [
    { what: 'a binary first frame', send: Buffer.from([1, 2, 3]), code: 1002, reason: 'a binary frame before the handshake' },
    { what: 'a first frame that is neither', send: '{"x":1}', code: 1002, reason: 'neither a protocol 1 opening nor a hello' },
    { what: 'a hello without a major', send: '{"op":"hello","protocol":{}}', code: 1002, reason: 'hello carries no protocol.major' }
  ]
  for (const k of closes) {
    test(`closed at once: ${k.what}`, async () => {
      const c = await connect()
      c.send(k.send)
      assert.deepEqual(await c.closed, { code: k.code, reason: k.reason })
      assert.equal(c.inbox.length, 0)
    })
  }

  test('a first frame that is not JSON closes with 1002 and the parse error, cut to 100 characters', async () => {
    const c = await connect()
    c.send('{"op":"hello","protocol":{"major":2},"fp":"' + fingerprint() + '"' + ' x'.repeat(40) + '}')
    const { code, reason } = await c.closed
    assert.equal(code, 1002)
    assert.ok(reason.startsWith('the opening frame did not parse: '), reason)
    assert.equal([...reason].length, 100)
  })

  test('an unknown protocol version is refused, then closed with 1000', async () => {
    // A version of any length is echoed cut to 64 characters.
    const huge = 'v'.repeat(1000000)
    for (const [v, shown] of [['2', '2'], ['"2"', '"2"'], ['3.0', '3.0'], [`"${huge}"`, `"${'v'.repeat(63)}…`]]) {
      const c = await connect()
      c.send(`{"v":${v}}`)
      assert.deepEqual(await c.next(), { ok: false, why: `protocol ${shown}, this daemon speaks 1 and 2` })
      assert.deepEqual(await c.closed, { code: 1000, reason: '' })
    }
  })

  test('a protocol 1 opening: refusals in order, then the welcome', async () => {
    const cases = [
      { opening: { v: 1, room: '', kind: 'markdown', fp: 'wrong' }, why: 'a different credential; dial your own surface' },
      { opening: { v: 1, room: '', kind: 'markdown', fp: fingerprint() }, why: 'no room or kind' },
      { opening: { v: 1, room: '!p1:example.org', kind: '', fp: fingerprint() }, why: 'no room or kind' },
      // Room and kind are checked as the open op checks them, before anything is warmed.
      ...[['r'.repeat(256), 'markdown'], ['r'.repeat(8000000), 'markdown'], ['!p1:example.org', '9abc'],
        ['!p1:example.org', '-'], ['!p1:example.org', 'k'.repeat(65)]].map(([room, kind]) => (
        { opening: { v: 1, room, kind, fp: fingerprint() }, why: 'a room id and a well-formed kind are required' }))
    ]
    for (const { opening, why } of cases) {
      const c = await connect()
      c.send(opening)
      assert.deepEqual(await c.next(), { ok: false, why })
      assert.deepEqual(await c.closed, { code: 1000, reason: '' })
    }
    const c = await connect()
    c.send({ v: 1, room: '!p1:example.org', kind: 'markdown', fp: fingerprint() })
    const welcome = await c.next({ timeout: 60000 })
    assert.match(welcome.nonce, /^[0-9a-f]{16}$/)
    assert.deepEqual(welcome, { host: 'api', nonce: welcome.nonce, ok: true, v: 1, warm: true })
    await c.close()
  })

  test('protocol 1 relays Yjs sync messages both ways; text frames are ignored', async () => {
    const room = '!relay:example.org'
    await svc.doc(room).insert('markdown', 0, 'from the service')
    const c = await connect()
    c.send({ v: 1, room, kind: 'markdown', fp: fingerprint() })
    assert.equal((await c.next({ timeout: 60000 })).ok, true)
    const doc = new Y.Doc()
    const apply = (bytes) => {
      const decoder = decoding.createDecoder(bytes)
      if (decoding.readVarUint(decoder) !== 0) return
      syncProtocol.readSyncMessage(decoder, encoding.createEncoder(), doc, 'daemon')
    }
    c.send('{"ignored":true}')
    const step1 = encoding.createEncoder()
    encoding.writeVarUint(step1, 0)
    syncProtocol.writeSyncStep1(step1, doc)
    c.send(Buffer.from(encoding.toUint8Array(step1)))
    // The daemon answers the client's step 1 with a step 2 of the document.
    const answer = await c.take((m) => m.binary !== undefined, { what: 'the sync step 2' })
    assert.deepEqual([...answer.binary.subarray(0, 2)], [0, 1])
    apply(answer.binary)
    assert.equal(doc.getText('markdown').toString(), 'from the service')
    // A local edit reaches the service through the warm session.
    doc.on('update', (update, origin) => {
      if (origin === 'daemon') return
      const e = encoding.createEncoder()
      encoding.writeVarUint(e, 0)
      syncProtocol.writeUpdate(e, update)
      c.send(Buffer.from(encoding.toUint8Array(e)))
    })
    doc.getText('markdown').insert(0, 'client: ')
    await svc.control.until(async () => (await svc.doc(room).text()) === 'client: from the service', { what: 'the client edit at the service' })
    // And a service edit reaches the client.
    await svc.doc(room).insert('markdown', 0, '> ')
    while (doc.getText('markdown').toString() !== '> client: from the service') {
      apply((await c.take((m) => m.binary !== undefined, { what: 'the service edit' })).binary)
    }
    await c.close()
  })

  test('a message over 64 MiB closes with 1009 "frame too large", before and after the hello', async () => {
    // A masked Text frame (zero mask) that announces 64 MiB + 1 bytes, and
    // the first of them: the daemon refuses it by what it announces. (A
    // client pushing all of it may still be writing when the daemon, done
    // waiting for its answer to the Close, lets the socket go: its write then
    // fails before it has read the Close.)
    const announceTooLarge = (c) => {
      const header = Buffer.from([0x81, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])
      header.writeBigUInt64BE(BigInt(64 * 1024 * 1024 + 1), 2)
      c.ws._socket.write(Buffer.concat([header, Buffer.alloc(4096, 0x78)]))
    }
    const first = await connect()
    announceTooLarge(first)
    assert.deepEqual(await first.closed, { code: 1009, reason: 'frame too large' })

    const later = await connect()
    assert.equal((await later.hello()).ok, true)
    announceTooLarge(later)
    assert.deepEqual(await later.closed, { code: 1009, reason: 'frame too large' })
  })

  test('a message that takes longer than 30s to arrive closes with 1008 and its reason', { timeout: 180000 }, async () => {
    const c = await connect()
    assert.equal((await c.hello()).ok, true)
    // A masked binary frame that announces 1 KiB (with a zero mask), of
    // which 10 bytes come.
    c.ws._socket.write(Buffer.concat([Buffer.from([0x82, 0x80 | 126, 0x04, 0x00, 0, 0, 0, 0]), Buffer.alloc(10, 0x78)]))
    assert.deepEqual(await c.closed, { code: 1008, reason: 'a message took longer than 30s to arrive' })
  })

  test('a message of exactly 64 MiB is read (and answered as a request)', async () => {
    const c = await connect()
    assert.equal((await c.hello()).ok, true)
    const prefix = '{"id":5,"op":"status","pad":"'
    c.send(prefix + 'y'.repeat(64 * 1024 * 1024 - prefix.length - 2) + '"}')
    const reply = await c.reply(5, { timeout: 60000 })
    assert.equal(reply.ok, true)
    await c.close()
  })

  test('a peer running as another user is refused', { skip: process.getuid?.() !== 0 ? 'needs root to run a client as another user' : false }, () => {
    // Open the way to the socket for that user (the workspace is private).
    for (const dir of [daemon.root, daemon.workspace, path.dirname(daemon.socketPath)]) chmodSync(dir, 0o755)
    chmodSync(daemon.socketPath, 0o777)
    // The checkout may sit in a directory that user cannot enter (a private
    // clone): give it its own copy of the client and of the WebSocket module.
    const away = mkdtempSync(path.join(tmpdir(), 'qm-other-user-'))
    cpSync(path.join(HERE, 'hello-once.mjs'), path.join(away, 'hello-once.mjs'))
    cpSync(path.dirname(require.resolve('ws/package.json')), path.join(away, 'node_modules', 'ws'), { recursive: true })
    chmodSync(away, 0o755)
    let run
    try {
      run = spawnSync(process.execPath, [path.join(away, 'hello-once.mjs'), daemon.socketPath, fingerprint()], {
        uid: 65534, gid: 65534, cwd: away, encoding: 'utf8', timeout: 60000
      })
    } finally {
      rmSync(away, { recursive: true, force: true })
    }
    assert.equal(run.status, 0, run.stderr)
    const { reply, close } = JSON.parse(run.stdout)
    assert.deepEqual(reply, { error: { code: 'peer_refused', message: "the peer uid is not this daemon's", retryable: false }, ok: false })
    assert.deepEqual(close, { code: 1008, reason: 'peer_refused' })
    chmodSync(daemon.socketPath, 0o600)
    chmodSync(path.dirname(daemon.socketPath), 0o700)
  })
})
