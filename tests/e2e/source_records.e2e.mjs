// The source pill says what is stored, in a browser on quillmere --serve with the tiny models: a folder
// of the settings whose status record is gone (a library made or restored by other means) while
// the library holds its photos reads as indexed, on its drive or away from it, and the pill's
// count is the folders' as stored; a folder without a record and without photos is one to index.
// A recorded folder moved away while the window is open (a drive unplugged) is said by the pill,
// its popover and an empty colour filter, its photos show away and nothing of them is asked for
// (no failed request), a photo opened in the viewer names its folder, and all comes back with
// the folder.
// Looked at in zh-CN and en-US at 760 and 1400 px (QM_SHOTS_DIR).
import { execFileSync } from 'node:child_process'
import { mkdirSync, renameSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, reloadInLanguage, shotsAtWidths } from './harness.mjs'

const SLOW = { timeout: 30000 }
const PILL = {
  'zh-CN': { done: (n) => `${n} 个来源`, toIndex: (n) => `${n} 个来源待索引` },
  'en-US': { done: (n) => `${n} source${n === 1 ? '' : 's'}`, toIndex: (n) => `${n} source${n === 1 ? '' : 's'} to index` },
}

// What the window says of the folder moved away, and its name in the lines.
const AWAY = {
  'zh-CN': {
    pill: '1 个来源无法访问',
    line: '无法访问「photos」：磁盘可能已拔出，或文件夹已移走',
    note: '文件夹「photos」无法访问（磁盘已拔出或文件夹已移走），其中的照片可能没有出现在这里',
    viewer: '这张照片所在的文件夹「photos」无法访问：磁盘可能已拔出，或文件夹已移走',
  },
  'en-US': {
    pill: "1 source can't be reached",
    line: '"photos" cannot be reached: its drive may be unplugged or the folder moved',
    note: 'The folder "photos" cannot be reached (drive unplugged or folder moved): its photos may be missing here',
    viewer: 'This photo\'s folder "photos" cannot be reached: its drive may be unplugged or the folder moved',
  },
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
  await awayAndBack(first.page, ipc, photos)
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

// The recorded folder moved away and back while the window is open. Every answer of 400 or more
// while the page shows the folder away is a fault: it knows, and asks nothing of its photos.
async function awayAndBack(page, ipc, photos) {
  const text = (sel) => page.textContent(sel).then((t) => (t || '').trim(), () => '')
  const reach = async () => (await ipc('sync_get_sources')).body?.sources?.[photos]?.reachable
  if (!(await pollUntil(async () => (await reach()) === true, SLOW))) fail(`the folder's record says reachable ${await reach()}`)
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 60000 })
  if (!(await pollUntil(async () => (await page.$$('.result-card img.thumb')).length === 3, SLOW))) fail('the three cards show no thumbnails')
  const refused = []
  let knows = false
  page.on('response', (r) => knows && r.status() >= 400 && refused.push(`${r.status()} ${r.url()}`))
  renameSync(photos, `${photos}.away`)
  for (const locale of ['zh-CN', 'en-US']) {
    knows = false
    if (locale !== 'zh-CN') await reloadInLanguage(page, locale)
    const pill = () => text('[data-test="source-pill"] .chip-label')
    if (!(await pollUntil(async () => (await pill()) === AWAY[locale].pill, SLOW))) fail(`${locale}: with the folder away the pill reads "${await pill()}"`)
    knows = true
    if (!(await pollUntil(async () => (await page.$$('.result-card [data-away]')).length === 3, SLOW))) fail(`${locale}: the cards do not show away`)
    await page.click('[data-test="source-pill"]')
    await page.waitForSelector('[data-test="folder-away"]', SLOW)
    if ((await text('[data-test="folder-away"]')) !== AWAY[locale].line) fail(`${locale}: the popover reads "${await text('[data-test="folder-away"]')}"`)
    await shotsAtWidths(page, `source-away-popover-${locale}`)
    await page.click('[data-test="source-pill"]')
    // No colour was measured before the folder went: the red photo cannot be found, and the list says why.
    const red = '[data-test="color-option"][data-color="red"]'
    if (!(await page.isVisible(red))) await page.click('[data-testid="sidebar-dim-color"]')
    await page.click(red)
    await page.waitForSelector('[data-test="away-note"]', SLOW)
    if ((await text('[data-test="away-note"]')) !== AWAY[locale].note) fail(`${locale}: the empty list reads "${await text('[data-test="away-note"]')}"`)
    await shotsAtWidths(page, `source-away-empty-${locale}`)
    await page.click('[data-testid="sidebar-reset-filters"]')
    // A photo opened in the viewer names its folder, not a failed load.
    await page.locator('.result-card').first().click()
    await page.waitForSelector('[data-test="viewer-away"]', SLOW)
    if ((await text('[data-test="viewer-away"]')) !== AWAY[locale].viewer) fail(`${locale}: the viewer reads "${await text('[data-test="viewer-away"]')}"`)
    await shotsAtWidths(page, `source-away-viewer-${locale}`)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', ...SLOW })
  }
  knows = false
  renameSync(`${photos}.away`, photos)
  const pill = () => text('[data-test="source-pill"] .chip-label')
  if (!(await pollUntil(async () => (await pill()) === PILL['en-US'].done(1), SLOW))) fail(`with the folder back the pill reads "${await pill()}"`)
  if (!(await pollUntil(async () => (await page.$$('.result-card img.thumb')).length === 3, SLOW))) fail('with the folder back the cards show no thumbnails')
  await page.locator('.result-card').first().click()
  await page.waitForSelector('[data-test="viewer-canvas"]:not([data-path=""])', SLOW)
  if (await page.isVisible('[data-test="viewer-error"]')) fail(`with the folder back the viewer reads "${await text('[data-test="viewer-error"]')}" (${await page.getAttribute('[data-test="viewer-canvas"]', 'data-path')})`)
  await page.keyboard.press('Escape')
  await page.waitForSelector('[data-test="image-viewer"]', { state: 'detached', ...SLOW })
  if (refused.length) fail(`with the folder away the page asked and was refused: ${refused.slice(0, 5).join(' | ')} (${refused.length} in all)`)
  // The page keeps its language in the data folder, sent at its next load: left unset again, the
  // next starts speak their browser's.
  await page.evaluate(() => {
    const s = JSON.parse(localStorage.getItem('app_settings') || '{}')
    delete s.language
    localStorage.setItem('app_settings', JSON.stringify(s))
  })
  await page.reload()
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 60000 })
  const kept = async () => JSON.parse((await ipc('sync_get_page_memory')).body?.values?.app_settings || '{}').language
  if (!(await pollUntil(async () => (await kept()) === undefined, SLOW))) fail(`the data folder kept the language ${await kept()}`)
}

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
