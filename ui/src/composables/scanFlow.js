// The one controller of full indexing runs: the scan phase derived from folder statuses,
// the embed run and thumbnail generation; start, stop, update and rebuild; speed and ETA.
import { ref, computed, watch } from 'vue'
import { backendText } from '../lib/backendText.js'
import { listen as defaultListen, Channel, errorText } from '../ipc/ipc.js'
import { commands, createCommands } from '../ipc/commands.js'
import { t } from '../i18n/index.js'
import { formatEta } from './format.js'
import { keyedText } from '../lib/pageText.js'

const SCANNING = (s) => s === 'scanning' || s === 'embedding'

export function createScanFlow(opts) {
  const cmd = opts.invoke ? createCommands(opts.invoke) : commands
  const listen = opts.listen || defaultListen
  const now = opts.now || (() => Date.now())
  const folders = opts.folders // ref of folder paths
  const sourceStatuses = opts.sourceStatuses || ref({})
  const thumbProgress = opts.thumbProgress || ref({ total: 0, totalPhotos: 0, percent: 0, done: false })
  const thumbGenerating = opts.thumbGenerating || ref(false)
  const thumbMessage = opts.thumbMessage || ref('')
  const thumbReady = opts.thumbReady || ref(false)
  const embedRunning = opts.embedRunning || ref(false)
  const confirm = opts.confirm || (async () => true)
  const showToast = opts.showToast || (() => {})

  const scanPhase = ref('idle')
  const scanError = ref('')
  const isEmbedding = ref(false)
  const embedProgress = ref({ current: 0, total: 0, status: '', phase: '' })
  const embedSpeed = ref(0)
  const embedEta = ref('')
  const thumbnailCount = ref(0)
  const stoppedManually = ref(false)
  let runNumber = 0
  let samples = []
  let channel = null

  const isScanning = computed(() => scanPhase.value === 'thumb' || scanPhase.value === 'embed')
  // A run the back end goes on with (the start-up resume, a run from before a reload, one waiting
  // for room on a full disk) is as active as the page's own: its events carry its status line.
  const isActivelyScanning = computed(() => thumbGenerating.value || isEmbedding.value || embedRunning.value)
  const isRecoveryState = computed(() => isScanning.value && !isActivelyScanning.value)
  const progressPercent = computed(() => {
    const p = embedProgress.value
    return p.total > 0 ? Math.round((p.current / p.total) * 100) : 0
  })
  const thumbPercent = computed(() => {
    const tp = thumbProgress.value || {}
    if (!tp.totalPhotos && !tp.total && !thumbGenerating.value) return 0
    return Math.min(100, Math.max(0, Math.round(tp.percent || 0)))
  })
  const overallPercent = computed(() => {
    if (scanPhase.value === 'thumb') return thumbPercent.value
    if (scanPhase.value === 'embed') return progressPercent.value
    if (scanPhase.value === 'done') return 100
    return 0
  })
  const lastScanAt = computed(() => {
    let best = null
    for (const s of Object.values(sourceStatuses.value || {})) {
      if (s && typeof s.last_scan_at === 'number' && (best === null || s.last_scan_at > best)) best = s.last_scan_at
    }
    return best
  })

  const thumbStatusText = computed(() => {
    const tp = thumbProgress.value || {}
    if (thumbGenerating.value && tp.total > 0) {
      const pct = (tp.completed / tp.total) * 100
      let text
      if (pct < 1) text = t('scan.processing')
      else if (tp.speedPerSec > 0)
        text = t('scan.processedSpeed', {
          n: tp.completed,
          total: tp.total,
          speed: tp.speedPerSec >= 10 ? tp.speedPerSec.toFixed(1) : tp.speedPerSec.toFixed(2),
        })
      else text = t('scan.processed', { n: tp.completed, total: tp.total })
      if (tp.failed > 0) text += t('scan.failedSuffix', { n: tp.failed })
      return text
    }
    if (thumbGenerating.value) return t('scan.processing')
    return thumbMessage.value || t('scan.previewHint')
  })

  const scanStatusText = computed(() => {
    const phase = scanPhase.value
    if (isRecoveryState.value && phase === 'thumb') return stoppedManually.value ? t('scan.stoppedManually') : t('scan.recoveryThumb')
    if (isRecoveryState.value && phase === 'embed') return stoppedManually.value ? t('scan.stoppedManually') : t('scan.recoveryEmbed')
    if (phase === 'thumb') {
      if (thumbGenerating.value) return thumbStatusText.value
      return thumbReady.value || thumbProgress.value?.done ? t('scan.previewDoneRecognizing') : t('scan.generatingPreview')
    }
    // The run's status line is the back end's text (or, before its first message, our own key),
    // put into words here so that a language switch during a run changes it too; a failed
    // write (a full disk) is said beside it.
    if (phase === 'embed') {
      const { status, statusKey, error } = embedProgress.value
      const line = status ? backendText(status, t) : statusKey ? t(statusKey) : t('scan.recognizingForSearch')
      return [line, error ? backendText(error, t) : ''].filter(Boolean).join(' · ')
    }
    if (phase === 'done') return t('scan.indexComplete')
    if (phase === 'error') return scanError.value ? backendText(scanError.value, t) : t('scan.indexFailed')
    return t('scan.idleHint')
  })
  const scanStatusClass = computed(() => {
    if (isRecoveryState.value) return 'scan-status scan-status-recovery'
    if (scanPhase.value === 'thumb') return 'scan-status scan-status-thumb'
    if (scanPhase.value === 'embed') return 'scan-status scan-status-index'
    if (scanPhase.value === 'error') return 'scan-status scan-status-error'
    return 'scan-desc'
  })

  async function setSourceStatus(dir, status, error = null, stopped = undefined) {
    const cur = { ...((sourceStatuses.value || {})[dir] || { status: 'pending' }) }
    cur.status = status
    cur.error = error || null
    if (stopped !== undefined) cur.stopped_manually = stopped
    if (status === 'done') {
      cur.last_scan_at = now()
      cur.stopped_manually = false
    }
    sourceStatuses.value = { ...(sourceStatuses.value || {}), [dir]: cur }
    try {
      await cmd.updateSourceStatus({
        dir,
        status,
        total: null,
        indexed: null,
        thumbnails: null,
        error: error || null,
        stoppedManually: stopped === undefined ? null : stopped,
      })
    } catch (e) {
      console.warn('update_source_status failed:', e)
    }
  }

  function reconcileScanPhase() {
    const dirs = folders.value || []
    if (dirs.length === 0) {
      scanPhase.value = 'idle'
      return
    }
    if (thumbGenerating.value) {
      scanPhase.value = 'thumb'
      return
    }
    if (isEmbedding.value || embedRunning.value) {
      scanPhase.value = 'embed'
      return
    }
    const st = dirs.map((d) => (sourceStatuses.value || {})[d] || {})
    if (st.every((s) => s.status === 'done')) scanPhase.value = 'done'
    else if (st.some((s) => s.status === 'error')) scanPhase.value = 'error'
    else if (st.some((s) => SCANNING(s.status))) {
      stoppedManually.value = st.some((s) => SCANNING(s.status) && s.stopped_manually)
      scanPhase.value = thumbProgress.value?.done ? 'embed' : 'thumb'
    } else scanPhase.value = 'idle'
  }

  function clearSpeed() {
    samples = []
    embedSpeed.value = 0
    embedEta.value = ''
  }

  function dropChannel() {
    if (channel) channel.close()
    channel = null
  }

  function handleProgress(msg) {
    if (!msg || typeof msg !== 'object') return
    // A run that goes on with an error (a full disk) shows it beside its progress.
    if (msg.error && msg.is_running !== true) {
      scanError.value = String(msg.error)
    } else {
      const current = Number(msg.current) || 0
      const total = Number(msg.total) || 0
      embedProgress.value = { current, total, status: msg.status || '', statusKey: 'scan.indexing', phase: msg.phase || '', error: msg.error ? String(msg.error) : '' }
      if (current > 0 && total > 0) {
        const last = samples[samples.length - 1]
        if (last && last.current - current > 50) clearSpeed()
        const at = now()
        samples.push({ at, current })
        while (samples.length > 2 && at - samples[0].at > 20000) samples.shift()
        const first = samples[0]
        if (at - first.at >= 3000 && current > first.current) {
          const rate = (current - first.current) / ((at - first.at) / 1000)
          embedSpeed.value = Math.round(rate * 10) / 10
          embedEta.value = formatEta((total - current) / rate)
        }
      }
    }
    // The channel stays open until the command answers: the run's closing message follows.
    if (msg.is_running === false) {
      isEmbedding.value = false
      embedSpeed.value = 0
      embedEta.value = ''
    }
  }

  async function runEmbed() {
    isEmbedding.value = true
    scanError.value = ''
    embedProgress.value = { current: 0, total: 0, status: '', statusKey: 'scan.startingIndex', phase: '' }
    clearSpeed()
    dropChannel()
    // The command answers once its run ended, however it ended: the run's closing message (the
    // last that says it is not running) says whether it failed (photos it could not write, a
    // model that did not load).
    let endError = ''
    channel = new Channel((msg) => {
      if (msg && msg.is_running === false) endError = msg.error ? String(msg.error) : ''
      handleProgress(msg)
    })
    try {
      await cmd.embedImagesStream(channel)
    } catch (e) {
      throw new Error(errorText(e) || t('scan.indexFailed'))
    } finally {
      isEmbedding.value = false
      dropChannel()
    }
    if (endError) throw new Error(endError)
  }

  // A start holds this from the click until the back end's run is asked for: the folder
  // statuses are written first, and a second start in that window (the pill already offers
  // "resume") would be refused as busy and mark the folders failed while the first run goes on.
  let starting = false
  const mayStart = () => !starting && !isActivelyScanning.value

  function startScan(list) {
    if (!mayStart()) return Promise.resolve()
    starting = true
    return launch(list)
  }

  // Runs with `starting` held by the caller; releases it once the run is asked for.
  async function launch(list) {
    let dirs
    let myRun
    let running
    try {
      const all = folders.value || []
      const base = list && list.length ? list : all
      const stuck = all.filter((d) => SCANNING((sourceStatuses.value || {})[d]?.status))
      dirs = [...new Set([...base, ...stuck])]
      if (dirs.length === 0) return
      scanError.value = ''
      stoppedManually.value = false
      await Promise.all(dirs.map((d) => setSourceStatus(d, 'scanning', null, false)))
      myRun = ++runNumber
      scanPhase.value = 'embed'
      running = runEmbed()
    } finally {
      starting = false
    }
    try {
      await running
      if (myRun !== runNumber) return
      scanPhase.value = 'done'
      await Promise.all(dirs.map((d) => setSourceStatus(d, 'done')))
    } catch (e) {
      if (myRun !== runNumber) return
      const text = errorText(e) || t('scan.indexFailed')
      scanError.value = text
      scanPhase.value = 'error'
      await Promise.all(dirs.map((d) => setSourceStatus(d, 'error', text)))
    }
  }

  async function stopScan() {
    const phase = scanPhase.value
    // The run is only shown stopped once the back end has stopped it: a refused stop leaves
    // it running, and saying "stopped" then would be untrue.
    try {
      if (phase === 'thumb') await cmd.stopThumbnailGeneration()
      else if (phase === 'embed') await cmd.stopEmbed()
    } catch (e) {
      console.warn(phase === 'thumb' ? 'Failed to stop thumbnail generation:' : 'Failed to stop embed:', e)
      showToast(errorText(e) || keyedText('app.unknownError'), 'error')
      return
    }
    const myRun = ++runNumber
    stoppedManually.value = true
    for (const d of folders.value || []) {
      const s = (sourceStatuses.value || {})[d]
      if (s && SCANNING(s.status)) setSourceStatus(d, s.status || 'scanning', s.error || null, true)
    }
    isEmbedding.value = false
    embedProgress.value = { current: 0, total: 0, status: '', phase: '' }
    clearSpeed()
    dropChannel()
    if (myRun === runNumber) scanPhase.value = 'idle'
  }

  function updateIndex() {
    return startScan(folders.value)
  }

  async function rebuildIndex() {
    if (!mayStart()) return
    const ok = await confirm({
      title: t('scan.rebuildTitle'),
      desc: t('scan.rebuildDesc'),
      confirmText: t('scan.rebuildConfirm'),
      cancelText: t('common.cancel'),
      danger: true,
    })
    // A run may have begun while the question was open; clearing under it would be refused.
    if (!ok || !mayStart()) return
    starting = true
    try {
      await cmd.clearAllIndex()
    } catch (e) {
      starting = false
      scanError.value = errorText(e) || t('scan.clearIndexFailed')
      scanPhase.value = 'error'
      return
    }
    await Promise.all((folders.value || []).map((d) => setSourceStatus(d, 'pending')))
    await launch(folders.value)
  }

  function invalidateThumbnailsReady() {
    thumbReady.value = false
  }

  let unlisten = null
  async function mount() {
    try {
      const s = await cmd.thumbnailGenStatus()
      if (s && typeof s.thumbnail_count === 'number') thumbnailCount.value = s.thumbnail_count
      if (s && s.running) {
        thumbGenerating.value = true
        scanPhase.value = 'thumb'
        const total = s.total || 0
        thumbProgress.value = {
          ...thumbProgress.value,
          completed: s.generated || 0,
          failed: 0,
          processing: s.processing || 0,
          percent: s.percent ?? (total > 0 ? Math.round(((s.generated || 0) / total) * 100) : 0),
          speedPerSec: 0,
          totalPhotos: total,
          total,
        }
      }
    } catch (e) {
      console.warn('Failed to check thumbnail gen status:', e)
    }
    reconcileScanPhase()
    unlisten = await listen('embed-progress', (ev) => handleProgress(ev.payload))
  }
  function unmount() {
    if (unlisten) unlisten()
    dropChannel()
  }

  // Back-end driven phase changes, until the user starts or stops a run in this page.
  watch(thumbGenerating, (on) => {
    if (on && scanPhase.value === 'idle') scanPhase.value = 'thumb'
    if (!on && runNumber === 0) reconcileScanPhase()
  })
  watch(sourceStatuses, () => runNumber === 0 && reconcileScanPhase(), { deep: true })
  watch(folders, () => runNumber === 0 && reconcileScanPhase())
  watch(
    () => thumbProgress.value?.done,
    (d) => d && isScanning.value && runNumber === 0 && reconcileScanPhase(),
  )
  watch(embedRunning, (on) => {
    if (runNumber !== 0) return
    if (on) scanPhase.value = 'embed'
    else reconcileScanPhase()
  })

  return {
    scanPhase,
    scanError,
    isEmbedding,
    embedProgress,
    embedSpeed,
    embedEta,
    thumbnailCount,
    stoppedManually,
    isScanning,
    isActivelyScanning,
    isRecoveryState,
    progressPercent,
    thumbPercent,
    overallPercent,
    lastScanAt,
    thumbStatusText,
    scanStatusText,
    scanStatusClass,
    sourceStatuses,
    thumbProgress,
    thumbGenerating,
    setSourceStatus,
    reconcileScanPhase,
    handleProgress,
    startScan,
    stopScan,
    updateIndex,
    rebuildIndex,
    invalidateThumbnailsReady,
    mount,
    unmount,
    runNumber: () => runNumber,
  }
}

/** First-index estimate of the source pill: photos / 5 × 1.2 seconds, rounded up. */
export function firstIndexEstimate(totalPhotos) {
  if (!(totalPhotos > 0)) return ''
  const secs = Math.ceil((totalPhotos / 5) * 1.2)
  return formatEta(secs, 'sourcePill', ['estSeconds', 'estMinutes', 'estHours'])
}

/** The header's source pill text, title and style from the folders' statuses. */
export function sourcePillSummary(dirs, statuses, activelyScanning) {
  let done = 0
  let stuck = 0
  let error = 0
  let pending = 0
  for (const d of dirs) {
    const s = statuses?.[d]?.status
    if (s === 'done') done++
    else if (SCANNING(s)) {
      if (activelyScanning) pending++
      else stuck++
    } else if (s === 'error') error++
    else pending++
  }
  if (done === dirs.length) return { text: t('app.sourceCount', { n: dirs.length }, dirs.length), title: t('app.sourceDoneTitle'), warn: false }
  if (error > 0) return { text: t('app.sourceFailed', { n: error }, error), title: t('app.sourceFailedTitle'), warn: true }
  if (stuck > 0) return { text: t('app.sourcePending', { n: stuck }, stuck), title: t('app.sourcePendingTitle'), warn: true }
  return { text: t('app.sourceUnscanned', { n: pending }, pending), title: t('app.sourceUnscannedTitle'), warn: false }
}
