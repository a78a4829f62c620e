// The indexing run as words and phases: the phase the folders' statuses and the running work
// give, the status lines of the scan overlay and the source pill, and the pill's summary of
// the folders. Plain functions of what the scan store holds; `t` puts keys into words.
import { backendText, backendTextKey } from './backendText.js'
import { formatEta } from '../composables/format.js'

/** A folder status of a run under way (or interrupted). */
export const isScanningStatus = (s) => s === 'scanning' || s === 'embedding'

/**
 * The phase the back end's state gives, before the user started or stopped a run in this page:
 * { phase, stopped } (stopped: an interrupted run was stopped by the user; undefined when the
 * folders say nothing of it).
 */
export function reconciledPhase(dirs, statuses, { thumbGenerating = false, embedding = false, thumbsDone = false } = {}) {
  if (!dirs.length) return { phase: 'idle' }
  if (thumbGenerating) return { phase: 'thumb' }
  if (embedding) return { phase: 'embed' }
  const st = dirs.map((d) => (statuses || {})[d] || {})
  if (st.every((s) => s.status === 'done')) return { phase: 'done' }
  if (st.some((s) => s.status === 'error')) return { phase: 'error' }
  if (st.some((s) => isScanningStatus(s.status)))
    return { phase: thumbsDone ? 'embed' : 'thumb', stopped: st.some((s) => isScanningStatus(s.status) && s.stopped_manually) }
  return { phase: 'idle' }
}

/** The thumbnail part of the status: progress while generating, else the last message or the hint. */
export function thumbStatusLine({ generating, progress = {}, message = '' }, t) {
  if (generating && progress.total > 0) {
    const pct = (progress.completed / progress.total) * 100
    const speed = progress.speedPerSec
    let text
    if (pct < 1) text = t('scan.processing')
    else if (speed > 0) text = t('scan.processedSpeed', { n: progress.completed, total: progress.total, speed: speed >= 10 ? speed.toFixed(1) : speed.toFixed(2) })
    else text = t('scan.processed', { n: progress.completed, total: progress.total })
    if (progress.failed > 0) text += t('scan.failedSuffix', { n: progress.failed })
    return text
  }
  if (generating) return t('scan.processing')
  return message || t('scan.previewHint')
}

/**
 * The run's status line. `s`: { phase, recovery, stoppedManually, thumbGenerating, thumbLine,
 * thumbsReady, embedProgress, scanError, contactLost }. The run's own line is the back end's text (or our
 * key before its first message), put into words here so that a language switch during a run
 * changes it too; a failed write (a full disk) is said beside it.
 */
export function scanStatusLine(s, t) {
  if (s.contactLost) return t('app.lostContactRetrying')
  const stopped = s.stoppedManually ? t('scan.stoppedManually') : ''
  if (s.recovery && s.phase === 'thumb') return stopped || t('scan.recoveryThumb')
  if (s.recovery && s.phase === 'embed') return stopped || t('scan.recoveryEmbed')
  if (s.phase === 'thumb') {
    if (s.thumbGenerating) return s.thumbLine
    return s.thumbsReady ? t('scan.previewDoneRecognizing') : t('scan.generatingPreview')
  }
  if (s.phase === 'embed') {
    const { status, statusKey, error } = s.embedProgress
    const line = status ? backendText(status, t) : statusKey ? t(statusKey) : t('scan.recognizingForSearch')
    return [line, error ? backendText(error, t) : ''].filter(Boolean).join(' · ')
  }
  if (s.phase === 'done') return t('scan.indexComplete')
  if (s.phase === 'error') return s.scanError ? backendText(s.scanError, t) : t('scan.indexFailed')
  return t('scan.idleHint')
}

export function scanStatusClass(phase, recovery) {
  if (recovery) return 'scan-status scan-status-recovery'
  if (phase === 'thumb') return 'scan-status scan-status-thumb'
  if (phase === 'embed') return 'scan-status scan-status-index'
  if (phase === 'error') return 'scan-status scan-status-error'
  return 'scan-desc'
}

/** First-index estimate of the source pill: photos / 5 × 1.2 seconds, rounded up. */
export function firstIndexEstimate(totalPhotos) {
  if (!(totalPhotos > 0)) return ''
  const secs = Math.ceil((totalPhotos / 5) * 1.2)
  return formatEta(secs, 'sourcePill', ['estSeconds', 'estMinutes', 'estHours'])
}

/**
 * Why a run under way moves no photo, '' when nothing holds it: 'unreachable' while the page
 * gets no answer from the back end, 'disk_full' while the run waits for room to write (its
 * progress carries the back end's full-disk text).
 */
export function runHold({ activelyScanning, contactLost, progressError }) {
  if (contactLost) return 'unreachable'
  if (activelyScanning && backendTextKey(progressError) === 'indexDiskFull') return 'disk_full'
  return ''
}

/**
 * The header's source pill text, title and style from the folders' statuses; `statuses` null
 * while they are not known yet: the pill only counts the folders then, claiming nothing of them.
 * A run held (see runHold) says why, whatever the folders' statuses; outside a run, so do the
 * folders that cannot be reached (their records' `reachable`).
 */
export function sourcePillSummary(dirs, statuses, activelyScanning, t, hold = '') {
  if (hold === 'unreachable') return { text: t('app.sourceUnreachable'), title: t('app.lostContactRetrying'), warn: true }
  if (hold === 'disk_full') return { text: t('app.sourceDiskFull'), title: t('app.sourceDiskFullTitle'), warn: true }
  if (!statuses && !activelyScanning) return { text: t('app.sourceCount', { n: dirs.length }, dirs.length), title: '', warn: false }
  // A folder that cannot be reached is said while no run is under way: "all indexed" would be false.
  const away = dirs.filter((d) => statuses?.[d]?.reachable === false).length
  if (away > 0 && !activelyScanning) return { text: t('app.sourceAway', { n: away }, away), title: t('app.sourceAwayTitle'), warn: true }
  let done = 0
  let stuck = 0
  let error = 0
  let pending = 0
  for (const d of dirs) {
    const s = statuses?.[d]?.status
    if (s === 'done') done++
    else if (isScanningStatus(s)) {
      if (activelyScanning) pending++
      else stuck++
    } else if (s === 'error') error++
    else pending++
  }
  if (done === dirs.length) return { text: t('app.sourceCount', { n: dirs.length }, dirs.length), title: t('app.sourceDoneTitle'), warn: false }
  if (error > 0) return { text: t('app.sourceFailed', { n: error }, error), title: t('app.sourceFailedTitle'), warn: true }
  if (stuck > 0) return { text: t('app.sourcePending', { n: stuck }, stuck), title: t('app.sourcePendingTitle'), warn: true }
  // Folders of a run under way are still to index, but not to start.
  const title = activelyScanning ? t('app.sourceIndexingTitle') : t('app.sourceUnscannedTitle')
  return { text: t('app.sourceUnscanned', { n: pending }, pending), title, warn: false }
}

/**
 * What the results frame shows while the library lists no photo: '' for the invitation to add a
 * folder (none is set up); with folders, what they wait for: the run's hold ('disk_full',
 * 'unreachable'), 'indexing' while a run goes on, 'none' before any run.
 */
export function libraryWait({ folders, hold, activelyScanning }) {
  if (!(folders > 0)) return ''
  if (hold) return hold
  return activelyScanning ? 'indexing' : 'none'
}
