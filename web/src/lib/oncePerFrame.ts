// Drawing a page that many lines can reach between two frames: the returned function asks for a
// draw, and `draw` runs at most once per frame (no draw after the page is gone).
import { useCallback, useEffect, useRef } from 'react';

export function useOncePerFrame(draw: () => void): () => void {
  const frame = useRef(0);
  const latest = useRef(draw);
  latest.current = draw;
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  return useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      latest.current();
    });
  }, []);
}
