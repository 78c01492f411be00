// The words that name the platform the app runs on, by the system check's `os`. Every screen
// takes them from here, so no screen asks which platform it is on.

const WORDS = {
  macos: {
    machine: 'Mac',
    system: 'macOS',
    openFolder: 'Open in Finder',
    showFolder: 'Show in Finder',
    openingFolder: 'Revealing in Finder',
    searchKey: '⌘K',
    addKey: '⌘N',
    appearance: 'System follows your macOS appearance.',
  },
  linux: {
    machine: 'computer',
    system: 'Linux',
    openFolder: 'Open folder',
    showFolder: 'Open folder',
    openingFolder: 'Opening the folder',
    searchKey: 'Ctrl K',
    addKey: 'Ctrl N',
    appearance: 'System follows your desktop’s appearance.',
  },
  windows: {
    machine: 'PC',
    system: 'Windows',
    openFolder: 'Open folder',
    showFolder: 'Open folder',
    openingFolder: 'Opening the folder',
    searchKey: 'Ctrl K',
    addKey: 'Ctrl N',
    appearance: 'System follows your Windows appearance.',
  },
}

// `check` is the system check's answer when there is one: on Linux its OS label (the
// distribution's own name) says more than the family name.
export function platformWords(os, check = null) {
  const words = WORDS[os] ?? WORDS.linux
  if (words === WORDS.linux && check?.osLabel) return { ...words, system: check.osLabel }
  return words
}
