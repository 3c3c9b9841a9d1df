// Calls to velmor's own server. The page carries the server's token in a
// meta element that only a page served by velmor can read.

const TOKEN = (document.querySelector('meta[name="velmor-token"]') || {}).content || '';

// One JSON call. An answer that is not JSON, not 2xx or not ok throws its
// `error` (or "request failed").
export async function api(method, path, body) {
  const init = { method, headers: { 'x-velmor-token': TOKEN } };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new Error('request failed');
  }
  let data;
  try {
    data = await res.json();
  } catch {
    data = { ok: false, error: 'bad response from velmor' };
  }
  if (!res.ok || !data || typeof data !== 'object' || data.ok === false) {
    throw new Error((data && typeof data.error === 'string' && data.error) || 'request failed');
  }
  return data;
}

export const enc = encodeURIComponent;
export const sessionPath = (id, rest) => '/api/sessions/' + enc(id) + (rest || '');
