// A plain Yjs client of the collaboration service, as a browser editor would
// be: it opens the document's WebSocket with the bearer sub-protocol, runs the
// y-sync exchange and the awareness protocol, sends its own edits and keeps
// every message it received, so tests can check what the service sent it.

import WebSocket from 'ws'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~, as the daemon does.
export const percentEncode = (text) => {
  let out = ''
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte)
    out += /[A-Za-z0-9\-._~]/.test(c) ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0')
  }
  return out
}

// The document's WebSocket address on a service root (http://host:port).
export const documentAddress = (root, room, kind = 'markdown') => {
  const base = root.replace(/\/+$/, '').replace(/^http/, 'ws')
  const query = kind === '' || kind === 'markdown' ? '' : `?kind=${percentEncode(kind)}`
  return `${base}/api/v1/loomwell/${percentEncode(room)}/ws${query}`
}

const describe = (bytes) => {
  try {
    const d = decoding.createDecoder(bytes)
    const type = decoding.readVarUint(d)
    if (type === 0) return ['syncStep1', 'syncStep2', 'update'][decoding.readVarUint(d)] ?? 'sync?'
    if (type === 1) return 'awareness'
    return `type${type}`
  } catch {
    return 'invalid'
  }
}

export class YClient {
  constructor (ws, doc) {
    this.ws = ws
    this.doc = doc
    this.awareness = new awarenessProtocol.Awareness(doc)
    clearInterval(this.awareness._checkInterval)
    this.awareness.setLocalState(null)
    this.received = [] // {kind, bytes} of every message, in order
    this.closed = new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString('utf8') })))
    this.synced = new Promise((resolve) => { this.onSynced = resolve })
    doc.on('update', (update, origin) => {
      if (origin !== this) this.sendRaw(encodeSync(syncProtocol.messageYjsUpdate, update))
    })
    this.awareness.on('update', ({ added, updated, removed }, origin) => {
      if (origin === this) return
      const update = awarenessProtocol.encodeAwarenessUpdate(this.awareness, added.concat(updated, removed))
      const encoder = encoding.createEncoder()
      encoding.writeVarUint(encoder, 1)
      encoding.writeVarUint8Array(encoder, update)
      this.sendRaw(encoding.toUint8Array(encoder))
    })
    ws.on('message', (data) => this.onMessage(new Uint8Array(data)))
  }

  sendRaw (bytes) {
    if (this.ws.readyState === WebSocket.OPEN) this.ws.send(bytes)
  }

  onMessage (bytes) {
    this.received.push({ kind: describe(bytes), bytes })
    const decoder = decoding.createDecoder(bytes)
    const type = decoding.readVarUint(decoder)
    if (type === 0) {
      const reply = encoding.createEncoder()
      encoding.writeVarUint(reply, 0)
      const subtype = syncProtocol.readSyncMessage(decoder, reply, this.doc, this)
      if (encoding.length(reply) > 1) this.sendRaw(encoding.toUint8Array(reply))
      if (subtype === syncProtocol.messageYjsSyncStep2) this.onSynced()
    } else if (type === 1) {
      awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(decoder), this)
    }
  }

  count (kind) { return this.received.filter((m) => m.kind === kind).length }
  text (root = 'markdown') { return this.doc.getText(root).toString() }
  close () { this.ws.close(); return this.closed }
}

const encodeSync = (subtype, payload) => {
  const encoder = encoding.createEncoder()
  encoding.writeVarUint(encoder, 0)
  encoding.writeVarUint(encoder, subtype)
  encoding.writeVarUint8Array(encoder, payload)
  return encoding.toUint8Array(encoder)
}

// Opens the socket and starts the sync exchange; resolves once the upgrade
// is accepted (await client.synced for the service's sync step 2). Rejects
// with an error carrying status and body when the upgrade is refused.
export const connectYClient = ({ root, room, kind = 'markdown', token, doc = new Y.Doc(), protocols } = {}) => new Promise((resolve, reject) => {
  const ws = new WebSocket(documentAddress(root, room, kind), protocols ?? ['bearer', token])
  const client = new YClient(ws, doc)
  ws.once('open', () => {
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 0)
    syncProtocol.writeSyncStep1(encoder, doc)
    client.sendRaw(encoding.toUint8Array(encoder))
    resolve(client)
  })
  ws.once('unexpected-response', (req, res) => {
    const chunks = []
    res.on('data', (c) => chunks.push(c))
    res.on('end', () => {
      const error = new Error(`refused with ${res.statusCode}`)
      error.status = res.statusCode
      error.body = Buffer.concat(chunks)
      req.destroy()
      reject(error)
    })
  })
  ws.once('error', reject)
})
