import { describe, it, expect, beforeEach, afterEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import ResultCardBody from '../src/components/ResultCardBody.vue'
import PhotoStackCard from '../src/components/browse/PhotoStackCard.vue'
import SidebarAlbumRow from '../src/components/sidebar/SidebarAlbumRow.vue'
import { useThumbnailStore } from '../src/stores/thumbnails.js'
import { i18n } from '../src/i18n/index.js'

// An image whose src is set before its loading="lazy" loads at once, while its element is made:
// a grid of a hundred cards spent over 100 ms starting image loads before its first paint.
// Each row: the component, its props; every image it makes must be lazy when its src is set.
const PATH = '/photos/a.jpg'
const cases = [
  ['a results card', ResultCardBody, { item: { path: PATH, datetime: '2024-05-01 10:00:00', width: 4, height: 3 }, actions: { check() {} } }],
  ['a memories card', PhotoStackCard, { paths: [PATH, '/photos/b.jpg'], title: 'May' }],
  ['a sidebar album', SidebarAlbumRow, { testid: 'album', id: 'a1', name: 'Trip', cover: '/asset?path=a', icon: () => null }],
]

describe('thumbnails are lazy from their first source', () => {
  const descriptor = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')
  let loadingAtSrc
  beforeEach(() => {
    setActivePinia(createPinia())
    loadingAtSrc = []
    Object.defineProperty(HTMLImageElement.prototype, 'src', {
      ...descriptor,
      set(v) {
        loadingAtSrc.push(this.getAttribute('loading'))
        descriptor.set.call(this, v)
      },
    })
  })
  afterEach(() => Object.defineProperty(HTMLImageElement.prototype, 'src', descriptor))

  it.each(cases)('%s', (_, component, props) => {
    const thumbs = useThumbnailStore()
    for (const p of [PATH, '/photos/b.jpg']) thumbs.thumbnailUrls.set(p, `/asset?path=${encodeURIComponent(p)}`)
    const w = mount(component, { props, global: { plugins: [i18n] } })
    expect(loadingAtSrc.length).toBeGreaterThan(0)
    expect(loadingAtSrc.every((l) => l === 'lazy')).toBe(true)
    w.unmount()
  })
})
