// The page's local storage; a storage error reads as an absent key.
export function readLocal(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  window.localStorage.setItem(key, value);
}
