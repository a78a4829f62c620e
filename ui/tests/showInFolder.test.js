import { describe, it, expect, vi } from 'vitest'
import { invoke, setTransport, CommandError, errorText } from '../src/ipc/ipc.js'
import { showInFolder, showAllInFolders } from '../src/composables/showInFolder.js'
import { toastWords } from './helpers.js'

const t = (key, params) => (params && Object.keys(params).length ? `${key} ${JSON.stringify(params)}` : key)

describe('a command error with its kind', () => {
  const answering = (status, body, kind) => ({
    fetch: async () => ({ status, text: async () => JSON.stringify(body), headers: new Map(kind ? [['X-Error-Kind', kind]] : []) }),
    eventSource: () => ({ addEventListener() {}, close() {} }),
  })

  it('carries the kind the server sent when asked for, and reads as its text either way', async () => {
    setTransport(answering(422, 'No application is registered as handling this file', 'not_ready'))
    const e = await invoke('open_in_explorer', { path: '/p/a.jpg' }, { kinds: true }).catch((x) => x)
    expect(e).toBeInstanceOf(CommandError)
    expect(e.kind).toBe('not_ready')
    expect([String(e), `${e}`, errorText(e)]).toEqual(Array(3).fill('No application is registered as handling this file'))
    // Callers that did not ask keep the plain text.
    await expect(invoke('open_in_explorer', { path: '/p/a.jpg' })).rejects.toBe('No application is registered as handling this file')
  })
})

describe('show in folder', () => {
  const failing = (error) => ({ openInExplorer: async () => { throw error } })

  it.each([
    ['a photo: its folder', '/photos/2024/a.jpg', false, 'app.fileIsIn', '/photos/2024'],
    ['a folder: the folder itself', '/home/u/.local/share/quillmere', true, 'app.folderIsAt', '/home/u/.local/share/quillmere'],
  ])('without a file manager says where %s is, and copies that path on request', async (_, path, folder, key, where) => {
    const toasts = []
    const copied = []
    const ok = await showInFolder(path, {
      folder, t, cmds: failing(new CommandError('No application is registered as handling this file', 'not_ready')),
      toast: (m, type, action) => toasts.push([toastWords(m, t), type, { ...action, label: toastWords(action.label, t) }]), copy: (text) => copied.push(text),
    })
    expect(ok).toBe(false)
    expect(toasts).toHaveLength(1)
    const [message, type, action] = toasts[0]
    expect([message, type, action.label]).toEqual([`${key} ${JSON.stringify({ folder: where })}`, 'info', 'app.copyFolderPath'])
    expect(copied).toEqual([])
    action.onClick()
    expect(copied).toEqual([where])
  })

  it('opens the file manager without a word, and hands any other failure on', async () => {
    const toasts = []
    const calls = []
    expect(await showInFolder('/p/a.jpg', { t, cmds: { openInExplorer: async (p) => void calls.push(p) }, toast: (...a) => toasts.push(a) })).toBe(true)
    expect(calls).toEqual(['/p/a.jpg'])
    const errors = []
    await showInFolder('/etc/passwd', { t, cmds: failing(new CommandError('路径不在允许的范围内', 'io')), toast: (...a) => toasts.push(a), onError: (e) => errors.push(errorText(e)) })
    expect(errors).toEqual(['路径不在允许的范围内'])
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await showInFolder('/etc/passwd', { t, cmds: failing('plain text'), toast: (...a) => toasts.push(a) })
    expect(warn).toHaveBeenCalledWith('open_in_explorer 失败:', 'plain text')
    warn.mockRestore()
    expect(toasts).toEqual([])
  })
})

describe('show in folder for several photos', () => {
  const noManager = () => {
    const asked = []
    return { asked, cmds: { openInExplorer: async (p) => { asked.push(p); throw new CommandError('no file manager', 'not_ready') } } }
  }
  it.each([
    ['one folder', ['/a/1.jpg', '/a/2.jpg', '/a/3.jpg'], 'app.filesAreIn', { n: 3, folder: '/a' }, 'app.copyFolderPath', '/a'],
    ['two folders', ['/a/1.jpg', '/b/2.jpg', '/a/3.jpg'], 'app.filesAreInFolders', { n: 3, count: 2, folders: '/a, /b' }, 'app.copyFolderPaths', '/a\n/b'],
  ])('without a file manager gives one toast for the selection in %s', async (_, paths, key, values, label, copiedText) => {
    const { asked, cmds } = noManager()
    const toasts = []
    const copied = []
    const n = await showAllInFolders(paths, { cmds, toast: (m, type, action) => toasts.push([m, type, action]), copy: (x) => copied.push(x) })
    expect([n, asked]).toEqual([0, [paths[0]]])
    expect(toasts).toHaveLength(1)
    const [message, type, action] = toasts[0]
    expect([message.key, type, action.label.key]).toEqual([key, 'info', label])
    expect(message.values).toMatchObject(values)
    action.onClick()
    expect(copied).toEqual([copiedText])
  })

  it('asks the file manager for each photo where it opens, and one photo keeps its own words', async () => {
    const asked = []
    const toasts = []
    expect(await showAllInFolders(['/a/1.jpg', '/b/2.jpg'], { cmds: { openInExplorer: async (p) => void asked.push(p) }, toast: (...a) => toasts.push(a) })).toBe(2)
    expect([asked, toasts]).toEqual([['/a/1.jpg', '/b/2.jpg'], []])
    const { cmds } = noManager()
    await showAllInFolders(['/a/1.jpg'], { cmds, toast: (m) => toasts.push(m) })
    expect(toasts.map((m) => m.key)).toEqual(['app.fileIsIn'])
  })
})
