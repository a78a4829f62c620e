// The clean-up views end to end: index a generated folder through the UI (byte copies,
// near-duplicates of one colour with other noise, sharp photos beside blurred copies), open the
// duplicate view from the sidebar, scan; a copy changed on disk is named by the second question,
// whose Cancel deletes nothing; keep the largest of the copies and of the near-duplicates, delete
// the rest after the byte check and find the files in
// $XDG_DATA_HOME/Trash/files and gone from the grid; then open the blurry view, let it score the
// photos, move the threshold (the list follows) and delete a picked one to the Trash. Skips (exit 77) while a command it needs is
// not served.
import { execFileSync } from 'node:child_process'
import { appendFileSync, copyFileSync, existsSync, mkdirSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { runFlow, fail, outDir, makeNoisyJpeg, mustBeCounted, indexThroughOnboarding, pollUntil, shotsAtWidths, openCleanupTool, openScannedDuplicates, switchLanguageLive } from './harness.mjs'

const NEEDED = ['find_duplicates_all', 'cancel_dedup_scan', 'verify_dedup_deletions', 'get_blur_scan_status', 'scan_blur_scores', 'get_blurry_photos', 'delete_images']

// Coarse noise (drawn at a quarter of the size, scaled up by pixel blocks) keeps the files large
// and the photos sharp on the 400-pixel thumbnail the blur score reads; the blurred copies
// compress well, so they are stored as uncompressed PNG to stay above the smallest counted size.
function noise(colour, seed, file, attenuate = 0.8) {
  makeNoisyJpeg(file, { size: '256x192', colour, seed, noise: attenuate, scale: '400%', quality: 92 })
}
function blurred(from, sigma, file) {
  execFileSync('convert', [from, '-blur', `0x${sigma}`, '-define', 'png:compression-level=0', file])
}
// Blur scores on the thumbnail as stored: the noisy photos near 300, the softened copy near 125
// (listed only at a threshold above it), the blurred one near 17 (listed at the default of 60, not
// at 10).
function makePhotos(dir) {
  mkdirSync(dir, { recursive: true })
  noise('rgb(200,40,40)', 1, join(dir, 'red.jpg'))
  execFileSync('cp', [join(dir, 'red.jpg'), join(dir, 'red_copy.jpg')])
  // Same colour, other noise: near-equal vectors of the tiny model, files of other sizes.
  noise('rgb(40,60,210)', 2, join(dir, 'blue1.jpg'), 0.6)
  noise('rgb(40,60,210)', 3, join(dir, 'blue2.jpg'), 0.8)
  noise('rgb(230,220,40)', 4, join(dir, 'yellow.jpg'))
  blurred(join(dir, 'yellow.jpg'), 3, join(dir, 'yellow_blurred.png'))
  noise('rgb(40,200,60)', 5, join(dir, 'green.jpg'))
  blurred(join(dir, 'green.jpg'), 1.5, join(dir, 'green_soft.png'))
  for (const f of readdirSync(dir)) mustBeCounted(join(dir, f))
  return readdirSync(dir).length
}

// Every count on screen follows a deletion made in a dialog, without a reload: the grid's
// header, the library pill and the sidebar's count of all photos.
async function countsFollow(page, n, why) {
  const want = { header: `${n} 张照片`, pill: `${n} 张照片`, sidebar: String(n) }
  const read = () =>
    page.evaluate(() => ({
      header: document.querySelector('[data-test="browse-count"]')?.textContent.trim(),
      pill: document.querySelector('[data-test="library-pill"]')?.textContent.trim(),
      sidebar: document.querySelector('[data-testid="sidebar-all-photos"] .sb-count')?.textContent.trim(),
    }))
  const ok = await pollUntil(async () => JSON.stringify(await read()) === JSON.stringify(want), { timeout: 10000 })
  if (!ok) fail(`after ${why} the counts read ${JSON.stringify(await read())}, not ${JSON.stringify(want)}`)
}

const names = (paths) => paths.map((p) => p.split('/').pop()).sort()

// The UI's language switched in the general settings, live; the duplicates view closed first.
async function speak(page, locale) {
  if (await page.$('[data-testid="dup-dialog"]')) await page.click('[data-testid="dup-close"]')
  await switchLanguageLive(page, locale)
}

// One temporary folder holds the photos and the data folder: the Trash is on their file system.
await runFlow('cleanup', async ({ work, photos, dataHome, start }) => {
  const TOTAL = makePhotos(photos)
  const trash = join(dataHome, 'Trash', 'files')
  const { page, faults: pageFaults } = await start({
    tinyModels: true, env: { HOME: work }, viewport: { width: 1280, height: 860 }, needed: NEEDED,
  })

  // The byte check's answers, from here on. The body is read after the event, so the promise goes
  // in at once: the UI can act on an answer before its body reaches this side.
  const verified = []
  page.on('response', (r) => {
    if (r.url().includes('/ipc/verify_dedup_deletions')) verified.push(r.json().catch(() => null))
  })

  // Index the folder through the first-start guide.
  await indexThroughOnboarding(page, photos, { expect: TOTAL })
  // Every photo has its vector before the similar stage looks for near-duplicates.
  await page.waitForFunction(
    async (n) => {
      const r = await fetch('/ipc/get_db_count', { method: 'POST', body: '{}' })
      return (await r.json()) === n
    },
    TOTAL,
    { timeout: 120000, polling: 250 },
  )

  // The duplicate view scans on opening: the copies form an exact group, the blue photos a
  // similar one.
  await openCleanupTool(page, 'duplicates')
  await page.waitForSelector('[data-testid="dup-dialog"]', { timeout: 10000 })
  await page.waitForSelector('[data-testid="dup-progress"]', { state: 'detached', timeout: 120000 })
  const groups = await page.$$eval('[data-testid="dup-group"]', (gs) =>
    gs.map((g) => ({ head: g.querySelector('.tag')?.textContent.trim(), paths: [...g.querySelectorAll('[data-testid="dup-photo"]')].map((p) => p.dataset.path) })),
  )
  console.log(`groups: ${groups.map((g) => `${g.head}: ${names(g.paths).join(',')}`).join(' | ')}`)
  const groupOf = (file) => groups.findIndex((g) => g.paths.includes(join(photos, file)))
  const exactAt = groupOf('red.jpg')
  const similarAt = groupOf('blue1.jpg')
  if (exactAt < 0 || names(groups[exactAt].paths).join() !== 'red.jpg,red_copy.jpg' || !/^完全相同/.test(groups[exactAt].head))
    fail('the byte copies are not one exact group')
  if (similarAt < 0 || names(groups[similarAt].paths).join() !== 'blue1.jpg,blue2.jpg' || !/^相似 \d+%/.test(groups[similarAt].head))
    fail('the near-duplicates are not one similar group')
  await page.screenshot({ path: join(outDir, 'cleanup-1-groups.png') })

  // A copy changed on disk after the scan: the second question names the file that differs, and
  // its Cancel deletes nothing at all. Looked at in zh-CN and, with the shots, in en-US.
  const original = join(photos, 'red.jpg')
  const changed = join(photos, 'red_copy.jpg')
  appendFileSync(changed, Buffer.alloc(16, 7))
  await askedAboutTheChangedCopy('zh-CN', '仍然全部删除')
  if (process.env.QM_SHOTS_DIR) {
    await speak(page, 'en-US')
    await openScannedDuplicates(page)
    await askedAboutTheChangedCopy('en-US', 'Delete all anyway')
    await speak(page, 'zh-CN')
    await openScannedDuplicates(page)
  }
  // The copy is identical again; the check below finds it so.
  copyFileSync(original, changed)
  verified.length = 0
  async function askedAboutTheChangedCopy(locale, deleteAll) {
    const groupOf = (file) => page.$$eval('[data-testid="dup-group"]', (gs, p) => gs.findIndex((g) => [...g.querySelectorAll('[data-testid="dup-photo"]')].some((e) => e.dataset.path === p)), join(photos, file))
    // Both groups marked: the question also offers to delete only the copies that passed.
    for (const file of ['red.jpg', 'blue1.jpg']) await page.click(`[data-testid="dup-group"] >> nth=${await groupOf(file)} >> [data-testid="dup-keep-largest"]`)
    const marked = (await page.$$eval('[data-testid="dup-photo"].marked', (ps) => ps.map((p) => p.dataset.path))).filter((p) => p.includes('/red'))
    await page.click('[data-testid="dup-delete"]')
    await page.click('[data-test="confirm-ok"]')
    await page.waitForFunction((text) => document.querySelector('.confirm-card [data-test="confirm-ok"]')?.textContent.trim() === text, deleteAll, { timeout: 20000 })
    const asked = await page.textContent('.confirm-card .dialog-desc')
    if (marked.length !== 1 || !asked.includes(marked[0].split('/').pop())) fail(`the second question does not name ${names(marked).join(', ')}: "${asked}"`)
    if (!(await page.isVisible('.confirm-card [data-test="confirm-alt"]'))) fail('the second question offers no deletion of the identical copies only')
    await shotsAtWidths(page, `cleanup-differs-${locale}`, { settle: 400 })
    await page.click('[data-test="confirm-cancel"]')
    await page.waitForSelector('.confirm-card', { state: 'detached', timeout: 10000 })
    await page.waitForTimeout(500)
    if (!existsSync(original) || !existsSync(changed) || existsSync(join(trash, 'red.jpg')) || existsSync(join(trash, 'red_copy.jpg'))) fail('Cancel on the second question deleted a photo')
    if ((await page.$$eval('[data-testid="dup-photo"].marked', (ps) => ps.length)) !== 2) fail('Cancel on the second question dropped the marks')
  }

  // Keep the largest of both groups; the other photo of each is marked and its keeper badged.
  const largest = statSync(join(photos, 'blue1.jpg')).size >= statSync(join(photos, 'blue2.jpg')).size ? 'blue1.jpg' : 'blue2.jpg'
  for (const at of [exactAt, similarAt]) await page.click(`[data-testid="dup-group"] >> nth=${at} >> [data-testid="dup-keep-largest"]`)
  const marked = await page.$$eval('[data-testid="dup-photo"].marked', (ps) => ps.map((p) => p.dataset.path))
  // The groups with their marks, looked at when QM_SHOTS_DIR is set.
  await shotsAtWidths(page, 'cleanup-duplicates-zh-CN', { settle: 400 })
  const kept = await page.$$eval('[data-testid="dup-photo"]', (ps) => ps.filter((p) => p.querySelector('[data-testid="dup-keep-badge"]')).map((p) => p.dataset.path))
  if (marked.length !== 2 || !marked.includes(join(photos, largest === 'blue1.jpg' ? 'blue2.jpg' : 'blue1.jpg')))
    fail(`keeping the largest marked ${names(marked).join(', ')}`)
  if (!kept.includes(join(photos, largest)) || kept.length !== 2) fail(`the keep badges are on ${names(kept).join(', ')}`)
  const summary = await page.textContent('[data-testid="dup-selected-summary"]')
  if (!summary.includes('已选 2 张')) fail(`the selection bar reads "${summary}"`)

  // Delete: one question; the byte check finds the copy identical, so no second one.
  await page.click('[data-testid="dup-delete"]')
  await page.waitForSelector('.confirm-card', { timeout: 10000 })
  const question = await page.textContent('.confirm-card')
  if (!question.includes('将 2 张照片移到回收站？')) fail(`the confirmation reads "${question}"`)
  await page.click('[data-test="confirm-ok"]')
  await page.waitForFunction(() => !document.querySelector('[data-testid="dup-delete"]'), null, { timeout: 30000 })
  const copy = marked.find((p) => p.includes('/red'))
  await pollUntil(() => verified.length > 0, { timeout: 10000 })
  const answers = await Promise.all(verified)
  if (JSON.stringify(answers) !== JSON.stringify([[{ path: copy, verdict: 'identical', detail: '与保留项逐字节相同' }]]))
    fail(`the byte check answered ${JSON.stringify(answers)}`)
  if (await page.$('.confirm-card')) fail('a second question was asked for a verified copy')
  for (const p of marked) {
    const name = p.split('/').pop()
    await pollUntil(() => existsSync(join(trash, name)), { timeout: 20000 })
    if (!existsSync(join(trash, name))) fail(`${name} is not in ${trash}`)
    if (existsSync(p)) fail(`${name} is still in the photo folder`)
  }
  // The groups left with one photo are gone; the grid drops the deleted photos.
  const left = await page.$$eval('[data-testid="dup-photo"]', (ps) => ps.map((p) => p.dataset.path))
  if (left.some((p) => /\/(red|blue)/.test(p))) fail(`the view still lists ${names(left).join(', ')}`)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL - 2, { timeout: 10000 })
    .catch(() => fail('the grid still shows the deleted photos'))
  await countsFollow(page, TOTAL - 2, 'the duplicates were deleted')
  await page.screenshot({ path: join(outDir, 'cleanup-2-deleted.png') })
  if (await page.$('[data-testid="dup-dialog"]')) await page.click('[data-testid="dup-close"]')
  await page.waitForSelector('[data-testid="dup-dialog"]', { state: 'detached', timeout: 10000 })

  // The blurry view scores the unscored photos first, then lists those under the threshold.
  const scores = []
  page.on('response', async (r) => {
    if (r.url().includes('/ipc/get_blurry_photos')) scores.push(await r.json().catch(() => null))
  })
  await openCleanupTool(page, 'blurry')
  await page.waitForSelector('[data-testid="blur-dialog"]', { timeout: 10000 })
  const listed = async () => names(await page.$$eval('[data-testid="blur-photo"]', (ps) => ps.map((p) => p.dataset.path)))
  // The list once settled (no scan, no reload) holds exactly these photos; an empty one says so.
  const settlesTo = (want, why, timeout = 10000) =>
    page
      .waitForFunction(
        (w) => {
          if (document.querySelector('[data-testid="blur-progress"], [data-testid="blur-loading"]')) return false
          if (w.length === 0) return !!document.querySelector('[data-testid="blur-empty"]')
          const got = [...document.querySelectorAll('[data-testid="blur-photo"]')].map((p) => p.dataset.path.split('/').pop()).sort()
          return JSON.stringify(got) === JSON.stringify(w)
        },
        want,
        { timeout },
      )
      .catch(async () => fail(`${why}: the view lists ${(await listed()).join(', ')}; scores ${JSON.stringify(scores.at(-1)?.photos?.map((p) => [p.path.split('/').pop(), p.blurScore]))}`))
  await settlesTo(['yellow_blurred.png'], 'at the threshold of 60 only the blurred copy is listed', 120000)
  // Each tile names its file.
  const tileNames = await page.$$eval('[data-testid="blur-photo"]', (ps) => ps.map((p) => [p.dataset.path.split('/').pop(), p.querySelector('[data-testid="blur-name"]')?.textContent]))
  if (tileNames.some(([file, shown]) => file !== shown)) fail(`the blurry tiles are named ${JSON.stringify(tileNames)}`)
  await page.screenshot({ path: join(outDir, 'cleanup-3-blurry.png') })
  await shotsAtWidths(page, 'cleanup-blurry-zh-CN', { settle: 400 })
  // All the way up: the softened copy joins; all the way down: the list empties.
  await page.focus('[data-testid="blur-threshold"]')
  await page.keyboard.press('End')
  await page.waitForFunction(() => document.querySelector('[data-testid="blur-threshold-value"]')?.textContent === '200', null, { timeout: 5000 })
  await settlesTo(['green_soft.png', 'yellow_blurred.png'], 'at 200 the softened copy joins')
  await page.keyboard.press('Home')
  await settlesTo([], 'at 10 nothing is blurry enough')
  await page.screenshot({ path: join(outDir, 'cleanup-4-threshold.png') })

  // Up again, pick the softened copy and delete it: it goes to the Trash, the list keeps the other.
  await page.keyboard.press('End')
  await settlesTo(['green_soft.png', 'yellow_blurred.png'], 'at 200 again')
  await page.click(`[data-testid="blur-photo"][data-path="${join(photos, 'green_soft.png')}"] [data-testid="blur-mark"]`)
  await page.click('[data-testid="blur-delete"]')
  await page.waitForSelector('.confirm-card', { timeout: 10000 })
  const blurQuestion = await page.textContent('.confirm-card')
  if (!blurQuestion.includes('将 1 张模糊照片移到回收站？')) fail(`the confirmation reads "${blurQuestion}"`)
  await page.click('[data-test="confirm-ok"]')
  await settlesTo(['yellow_blurred.png'], 'after the delete the other photo stays listed', 30000)
  await pollUntil(() => existsSync(join(trash, 'green_soft.png')), { timeout: 20000 })
  if (!existsSync(join(trash, 'green_soft.png'))) fail(`green_soft.png is not in ${trash}`)
  await page.waitForFunction((n) => document.querySelectorAll('.result-card:not(.slot-empty)').length === n, TOTAL - 3, { timeout: 10000 })
    .catch(() => fail('the grid still shows the deleted blurry photo'))
  await countsFollow(page, TOTAL - 3, 'the blurry photo was deleted')
  if (pageFaults.length) fail(`page faults: ${pageFaults.join(' | ')}`)
})
