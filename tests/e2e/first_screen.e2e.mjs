// The first screen: with no models installed the start-up overlay gives way to the first-run
// page; skipping it shows the main screen with the onboarding guide, and past that the start
// page and its add-folder button. The
// page loads under the server's content security policy without a single violation. A build
// without an update feed asks for no update check. A second start of the server (on another
// port, in a browser with empty storage) is no first start: the guide, the usage notice and the
// skipped install stay done, and the language chosen stays.
import { join } from 'node:path'
import { runFlow, fail, outDir, shotsAtWidths, ipcCaller, pollUntil, reloadInLanguage, storeLanguage } from './harness.mjs'

await runFlow('first', async ({ start }) => {
  // The page's uncaught errors and whatever the content security policy refused.
  const checks = []
  const { app, page, faults: problems } = await start({
    faults: { ui: false },
    beforeLoad: (p, faults) => {
      p.on('console', (m) => {
        if (/Content Security Policy|Refused to/i.test(m.text())) faults.push(m.text())
      })
      p.on('request', (r) => r.url().includes('/ipc/check_for_updates') && checks.push(r.url()))
    },
  })
  const loadedAt = Date.now()
  await page.waitForSelector('[data-test="welcome-page"], [data-test="main-screen"]', { timeout: 60000 })
  await page.waitForFunction(() => !document.getElementById('startup-overlay'), null, { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'first-screen.png') })

  const skippedInstall = !!(await page.$('[data-test="welcome-page"]'))
  if (skippedInstall) {
    // Without a model the page offers the install (or, with no download address, the folder to
    // put the files in) and shows where model files can go.
    await page.waitForSelector('[data-test="install-now"], [data-test="install-check-folder"], [data-test="welcome-error"]', { timeout: 30000 })
    await page.click('[data-test="skip-basic"]')
  }
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  // A first start opens the onboarding guide over the main screen; skipping it is remembered.
  await page.waitForSelector('[data-test="onboarding"]', { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'onboarding.png') })
  await shotsAtWidths(page, 'onboarding-zh-CN')
  // The guide's pages in zh-TW, whose words say 背景執行 and 裝置.
  if (process.env.QM_SHOTS_DIR) {
    for (const language of ['zh-TW', 'zh-CN']) {
      await reloadInLanguage(page, language)
      await page.waitForSelector('[data-test="onboarding"]', { timeout: 30000 })
      if (language === 'zh-TW') {
        for (let i = 0; i < 3; i++) {
          await page.click('[data-test="onboarding-next"]')
          await shotsAtWidths(page, `onboarding-${i + 2}-zh-TW`)
        }
      }
    }
  }
  await page.click('[data-test="onboarding-skip"]')
  await page.waitForSelector('[data-test="onboarding"]', { state: 'detached', timeout: 10000 })
  if ((await page.evaluate(() => localStorage.getItem('onboarding_completed'))) !== 'true') fail('skipping the guide was not remembered')
  await page.waitForSelector('[data-test="start-page"]', { timeout: 30000 })
  const title = await page.textContent('.start-title')
  if (title !== '开始索引照片') fail(`start page title is "${title}"`)
  const placeholder = await page.getAttribute('[data-test="search-input"]', 'placeholder')
  if (!placeholder) fail('the search box has no placeholder')
  await page.screenshot({ path: join(outDir, 'main-screen.png') })
  // A browser on --serve has no window to minimise, maximise or close.
  if ((await page.$$('.window-btn')).length) fail('window buttons are shown in a browser')

  // Narrow windows: the header fits and the settings button stays on screen.
  for (const width of [760, 1000]) {
    await page.setViewportSize({ width, height: 700 })
    const measure = () => {
      const h = document.querySelector('.app-header')
      const s = document.querySelector('[data-test="open-folders"]').getBoundingClientRect()
      return { overflow: h.scrollWidth - h.clientWidth, settingsRight: s.right }
    }
    // The header gives way in steps after the resize: measured until it fits, for at most 10 s.
    let m = await page.evaluate(measure)
    for (const end = Date.now() + 10000; (m.overflow > 0 || m.settingsRight > width) && Date.now() < end; ) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())))
      m = await page.evaluate(measure)
    }
    if (m.overflow > 0 || m.settingsRight > width) fail(`at ${width} px the header overflows by ${m.overflow} px (settings end at ${m.settingsRight})`)
    await page.screenshot({ path: join(outDir, `main-screen-${width}.png`) })
  }
  await page.setViewportSize({ width: 1280, height: 800 })

  if (skippedInstall) {
    // The skip holds across a reload: the main screen again, not the first-run page.
    await page.reload()
    await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
    if (await page.$('[data-test="welcome-page"]')) fail('a reload brought the skipped install page back')
  }

  await page.click('[data-test="add-photo-folder"]')
  await page.waitForSelector('[data-test="scan-overlay"]', { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'folder-overlay.png') })
  if (problems.length) fail(`page problems: ${problems.join(' | ')}`)

  // The test build has no update feed: the background check (5 s after start) is not run. The
  // wait past that moment stays fixed: it guards that a check does not happen.
  const ipc = ipcCaller(page)
  if ((await ipc('has_update_feed')).body !== false) fail('the test build says it has an update feed')
  await page.waitForTimeout(Math.max(0, loadedAt + 7000 - Date.now()))
  if (checks.length) fail(`a build without a feed asked for ${checks.length} update check(s)`)

  // The page's memory reaches the data folder: the guide done, the notice seen, the language.
  await storeLanguage(page, 'en-US')
  const remembered = await pollUntil(async () => {
    const v = (await ipc('sync_get_page_memory')).body?.values || {}
    return v.onboarding_completed === 'true' && v.analytics_notice_shown === '1' && /en-US/.test(v.app_settings || '') && v
  }, { timeout: 20000, every: 200 })
  if (!remembered) fail(`the data folder holds ${JSON.stringify((await ipc('sync_get_page_memory')).body)}`)
  await app.stop()

  // A second start on another port, in a browser whose storage is empty.
  const again = await start({ faults: { ui: false } })
  if (again.app.url === app.url) fail('the second start serves the same address')
  await again.page.waitForSelector('[data-test="main-screen"]', { timeout: 60000 })
  // Bounded on purpose: it guards that none of the first-run screens comes up late.
  await again.page.waitForTimeout(3000)
  if (await again.page.$('[data-test="welcome-page"]')) fail('the second start shows the first-run page again')
  if (await again.page.$('[data-test="onboarding"]')) fail('the second start shows the onboarding guide again')
  const notice = await again.page.$$eval('.toast-message', (ts) => ts.map((t) => t.textContent))
  if (notice.some((t) => /Usage is recorded|使用记录只保存/.test(t))) fail(`the second start shows the usage notice again: ${JSON.stringify(notice)}`)
  const lang = await again.page.evaluate(() => document.documentElement.lang)
  if (lang !== 'en-US') fail(`the second start speaks ${lang}`)
  await again.page.screenshot({ path: join(outDir, 'second-start.png') })
  if (again.faults.length) fail(`page problems: ${again.faults.join(' | ')}`)
})
