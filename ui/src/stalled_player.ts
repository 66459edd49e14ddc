// A watch over the preview player for a stall the web view's media stack can fall into on
// Linux: after the whole clip has arrived, a late buffering report makes the player pause itself
// for buffering, and it never resumes; now and then one sticks the same way while it reports
// HAVE_ENOUGH_DATA. Such a player is not paused, holds the data ahead of its position and does
// not move, whatever its readyState; only loading its source again helps.

export const HAVE_FUTURE_DATA = 3;
// How often the player is looked at.
export const STALL_CHECK_MS = 500;
// How long a player must be stuck before the first restart of a source; each later restart of
// the same source waits twice as long, so a player that is only slow is not restarted for ever.
export const FIRST_STALL_MS = 3000;
// The data ahead of the position that a stuck player holds (or the rest of the clip).
const AHEAD_SECONDS = 0.5;
// Positions and ranges as the player reports them, which may round.
const EPSILON_SECONDS = 0.05;

export type WatchedPlayer = Pick<
  HTMLMediaElement,
  "paused" | "ended" | "error" | "readyState" | "currentTime" | "duration" | "buffered" | "currentSrc"
>;

// Whether the player wants to play and has the data to: one that then does not move is stuck.
export function stuckWithData(player: WatchedPlayer): boolean {
  if (player.paused || player.ended || player.error) return false;
  const position = player.currentTime;
  const needed = Math.min(position + AHEAD_SECONDS, player.duration);
  if (!Number.isFinite(needed)) return false;
  for (let i = 0; i < player.buffered.length; i++) {
    if (player.buffered.start(i) <= position + EPSILON_SECONDS && player.buffered.end(i) >= needed - EPSILON_SECONDS) {
      return true;
    }
  }
  return false;
}

// Calls `restart` whenever the player has been stuck with its data for the current limit, and
// answers the function that ends the watch.
export function watchForStalls(player: WatchedPlayer, restart: () => void): () => void {
  let source = player.currentSrc;
  let restarts = 0;
  let stuckSince: number | null = null;
  let position = player.currentTime;
  const look = () => {
    if (player.currentSrc !== source) {
      source = player.currentSrc;
      restarts = 0;
      stuckSince = null;
    }
    const now = Date.now();
    if (!stuckWithData(player) || player.currentTime !== position) {
      position = player.currentTime;
      stuckSince = null;
      return;
    }
    stuckSince ??= now;
    if (now - stuckSince >= FIRST_STALL_MS * 2 ** restarts) {
      restarts += 1;
      stuckSince = null;
      restart();
    }
  };
  const timer = setInterval(look, STALL_CHECK_MS);
  return () => clearInterval(timer);
}
