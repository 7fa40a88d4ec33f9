// A local Yjs client of the daemon: a Y.Doc and an Awareness kept in sync
// with a warm surface through the daemon's relay of binary Yjs messages,
// either over protocol 1 (an opening frame, then sync messages) or over a
// protocol 2 connection switched to frames mode with the op "frames".
//
//   const y = await LocalYClient.protocolOne(daemon, { room })
//   const y = await LocalYClient.frames(daemon, { room })   // opens h1 first
//   y.text()                        // the markdown root
//   y.doc.getText('markdown').insert(0, 'hi')   // sent to the daemon
//   y.setPresence({ user: { name: 'Ann' } })      // awareness, sent too
//   await y.until(() => y.text() === 'hi')
//
// Every binary message is also left in the harness Client's inbox, so tests
// may look at what the daemon sent.

import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'
import { Client, fingerprint, helloClient, until } from './harness.mjs'

export const encodeSyncUpdate = (update) => {
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, 0)
  syncProtocol.writeUpdate(e, update)
  return Buffer.from(encoding.toUint8Array(e))
}

export const encodeSyncStep1 = (doc) => {
  const e = encoding.createEncoder()
  encoding.writeVarUint(e, 0)
  syncProtocol.writeSyncStep1(e, doc)
  return Buffer.from(encoding.toUint8Array(e))
}

export class LocalYClient {
  constructor (client, doc = new Y.Doc()) {
    this.client = client
    this.doc = doc
    this.awareness = new awarenessProtocol.Awareness(doc)
    clearInterval(this.awareness._checkInterval)
    this.awareness.setLocalState(null)
    this.synced = new Promise((resolve) => { this.onSynced = resolve })
    doc.on('update', (update, origin) => {
      if (origin !== this) this.send(encodeSyncUpdate(update))
    })
    this.awareness.on('update', ({ added, updated, removed }, origin) => {
      if (origin === this) return
      const e = encoding.createEncoder()
      encoding.writeVarUint(e, 1)
      encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, added.concat(updated, removed)))
      this.send(Buffer.from(encoding.toUint8Array(e)))
    })
    client.ws.on('message', (data, isBinary) => { if (isBinary) this.onMessage(new Uint8Array(data)) })
  }

  send (bytes) {
    if (this.client.ws.readyState === 1) this.client.send(bytes)
  }

  onMessage (bytes) {
    const decoder = decoding.createDecoder(bytes)
    const type = decoding.readVarUint(decoder)
    if (type === 0) {
      const reply = encoding.createEncoder()
      encoding.writeVarUint(reply, 0)
      const subtype = syncProtocol.readSyncMessage(decoder, reply, this.doc, this)
      if (encoding.length(reply) > 1) this.send(Buffer.from(encoding.toUint8Array(reply)))
      if (subtype === syncProtocol.messageYjsSyncStep2) this.onSynced()
    } else if (type === 1) {
      awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(decoder), this)
    }
  }

  // Sends the sync step 1; resolves once the daemon's step 2 was applied.
  async sync () {
    this.send(encodeSyncStep1(this.doc))
    await this.synced
    return this
  }

  text (root = 'markdown') { return this.doc.getText(root).toString() }
  setPresence (state) { this.awareness.setLocalState(state) }
  // The awareness states of the others (client id -> state).
  peers () {
    const out = new Map()
    for (const [id, state] of this.awareness.getStates()) if (id !== this.doc.clientID) out.set(id, state)
    return out
  }

  until (fn, opts) { return until(fn, { timeout: 60000, ...opts }) }
  close () { return this.client.close() }

  // Protocol 1: opening, welcome, then the sync exchange.
  static async protocolOne (daemon, { room, kind = 'markdown', doc, sync = true } = {}) {
    const c = await Client.connect(daemon.socketPath)
    c.send({ v: 1, room, kind, fp: fingerprint(daemon.token) })
    const welcome = await c.next({ timeout: 60000, what: 'the welcome' })
    if (welcome.ok !== true) throw new Error(`protocol 1 refused: ${JSON.stringify(welcome)}`)
    const y = new LocalYClient(c, doc)
    y.welcome = welcome
    return sync ? y.sync() : y
  }

  // Protocol 2: hello, open (h1), frames, then the sync exchange.
  static async frames (daemon, { room, kind = 'markdown', doc, sync = true } = {}) {
    const c = await helloClient(daemon)
    const opened = await c.request('open', { room, kind }, { timeout: 60000 })
    if (opened.ok !== true) throw new Error(`open refused: ${JSON.stringify(opened)}`)
    const frames = await c.request('frames', { handle: opened.result.handle })
    if (frames.ok !== true) throw new Error(`frames refused: ${JSON.stringify(frames)}`)
    const y = new LocalYClient(c, doc)
    y.handle = opened.result.handle
    return sync ? y.sync() : y
  }
}
