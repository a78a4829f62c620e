// The feedback form's rules: the message length, the screenshot taken from a paste or a drop
// and shrunk to at most 800 pixels wide as a JPEG data URL, copying the group number, and
// whether the maker's user group is known at all.
import { MAKER, isWebAddress } from '../../composables/settingsPanel.js'

export const FEEDBACK_CATEGORIES = ['bug', 'suggestion', 'question']
export const FEEDBACK_MAX_LENGTH = 2000
export const FEEDBACK_MIN_LENGTH = 10
export const SCREENSHOT_MAX_WIDTH = 800
const SCREENSHOT_QUALITY = 0.8

/** True when the trimmed message is long enough and nothing is being sent. */
export function canSubmitFeedback(message, submitting) {
  return !submitting && String(message ?? '').trim().length >= FEEDBACK_MIN_LENGTH
}

/** The screenshot's size: a wider image scaled down to `max` pixels, its aspect ratio kept. */
export function screenshotSize(width, height, max = SCREENSHOT_MAX_WIDTH) {
  if (!(width > max)) return { width, height }
  return { width: max, height: Math.max(1, Math.round((height * max) / width)) }
}

const isImage = (type) => typeof type === 'string' && type.startsWith('image/')

/** The first image file of a paste's clipboard items, or null. */
export function pastedImageFile(clipboardData) {
  for (const item of clipboardData?.items ?? []) {
    if (item.kind !== 'string' && isImage(item.type)) {
      const file = item.getAsFile?.()
      if (file) return file
    }
  }
  return null
}

/** The first image file of a drop, or null. */
export function droppedImageFile(dataTransfer) {
  for (const file of dataTransfer?.files ?? []) if (isImage(file.type)) return file
  return null
}

function readAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader()
    r.onload = () => resolve(String(r.result))
    r.onerror = () => reject(r.error)
    r.readAsDataURL(file)
  })
}
function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => resolve(img)
    img.onerror = () => reject(new Error('the image could not be read'))
    img.src = src
  })
}

/** The image file as the JPEG data URL the feedback carries (through a canvas, at most 800 px wide). */
export async function screenshotDataUrl(file, { read = readAsDataUrl, load = loadImage, canvas = () => document.createElement('canvas') } = {}) {
  const img = await load(await read(file))
  const size = screenshotSize(img.naturalWidth || img.width, img.naturalHeight || img.height)
  const c = canvas()
  c.width = size.width
  c.height = size.height
  c.getContext('2d').drawImage(img, 0, 0, size.width, size.height)
  return c.toDataURL('image/jpeg', SCREENSHOT_QUALITY)
}

export { copyText } from '../../lib/clipboard.js'

/** True when the maker's user group is known (its number or its join page): only then is it offered. */
export function groupKnown(maker = MAKER) {
  return !!maker?.groupNumber || isWebAddress(maker?.groupJoinUrl)
}
