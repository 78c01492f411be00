import { onMounted, reactive, ref, toRefs } from 'vue'
import { appVersion, errorText, invoke, restartApp } from '../lib/bridge.js'

// One update state for the whole interface: the sidebar pill, the update sheet and the Updates tab
// all read it.
const state = reactive({
  checking: false,
  updateAvailable: false,
  downloading: false,
  downloadProgress: 0,
  latestVersion: '',
  releaseNotes: null,
  error: '',
  dismissed: false,
  // How the last check ended: '' before any, 'reached' when the feed answered, 'failed' when it
  // could not be asked or read; `checkError` holds the reason of a failed one.
  lastCheck: '',
  checkError: '',
})

// The handle of the last offered update; a later check that finds nothing keeps it.
let pending = null

// The feed's notes text carries { title, summary, items: [{ kind, text }] } as JSON; anything
// else shows no notes (the offer itself stands).
export function parseReleaseNotes(text) {
  if (!text) return null
  let notes
  try {
    notes = JSON.parse(text)
  } catch {
    return null
  }
  if (!notes || typeof notes !== 'object' || Array.isArray(notes) || !Array.isArray(notes.items)) return null
  return notes
}

export async function checkForUpdate() {
  state.checking = true
  state.error = ''
  try {
    const update = await invoke('plugin:updater|check')
    if (update) {
      state.updateAvailable = true
      state.latestVersion = update.version
      state.releaseNotes = parseReleaseNotes(update.body)
      state.dismissed = false
      pending = update
    } else {
      state.updateAvailable = false
    }
    state.lastCheck = 'reached'
    state.checkError = ''
  } catch (e) {
    // No network or a broken feed: nothing to offer, and the Updates tab says why.
    console.warn('[updater] check failed:', e)
    state.updateAvailable = false
    state.lastCheck = 'failed'
    state.checkError = errorText(e)
  } finally {
    state.checking = false
  }
}

export async function downloadAndInstall() {
  if (!pending) return
  state.downloading = true
  state.downloadProgress = 0
  state.error = ''
  let expected = 0
  let received = 0
  const onEvent = (message) => {
    const data = (message && message.data) || {}
    switch (message && message.event) {
      case 'Started':
        if (data.contentLength) expected = data.contentLength
        break
      case 'Progress':
        received += data.chunkLength || 0
        if (expected > 0) state.downloadProgress = Math.min(100, Math.round((received * 100) / expected))
        break
      case 'Finished':
        state.downloadProgress = 100
        break
    }
  }
  try {
    await invoke('plugin:updater|download_and_install', { rid: pending.rid, onEvent })
    // `downloading` stays set: the application ends here.
    await restartApp()
  } catch (e) {
    state.error = errorText(e)
    state.downloading = false
  }
}

export function dismissUpdate() {
  state.dismissed = true
}

export function useUpdates() {
  return { ...toRefs(state), checkForUpdate, downloadAndInstall, dismissUpdate }
}

// The version of the running program, asked for when the calling component mounts; '' until it
// answers, and where it cannot be read.
export function useRunningVersion() {
  const version = ref('')
  onMounted(async () => {
    try {
      version.value = await appVersion()
    } catch (e) {
      console.warn('[updater] could not read the running version:', e)
    }
  })
  return version
}
