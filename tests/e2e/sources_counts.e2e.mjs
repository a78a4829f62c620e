// The photo sources and the privacy tab say what is stored, in a browser on quillmere --serve
// with the tiny models: a folder whose photos all lie in its own sub-folders ("wall") is not
// greyed out in the exclusion panel, which counts each sub-folder's photos; a photo deleted to the
// Trash leaves the folder's "n / total" line at what the disk holds; the privacy tab, left open
// while a sub-folder is excluded, counts the photos left; and the storage section makes the
// library's missing thumbnails, showing the run and stopping it; a photo whose name is not valid
// UTF-8 is counted as skipped under its folder's row, nowhere else. Looked at in zh-CN and en-US at
// 760 and 1400 px (QM_SHOTS_DIR). Skips (exit 77) while a command it needs is not served.
import { copyFileSync, mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, ipcCaller, makeNoisyJpeg, mustBeCounted, pollUntil, shotsAtWidths, switchLanguageLive } from './harness.mjs'

const NEEDED = ['get_subdirs', 'get_dir_stats', 'set_dir_exclusions', 'delete_images', 'start_thumbnail_generation', 'stop_thumbnail_generation', 'clear_thumbnail_cache']
const SLOW = { timeout: 30000 }

// Six photos: one at the top, three and two in wall's own sub-folders, none in "empty".
function makePhotos(dir) {
  const files = []
  for (const [sub, n] of [['', 1], ['wall/blue', 3], ['wall/green', 2]]) {
    mkdirSync(join(dir, sub), { recursive: true })
    for (let i = 0; i < n; i++) {
      const file = join(dir, sub, `p_${files.length}.jpg`)
      makeNoisyJpeg(file, { hue: files.length * 55, noise: 0.3, quality: 90 })
      mustBeCounted(file)
      files.push(file)
    }
  }
  mkdirSync(join(dir, 'empty'), { recursive: true })
  // A photo whose name is not valid UTF-8 (Latin-1 "café"): never indexed, and the folder says so.
  copyFileSync(files[0], Buffer.concat([Buffer.from(`${dir}/caf`), Buffer.from([0xe9]), Buffer.from('.jpg')]))
  return files
}
const SKIPPED = {
  'zh-CN': '已跳过 1 个文件：文件名不是有效的 UTF-8 编码，无法索引；重命名后即可索引。',
  'en-US': '1 file skipped: its name is not valid UTF-8, so it cannot be indexed. Rename it to index it.',
  'zh-TW': '已略過 1 個檔案：檔名不是有效的 UTF-8 編碼，無法索引；重新命名後即可索引。',
}

await runFlow('sources', async ({ work, photos, start }) => {
  const files = makePhotos(photos)
  const { page, faults: pageFaults } = await start({
    tinyModels: true, config: { image_dirs: [photos], auto_index_enabled: false, auto_index_default_applied: true },
    env: { HOME: work }, viewport: { width: 1400, height: 860 }, pastFirstStart: true, needed: NEEDED,
  })
  const ipc = ipcCaller(page)
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 120000 })
  // A run through the pill, as a user starts it: the folder gets its record.
  await page.click('[data-test="source-pill"]')
  await page.click('[data-test="start-scan"]')
  await pollUntil(async () => (await ipc('get_db_count')).text === String(files.length), { timeout: 120000 })
  await pollUntil(async () => (await ipc('sync_get_sources')).body?.sources?.[photos]?.status === 'done', SLOW)
  await page.keyboard.press('Escape')

  for (const locale of ['zh-CN', 'en-US']) {
    await switchLanguageLive(page, locale)
    await page.click('[data-test="open-folders"]')
    await page.click('[data-test="settings-tab-directories"]')
    await page.waitForSelector('[data-test="dir-row"]', SLOW)
    // The photo with the name that is not UTF-8 is counted nowhere but in its own line.
    const skipped = () => page.textContent('[data-test="dir-skipped"]').then((t) => (t || '').trim(), () => '')
    if (!(await pollUntil(async () => (await skipped()) === SKIPPED[locale], SLOW))) fail(`the folder's skipped line reads "${await skipped()}"`)
    const count = (await page.textContent('[data-test="dir-row"] .dir-count')).trim()
    if (count !== (locale === 'zh-CN' ? `${files.length} 张` : String(files.length))) fail(`the folder's count reads "${count}"`)
    await shotsAtWidths(page, `sources-skipped-${locale}`)
    await page.click('[data-test="dir-exclude"]')
    // wall holds its five photos in its sub-folders: counted, not greyed out; empty holds none.
    const rows = () => page.$$eval('[data-test="excl-item"]', (els) => els.map((e) => [[...e.querySelectorAll('span')].map((s) => s.textContent.trim()).join(' '), e.classList.contains('dim')]))
    const want = locale === 'zh-CN' ? [['empty 无图片', true], ['wall 5 张', false]] : [['empty No images', true], ['wall 5', false]]
    if (!(await pollUntil(async () => JSON.stringify(await rows()) === JSON.stringify(want), SLOW))) fail(`the exclusion panel reads ${JSON.stringify(await rows())}`)
    await shotsAtWidths(page, `sources-exclusions-${locale}`)
    await page.click('[data-test="dir-exclude"]')
    await page.click('[data-test="settings-close"]')
  }

  // A photo deleted to the Trash: the folder's line says what is stored and on disk.
  await page.locator(`.result-card[title="${files[0].split('/').pop()}"]`).click({ modifiers: ['Control'] })
  await page.click('[data-test="sel-delete"]')
  await page.click('[data-test="confirm-ok"]')
  await pollUntil(async () => (await ipc('get_db_count')).text === String(files.length - 1), SLOW)
  await page.click('[data-test="open-folders"]')
  await page.click('[data-test="settings-tab-directories"]')
  const line = () => page.textContent('[data-test="dir-row"] .dir-count').then((t) => (t || '').trim())
  if (!(await pollUntil(async () => (await line()) === String(files.length - 1), SLOW))) fail(`after a delete the folder reads "${await line()}", not ${files.length - 1}`)
  await shotsAtWidths(page, 'sources-after-delete-en-US')

  // The privacy tab stays open (the panel keeps its tabs) while wall is excluded: its count
  // follows the photos left.
  await page.click('[data-test="settings-tab-privacy"]')
  const indexed = () => page.textContent('[data-test="index-text"]').then((t) => (t || '').trim())
  if (!(await pollUntil(async () => (await indexed()) === `${files.length - 1} photos collected`, SLOW))) fail(`the privacy tab reads "${await indexed()}"`)
  await page.click('[data-test="settings-tab-directories"]')
  await page.click('[data-test="dir-exclude"]')
  await page.click(`[data-test="excl-item"]:has-text("wall") input`)
  await page.click('[data-test="excl-save"]')
  await pollUntil(async () => (await ipc('get_db_count')).text === '0', SLOW)
  await page.click('[data-test="settings-tab-privacy"]')
  if (!(await pollUntil(async () => (await indexed()) === 'No data', SLOW))) fail(`after the exclusion the privacy tab reads "${await indexed()}"`)
  // The exclusion lifted again: the five photos come back, and the count with them.
  await page.click('[data-test="settings-tab-directories"]')
  await page.click('[data-test="dir-exclude"]')
  await page.click(`[data-test="excl-item"]:has-text("wall") input`)
  await page.click('[data-test="excl-save"]')
  await pollUntil(async () => (await ipc('get_db_count')).text === '5', { timeout: 120000 })
  await page.click('[data-test="settings-tab-privacy"]')
  if (!(await pollUntil(async () => (await indexed()) === '5 photos collected', SLOW))) fail(`after the exclusion was lifted the privacy tab reads "${await indexed()}"`)

  // The storage section's thumbnail run: the cache emptied, the run makes them again.
  await page.click('[data-test="clear-thumbs"]')
  await page.click('[data-test="confirm-ok"]')
  await page.waitForSelector('[data-test="clear-thumbs"]:not([disabled])', SLOW)
  // Not while the emptied files are still being removed: they would count as made.
  await page.waitForSelector('[data-test="thumb-run-start"]:not([disabled])', SLOW)
  await page.click('[data-test="thumb-run-start"]')
  // The grid in view asks for its own thumbnails meanwhile: the run makes those still missing.
  const ran = await pollUntil(async () => /Generated \d thumbnails?/.test(await page.textContent('[data-test="thumb-run"]')), { timeout: 120000 })
  if (!ran) fail(`the thumbnail run reads "${await page.textContent('[data-test="thumb-run"]')}"`)
  const cache = () => page.textContent('[data-test="thumb-cache-text"]').then((t) => (t || '').trim())
  if (!(await pollUntil(async () => (await cache()).startsWith('5 cached'), SLOW))) fail(`after the run the image cache reads "${await cache()}"`)
  await shotsAtWidths(page, 'privacy-thumbnails-en-US')
  await switchLanguageLive(page, 'zh-CN', { reopen: 'privacy' })
  await shotsAtWidths(page, 'privacy-thumbnails-zh-CN')
  // The skipped line in the third language, after the walks of the exclusion's rescans.
  await switchLanguageLive(page, 'zh-TW', { reopen: 'directories' })
  const skippedTw = () => page.textContent('[data-test="dir-skipped"]').then((t) => (t || '').trim(), () => '')
  if (!(await pollUntil(async () => (await skippedTw()) === SKIPPED['zh-TW'], SLOW))) fail(`in zh-TW the folder's skipped line reads "${await skippedTw()}"`)
  await shotsAtWidths(page, 'sources-skipped-zh-TW')
  rmSync(join(photos, 'empty'), { recursive: true, force: true })
  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
