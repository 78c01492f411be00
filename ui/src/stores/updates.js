import { reactive, toRefs } from 'vue'

// Placeholder: the update state's fields, never offering an update.
const state = reactive({
  checking: false, updateAvailable: false, downloading: false, downloadProgress: 0,
  latestVersion: '', releaseNotes: null, error: '', dismissed: false,
})

export async function checkForUpdate() {}
export async function downloadAndInstall() {}
export function dismissUpdate() { state.dismissed = true }

export function useUpdates() {
  return { ...toRefs(state), checkForUpdate, downloadAndInstall, dismissUpdate }
}
