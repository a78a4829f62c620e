// pageText: a line the page shows for a while (a status, an outcome, a message) kept as what it
// says rather than in words, and put into words when shown, so that a language switch while it
// stands changes it too. A line is a catalogue key with its values, a back-end text (shown
// through backendText), or a plain string; a value may itself be such a line.
import { backendText } from './backendText.js'

// `plural`: the count that picks a plural form of the message, as t's third argument does.
export const keyedText = (key, values = {}, plural) => (plural === undefined ? { key, values } : { key, values, plural })
export const serverText = (text) => ({ server: String(text ?? '') })

/** The line in the language `t` speaks now; '' for none. */
export function pageText(line, t) {
  if (line == null || line === '') return ''
  if (typeof line !== 'object') return String(line)
  if ('server' in line) return backendText(line.server, t)
  const values = {}
  for (const [k, v] of Object.entries(line.values || {})) values[k] = v && typeof v === 'object' ? pageText(v, t) : v
  return line.plural === undefined ? t(line.key, values) : t(line.key, values, line.plural)
}
