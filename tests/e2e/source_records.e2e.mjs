// The source pill says what is stored, in a browser on quillmere --serve with the tiny models: a folder
// of the settings whose status record is gone (a library made or restored by other means) while
// the library holds its photos reads as indexed, on its drive or away from it, and the pill's
// count is the folders' as stored; a folder without a record and without photos is one to index.
// Looked at in zh-CN and en-US at 760 and 1400 px (QM_SHOTS_DIR).
import { execFileSync } from 'node:child_process'
import { mkdirSync, renameSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, shotsAtWidths } from './harness.mjs'

const SLOW = { timeout: 30000 }
const PILL = {
  'zh-CN': { done: (n) => `${n} 个来源`, toIndex: (n) => `${n} 个来源待索引` },
  'en-US': { done: (n) => `${n} source${n === 1 ? '' : 's'}`, toIndex: (n) => `${n} source${n === 1 ? '' : 's'} to index` },
}

await runFlow('source_records', async ({ work, photos, dataHome, start }) => {
  mkdirSync(photos, { recursive: true })
  for (let i = 0; i < 3; i++) {
    makeNoisyJpeg(join(photos, `s_${i}.jpg`), { hue: i * 100, noise: 0.3, quality: 90 })
    mustBeCounted(join(photos, `s_${i}.jpg`))
  }
  const config = { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true }
  const first = await start({ tinyModels: true, config, env: { HOME: work }, viewport: { width: 1400, height: 860 }, pastFirstStart: true })
  const ipc = ipcCaller(first.page)
  const run = await ipc('embed_images_stream', {})
  if (run.status !== 200) fail(`indexing failed: ${run.text}`)
  if (!(await pollUntil(async () => (await ipc('get_photo_total')).text === '3', SLOW))) fail('the three photos were not indexed')
  await first.app.stop()

  // The records gone, then the photos' drive unplugged: the library still holds the three.
  const db = join(dataHome, 'quillmere', 'photo_db.sqlite')
  execFileSync('sqlite3', [db, 'DELETE FROM source_dirs'])
  for (const [why, locale, away] of [['on its drive', 'zh-CN', false], ['away from its drive', 'en-US', true]]) {
    if (away) renameSync(photos, `${photos}.away`)
    const { app, page, faults } = await start({ tinyModels: true, env: { HOME: work }, viewport: { width: 1400, height: 860 }, pastFirstStart: true, locale, beforeLoad: recordPill })
    const call = ipcCaller(page)
    await page.waitForSelector('[data-test="source-pill"]', { timeout: 60000 })
    const stored = (await call('sync_get_sources')).body?.sources || {}
    if (Object.keys(stored).length) fail(`${why}: the back end made a record itself: ${JSON.stringify(stored)}`)
    if ((await call('get_photo_total')).text !== '3') fail(`${why}: the library lost its photos`)
    const pill = () => page.textContent('[data-test="source-pill"] .chip-label').then((t) => (t || '').trim())
    if (!(await pollUntil(async () => (await pill()) === PILL[locale].done(1), SLOW))) fail(`${why}: the pill reads "${await pill()}", not "${PILL[locale].done(1)}"`)
    // Held for a while: a late answer never turns it back, and it never said otherwise before.
    await page.waitForTimeout(1500)
    if ((await pill()) !== PILL[locale].done(1)) fail(`${why}: the pill went on to read "${await pill()}"`)
    const said = await page.evaluate(() => window.__pillTexts)
    if (said.some((t) => t !== PILL[locale].done(1))) fail(`${why}: from the page's load on the pill read ${JSON.stringify(said)}`)
    await page.click('[data-test="source-pill"]')
    await page.waitForSelector('[data-test="source-popover"]', SLOW)
    await shotsAtWidths(page, `source-pill-unrecorded-${locale}`)
    await page.click('[data-test="source-pill"]')
    // A second folder, empty and without a record: one to index beside the indexed one.
    if (away) {
      const empty = join(work, 'empty')
      mkdirSync(empty, { recursive: true })
      if ((await call('sync_set_settings', { data: { image_dirs: [photos, empty] } })).status !== 200) fail('the second folder was not stored')
      await page.reload()
      await page.waitForSelector('[data-test="source-pill"]', { timeout: 60000 })
      if (!(await pollUntil(async () => (await pill()) === PILL[locale].toIndex(1), SLOW))) fail(`with an empty folder beside it the pill reads "${await pill()}", not "${PILL[locale].toIndex(1)}"`)
    }
    if (faults.length) fail(`${why}: page faults: ${faults.join(' | ')}`)
    await app.stop()
  }
})

// Every text the source pill shows from the page's load on, in window.__pillTexts.
function recordPill(page) {
  return page.addInitScript(() => {
    window.__pillTexts = []
    const note = () => {
      const t = document.querySelector('[data-test="source-pill"] .chip-label')?.textContent.trim()
      if (t && window.__pillTexts.at(-1) !== t) window.__pillTexts.push(t)
    }
    new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true })
  })
}
