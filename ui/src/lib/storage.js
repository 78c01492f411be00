// Local storage that never throws: a failing read counts as absent, a failing write is ignored.
export function readKey(key) {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function writeKey(key, value) {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    /* ignored */
  }
}

export function removeKey(key) {
  try {
    window.localStorage.removeItem(key)
  } catch {
    /* ignored */
  }
}
