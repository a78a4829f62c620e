// @vitest-environment node
import { describe, it, expect, vi } from 'vitest'
import { restorePlan, memoryChanges, SENT_KEY } from '../src/lib/pageMemory.js'
import { createPageMemory } from '../src/composables/pageMemory.js'

const KEYS = ['a', 'b', 'c']

describe('bringing the two copies of the page memory together', () => {
  it.each([
    // stored, local, note, write, push, why
    [{ a: '1' }, {}, null, { a: '1' }, {}, 'a new origin takes the data folder\'s values'],
    [{}, { a: '1' }, null, {}, { a: '1' }, 'without a note, what only the browser has goes up'],
    [{ a: '2' }, { a: '1' }, null, { a: '2' }, {}, 'without a note, the data folder holds'],
    [{ a: '2' }, { a: '1' }, { a: '1' }, { a: '2' }, {}, 'changed elsewhere since the last exchange: taken'],
    [{ a: '1' }, { a: '3' }, { a: '1' }, {}, { a: '3' }, 'changed here since the last exchange: sent'],
    [{ a: '1' }, {}, { a: '1' }, {}, { a: null }, 'removed here since: forgotten there too'],
    [{}, { a: '1' }, { a: '1' }, { a: null }, {}, 'forgotten elsewhere since: removed here'],
    [{ a: '1', b: '2' }, { a: '1', b: '2' }, { a: '1', b: '2' }, {}, {}, 'in step'],
  ])('%j %j %j', (stored, local, note, write, push) => {
    expect(restorePlan(stored, local, note, KEYS)).toEqual({ write, push })
  })

  it('names each key that changed, and null for one that went', () => {
    expect(memoryChanges({ a: '1', b: '2' }, { a: '1', b: '3', c: '4' }, KEYS)).toEqual({ b: '3', c: '4' })
    expect(memoryChanges({ a: '1' }, { a: null }, KEYS)).toEqual({ a: null })
  })
})

function memoryStorage(init = {}) {
  const m = new Map(Object.entries(init))
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), map: m }
}
function backend(values = {}) {
  const store = { values: { ...values } }
  const sets = []
  return {
    store,
    sets,
    syncGetPageMemory: async () => ({ values: { ...store.values } }),
    syncSetPageMemory: async (data) => {
      sets.push(data)
      for (const [k, v] of Object.entries(data)) v === null ? delete store.values[k] : (store.values[k] = v)
      return { values: { ...store.values } }
    },
  }
}

describe('the page memory across loads', () => {
  it('a page on a new port finds what the last one remembered', async () => {
    const be = backend()
    const first = memoryStorage()
    const one = createPageMemory({ cmds: be, storage: first, keys: KEYS })
    expect(await one.restore()).toBe(true)
    first.setItem('a', 'true')
    first.setItem('b', '1')
    await one.flush()
    expect(be.store.values).toEqual({ a: 'true', b: '1' })
    // A new origin: an empty browser storage.
    const second = memoryStorage()
    expect(await createPageMemory({ cmds: be, storage: second, keys: KEYS }).restore()).toBe(true)
    expect([second.getItem('a'), second.getItem('b')]).toEqual(['true', '1'])
    expect(JSON.parse(second.getItem(SENT_KEY))).toEqual({ a: 'true', b: '1' })
  })

  it("a change made in the browser just before a reload is not undone by the data folder's older copy", async () => {
    const be = backend({ a: 'zh-CN' })
    const storage = memoryStorage()
    await createPageMemory({ cmds: be, storage, keys: KEYS }).restore()
    storage.setItem('a', 'en-US') // written, then the page reloads before a follow sent it
    const again = createPageMemory({ cmds: be, storage, keys: KEYS })
    await again.restore()
    expect(storage.getItem('a')).toBe('en-US')
    await again.flush()
    expect(be.store.values.a).toBe('en-US')
  })

  it('a back end without the store, or one that does not answer, leaves the browser storage alone', async () => {
    const storage = memoryStorage({ a: '1' })
    const missing = createPageMemory({ cmds: { syncGetPageMemory: async () => Promise.reject('Command sync_get_page_memory not found') }, storage, keys: KEYS })
    expect(await missing.restore()).toBe(false)
    await missing.flush()
    vi.useFakeTimers()
    const silent = createPageMemory({ cmds: { syncGetPageMemory: () => new Promise(() => {}) }, storage, keys: KEYS, wait: 100 })
    const answered = silent.restore()
    await vi.advanceTimersByTimeAsync(100)
    expect(await answered).toBe(false)
    vi.useRealTimers()
    expect([...storage.map.keys()]).toEqual(['a'])
  })

  it('one send at a time; a failed send is sent again', async () => {
    const be = backend()
    let fail = true
    const cmds = { ...be, syncSetPageMemory: async (d) => (fail ? Promise.reject('disk full') : be.syncSetPageMemory(d)) }
    const storage = memoryStorage()
    const m = createPageMemory({ cmds, storage, keys: KEYS })
    await m.restore()
    storage.setItem('c', 'x')
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await m.flush()
    expect(be.store.values).toEqual({})
    fail = false
    await Promise.all([m.flush(), m.flush()])
    expect(be.sets).toEqual([{ c: 'x' }])
  })
})
