// The small Markdown reader for reports. It reads a text into blocks that
// the thread draws with its own elements, so nothing in a report is ever
// markup:
//   { kind: 'heading', level: 1 or 2, parts }   "#" is 1, "##" and "###" are 2
//   { kind: 'list', items: [parts, ...] }        lines starting "- " or "* "
//   { kind: 'paragraph', parts }                 other lines, joined by a space
// Parts are runs of text, { text }, and links, { text, url }; whether a link's
// address may really be followed is for the drawing to decide.

export function parseMarkdown(src) {
  const blocks = [];
  let para = null, list = null;
  const end = () => { para = null; list = null; };
  for (const raw of String(src).split(/\r?\n/)) {
    const line = raw.trimEnd();
    if (!line.trim()) { end(); continue; }
    const h = /^(#{1,3})\s+(.*)$/.exec(line);
    if (h) {
      end();
      blocks.push({ kind: 'heading', level: h[1].length === 1 ? 1 : 2, parts: inlineParts(h[2]) });
      continue;
    }
    const li = /^[-*]\s+(.*)$/.exec(line);
    if (li) {
      para = null;
      if (!list) { list = { kind: 'list', items: [] }; blocks.push(list); }
      list.items.push(inlineParts(li[1]));
      continue;
    }
    list = null;
    let text = line.trim();
    // A line wrapped in underscores (a report's footnote) loses them.
    const u = /^_(.*)_$/.exec(text);
    if (u) text = u[1];
    if (!para) {
      para = { kind: 'paragraph', parts: [] };
      blocks.push(para);
      addParts(para.parts, inlineParts(text));
    } else {
      addParts(para.parts, [{ text: ' ' }, ...inlineParts(text)]);
    }
  }
  return blocks;
}

// "[title](address)" and bare web addresses become links.
export function inlineParts(text) {
  const parts = [];
  const re = /\[([^\]]*)\]\(([^)\s]+)\)|(https?:\/\/[^\s<>)]+)/gi;
  let at = 0, m;
  while ((m = re.exec(text))) {
    if (m.index > at) parts.push({ text: text.slice(at, m.index) });
    if (m[1] !== undefined) parts.push({ text: m[1] || m[2], url: m[2] });
    else parts.push({ text: m[3], url: m[3] });
    at = re.lastIndex;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

// Appends `more` to `parts`, joining runs of text.
function addParts(parts, more) {
  for (const p of more) {
    const last = parts[parts.length - 1];
    if (last && last.url === undefined && p.url === undefined) last.text += p.text;
    else parts.push({ ...p });
  }
}
