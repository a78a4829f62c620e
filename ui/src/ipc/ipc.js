// The page's side of the loopback transport: named commands over POST /ipc/<name>,
// events and progress channels over one Server-Sent Events stream, asset URLs for files.
import { isPermittedCommand } from './appContext.js'
import { t } from '../i18n/index.js'

let fetchImpl = (...a) => globalThis.fetch(...a)
let eventSourceFactory = (url) => new globalThis.EventSource(url)

/** Tests swap the network layer. */
export function setTransport({ fetch, eventSource } = {}) {
  if (fetch) fetchImpl = fetch
  if (eventSource) eventSourceFactory = eventSource
  resetEvents()
}

const handlers = new Map() // event name -> Set(handler)
const channels = new Map() // channel id -> Channel
let source = null
let opened = null
let nextChannelId = 1

function dispatch(name, raw) {
  // The last event's name, for diagnostics and the end-to-end checks.
  if (globalThis.document) document.documentElement.dataset.lastEvent = name
  let payload = null
  try {
    payload = raw === '' || raw === undefined ? null : JSON.parse(raw)
  } catch {
    payload = raw
  }
  if (name === 'channel') {
    const ch = payload && channels.get(payload.id)
    if (ch && typeof ch.onmessage === 'function') ch.onmessage(payload.message)
    return
  }
  const set = handlers.get(name)
  if (!set) return
  for (const h of [...set]) {
    try {
      h({ event: name, payload })
    } catch (e) {
      console.error('[IPC] event handler failed:', name, e)
    }
  }
}

function attach(name) {
  if (source && !source.__names.has(name)) {
    source.__names.add(name)
    source.addEventListener(name, (ev) => dispatch(name, ev.data))
  }
}

/** Opens the event stream once; resolves when the server answered it. */
export function ensureEvents() {
  if (opened) return opened
  source = eventSourceFactory('/events')
  source.__names = new Set()
  opened = new Promise((resolve) => {
    const done = () => resolve()
    source.addEventListener('open', done, { once: true })
    source.addEventListener('open', () => {
      if (globalThis.document) document.documentElement.dataset.events = 'open'
    })
    // A stream that cannot open must not block commands forever.
    setTimeout(done, 3000)
  })
  attach('channel')
  for (const name of handlers.keys()) attach(name)
  return opened
}

function resetEvents() {
  if (source && typeof source.close === 'function') source.close()
  source = null
  opened = null
  handlers.clear()
  channels.clear()
}

/** A progress channel for one invocation; serialises as the server's channel marker. */
export class Channel {
  constructor(onmessage) {
    this.id = nextChannelId++
    this.onmessage = onmessage || null
    channels.set(this.id, this)
  }
  close() {
    channels.delete(this.id)
    this.onmessage = null
  }
  toJSON() {
    return { __channel__: this.id }
  }
}

function hasChannel(args) {
  return Object.values(args || {}).some((v) => v instanceof Channel)
}

/**
 * A command's error with the kind the server sends beside its text ("not_ready", "busy", ...),
 * for the few callers that answer a kind differently. It reads as its text.
 */
export class CommandError extends Error {
  constructor(message, kind = '') {
    super(message)
    this.name = 'CommandError'
    this.kind = kind
  }
  toString() {
    return this.message
  }
}

/** The kind of a command's error (see CommandError), '' for any other rejection. */
export const errorKind = (e) => (e instanceof CommandError ? e.kind : '')
/** A path outside what the page may reach (the server's out_of_scope kind). */
export const isOutOfScope = (e) => errorKind(e) === 'out_of_scope'
/** Nothing at a path the page may reach: a photo whose file is away. */
export const isNotFound = (e) => errorKind(e) === 'not_found'

/**
 * A request that got no answer at all: the connection closed or was refused before the server
 * said anything (the browser's bare "Failed to fetch"). Whether the command ran is not known;
 * it reads as the page's own words for it.
 */
export class NetworkError extends Error {
  constructor(command) {
    super(t('app.lostContact'))
    this.name = 'NetworkError'
    this.kind = 'unreachable'
    this.command = command
  }
  toString() {
    return this.message
  }
}

// The browser's own words stay in the console, for whoever looks into why.
function lostAnswer(name, e) {
  console.warn(`[IPC] no answer to ${name}:`, String(e && e.message ? e.message : e))
  return new NetworkError(name)
}

/** Whether a rejected invocation got no answer from the server (see NetworkError). */
export const isNetworkError = (e) => e instanceof NetworkError

/** A wait that ran out on the page's side (see timeoutAfter); its text is the caller's. */
export class TimeoutError extends Error {
  constructor(message) {
    super(message)
    this.name = 'TimeoutError'
  }
}

/** A promise that rejects with a TimeoutError after `ms` unless cancelled first. */
export function timeoutAfter(ms, message) {
  let timer
  const p = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new TimeoutError(message)), ms)
  })
  return { p, cancel: () => clearTimeout(timer) }
}

/**
 * Invokes a command; resolves with its JSON result, rejects with the error text (with
 * `{ kinds: true }`, with a CommandError that also carries the error's kind).
 */
export async function invoke(name, args = {}, { kinds = false } = {}) {
  // The page never reaches shell operations outside the window's permitted list.
  if (!isPermittedCommand(name)) throw `Command ${name} not allowed`
  if (hasChannel(args)) await ensureEvents()
  let res
  try {
    res = await fetchImpl(`/ipc/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
      credentials: 'same-origin',
    })
  } catch (e) {
    throw lostAnswer(name, e)
  }
  let text
  try {
    text = await res.text()
  } catch (e) {
    // The answer broke off after its head.
    throw lostAnswer(name, e)
  }
  let body = null
  try {
    body = text === '' ? null : JSON.parse(text)
  } catch {
    body = text
  }
  if (res.status === 200) return body
  const message = typeof body === 'string' ? body : `HTTP ${res.status}`
  if (kinds) throw new CommandError(message, res.headers?.get?.('X-Error-Kind') || '')
  throw message
}

/** Listens to a back-end event; resolves with the unlisten function. */
export async function listen(name, handler) {
  let set = handlers.get(name)
  if (!set) {
    set = new Set()
    handlers.set(name, set)
  }
  set.add(handler)
  ensureEvents()
  attach(name)
  return () => {
    set.delete(handler)
  }
}

let mbust = 0
/** URL of a local file through the asset route; `bust` adds a fresh cache breaker. */
export function assetUrl(path, bust = false) {
  // Linux paths are taken as they are: a backslash is a legal file-name character here.
  const url = `/asset?path=${encodeURIComponent(path)}`
  if (!bust) return url
  mbust += 1
  return `${url}&mbust=${mbust}`
}

/** The error text of a rejected invocation, whatever its form. */
export function errorText(e) {
  if (typeof e === 'string') return e
  if (e && typeof e.message === 'string') return e.message
  return String(e)
}

/** True when an error only says the command does not exist in this build yet. */
export function isMissingCommand(e) {
  return /^Command \S+ not found$/.test(errorText(e))
}
