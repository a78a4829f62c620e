// A scripted back end for the tests: command handlers by name, events pushed by hand.
export function fakeBackend(handlers = {}) {
  const calls = []
  const streams = []
  const fetch = async (url, init) => {
    const name = decodeURIComponent(url.replace(/^\/ipc\//, ''))
    const args = init?.body ? JSON.parse(init.body) : {}
    calls.push({ name, args })
    const h = handlers[name]
    if (!h) return response(422, JSON.stringify(`Command ${name} not found`))
    try {
      const v = await h(args)
      return response(200, JSON.stringify(v ?? null))
    } catch (e) {
      return response(422, JSON.stringify(String(e)))
    }
  }
  const eventSource = (url) => {
    const listeners = new Map()
    const es = {
      url,
      addEventListener(name, fn) {
        if (!listeners.has(name)) listeners.set(name, [])
        listeners.get(name).push(fn)
      },
      close() {},
      push(name, data) {
        for (const fn of listeners.get(name) || []) fn({ data: JSON.stringify(data) })
      },
    }
    streams.push(es)
    queueMicrotask(() => es.push('open', null))
    return es
  }
  return {
    calls,
    fetch,
    eventSource,
    emit: (name, data) => streams.forEach((s) => s.push(name, data)),
    handlers,
  }
}

function response(status, text) {
  return { status, text: async () => text }
}

export const tick = () => new Promise((r) => setTimeout(r, 0))
export async function flush(n = 5) {
  for (let i = 0; i < n; i++) await tick()
}
