import { describe, it, expect, beforeEach, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { normalizeRotation } from '../src/lib/rotations.js'
import { useRotationsStore } from '../src/stores/rotations.js'
import ResultsView from '../src/components/ResultsView.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n } from '../src/i18n/index.js'
import { fakeBackend, flush, heldWrites, showResults } from './helpers.js'

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  // No canvas drawing in this environment; the placeholder's decoding has its own tests.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null)
})

describe('display rotations', () => {
  it.each([
    [90, 90],
    [-90, 270],
    [450, 90],
    [360, 0],
    [180.4, 180],
    ['270', 270],
    ['x', 0],
    [null, 0],
  ])('%j normalises to %i', (v, want) => expect(normalizeRotation(v)).toBe(want))

  it.each([
    ['the synced store', () => ({ rotations: { '/a.jpg': 90, '/b.jpg': 0, '/c.jpg': -90 } }), null, { '/a.jpg': 90, '/b.jpg': 0, '/c.jpg': 270 }],
    ['the browser copy when the store is empty', () => ({ rotations: {} }), { '/a.jpg': 180 }, { '/a.jpg': 180, '/c.jpg': 0 }],
    ['the browser copy when the store fails', () => Promise.reject('Command sync_get_rotations not found'), { '/c.jpg': 270 }, { '/a.jpg': 0, '/c.jpg': 270 }],
    ['nothing at all', () => ({ rotations: {} }), null, { '/a.jpg': 0 }],
  ])('load from %s', async (_, handler, stored, want) => {
    if (stored) localStorage.setItem('photo_rotations', JSON.stringify(stored))
    setTransport(fakeBackend({ sync_get_rotations: handler }))
    const r = useRotationsStore()
    await r.load()
    for (const [path, deg] of Object.entries(want)) expect(r.getImageRotation(path)).toBe(deg)
  })

  // Turns made one after another without waiting; the back end answers the newest write first
  // and refuses the writes numbered in `refused` (0 = the first sent). What is shown afterwards
  // is what the back end kept, so it is what a restart brings back.
  it.each([
    ['one photo turned twice', ['/a.jpg', '/a.jpg'], [], { '/a.jpg': 180 }, ['ok', 'ok']],
    ['two photos turned', ['/a.jpg', '/b.jpg'], [], { '/a.jpg': 90, '/b.jpg': 90 }, ['ok', 'ok']],
    ['three turns, two while the first is in flight', ['/a.jpg', '/b.jpg', '/a.jpg'], [], { '/a.jpg': 180, '/b.jpg': 90 }, ['ok', 'ok', 'ok']],
    ['two photos, the first write refused', ['/a.jpg', '/b.jpg'], [0], { '/b.jpg': 90 }, ['refused', 'ok']],
    ['one photo twice, the first write refused', ['/a.jpg', '/a.jpg'], [0], { '/a.jpg': 180 }, ['refused', 'ok']],
    ['two photos, the second write refused', ['/a.jpg', '/b.jpg'], [1], { '/a.jpg': 90 }, ['ok', 'refused']],
  ])('%s: the back end keeps the newest turns and they are shown', async (_, paths, refused, want, outcomes) => {
    const writes = heldWrites()
    let stored = {}
    let sent = 0
    setTransport(fakeBackend({
      sync_set_rotations: ({ data }) => {
        const refuse = refused.includes(sent++)
        return writes.hold(() => (refuse ? Promise.reject('disk full') : ((stored = data.rotations), null)))
      },
    }))
    const r = useRotationsStore()
    const turns = paths.map((p) => r.rotate(p, 'right').then(() => 'ok', () => 'refused'))
    await writes.answerNewestFirst()
    expect(await Promise.all(turns)).toEqual(outcomes)
    expect(stored).toEqual(want)
    for (const p of ['/a.jpg', '/b.jpg']) expect(r.getImageRotation(p)).toBe(want[p] || 0)
  })

  it('a rotated photo turns its thumbnail and placeholder alike; the waterfall swaps its ratio', async () => {
    const items = [
      { path: '/r.jpg', width: 400, height: 300 },
      { path: '/s.jpg', width: 400, height: 300 },
    ]
    showResults({
      items,
      viewMode: 'waterfall',
      urls: { '/r.jpg': '/asset?path=r' },
      blurhashes: { '/r.jpg': 'LEHV6nWB2yk8pyo0adR*.7kCMdnj' },
      handlers: { sync_get_rotations: () => ({ rotations: { '/r.jpg': 90 } }) },
    })
    await useRotationsStore().load()
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    const area = w.find('[data-index="0"] .card-image')
    expect(area.attributes('style')).toContain('--rot: 90deg')
    expect(area.attributes('style')).toContain('--ratio: 300 / 400')
    // The image and its canvas both sit inside the turned area.
    expect(area.find('img.thumb').exists()).toBe(true)
    expect(area.find('canvas.image-blurhash').exists()).toBe(true)
    expect(w.find('[data-index="1"] .card-image').attributes('style')).not.toContain('--rot')
    w.unmount()
  })
})
