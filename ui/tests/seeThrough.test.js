import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { showsOriginal, mayBeTransparent, CARD_ORIGINAL_MAX_PX, DOCK_ORIGINAL_MAX_PX } from '../src/lib/seeThrough.js'
import ResultCard from '../src/components/ResultCard.vue'
import InfoDock from '../src/components/InfoDock.vue'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { i18n } from '../src/i18n/index.js'

beforeEach(() => setActivePinia(createPinia()))

describe('photos that may be transparent', () => {
  it.each([
    [{ path: '/p/logo.png', width: 512, height: 512 }, CARD_ORIGINAL_MAX_PX, true, 'a small PNG'],
    [{ path: '/p/LOGO.WEBP', width: 1024, height: 1024 }, CARD_ORIGINAL_MAX_PX, true, 'a WebP at the bound'],
    [{ path: '/p/shot.png', width: 1920, height: 1080 }, CARD_ORIGINAL_MAX_PX, false, 'a screenshot is too large for a card'],
    [{ path: '/p/shot.png', width: 1920, height: 1080 }, DOCK_ORIGINAL_MAX_PX, true, 'but not for the dock'],
    [{ path: '/p/a.jpg', width: 10, height: 10 }, CARD_ORIGINAL_MAX_PX, false, 'a JPEG has no transparency'],
    [{ path: '/p/logo.png' }, CARD_ORIGINAL_MAX_PX, false, 'an unknown size is not decoded whole'],
  ])('%j within %i px: %s (%s)', (row, max, want) => {
    expect(showsOriginal(row, max)).toBe(want)
  })
  it('knows the formats with an alpha channel', () => {
    expect(['a.png', 'a.gif', 'a.avif', 'a.webp', 'a.jpg', 'a.heic', ''].map(mayBeTransparent)).toEqual([true, true, true, true, false, false, false])
  })
})

describe('a transparent photo on screen', () => {
  const actions = { click() {}, enter() {}, leave() {}, check() {}, menu() {} }
  it('its card shows the small original over the checkerboard; a large one its thumbnail', async () => {
    const thumbs = useThumbnailStore()
    thumbs.thumbnailUrls.set('/p/big.png', '/asset?path=thumb-big.jpg')
    const card = (item) => mount(ResultCard, { props: { item, index: 0, actions }, global: { plugins: [i18n] } })
    const small = card({ path: '/p/logo.png', width: 400, height: 300 })
    expect(small.find('.card-image').classes()).toContain('see-through')
    expect(small.find('img.thumb').attributes('src')).toBe('/asset?path=%2Fp%2Flogo.png')
    const big = card({ path: '/p/big.png', width: 4000, height: 3000 })
    expect(big.find('img.thumb').attributes('src')).toBe('/asset?path=thumb-big.jpg')
    const jpeg = card({ path: '/p/a.jpg', width: 400, height: 300 })
    expect(jpeg.find('.card-image').classes()).not.toContain('see-through')
  })
  it('the dock shows the original over the checkerboard, with no white placeholder under it', () => {
    const w = mount(InfoDock, { props: { item: { path: '/p/logo.png', width: 400, height: 300 }, thumbUrl: '/asset?path=t.jpg', blurhash: 'LEHV6nWB2yk8pyo0adR*.7kCMdnj' }, global: { plugins: [i18n], stubs: { PhotoInfoPanel: true } } })
    expect(w.find('[data-test="dock-image"]').classes()).toContain('see-through')
    expect(w.find('[data-test="dock-image"] img').attributes('src')).toBe('/asset?path=%2Fp%2Flogo.png')
    expect(w.find('canvas').exists()).toBe(false)
  })
})
