import { invoke } from './ipc';
import type { SavedImageResult } from './types';

/** Puts text on the system clipboard; the browser's clipboard stands in when the backend has none. */
export async function copyText(text: string): Promise<void> {
  try {
    await invoke('write_to_clipboard', { text });
  } catch (e) {
    if (!navigator.clipboard?.writeText) throw e;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      throw e;
    }
  }
}

/** The clipboard's text, from the system clipboard or else the browser's. */
export async function readClipboardText(): Promise<string> {
  try {
    return await invoke<string>('read_from_clipboard');
  } catch (e) {
    if (!navigator.clipboard?.readText) throw e;
    try {
      return await navigator.clipboard.readText();
    } catch {
      throw e;
    }
  }
}

function dataUrlOf(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(new Error('The pasted image could not be read'));
    r.readAsDataURL(blob);
  });
}

/** Saves a pasted image through the backend and returns the path of the file it wrote. */
export async function saveClipboardImage(image: Blob): Promise<string> {
  const res = await invoke<SavedImageResult>('save_clipboard_image', { base64Data: await dataUrlOf(image) });
  if (!res?.success || !res.file_path) throw new Error(res?.error ?? 'The image was not saved');
  return res.file_path;
}
