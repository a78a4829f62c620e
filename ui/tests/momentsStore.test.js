import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { useMomentsStore } from '../src/stores/moments.js'
import { useMemoriesStore } from '../src/stores/memories.js'
import { useSidebarStore } from '../src/stores/sidebar.js'
import { useSearchStore } from '../src/stores/search.js'
import { useUiStore } from '../src/stores/ui.js'
import { momentSpan, momentWords, previewPaths } from '../src/lib/memoryCards.js'
import MemoriesView from '../src/components/browse/MemoriesView.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

const moment = (start, end, photos, cover = photos[0]) => ({ id: 'm_1', title: start.slice(0, 10), start, end, photos, cover, scene: '' })
const row = (path, location = '') => ({ path, datetime: '2024-05-01 10:00:00', location, width: 4, height: 3, rating: 0 })

function backend(handlers = {}) {
  const be = fakeBackend({ get_images_batch: () => ({}), ensure_blurhashes: () => ({}), prefetch_thumbnails: () => null, ...handlers })
  setTransport(be)
  return be
}
// A command held until the test answers it (or fails it).
function held() {
  const h = { answer: null, fail: null }
  h.call = () => new Promise((resolve, reject) => ((h.answer = resolve), (h.fail = reject)))
  return h
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  setLocale('en-US')
})

describe('moments store', () => {
  it('loads the stored moments and each one takes its cover photo\'s place', async () => {
    const list = [moment('2024-05-01 10:00:00', '2024-05-01 11:30:00', ['/p/a.jpg', '/p/b.jpg'], '/p/b.jpg'), moment('2024-06-01 10:00:00', '2024-06-01 10:00:00', ['/p/c.jpg'])]
    const be = backend({ get_moments: () => list, get_photos_by_paths: ({ paths }) => paths.map((p) => row(p, p === '/p/b.jpg' ? 'Hangzhou' : '')) })
    const m = useMomentsStore()
    await m.load()
    await flush()
    expect(m.moments).toHaveLength(2)
    expect(be.calls.find((c) => c.name === 'get_photos_by_paths').args.paths).toEqual(['/p/b.jpg', '/p/c.jpg'])
    expect(m.places).toEqual({ '/p/b.jpg': 'Hangzhou', '/p/c.jpg': '' })
    expect(be.calls.some((c) => c.name === 'generate_moments')).toBe(false)
  })

  it('shows a generation as busy, keeps its answer and says how many it found', async () => {
    const gen = held()
    const be = backend({ generate_moments: gen.call, get_photos_by_paths: () => [] })
    const m = useMomentsStore()
    const running = m.generate()
    await flush()
    expect(m.generating).toBe(true)
    // The panel opened again meanwhile reads nothing over the generation's answer.
    await m.load()
    expect(be.calls.some((c) => c.name === 'get_moments')).toBe(false)
    expect(be.calls.find((c) => c.name === 'generate_moments').args).toEqual({})
    gen.answer([moment('2024-05-01 10:00:00', '2024-05-01 10:05:00', ['/p/a.jpg', '/p/b.jpg'])])
    await running
    expect(m.generating).toBe(false)
    expect(m.generated).toBe(true)
    expect(m.moments).toHaveLength(1)
    expect(useUiStore().toasts.map((x) => x.message)).toContain('Found 1 moment')
  })

  it('a failed generation says why in the UI language and keeps the moments it had', async () => {
    let fail = false
    backend({ get_moments: () => [moment('2024-05-01 10:00:00', '2024-05-01 10:05:00', ['/p/a.jpg'])], generate_moments: () => (fail ? Promise.reject('VecStore 未初始化') : []), get_photos_by_paths: () => [] })
    const m = useMomentsStore()
    await m.load()
    fail = true
    await m.generate()
    expect(m.generateError).toBe('Could not find moments: The AI index is still opening')
    expect(m.moments).toHaveLength(1)
    expect(m.generated).toBe(false)
    // A generation that finds none is no failure: the list is empty and says none were found.
    fail = false
    await m.generate()
    expect(m.generateError).toBe('')
    expect(m.moments).toEqual([])
    expect(m.generated).toBe(true)
  })

  it('a stored list that cannot be read is an error, not "no moments"', async () => {
    backend({ get_moments: () => Promise.reject('解析 moments.json 失败: expected value at line 1 column 1') })
    const m = useMomentsStore()
    await m.load()
    expect(m.error).toBe('Could not load moments: The stored moments are damaged: expected value at line 1 column 1')
    expect(m.loaded).toBe(false)
  })

  it('opens a moment as a list under its day, with the chip back to the panel', async () => {
    backend({ get_photos_by_paths: ({ paths }) => paths.map((p) => row(p)) })
    const nav = useSidebarStore()
    const search = useSearchStore()
    nav.toggleMemories()
    await useMomentsStore().open(moment('2024-05-01 10:00:00', '2024-05-01 10:05:00', ['/p/a.jpg', '/p/b.jpg']))
    expect(nav.tab).toBe('timeline')
    expect(search.results.map((r) => r.path)).toEqual(['/p/a.jpg', '/p/b.jpg'])
    expect(search.query).toBe('5/1/2024')
    expect(search.drill).toEqual({ kind: 'memories', label: '5/1/2024' })
  })
})

describe('moment wording', () => {
  const t = i18n.global.t
  it.each([
    ['one day: the times of its first and last photo', '2024-05-01 10:00:00', '2024-05-01 11:30:00', '5/1/2024', '10:00–11:30'],
    ['photos of one minute: one time', '2024-05-01 10:00:00', '2024-05-01 10:00:40', '5/1/2024', '10:00'],
    ['across midnight: both days', '2024-05-01 23:00:00', '2024-05-02 01:00:00', '5/1/2024', '5/1/2024 – 5/2/2024'],
    ['a capture time that does not read as one: its own title', 'gestern', 'gestern', 'gestern', ''],
  ])('%s', (_, start, end, title, span) => {
    const m = moment(start, end, ['/a'])
    m.title = start
    const w = momentWords(m)
    expect(t(w.key, w.values)).toBe(title)
    expect(momentSpan(m, t)).toBe(span)
  })
  it.each([
    ['the cover first, then the others', ['/a', '/b', '/c', '/d'], '/c', ['/c', '/a', '/b']],
    ['a cover outside the listed photos still leads', ['/a', '/b'], '/z', ['/z', '/a', '/b']],
    ['no cover', ['/a'], '', ['/a']],
  ])('previewed photos: %s', (_, paths, cover, want) => {
    expect(previewPaths(paths, cover)).toEqual(want)
  })
})

describe('memories and moments panel', () => {
  async function panel(handlers) {
    backend({ get_photos_by_paths: () => [], ...handlers })
    const w = mount(MemoriesView, { global: { plugins: [i18n] } })
    await flush()
    return w
  }

  it('says there is nothing yet, offers to find moments, shows the run as busy and then its failure', async () => {
    const gen = held()
    const w = await panel({ get_memories: () => [], get_moments: () => [], generate_moments: gen.call })
    expect(w.find('[data-testid="memories-empty"]').text()).toContain('No memories today')
    expect(w.find('[data-testid="moments-empty"]').text()).toContain('No moments yet')
    await w.find('[data-testid="moments-generate"]').trigger('click')
    await flush()
    expect(w.find('[data-testid="moments-generating"]').text()).toContain('Finding moments…')
    expect(w.find('[data-testid="moments-generate"]').exists()).toBe(false)
    gen.fail('写入 moments.json 失败: No space left on device')
    await flush()
    expect(w.find('[data-testid="moments-generating"]').exists()).toBe(false)
    expect(w.find('[data-testid="moments-generate-error"]').text()).toBe('Could not find moments: The moments could not be saved: No space left on device')
    // Still nothing found: the way to try again stays.
    expect(w.find('[data-testid="moments-generate"]').exists()).toBe(true)
    w.unmount()
  })

  it('draws a card per memory and per moment with its title and lines; a card opens its photos', async () => {
    const w = await panel({
      get_memories: () => [{ id: 'on_this_day_2023', title: '2023年的今天', subtitle: '2 张照片', memoryType: 'on_this_day', coverPath: '/p/a.jpg', paths: ['/p/a.jpg', '/p/b.jpg'] }],
      get_moments: () => [moment('2024-05-01 10:00:00', '2024-05-01 11:30:00', ['/p/c.jpg', '/p/d.jpg', '/p/e.jpg'], '/p/d.jpg')],
      get_photos_by_paths: ({ paths }) => paths.map((p) => row(p, p === '/p/d.jpg' ? 'Hangzhou' : '')),
    })
    const mem = w.find('[data-testid="memory-card"]')
    expect(mem.text()).toContain('On this day in 2023')
    expect(mem.text()).toContain('2 photos')
    const mom = w.find('[data-testid="moment-card"]')
    expect(mom.text()).toContain('5/1/2024')
    expect(mom.text()).toContain('Hangzhou')
    expect(mom.text()).toContain('10:00–11:30 · 3 photos')
    expect(mom.findAll('.stack-photo')).toHaveLength(3)
    await mem.trigger('click')
    await flush()
    expect(useSearchStore().query).toBe('On this day in 2023')
    expect(useMemoriesStore().memories).toHaveLength(1)
    w.unmount()
  })
})
