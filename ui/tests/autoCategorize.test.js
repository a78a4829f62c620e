import { describe, it, expect, beforeEach } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import AutoCategorizePanel from '../src/components/AutoCategorizePanel.vue'
import { i18n, setLocale } from '../src/i18n/index.js'
import { setTransport } from '../src/ipc/ipc.js'
import { useTagsStore } from '../src/stores/tags.js'
import { fakeBackend, flush } from './helpers.js'

beforeEach(() => setLocale('zh-CN'))

const result = (preview, applied = 0) => ({
  scanned: 3, matched: 2, applied,
  perCategory: { 票据: 1, 证件: 1 },
  samples: [
    { path: 'C:\\p\\r.jpg', categories: ['票据'], sampleText: '发票' },
    { path: '/p/c.jpg', categories: ['证件'], sampleText: 'id card' },
  ],
  preview,
})

// The panel over a fake back end; every confirmation is answered yes and kept in `asked`.
function mountPanel(handlers) {
  const be = fakeBackend(handlers)
  setTransport(be)
  const pinia = createPinia()
  setActivePinia(pinia)
  const asked = []
  const confirm = async (o) => (asked.push(o), true)
  const w = mount(AutoCategorizePanel, { global: { plugins: [pinia, i18n], provide: { confirm } } })
  return { be, w, asked }
}

describe('auto-categorise panel', () => {
  it('previews, filters by chip, applies, undoes and follows the background run', async () => {
    let stored = { 'C:\\p\\r.jpg': ['票据'], '/p/c.jpg': ['证件'] }
    const { be, w, asked } = mountPanel({
      get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0 }),
      auto_categorize_preview: () => result(true),
      auto_categorize_apply: () => result(false, 2),
      undo_auto_categorize: () => {
        stored = {}
        return 2
      },
      start_auto_categorize: () => null,
      sync_get_tags: () => ({ tags: stored }),
      sync_set_tags: () => null,
    })
    await flush()
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    expect(be.calls.find((c) => c.name === 'auto_categorize_preview').args).toEqual({ sampleLimit: 50 })
    expect(w.text()).toContain('扫描 3 张，命中 2 张')
    expect(w.findAll('.samples li')).toHaveLength(2)
    await w.findAll('.chips button')[0].trigger('click')
    expect(w.findAll('.samples li')).toHaveLength(1)
    expect(w.get('.samples .name').text()).toBe('r.jpg')

    await w.get('[data-testid=auto-cat-apply]').trigger('click')
    await flush()
    expect(w.get('[data-testid=auto-cat-message]').text()).toBe('已写入 2 个自动标签')
    expect(asked[0].desc).toContain('约 2 张照片')
    // The shown tags follow what the back end wrote, and what its undo took away.
    const tags = useTagsStore()
    expect(tags.imageTags).toEqual({ 'C:\\p\\r.jpg': ['票据'], '/p/c.jpg': ['证件'] })
    await w.get('[data-testid=auto-cat-undo]').trigger('click')
    await flush()
    expect(asked[1]).toMatchObject({ danger: true, desc: expect.stringContaining('不影响你手动打的标签') })
    expect(w.get('[data-testid=auto-cat-message]').text()).toBe('已撤销 2 个自动标签')
    expect(tags.imageTags).toEqual({})

    await w.get('[data-testid=auto-cat-background]').trigger('click')
    await flush()
    expect(w.text()).toContain('已加入队列')
    be.emit('bridge:watch:AutoCategorizeState', { running: true, done: 0, applied: 0, status: 'running' })
    await flush()
    expect(w.get('[data-testid=auto-cat-background]').text()).toBe('归类中...')
    be.emit('bridge:watch:AutoCategorizeState', { running: false, done: 2, applied: 0, status: 'done' })
    await flush()
    expect(w.get('[data-testid=auto-cat-message]').text()).toContain('没有新增标签')
    expect(w.get('[data-testid=auto-cat-background]').attributes('disabled')).toBeUndefined()
    w.unmount()
  })

  it('apply needs a match; undo asks even without an apply; a failed preview keeps the last one', async () => {
    let fail = false
    const { be, w, asked } = mountPanel({
      get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0 }),
      auto_categorize_preview: () => {
        if (fail) throw new Error('DB 未初始化')
        return { scanned: 4, matched: 0, applied: 0, perCategory: {}, samples: [], preview: true }
      },
      undo_auto_categorize: () => 3,
      sync_get_tags: () => ({ tags: {} }),
    })
    await flush()
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    expect(w.text()).toContain('暂无可自动归类的照片')
    expect(w.get('[data-testid=auto-cat-apply]').attributes('disabled')).toBeDefined()
    await w.get('[data-testid=auto-cat-undo]').trigger('click')
    await flush()
    expect(asked).toHaveLength(1)
    expect(w.get('[data-testid=auto-cat-message]').text()).toBe('已撤销 3 个自动标签')
    fail = true
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    expect(w.text()).toContain('扫描 4 张，命中 0 张')
    expect(be.calls.some((c) => c.name === 'auto_categorize_apply')).toBe(false)
    w.unmount()
  })

  // Apply writes the category tags and undo takes them away by the action log: run side by side,
  // the undo may miss what the apply is still writing.
  it.each([
    ['an undo pressed while an apply runs', 'auto-cat-apply', 'auto-cat-undo', 'undo_auto_categorize'],
    ['an apply pressed while an undo runs', 'auto-cat-undo', 'auto-cat-apply', 'auto_categorize_apply'],
  ])('%s does nothing until it is answered', async (_, first, second, secondCommand) => {
    const held = []
    const hold = (value) => () => new Promise((resolve) => held.push(() => resolve(value)))
    const { be, w, asked } = mountPanel({
      get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0 }),
      auto_categorize_preview: () => result(true),
      auto_categorize_apply: hold(result(false, 2)),
      undo_auto_categorize: hold(2),
      sync_get_tags: () => ({ tags: {} }),
    })
    await flush()
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    await w.get(`[data-testid=${first}]`).trigger('click')
    await flush()
    expect(held).toHaveLength(1)
    expect(w.get(`[data-testid=${second}]`).attributes('disabled')).toBeDefined()
    await w.get(`[data-testid=${second}]`).trigger('click')
    await flush()
    expect([asked.length, be.calls.filter((c) => c.name === secondCommand).length]).toEqual([1, 0])
    held.shift()()
    await flush()
    expect(w.get(`[data-testid=${second}]`).attributes('disabled')).toBeUndefined()
    w.unmount()
  })
})

describe('auto-categorise preview answers', () => {
  // The panel draws the counts, the chips and the samples from the answer as it comes.
  it.each([
    ['an empty object', {}],
    ['null', null],
    ['samples without categories', { scanned: 1, matched: 1, perCategory: { 票据: 1 }, samples: [{ path: '/p/a.jpg', sampleText: '发票' }] }],
  ])('%s is drawn without breaking the panel', async (_, reply) => {
    const { w } = mountPanel({ get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0 }), auto_categorize_preview: () => reply })
    await flush()
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    const result = w.get('[data-testid=auto-cat-result]').text()
    expect(result).toContain(reply?.scanned ? '扫描 1 张，命中 1 张' : '扫描 0 张，命中 0 张')
    if (!reply?.perCategory) expect(result).toContain('暂无可自动归类的照片')
    w.unmount()
  })
})

describe('auto-categorise panel in English', () => {
  it('names the categories and a known error in English', async () => {
    setLocale('en-US')
    let fail = false
    const { w } = mountPanel({
      get_auto_categorize_state: () => ({ running: false, done: 0, applied: 0 }),
      auto_categorize_preview: () => (fail ? Promise.reject('照片过大: x.jpg') : result(true)),
    })
    await flush()
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    expect(w.findAll('.chips button').map((b) => b.text())).toEqual(['Receipts · 1', 'ID documents · 1'])
    expect(w.get('.samples .cats').text()).toBe('Receipts')
    fail = true
    await w.get('[data-testid=auto-cat-preview]').trigger('click')
    await flush()
    expect(w.get('[data-testid=auto-cat-message]').text()).toBe('Photo too large: x.jpg')
    w.unmount()
  })
})
