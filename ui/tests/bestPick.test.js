import { describe, it, expect, beforeEach } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import DupDetectDialog from '../src/components/DupDetectDialog.vue'
import { useDupCleanupStore } from '../src/stores/dupCleanup.js'
import { useBestPickStore } from '../src/stores/bestPick.js'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n, setLocale } from '../src/i18n/index.js'
import { fakeBackend, flush } from './helpers.js'

const photo = (path) => ({ path, file_size: 100, width: 4, height: 3, datetime: '', content_hash: '' })
const group = (id, paths) => ({ group_id: id, group_type: 'similar', similarity: 0.95, photos: paths.map(photo), total_size: 100 * paths.length })
const item = (path, isBest, reason, score = 50) => ({ path, score, isBest, clarity: 0.5, resolution: 1, rating: 0, reason })

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  setLocale('en-US')
})

describe('best-photo pick store', () => {
  it('names the best photo of a group and every photo\'s reason in the UI language', async () => {
    const be = fakeBackend({ smart_pick: () => [item('/b.jpg', true, '画面最清晰', 90), item('/a.jpg', false, '画面较模糊', 20), item('/c.jpg', false, '与最佳并列', 89.5)] })
    setTransport(be)
    const picks = useBestPickStore()
    const g = group('similar_1', ['/a.jpg', '/b.jpg', '/c.jpg'])
    expect(await picks.pick(g)).toBe('/b.jpg')
    expect(be.calls.find((c) => c.name === 'smart_pick').args).toEqual({ paths: ['/a.jpg', '/b.jpg', '/c.jpg'] })
    expect(picks.isBest(g, '/b.jpg')).toBe(true)
    expect(picks.isBest(g, '/a.jpg')).toBe(false)
    expect(['/a.jpg', '/b.jpg', '/c.jpg'].map((p) => picks.reasonOf(g, p))).toEqual(['Rather blurry', 'The sharpest', 'As good as the best'])
  })

  it('a pick belongs to the group\'s set of photos: the same set keeps it, another set has none', async () => {
    setTransport(fakeBackend({ smart_pick: () => [item('/b.jpg', true, '综合表现最佳'), item('/a.jpg', false, '备选')] }))
    const picks = useBestPickStore()
    await picks.pick(group('similar_1', ['/a.jpg', '/b.jpg']))
    // A later scan finds the same group again: a new object with the same photos.
    expect(picks.isBest(group('similar_1', ['/a.jpg', '/b.jpg']), '/b.jpg')).toBe(true)
    // The group lost a photo, or another group took its id: the scores no longer hold.
    expect(picks.reasonOf(group('similar_1', ['/a.jpg', '/b.jpg', '/x.jpg']), '/a.jpg')).toBe('')
    expect(picks.isBest(group('similar_1', ['/b.jpg', '/y.jpg']), '/b.jpg')).toBe(false)
  })

  it('a failed pick says why and names no best photo', async () => {
    setTransport(fakeBackend({ smart_pick: () => Promise.reject('输入的照片均不在索引中') }))
    const picks = useBestPickStore()
    const g = group('exact_h', ['/a.jpg', '/b.jpg'])
    expect(await picks.pick(g)).toBe('')
    expect(picks.of(g).error).toBe('Could not pick the best photo: None of these photos is in the library')
    expect(picks.of(g).loading).toBe(false)
    expect(picks.isBest(g, '/a.jpg')).toBe(false)
  })
})

describe('the duplicate view\'s pick', () => {
  function view(smartPick) {
    setTransport(fakeBackend({ smart_pick: smartPick }))
    const dup = useDupCleanupStore()
    dup.dupGroups = [group('similar_1', ['/a.jpg', '/b.jpg', '/c.jpg']), group('exact_2', ['/d.jpg', '/e.jpg'])]
    const w = mount(DupDetectDialog, { global: { plugins: [i18n] } })
    return { dup, w, frame: (p) => w.find(`[data-testid="dup-photo"][data-path="${p}"]`) }
  }

  it('keeps the best photo of the group, marks the rest and shows the reasons; other groups stay as they were', async () => {
    const { dup, w, frame } = view(() => [item('/c.jpg', true, '清晰度高且已标记优质'), item('/a.jpg', false, '分辨率较低'), item('/b.jpg', false, '备选')])
    await nextTick()
    await w.findAll('[data-testid="dup-pick-best"]')[0].trigger('click')
    await flush()
    expect([...dup.dupToDelete].sort()).toEqual(['/a.jpg', '/b.jpg'])
    expect(frame('/c.jpg').find('[data-testid="dup-best-badge"]').text()).toBe('★ Best')
    expect(frame('/c.jpg').find('[data-testid="dup-keep-badge"]').exists()).toBe(false)
    expect(frame('/c.jpg').find('[data-testid="dup-pick-reason"]').text()).toBe('Sharp and rated highly')
    expect(frame('/a.jpg').find('[data-testid="dup-pick-reason"]').text()).toBe('Low resolution')
    expect(frame('/d.jpg').find('[data-testid="dup-pick-reason"]').exists()).toBe(false)
    w.unmount()
  })

  it('shows the pick running, and marks nothing when a new scan replaced the group meanwhile', async () => {
    let answer
    const { dup, w, frame } = view(() => new Promise((r) => (answer = r)))
    await nextTick()
    await w.findAll('[data-testid="dup-pick-best"]')[0].trigger('click')
    await flush()
    expect(w.findAll('[data-testid="dup-pick-best"]')[0].text()).toBe('Picking…')
    expect(w.findAll('[data-testid="dup-pick-best"]')[0].attributes('disabled')).toBeDefined()
    dup.dupGroups = [group('similar_1', ['/a.jpg', '/b.jpg', '/c.jpg'])]
    answer([item('/a.jpg', true, '画面最清晰'), item('/b.jpg', false, '备选'), item('/c.jpg', false, '备选')])
    await flush()
    expect(dup.dupToDelete.size).toBe(0)
    // The same photos found again still show what the pick found.
    expect(frame('/a.jpg').find('[data-testid="dup-best-badge"]').exists()).toBe(true)
    w.unmount()
  })

  it('a failed pick shows its text beside the group and marks nothing', async () => {
    const { dup, w } = view(() => Promise.reject('DB 未初始化'))
    await nextTick()
    await w.findAll('[data-testid="dup-pick-best"]')[1].trigger('click')
    await flush()
    expect(w.find('[data-testid="dup-pick-error"]').text()).toBe('Could not pick the best photo: The library is still opening')
    expect(dup.dupToDelete.size).toBe(0)
    w.unmount()
  })
})
