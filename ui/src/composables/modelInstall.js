// Texts and classes of the first-run model installation: which load errors mean broken or
// missing files (reinstall), which need a restart, the files' display names, remaining time.
import { t } from '../i18n/index.js'
import { backendText } from '../lib/backendText.js'

export const MODEL_WATCH_TIMEOUT_MS = 120000

const BROKEN = /模型文件不完整|incomplete|模型文件不存在|模型加载失败|corrupt|损坏|\[文件损坏\]/i
const NEEDS_RESTART = /ort::|mmap|commit failed|protobuf|corrupt|损坏|lock poisoned|not initialized/

export function isBrokenModelError(text) {
  return BROKEN.test(String(text || ''))
}

export function loadErrorText(text) {
  return NEEDS_RESTART.test(String(text || '').toLowerCase()) ? t('pages.welcome.engineLoadFailedRestart') : t('pages.welcome.engineLoadFailed')
}

// `texts` is the catalogue group holding modelImage, modelText and modelGeneric (the first-run
// page's or the AI-engine tab's).
export function modelDisplayName(filename, texts = 'pages.welcome') {
  const f = String(filename || '').toLowerCase()
  if (f.includes('image') || f.includes('img')) return t(`${texts}.modelImage`)
  if (f.includes('text') || f.includes('txt')) return t(`${texts}.modelText`)
  return t(`${texts}.modelGeneric`)
}

export function formatDownloadEta(secs) {
  if (secs < 60) return t('pages.welcome.etaSeconds', { n: Math.ceil(secs) })
  return t('pages.welcome.etaMinutesSeconds', { m: Math.floor(secs / 60), s: Math.ceil(secs % 60) })
}

// Download failures whose meaning is known, by the opening words the model service writes;
// the command's answer is only its text. Anything else is shown as the back end wrote it.
const KNOWN_INSTALL_ERRORS = [
  [/^未设置模型下载地址/, 'pages.welcome.noDownloadAddress'],
  [/^(Download failed for|Download interrupted for|File corrupted during download|Download completed but file not found)/, 'pages.welcome.downloadFailed'],
  [/^下载的 .+ 不是可用的模型文件，已删除/, 'pages.welcome.downloadFailed'],
  [/^model_download_url(_txt)? 不可用/, 'pages.welcome.noDownloadAddress'],
]

/** The text a failed install shows in the UI's language; `modelDir` is where files may go. */
export function installErrorText(text, modelDir = '') {
  const s = String(text || '')
  for (const [pattern, key] of KNOWN_INSTALL_ERRORS) {
    if (!pattern.test(s)) continue
    // The service names the folder too; the model state's copy is the one to trust.
    const dir = modelDir || (s.match(/模型文件夹 (.+?) 后加载模型/) || [])[1] || ''
    return t(key, { dir })
  }
  return s ? backendText(s) : t('pages.welcome.unknownError')
}

/**
 * Whether a model download address is configured: without one nothing can be downloaded, and
 * the install card tells how to bring the files instead. An unreadable config counts as none.
 */
export async function downloadAddressSet(getMlConfig) {
  try {
    const c = await getMlConfig()
    return typeof c?.model_download_url === 'string' && c.model_download_url.trim() !== ''
  } catch {
    return false
  }
}

export const INSTALL_SKIPPED_KEY = 'model_install_skipped'
