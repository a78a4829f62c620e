// The first screen: with no models installed the start-up overlay gives way to the first-run
// page; skipping it shows the main screen with the onboarding guide, and past that the start
// page and its add-folder button. The
// page loads under the server's content security policy without a single violation.
import { join } from 'node:path'
import { runFlow, fail, outDir, shotsAtWidths } from './harness.mjs'

await runFlow('first', async ({ start }) => {
  // The page's uncaught errors and whatever the content security policy refused.
  const { page, faults: problems } = await start({
    faults: { ui: false },
    beforeLoad: (p, faults) =>
      p.on('console', (m) => {
        if (/Content Security Policy|Refused to/i.test(m.text())) faults.push(m.text())
      }),
  })
  await page.waitForSelector('[data-test="welcome-page"], [data-test="main-screen"]', { timeout: 60000 })
  await page.waitForFunction(() => !document.getElementById('startup-overlay'), null, { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'first-screen.png') })

  const skippedInstall = !!(await page.$('[data-test="welcome-page"]'))
  if (skippedInstall) {
    // Without a model the page offers the install and shows where model files can go.
    await page.waitForSelector('[data-test="install-now"], [data-test="welcome-error"]', { timeout: 30000 })
    await page.click('[data-test="skip-basic"]')
  }
  await page.waitForSelector('[data-test="main-screen"]', { timeout: 30000 })
  // A first start opens the onboarding guide over the main screen; skipping it is remembered.
  await page.waitForSelector('[data-test="onboarding"]', { timeout: 30000 })
  await page.screenshot({ path: join(outDir, 'onboarding.png') })
  await shotsAtWidths(page, 'onboarding-zh-CN')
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
})
