import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useMemoriesStore } from '../src/stores/memories.js'
import { useSidebarStore } from '../src/stores/sidebar.js'
import { useSearchStore } from '../src/stores/search.js'
import { memoryWords } from '../src/lib/memoryCards.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

const card = (year, kind, paths) => ({
  id: `${kind}_${year}`,
  title: `${year}${kind === 'on_this_day' ? '年的今天' : '年的本周'}`,
  subtitle: `${paths.length} 张照片`,
  memoryType: kind,
  coverPath: paths[0],
  paths,
})
const row = (path) => ({ path, datetime: '2023-12-19 10:00:00', width: 4, height: 3, rating: 0 })

function backend(handlers = {}) {
  const be = fakeBackend({ get_images_batch: () => ({}), ensure_blurhashes: () => ({}), prefetch_thumbnails: () => null, ...handlers })
  setTransport(be)
  return be
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  setLocale('en-US')
})

describe('memories store', () => {
  it('keeps the cards that hold photos and asks for their thumbnails', async () => {
    const be = backend({ get_memories: () => [card('2023', 'on_this_day', ['/p/a.jpg', '/p/b.jpg']), { ...card('2022', 'this_week', []) }] })
    const m = useMemoriesStore()
    await m.load()
    expect(m.memories.map((x) => x.id)).toEqual(['on_this_day_2023'])
    expect(m.loaded).toBe(true)
    expect(m.error).toBe('')
    await flush()
    expect(be.calls.some((c) => c.name === 'get_images_batch' && c.args.paths.includes('/p/a.jpg'))).toBe(true)
  })

  it('says a failed load in the UI language, and forgets it when a load answers', async () => {
    let fail = true
    backend({ get_memories: () => (fail ? Promise.reject('DB 未初始化') : []) })
    const m = useMemoriesStore()
    await m.load()
    expect(m.error).toBe('Could not load memories: The library is still opening')
    expect(m.loaded).toBe(false)
    fail = false
    await m.load()
    expect(m.error).toBe('')
    expect(m.loaded).toBe(true)
  })

  it('takes the newest load whatever order the answers come back in', async () => {
    const answers = []
    backend({ get_memories: () => new Promise((r) => answers.push(r)) })
    const m = useMemoriesStore()
    const first = m.load()
    const second = m.load()
    await flush()
    answers[1]([card('2021', 'on_this_day', ['/p/new.jpg'])])
    await second
    answers[0]([card('2020', 'on_this_day', ['/p/old.jpg'])])
    await first
    expect(m.memories.map((x) => x.id)).toEqual(['on_this_day_2021'])
    expect(m.loading).toBe(false)
  })

  it('opens a card as a list under its title, with the chip back to the panel', async () => {
    const be = backend({ get_photos_by_paths: ({ paths }) => paths.map(row) })
    const nav = useSidebarStore()
    const search = useSearchStore()
    nav.toggleMemories()
    expect(nav.memoriesOpen).toBe(true)
    await useMemoriesStore().open(card('2023', 'this_week', ['/p/a.jpg', '/p/b.jpg']))
    expect(be.calls.find((c) => c.name === 'get_photos_by_paths').args.paths).toEqual(['/p/a.jpg', '/p/b.jpg'])
    expect(nav.tab).toBe('timeline')
    expect(search.results.map((r) => r.path)).toEqual(['/p/a.jpg', '/p/b.jpg'])
    expect(search.query).toBe('This week in 2023')
    expect(search.drill).toEqual({ kind: 'memories', label: 'This week in 2023' })
    // The title follows a language switch while the box still reads it.
    setLocale('zh-CN')
    await flush()
    expect(search.query).toBe('2023年的本周')
    // The chip leads back to the panel, not to the calendar.
    nav.backToCalendar()
    expect(nav.tab).toBe('memories')
    expect(search.drill).toBe(null)
  })

  it('a listing picked while a card loads wins: no chip, no list of the card', async () => {
    let answer
    backend({ get_photos_by_paths: () => new Promise((r) => (answer = r)), get_photos_by_tag: () => ({ results: [row('/p/tag.jpg')], total: 1 }) })
    const search = useSearchStore()
    const opening = useMemoriesStore().open(card('2023', 'on_this_day', ['/p/a.jpg']))
    await flush()
    await search.showTagResults('cat')
    answer([row('/p/a.jpg')])
    await opening
    expect(search.results.map((r) => r.path)).toEqual(['/p/tag.jpg'])
    expect(search.drill).toBe(null)
  })
})

describe('memory titles', () => {
  it.each([
    ['on this day', card('2023', 'on_this_day', ['/a']), 'On this day in 2023'],
    ['this week', card('2019', 'this_week', ['/a']), 'This week in 2019'],
    ['a kind the UI does not know keeps its own title', { id: 'x_2020', title: '某个回忆', memoryType: 'other', paths: ['/a'] }, '某个回忆'],
    ['a title without its year takes the year of the id', { id: 'on_this_day_2018', title: '', memoryType: 'on_this_day', paths: ['/a'] }, 'On this day in 2018'],
  ])('%s', (_, memory, want) => {
    const w = memoryWords(memory)
    expect(i18n.global.t(w.key, w.values)).toBe(want)
  })
})
