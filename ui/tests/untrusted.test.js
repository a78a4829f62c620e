import { describe, it, expect } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { ref } from 'vue'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import ResultsView from '../src/components/ResultsView.vue'
import DirectorySettings from '../src/components/DirectorySettings.vue'
import { setTransport } from '../src/ipc/ipc.js'
import { i18n } from '../src/i18n/index.js'
import { fakeBackend, flush, showResults } from './helpers.js'

const HOSTILE = '<img src=x onerror="window.__pwned=1">'

function files(dir) {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f)
    return statSync(p).isDirectory() ? files(p) : [p]
  })
}

describe('untrusted text', () => {
  it('no component renders markup from data', () => {
    const offenders = files(join(__dirname, '../src'))
      .filter((f) => /\.(vue|js)$/.test(f))
      .filter((f) => /v-html|innerHTML\s*=|insertAdjacentHTML|document\.write/.test(readFileSync(f, 'utf8')))
    expect(offenders).toEqual([])
  })

  it('file names and recognised text with markup show as text in the results', async () => {
    const item = { path: `/lib/${HOSTILE}.jpg`, ocrText: HOSTILE, datetime: HOSTILE, location: HOSTILE, rating: 0 }
    setActivePinia(createPinia())
    showResults({ items: [item], viewMode: 'list' })
    const w = mount(ResultsView, { global: { plugins: [i18n] } })
    await flush()
    expect(w.find('.card-name').text()).toBe(`${HOSTILE}.jpg`)
    expect(w.find('.ocr-badge').attributes('title')).toBe(HOSTILE)
    expect(w.find('.card-extra').text()).toBe(`${HOSTILE} · ${HOSTILE}`)
    expect(w.findAll('img[src="x"]')).toHaveLength(0)
    expect(window.__pwned).toBeUndefined()
  })

  it('folder names with markup show as text in the folder settings', async () => {
    setTransport(fakeBackend({ get_dir_stats: () => [], get_dir_exclusions: () => [] }))
    const w = mount(DirectorySettings, {
      props: { modelValue: [`/home/${HOSTILE}`] },
      global: { plugins: [i18n], provide: { sourceStatuses: ref({}) } },
    })
    await flush()
    expect(w.find('.dir-name').text()).toBe(HOSTILE.replace(/^.*\//, ''))
    expect(w.findAll('img[src="x"]')).toHaveLength(0)
  })
})
