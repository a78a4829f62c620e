import { describe, it, expect, vi, afterEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { encode } from 'blurhash'
import { createPinia, setActivePinia } from 'pinia'
import BlurhashCanvas from '../src/components/BlurhashCanvas.vue'
import ResultsView from '../src/components/ResultsView.vue'
import { i18n } from '../src/i18n/index.js'
import { showResults, flush } from './helpers.js'

// jsdom has no canvas drawing; a recording 2D context stands in for it.
function recordingCanvas() {
  const painted = []
  HTMLCanvasElement.prototype.getContext = function () {
    return {
      createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
      putImageData: (img, x, y) => painted.push({ first: [...img.data.slice(0, 4)], x, y }),
    }
  }
  return painted
}

function code(r, g, b) {
  const px = new Uint8ClampedArray(4 * 4 * 4)
  for (let i = 0; i < 16; i++) px.set([r, g, b, 255], i * 4)
  return encode(px, 4, 4, 4, 3)
}

afterEach(() => vi.restoreAllMocks())

describe('BlurhashCanvas', () => {
  it('paints a 32 × 32 sketch at the origin and repaints in place when the code changes', async () => {
    const painted = recordingCanvas()
    const w = mount(BlurhashCanvas, { props: { hash: code(220, 30, 30) } })
    expect(w.find('canvas').attributes()).toMatchObject({ width: '32', height: '32', class: 'image-blurhash' })
    expect(painted).toHaveLength(1)
    const [r, g, b, a] = painted[0].first
    expect(r).toBeGreaterThan(150)
    expect(g).toBeLessThan(80)
    expect([b, a, painted[0].x, painted[0].y]).toEqual([expect.any(Number), 255, 0, 0])
    await w.setProps({ hash: code(30, 30, 220) })
    expect(painted).toHaveLength(2)
    expect(painted[1].first[2]).toBeGreaterThan(150)
  })

  it.each([
    ['', null, 'an empty code leaves the canvas blank'],
    ['LEHV6', 'The blurhash string must be at least 6 characters', 'five characters are too short'],
    ['LEHV6nWB2yk8pyo0adR*', 'blurhash length mismatch: length is 20 but it should be 28', 'a wrong length is named'],
  ])('%j: %s (%s)', (hash, message) => {
    const painted = recordingCanvas()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    mount(BlurhashCanvas, { props: { hash } })
    expect(painted).toEqual([])
    if (message === null) expect(warn).not.toHaveBeenCalled()
    else {
      expect(warn.mock.calls[0][0]).toBe('[Blurhash] decode failed')
      expect(String(warn.mock.calls[0][1].message)).toBe(message)
    }
  })
})

describe('result card placeholder', () => {
  // A card waiting for its thumbnail shimmers; one whose thumbnail failed waits for nothing, so
  // it stays still unless a code gives it a sketch.
  const cases = [
    // path, thumbnail URL, BlurHash code, whether the image fails, what stands under the image
    ['/p/0.jpg', '/asset?path=/p/0.jpg', '', true, 'still'],
    ['/p/1.jpg', '/asset?path=/p/1.jpg', code(30, 200, 30), true, 'sketch'],
    ['/p/2.jpg', '', '', false, 'shimmer'],
    ['/p/3.jpg', '/asset?path=/p/3.jpg', '', false, 'shimmer'],
  ]
  it('shimmers only while a thumbnail may still come', async () => {
    recordingCanvas()
    setActivePinia(createPinia())
    const items = cases.map(([p]) => ({ path: p, similarity: 1 }))
    const urls = Object.fromEntries(cases.filter((c) => c[1]).map((c) => [c[0], c[1]]))
    const blurhashes = Object.fromEntries(cases.filter((c) => c[2]).map((c) => [c[0], c[2]]))
    showResults({ items, urls, blurhashes })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    const card = (path) => w.findAll('.result-card').find((c) => c.attributes('title') === path.slice(3))
    for (const [path, , , fails] of cases) if (fails) await card(path).find('img.thumb').trigger('error')
    const shown = (path) => {
      const image = card(path).find('.card-image')
      if (image.find('canvas.image-blurhash').exists()) return 'sketch'
      if (image.find('.placeholder.shimmer').exists()) return 'shimmer'
      return image.find('.placeholder').exists() ? 'still' : 'none'
    }
    expect(cases.map(([path]) => [path, shown(path)])).toEqual(cases.map(([path, , , , want]) => [path, want]))
    w.unmount()
  })
})
