/**
 * A page part with unsaved edits can ask before it is left: it sets a guard while it has them,
 * and a control that would leave it (a settings tab) asks `mayLeave` first.
 */
let guard: (() => Promise<boolean>) | null = null;

export function setLeaveGuard(next: (() => Promise<boolean>) | null) {
  guard = next;
}

export async function mayLeave(): Promise<boolean> {
  return guard ? guard() : true;
}
