// @vitest-environment node
import { describe, it, expect, beforeEach } from 'vitest'
import { setTransport, invoke, listen, Channel, assetUrl, isMissingCommand, errorText, isOutOfScope, isNotFound, timeoutAfter, TimeoutError } from '../src/ipc/ipc.js'
import { watchState } from '../src/ipc/useWatch.js'
import { commands, createCommands } from '../src/ipc/commands.js'
import { createAwayPhotos, AWAY_RECHECK_MS } from '../src/lib/awayPhotos.js'
import { fakeBackend, flush, KindError } from './helpers.js'

let be
beforeEach(() => {
  be = fakeBackend()
  setTransport({ fetch: be.fetch, eventSource: be.eventSource })
})

describe('invoke', () => {
  it('posts camelCase arguments and resolves with the JSON result', async () => {
    be.handlers.get_dir_stats = (a) => a.dirs.map((d) => ({ dir: d, count: 3 }))
    await expect(invoke('get_dir_stats', { dirs: ['/p'] })).resolves.toEqual([{ dir: '/p', count: 3 }])
    expect(be.calls[0]).toEqual({ name: 'get_dir_stats', args: { dirs: ['/p'] } })
  })

  it('rejects with the back end error text, and tells a missing command apart', async () => {
    be.handlers.search = () => {
      throw '模型未就绪'
    }
    await expect(invoke('search', { keyword: 'x' })).rejects.toBe('模型未就绪')
    const err = await invoke('prefetch_thumbnails', {}).catch((e) => e)
    expect(err).toBe('Command prefetch_thumbnails not found')
    expect(isMissingCommand(err)).toBe(true)
    expect(isMissingCommand('模型未就绪')).toBe(false)
    expect(errorText(new Error('x'))).toBe('x')
  })

  it('sends a channel as its marker and routes its messages in order', async () => {
    const got = []
    const ch = new Channel((m) => got.push(m))
    be.handlers.embed_images_stream = async (a) => {
      expect(a.onProgress).toEqual({ __channel__: ch.id })
      be.emit('channel', { id: ch.id, message: { current: 1 } })
      be.emit('channel', { id: ch.id + 1000, message: { current: 99 } })
      be.emit('channel', { id: ch.id, message: { current: 2 } })
      return { ok: true }
    }
    await invoke('embed_images_stream', { onProgress: ch })
    expect(got).toEqual([{ current: 1 }, { current: 2 }])
    ch.close()
    be.emit('channel', { id: ch.id, message: { current: 3 } })
    expect(got).toHaveLength(2)
  })

  it('delivers events to listeners until they unlisten', async () => {
    const seen = []
    const un = await listen('embed-progress', (ev) => seen.push(ev.payload.current))
    be.emit('embed-progress', { current: 5 })
    un()
    be.emit('embed-progress', { current: 6 })
    expect(seen).toEqual([5])
  })
})

describe('error kinds', () => {
  const scopeText = '路径不在允许的范围内: /etc'
  it('tells an out-of-scope refusal by its kind, whatever the text says', async () => {
    be.handlers.get_subdirs = ({ dir }) => {
      if (dir === '/etc') throw new KindError('out_of_scope', scopeText)
      throw new KindError('io', `${scopeText} (an io error that happens to say so)`)
    }
    const refused = await commands.getSubdirs('/etc').catch((e) => e)
    expect(isOutOfScope(refused)).toBe(true)
    expect(errorText(refused)).toBe(scopeText)
    expect(isOutOfScope(await commands.getSubdirs('/x').catch((e) => e))).toBe(false)
    expect(isOutOfScope(scopeText)).toBe(false)
  })

  it('answers none for a photo whose file is away, and keeps other errors', async () => {
    be.handlers.get_preview_image = ({ path }) => {
      if (path === '/p/away.jpg') throw new KindError('not_found', '文件不存在: /p/away.jpg')
      throw new KindError('io', 'decode failed')
    }
    be.handlers.get_photo_file_times = () => {
      throw new KindError('not_found', '文件不存在: /p/away.jpg')
    }
    await expect(commands.getPreviewImage('/p/away.jpg', false, 800)).resolves.toBeNull()
    await expect(commands.getPhotoFileTimes('/p/away.jpg')).resolves.toBeNull()
    const broken = await commands.getPreviewImage('/p/broken.jpg', false, 800).catch((e) => e)
    expect(isNotFound(broken)).toBe(false)
    expect(errorText(broken)).toBe('decode failed')
  })

  // Once a photo is known away, the page asks nothing more of it (neither its preview nor its
  // file times) until the wait is over; the photos that are there are asked as before.
  it('asks nothing more of a photo found away, until its wait is over', async () => {
    let clock = 1000
    const asked = []
    const answer = (command, answered) => ({ path }) => {
      asked.push(`${command} ${path}`)
      if (path.startsWith('/usb/')) throw new KindError('not_found', `文件不存在: ${path}`)
      return answered(path)
    }
    be.handlers.get_preview_image = answer('get_preview_image', (path) => ({ path: `/cache${path}` }))
    be.handlers.get_photo_file_times = answer('get_photo_file_times', () => ({ created: 1, modified: 2 }))
    const cmds = createCommands(invoke, createAwayPhotos(() => clock))
    const round = async (steps) => {
      asked.length = 0
      for (const [what, path] of steps) await (what === 'preview' ? cmds.getPreviewImage(path, false, 800) : cmds.getPhotoFileTimes(path))
      return [...asked]
    }
    const walk = [['preview', '/usb/a.jpg'], ['times', '/usb/a.jpg'], ['preview', '/usb/a.jpg'], ['preview', '/lib/b.jpg'], ['times', '/lib/b.jpg']]
    expect(await round(walk)).toEqual(['get_preview_image /usb/a.jpg', 'get_preview_image /lib/b.jpg', 'get_photo_file_times /lib/b.jpg'])
    clock += AWAY_RECHECK_MS - 1
    expect(await round([['times', '/usb/a.jpg'], ['preview', '/usb/a.jpg']])).toEqual([])
    clock += 1
    expect(await round([['times', '/usb/a.jpg'], ['preview', '/usb/a.jpg']])).toEqual(['get_photo_file_times /usb/a.jpg'])
    await expect(cmds.getPreviewImage('/usb/a.jpg', false, 800)).resolves.toBeNull()
  })

  it('a wait that runs out is a TimeoutError of its own, never read from a text', async () => {
    const to = timeoutAfter(1, 'Search timed out (model loading...)')
    const e = await to.p.catch((x) => x)
    expect(e).toBeInstanceOf(TimeoutError)
    expect(errorText(e)).toBe('Search timed out (model loading...)')
    be.handlers.search = () => {
      throw 'timed out waiting for the model'
    }
    expect(await invoke('search', {}).catch((x) => x)).not.toBeInstanceOf(TimeoutError)
    const cancelled = timeoutAfter(1, 'x')
    cancelled.cancel()
    let rejected = false
    cancelled.p.catch(() => (rejected = true))
    await new Promise((r) => setTimeout(r, 5))
    expect(rejected).toBe(false)
  })
})

describe('assetUrl', () => {
  it('percent-encodes the whole path, keeps backslashes as they are, and busts on request', () => {
    expect(assetUrl('/home/a b/猫&1.jpg')).toBe('/asset?path=%2Fhome%2Fa%20b%2F%E7%8C%AB%261.jpg')
    expect(assetUrl('/x/a\\b.jpg')).toBe('/asset?path=%2Fx%2Fa%5Cb.jpg')
    const a = assetUrl('/x.jpg', true)
    const b = assetUrl('/x.jpg', true)
    expect(a).not.toBe(b)
    expect(a).toMatch(/&mbust=\d+$/)
  })
})

describe('watchState', () => {
  function hooks() {
    const h = { mounted: [], unmounted: [] }
    return {
      h,
      opts: { onMounted: (f) => h.mounted.push(f), onUnmounted: (f) => h.unmounted.push(f) },
    }
  }

  it('keeps an event that arrives before the hydrate answer', async () => {
    let release
    be.handlers.get_index_state = () => new Promise((r) => (release = r))
    const { h, opts } = hooks()
    const v = watchState('bridge:watch:IndexState', { db_count: 0 }, commands.getIndexState, opts)
    h.mounted.forEach((f) => f())
    await flush()
    be.emit('bridge:watch:IndexState', { db_count: 7 })
    release({ db_count: 3 })
    await flush()
    expect(v.value).toEqual({ db_count: 7 })
  })

  it('adopts the hydrate answer when no event came, but never an empty one', async () => {
    be.handlers.get_model_state = () => ({ clip_ready: true })
    const { h, opts } = hooks()
    const v = watchState('bridge:watch:ModelState', { clip_ready: false }, commands.getModelState, opts)
    h.mounted.forEach((f) => f())
    await flush()
    expect(v.value).toEqual({ clip_ready: true })

    be.handlers.get_power_state = () => null
    const k = hooks()
    const p = watchState('bridge:watch:PowerState', { on_battery: false }, commands.getPowerState, k.opts)
    k.h.mounted.forEach((f) => f())
    await flush()
    expect(p.value).toEqual({ on_battery: false })
  })

  it('a component gone before the listen completed never fetches', async () => {
    be.handlers.get_index_state = () => ({ db_count: 1 })
    const { h, opts } = hooks()
    watchState('bridge:watch:IndexState', { db_count: 0 }, commands.getIndexState, opts)
    h.mounted.forEach((f) => f())
    h.unmounted.forEach((f) => f())
    await flush()
    expect(be.calls.filter((c) => c.name === 'get_index_state')).toHaveLength(0)
  })
})
