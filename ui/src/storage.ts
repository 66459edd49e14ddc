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

export function removeLocal(key: string): void {
  window.localStorage.removeItem(key);
}

// The page's session storage: it lives as long as the program runs.
export function readSession(key: string): string | null {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeSession(key: string, value: string): void {
  window.sessionStorage.setItem(key, value);
}

export function removeSession(key: string): void {
  window.sessionStorage.removeItem(key);
}
