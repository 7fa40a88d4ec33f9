// Seeded random differential runs against the real yjs: several peers with
// fixed client ids edit text, maps, arrays, nested types and XML, exchange
// their updates in random orders (so that updates arrive before their
// dependencies and wait as pending structs), and everything they do and see
// is written down as an op log (format in OPLOG.md beside this file). The
// native runner replays the log with our library and must reproduce every
// byte yjs produced.
import * as Y from 'yjs'

export const FORMAT = 'ycrdt-oplog/1'

// Every kind of work the generator can do; a subset can be chosen to narrow
// a disagreement down.
export const ALL_FEATURES = [
  'text', 'unicode', 'format', 'embed', 'map', 'array', 'nested', 'xml',
  'binary', 'bigint', 'undefined', 'merge', 'sync', 'dup', 'relpos', 'bulk',
  'subdoc', 'hook', 'push', 'typeattr'
]

// mulberry32: small, fast and the same on every Node version.
export const makeRng = (seed) => {
  let a = seed >>> 0
  const next = () => {
    a = (a + 0x6D2B79F5) | 0
    let t = Math.imul(a ^ (a >>> 15), 1 | a)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  const int = (n) => Math.floor(next() * n) // 0 <= x < n
  const pick = (xs) => xs[int(xs.length)]
  const chance = (p) => next() < p
  // weighted([[w, value], ...])
  const weighted = (pairs) => {
    const live = pairs.filter(p => p[0] > 0)
    let total = 0
    for (const [w] of live) total += w
    let r = next() * total
    for (const [w, v] of live) {
      if ((r -= w) < 0) return v
    }
    return live[live.length - 1][1]
  }
  const shuffle = (xs) => {
    for (let i = xs.length - 1; i > 0; i--) {
      const j = int(i + 1)
      const t = xs[i]; xs[i] = xs[j]; xs[j] = t
    }
    return xs
  }
  return { next, int, pick, chance, weighted, shuffle }
}

export const toHex = (u8) => Buffer.from(u8).toString('hex')

// FNV-1a (32 bits) of bytes, as 8 hex digits: a cheap fingerprint of a
// peer's whole state after every event, so that the first event after which
// a replica differs is found, not only the next full check.
export const fnv1a = (u8) => {
  let h = 0x811c9dc5
  for (let i = 0; i < u8.length; i++) h = Math.imul(h ^ u8[i], 0x01000193)
  return (h >>> 0).toString(16).padStart(8, '0')
}
export const fromHex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

// Values that JSON cannot carry are written as one-key objects whose key
// starts with "$" (the generator never makes such keys itself). Op values
// keep their objects' key order (it decides the bytes yjs writes); values
// to compare (`sorted`) get their keys sorted.
export const canon = (v, sorted = false) => {
  if (v === undefined) return { $undef: true }
  if (v === null) return null
  if (typeof v === 'bigint') return { $big: v.toString() }
  if (typeof v === 'number') {
    if (Object.is(v, -0)) return { $num: '-0' }
    if (!Number.isFinite(v)) return { $num: String(v) }
    return v
  }
  if (typeof v === 'string' || typeof v === 'boolean') return v
  if (v instanceof Uint8Array) return { $u8: toHex(v) }
  if (Array.isArray(v)) return v.map(x => canon(x, sorted))
  if (v instanceof Y.AbstractType) return canon(v.toJSON(), sorted)
  if (v instanceof Y.Doc) return { $doc: v.guid }
  if (typeof v === 'object') {
    const o = {}
    const keys = Object.keys(v)
    if (sorted) keys.sort()
    for (const k of keys) o[k] = canon(v[k], sorted)
    return o
  }
  throw new Error(`cannot write ${typeof v} into an op log`)
}

const ROOTS = { text: 'text', map: 'map', array: 'array', xml: 'xmlfragment' }

const getRoot = (doc, name, kind) => {
  switch (kind) {
    case 'text': return doc.getText(name)
    case 'map': return doc.getMap(name)
    case 'array': return doc.getArray(name)
    case 'xmlfragment': return doc.getXmlFragment(name)
  }
  throw new Error(`unknown root kind ${kind}`)
}

export const kindOf = (t) => {
  if (t instanceof Y.XmlText) return 'xmltext'
  if (t instanceof Y.Text) return 'text'
  if (t instanceof Y.XmlHook) return 'xmlhook'
  if (t instanceof Y.Map) return 'map'
  if (t instanceof Y.Array) return 'array'
  if (t instanceof Y.XmlElement) return 'xmlelement'
  if (t instanceof Y.XmlFragment) return 'xmlfragment'
  throw new Error('unknown type')
}

// Every live shared type of a document with its path: the root's name, then
// map keys (strings) and list indexes (numbers, counting live children).
const targets = (doc, roots) => {
  const out = []
  const walk = (t, path) => {
    const kind = kindOf(t)
    out.push({ path, type: t, kind })
    if (kind === 'map' || kind === 'xmlhook') {
      for (const [k, v] of t.entries()) if (v instanceof Y.AbstractType) walk(v, [...path, k])
    } else if (kind === 'array' || kind === 'xmlfragment' || kind === 'xmlelement') {
      t.toArray().forEach((v, i) => { if (v instanceof Y.AbstractType) walk(v, [...path, i]) })
    }
  }
  for (const [name, kind] of Object.entries(roots)) walk(getRoot(doc, name, kind), [name])
  return out
}

const resolve = (doc, roots, path) => {
  let t = getRoot(doc, path[0], roots[path[0]])
  for (const step of path.slice(1)) t = t.get(step)
  return t
}

// ---------------------------------------------------------------- values

const ASCII_PIECES = ['a', 'b', 'c', 'xy', 'hello', ' ', 'q', 'z', '12']
const UNICODE_PIECES = ['é', 'ß', '中文', '😀', '👍🏽', '\n', '𝄞', 'ñ', 'Ω']

const makeString = (rng, f) => {
  const n = f.has('bulk') && rng.chance(0.08) ? 20 + rng.int(120) : 1 + rng.int(4)
  let s = ''
  for (let i = 0; i < n; i++) {
    s += f.has('unicode') && rng.chance(0.35) ? rng.pick(UNICODE_PIECES) : rng.pick(ASCII_PIECES)
  }
  return s
}

const EDGE_INTS = [0, 1, -1, 127, 128, -64, 2147483647, -2147483647, 2147483648, -2147483648,
  4294967296, 1099511627776, 9007199254740991, -9007199254740991]
const REALS = [1.5, -0.25, 0.1, 1e300, 3.4e38, 2.5e-7, -1234.5678, 16777217.5]

// A value that the Any encoding carries (inside arrays and objects).
const anyValue = (rng, f, depth = 0) => {
  const kind = rng.weighted([
    [2, 'null'], [3, 'bool'], [6, 'int'], [3, 'edge'], [3, 'real'], [6, 'string'],
    [depth < 2 ? 2 : 0, 'array'], [depth < 2 ? 2 : 0, 'object'],
    [f.has('binary') && depth > 0 ? 1 : 0, 'bytes'],
    [f.has('bigint') && depth > 0 ? 1 : 0, 'bigint'],
    [f.has('undefined') && depth > 0 ? 1 : 0, 'undefined']
  ])
  switch (kind) {
    case 'null': return null
    case 'bool': return rng.chance(0.5)
    case 'int': return rng.int(200) - 100
    case 'edge': return rng.pick(EDGE_INTS)
    case 'real': return rng.pick(REALS)
    case 'string': return makeString(rng, f)
    case 'array': {
      const n = rng.int(4)
      const a = []
      for (let i = 0; i < n; i++) a.push(anyValue(rng, f, depth + 1))
      return a
    }
    case 'object': {
      const n = rng.int(4)
      const o = {}
      for (let i = 0; i < n; i++) o[rng.pick(['a', 'b', 'key', 'x y', 'ü'])] = anyValue(rng, f, depth + 1)
      return o
    }
    case 'bytes': return Uint8Array.from({ length: rng.int(5) }, () => rng.int(256))
    case 'bigint': return rng.pick([0n, -5n, 9007199254740993n, -(2n ** 63n), 2n ** 63n - 1n])
    case 'undefined': return undefined
  }
}

// A value for map.set: anything Any carries, or bytes (binary content) and,
// there only, bigint and undefined at the top.
const mapValue = (rng, f) => {
  const kind = rng.weighted([
    [20, 'any'], [f.has('binary') ? 2 : 0, 'bytes'],
    [f.has('bigint') ? 1 : 0, 'bigint'], [f.has('undefined') ? 1 : 0, 'undefined']
  ])
  if (kind === 'bytes') return Uint8Array.from({ length: rng.int(6) }, () => rng.int(256))
  if (kind === 'bigint') return rng.pick([1n, -(2n ** 40n), 2n ** 60n])
  if (kind === 'undefined') return undefined
  return anyValue(rng, f)
}

// Values for array.insert: Any values (null included) and bytes; a run of
// Any values becomes one item, bytes split it.
const arrayValues = (rng, f) => {
  const n = f.has('bulk') && rng.chance(0.08) ? 10 + rng.int(40) : 1 + rng.int(4)
  const out = []
  for (let i = 0; i < n; i++) {
    if (f.has('binary') && rng.chance(0.1)) out.push(Uint8Array.from({ length: rng.int(4) }, () => rng.int(256)))
    else out.push(anyValue(rng, f, 0))
  }
  return out
}

const TEXT_ATTRS = [
  { bold: true }, { italic: true }, { color: '#ff0000' }, { bold: null }, { color: null },
  { bold: true, italic: true }, { link: { href: 'https://example.org/a' } }, { size: 12 }
]
const XML_TEXT_ATTRS = [
  { bold: true }, { italic: {} }, { bold: null }, { link: { href: 'u' } }, { link: null },
  { bold: true, italic: {} }
]
const EMBEDS = [{ image: 'a.png' }, { formula: 'e=mc^2' }, { mention: { id: 7 } }]
const ELEMENT_NAMES = ['p', 'h1', 'Paragraph', 'list_item', 'div']
const ATTR_KEYS = ['class', 'id', 'level', 'data-x']
const MAP_KEYS = ['a', 'b', 'c', 'title', 'n', 'élan']

// --------------------------------------------------------------- ops

const pos = (rng, len) => {
  const r = rng.next()
  if (r < 0.2) return 0
  if (r < 0.35) return len
  return rng.int(len + 1)
}

const span = (rng, len, at) => Math.min(len - at, 1 + rng.int(Math.min(6, Math.max(1, len - at))))

// Picks one op for one target (or null when nothing fits it now). Every
// object handed to yjs is a fresh copy: yjs writes into attribute objects
// (Y.Text.insert adds `key: null` for each attribute in force), which would
// otherwise change the pools and, through them, later ops and the log.
const makeOp = (rng, f, tgt) => {
  const op = makeOpShared(rng, f, tgt)
  return op === null ? null : structuredClone(op)
}

const makeOpShared = (rng, f, tgt) => {
  const { type, kind, path } = tgt
  const depth = path.length - 1
  const canNest = f.has('nested') && depth < 3
  if (kind === 'text' || kind === 'xmltext') {
    const len = type.length
    const attrsPool = kind === 'text' ? TEXT_ATTRS : XML_TEXT_ATTRS
    const which = rng.weighted([
      [45, 'insert'], [len > 0 ? 25 : 0, 'delete'],
      [f.has('format') && len > 0 ? 12 : 0, 'format'],
      [f.has('format') ? 10 : 0, 'insertAttrs'],
      [f.has('embed') && kind === 'text' ? 6 : 0, 'embed'],
      [f.has('typeattr') ? 2 : 0, 'setTypeAttr'], [f.has('typeattr') ? 1 : 0, 'removeTypeAttr']
    ])
    const at = pos(rng, len)
    switch (which) {
      case 'setTypeAttr': return { op: 'setTypeAttr', key: rng.pick(ATTR_KEYS), value: anyValue(rng, f) }
      case 'removeTypeAttr': return { op: 'removeTypeAttr', key: rng.pick(ATTR_KEYS) }
      case 'insert': return { op: 'insert', index: at, text: makeString(rng, f) }
      case 'insertAttrs': return { op: 'insert', index: at, text: makeString(rng, f), attrs: rng.pick(attrsPool) }
      case 'delete': {
        const i = Math.min(at, len - 1)
        return { op: 'delete', index: i, len: span(rng, len, i) }
      }
      case 'format': {
        const i = Math.min(at, len - 1)
        return { op: 'format', index: i, len: span(rng, len, i), attrs: rng.pick(attrsPool) }
      }
      case 'embed': {
        const o = { op: 'embed', index: at, embed: rng.pick(EMBEDS) }
        if (f.has('format') && rng.chance(0.3)) o.attrs = rng.pick(attrsPool)
        return o
      }
    }
  }
  if (kind === 'map' || kind === 'xmlhook') {
    const present = Array.from(type.keys())
    const which = rng.weighted([
      [50, 'set'], [canNest ? 22 : 0, 'setType'], [present.length > 0 ? 20 : 0, 'delete'],
      [f.has('subdoc') ? 3 : 0, 'setDoc'], [f.has('hook') && canNest ? 3 : 0, 'setHook']
    ])
    if (which === 'setDoc') return { op: 'setDoc', key: rng.pick(MAP_KEYS), guid: `sub-${rng.int(1000)}`, autoLoad: rng.chance(0.3) }
    if (which === 'setHook') return { op: 'setHook', key: rng.pick(MAP_KEYS), name: rng.pick(['hook', 'embed-x']) }
    if (which === 'set') return { op: 'set', key: rng.pick(MAP_KEYS), value: mapValue(rng, f) }
    if (which === 'setType') {
      return { op: 'setType', key: rng.pick(MAP_KEYS), kind: rng.pick(['text', 'map', 'array', ...(f.has('xml') ? ['xmlfragment', 'xmlelement', 'xmltext'] : [])]) }
    }
    return { op: 'delete', key: rng.pick(present) }
  }
  if (kind === 'array') {
    const len = type.length
    const which = rng.weighted([
      [50, 'insert'], [canNest ? 20 : 0, 'insertType'], [len > 0 ? 30 : 0, 'delete'],
      [f.has('push') ? 6 : 0, 'push']
    ])
    const at = pos(rng, len)
    if (which === 'insert') return { op: 'insert', index: at, values: arrayValues(rng, f) }
    if (which === 'push') return { op: 'push', values: arrayValues(rng, f) }
    if (which === 'insertType') return { op: 'insertType', index: at, kind: rng.pick(['text', 'map', 'array']) }
    const i = Math.min(at, len - 1)
    return { op: 'delete', index: i, len: span(rng, len, i) }
  }
  if (kind === 'xmlfragment' || kind === 'xmlelement') {
    const len = type.length
    const isEl = kind === 'xmlelement'
    const which = rng.weighted([
      [depth < 3 ? 35 : 0, 'insertElement'], [30, 'insertText'], [len > 0 ? 20 : 0, 'delete'],
      [isEl ? 25 : 0, 'setAttr'], [isEl ? 10 : 0, 'removeAttr']
    ])
    const at = pos(rng, len)
    switch (which) {
      case 'insertElement': return { op: 'insertElement', index: at, name: rng.pick(ELEMENT_NAMES) }
      case 'insertText': return { op: 'insertText', index: at }
      case 'delete': {
        const i = Math.min(at, len - 1)
        return { op: 'delete', index: i, len: span(rng, len, i) }
      }
      case 'setAttr': return { op: 'setAttr', key: rng.pick(ATTR_KEYS), value: makeString(rng, f) }
      case 'removeAttr': return { op: 'removeAttr', key: rng.pick(ATTR_KEYS) }
    }
  }
  return null
}

const newType = (kind) => {
  switch (kind) {
    case 'text': return new Y.Text()
    case 'map': return new Y.Map()
    case 'array': return new Y.Array()
    case 'xmlfragment': return new Y.XmlFragment()
    case 'xmlelement': return new Y.XmlElement('p')
    case 'xmltext': return new Y.XmlText()
  }
  throw new Error(`unknown kind ${kind}`)
}

// Runs one op on a yjs type. The same function is the reference for what
// each op means (see OPLOG.md).
export const runOp = (doc, roots, op) => {
  const t = resolve(doc, roots, op.path)
  const kind = kindOf(t)
  switch (op.op) {
    case 'insert':
      if (kind === 'text' || kind === 'xmltext') {
        if (op.attrs) t.insert(op.index, op.text, op.attrs)
        else t.insert(op.index, op.text)
      } else {
        t.insert(op.index, op.values)
      }
      return
    case 'delete':
      if (kind === 'map' || kind === 'xmlhook') t.delete(op.key)
      else t.delete(op.index, op.len)
      return
    case 'format': t.format(op.index, op.len, op.attrs); return
    case 'embed':
      if (op.attrs) t.insertEmbed(op.index, op.embed, op.attrs)
      else t.insertEmbed(op.index, op.embed)
      return
    case 'set': t.set(op.key, op.value); return
    case 'setDoc': t.set(op.key, new Y.Doc({ guid: op.guid, autoLoad: op.autoLoad })); return
    case 'setHook': t.set(op.key, new Y.XmlHook(op.name)); return
    case 'setType': t.set(op.key, newType(op.kind)); return
    case 'insertType': t.insert(op.index, [newType(op.kind)]); return
    case 'insertElement': t.insert(op.index, [new Y.XmlElement(op.name)]); return
    case 'insertText': t.insert(op.index, [new Y.XmlText()]); return
    case 'push': t.push(op.values); return
    case 'setTypeAttr': t.setAttribute(op.key, op.value); return
    case 'removeTypeAttr': t.removeAttribute(op.key); return
    case 'setAttr': t.setAttribute(op.key, op.value); return
    case 'removeAttr': t.removeAttribute(op.key); return
  }
  throw new Error(`unknown op ${op.op}`)
}

// The inverse of canon(), for replaying a log's ops in yjs.
export const uncanon = (v) => {
  if (Array.isArray(v)) return v.map(uncanon)
  if (v === null || typeof v !== 'object') return v
  const keys = Object.keys(v)
  if (keys.length === 1) {
    const [k] = keys
    if (k === '$undef') return undefined
    if (k === '$u8') return fromHex(v.$u8)
    if (k === '$big') return BigInt(v.$big)
    if (k === '$num') return Number(v.$num === '-0' ? -0 : v.$num)
  }
  const o = {}
  for (const k of keys) o[k] = uncanon(v[k])
  return o
}

// An op as written in a log, made runnable by runOp again.
export const opFromLog = (op) => {
  const o = { ...op }
  if ('value' in o) o.value = uncanon(o.value)
  if ('values' in o) o.values = o.values.map(uncanon)
  return o
}

// Whether the native runner can say an op through the library's API: there
// is no call that makes a subdocument or an XML hook, and its Any has no
// BigInt kind below 2^53 (see OPLOG.md).
export const expressible = (logged) => {
  if (logged.op === 'setDoc' || logged.op === 'setHook') return false
  let ok = true
  const walk = (v) => {
    if (Array.isArray(v)) v.forEach(walk)
    else if (v !== null && typeof v === 'object') {
      if (typeof v.$big === 'string' && Object.keys(v).length === 1) {
        const b = BigInt(v.$big)
        if (b > -(2n ** 53n) && b < 2n ** 53n) ok = false
      } else Object.values(v).forEach(walk)
    }
  }
  walk(logged.value)
  walk(logged.values)
  return ok
}

// The op as it is before yjs sees it (a deep copy: yjs may write into it).
const opForLog = (op) => {
  const o = { ...op }
  if ('value' in o) o.value = canon(o.value)
  if ('values' in o) o.values = o.values.map(v => canon(v))
  return JSON.parse(JSON.stringify(o))
}

// ---------------------------------------------------------------- runs

const hasPending = (doc) => doc.store.pendingStructs !== null || doc.store.pendingDs !== null

const rootJSON = (doc, roots) => {
  const out = {}
  for (const [name, kind] of Object.entries(roots)) out[name] = canon(getRoot(doc, name, kind).toJSON(), true)
  return out
}

// Generates the op log of one seed. `features` narrows the kinds of work.
export const generateLog = (seed, { steps, peers, features = ALL_FEATURES } = {}) => {
  const rng = makeRng(seed)
  const f = new Set(features)
  const roots = {}
  if (f.has('text')) roots.text = ROOTS.text
  if (f.has('map')) roots.map = ROOTS.map
  if (f.has('array')) roots.array = ROOTS.array
  if (f.has('xml')) roots.xml = ROOTS.xml
  if (Object.keys(roots).length === 0) roots.text = ROOTS.text
  // Drawn even when given, so that a seed's stream stays the same.
  const drawnPeers = 2 + rng.int(3)
  const drawnSteps = 40 + rng.int(80)
  const nPeers = peers ?? drawnPeers
  const nSteps = steps ?? drawnSteps
  const gc = rng.chance(0.8)
  const CLIENTS = [1, 2, 3, 7, 100, 1000, 65536, 2147483647, 2147483648, 4294967295, 123456789]
  const clients = rng.shuffle([...CLIENTS]).slice(0, nPeers)

  const docs = clients.map(c => {
    const d = new Y.Doc({ gc })
    d.clientID = c
    return d
  })
  let emitted = []
  docs.forEach((d, i) => d.on('update', (u) => emitted.push({ peer: i, u })))
  // inbox[i]: updates other peers emitted that peer i has not been given
  const inbox = docs.map(() => [])
  const delivered = docs.map(() => [])
  const events = []
  const record = (ev) => {
    const mine = emitted
    emitted = []
    ev.emitted = mine.map(x => toHex(x.u))
    if (ev.e === 'txn' || ev.e === 'apply' || ev.e === 'sync') ev.fp = fnv1a(Y.encodeStateAsUpdate(docs[ev.peer]))
    for (const x of mine) {
      if (x.peer !== ev.peer && ev.e !== 'sync') throw new Error('update from an unexpected peer')
      for (let j = 0; j < docs.length; j++) if (j !== x.peer) inbox[j].push(x.u)
    }
    events.push(ev)
  }

  const doTxn = (p) => {
    const doc = docs[p]
    const ops = []
    const n = 1 + rng.int(3)
    doc.transact(() => {
      for (let k = 0; k < n; k++) {
        const ts = targets(doc, roots)
        // favour nested and XML targets a little so that they get edited
        const tgt = rng.weighted(ts.map(t => [t.path.length > 1 ? 2 : 1, t]))
        const op = makeOp(rng, f, tgt)
        if (op === null) continue
        op.path = tgt.path
        const logged = opForLog(op)
        // An op the runner replays through yjs's bytes goes alone in its
        // transaction, so that no other op's side effects (a split that
        // changes no bytes of the update) are lost with it.
        const alone = !expressible(logged)
        if (alone && ops.length > 0) continue
        ops.push(logged)
        runOp(doc, roots, op)
        if (alone) break
      }
    })
    record({ e: 'txn', peer: p, ops })
  }

  // A remote change can make yjs run a local cleanup transaction of its own
  // (redundant formatting removed); a full check right after shows whether
  // our replica did the same.
  const apply = (p, u, how) => {
    Y.applyUpdate(docs[p], u)
    delivered[p].push(u)
    const ev = { e: 'apply', peer: p, how, update: toHex(u), pending: hasPending(docs[p]) }
    record(ev)
    if (ev.emitted.length > 1) check(p)
  }

  const deliver = (p) => {
    if (inbox[p].length === 0) return
    const k = 1 + rng.int(inbox[p].length)
    rng.shuffle(inbox[p])
    const batch = inbox[p].splice(0, k)
    if (f.has('merge') && batch.length > 1 && rng.chance(0.2)) {
      apply(p, Y.mergeUpdates(batch), 'merged')
      return
    }
    for (const u of batch) apply(p, u, 'single')
  }

  const sync = (from, to) => {
    const sv = Y.encodeStateVector(docs[to])
    const u = Y.encodeStateAsUpdate(docs[from], sv)
    Y.applyUpdate(docs[to], u)
    const ev = { e: 'sync', peer: to, from, to, sv: toHex(sv), update: toHex(u), pending: hasPending(docs[to]) }
    record(ev)
    if (ev.emitted.length > 1) check(to)
  }

  const check = (p) => {
    const doc = docs[p]
    record({
      e: 'check',
      peer: p,
      sv: toHex(Y.encodeStateVector(doc)),
      state: toHex(Y.encodeStateAsUpdate(doc)),
      json: rootJSON(doc, roots),
      pending: hasPending(doc)
    })
  }

  let stepsRun = 0
  // Relative positions made so far (their bytes), resolved later anywhere.
  const positions = []
  const SEQ_KINDS = new Set(['text', 'xmltext', 'array', 'xmlfragment', 'xmlelement'])
  // Which type a resolved position is in: the root's name or the nested
  // type's item id.
  const typeName = (doc, type) => {
    if (type._item !== null) return { item: { client: type._item.id.client, clock: type._item.id.clock } }
    for (const [name, t] of doc.share) if (t === type) return { root: name }
    throw new Error('a root without a name')
  }
  const makePosition = (p) => {
    const doc = docs[p]
    const seqs = targets(doc, roots).filter(t => SEQ_KINDS.has(t.kind))
    const tgt = rng.pick(seqs)
    const len = tgt.type.length
    const index = rng.chance(0.2) ? len : rng.int(len + 1)
    const assoc = rng.pick([0, 0, -1, 1])
    const rpos = Y.createRelativePositionFromTypeIndex(tgt.type, index, assoc)
    const bytes = toHex(Y.encodeRelativePosition(rpos))
    positions.push(bytes)
    record({ e: 'relpos', peer: p, path: tgt.path, index, assoc, bytes, json: canon(Y.relativePositionToJSON(rpos), true) })
  }
  const resolvePosition = (p, bytes) => {
    const doc = docs[p]
    targets(doc, roots) // every root typed first, as the runner has them
    const abs = Y.createAbsolutePositionFromRelativePosition(Y.decodeRelativePosition(fromHex(bytes)), doc)
    const ev = { e: 'resolve', peer: p, bytes, abs: null }
    if (abs !== null) ev.abs = { index: abs.index, assoc: abs.assoc, ...typeName(doc, abs.type) }
    record(ev)
  }

  for (let s = 0; s < nSteps; s++) {
    stepsRun++
    const p = rng.int(docs.length)
    const action = rng.weighted([
      [55, 'txn'], [25, 'deliver'], [f.has('sync') ? 7 : 0, 'sync'],
      [f.has('dup') && delivered[p].length > 0 ? 3 : 0, 'dup'], [6, 'check'],
      [f.has('relpos') ? 4 : 0, 'relpos'], [f.has('relpos') && positions.length > 0 ? 4 : 0, 'resolve']
    ])
    if (action === 'txn') doTxn(p)
    else if (action === 'deliver') deliver(p)
    else if (action === 'dup') apply(p, rng.pick(delivered[p]), 'again')
    else if (action === 'relpos') makePosition(p)
    else if (action === 'resolve') resolvePosition(p, rng.pick(positions))
    else if (action === 'sync') {
      const q = rng.int(docs.length)
      if (q !== p) sync(q, p)
    } else check(p)
  }

  // Settle: everyone gets everything still in flight, in random orders,
  // then syncs with everyone until no peer lacks anything (cleanups that
  // applying triggers can emit new updates, so loop).
  for (let round = 0; round < 10; round++) {
    for (let p = 0; p < docs.length; p++) {
      rng.shuffle(inbox[p])
      const batch = inbox[p].splice(0)
      for (const u of batch) apply(p, u, 'single')
    }
    for (let p = 0; p < docs.length; p++) {
      for (let q = 0; q < docs.length; q++) if (q !== p) sync(q, p)
    }
    const svs = docs.map(d => toHex(Y.encodeStateVector(d)))
    if (svs.every(s => s === svs[0]) && inbox.every(b => b.length === 0) && !docs.some(hasPending)) break
  }
  for (let p = 0; p < docs.length; p++) check(p)
  for (let p = 0; p < docs.length; p++) {
    for (const bytes of positions.slice(-8)) resolvePosition(p, bytes)
  }

  // Peers can legitimately differ in content after a surrogate pair was
  // split on one of them (yjs then writes U+FFFD there only), so
  // convergence is judged on state vectors; equal JSON is noted apart.
  const svs = docs.map(d => toHex(Y.encodeStateVector(d)))
  const converged = svs.every(x => x === svs[0]) && !docs.some(hasPending)
  const finals = docs.map(d => JSON.stringify(rootJSON(d, roots)))
  const sameJSON = finals.every(x => x === finals[0])

  return {
    format: FORMAT,
    seed,
    features: [...f],
    stepsRun,
    gc,
    roots,
    peers: clients.map(c => ({ client: c })),
    converged,
    sameJSON,
    events
  }
}
