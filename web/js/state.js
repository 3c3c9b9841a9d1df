// The page's shared state, declared here in full: modules read and write
// these fields and add none of their own (what only one module needs, such
// as the avatar's players, stays inside it). Everything shown is rebuilt
// from the server's answers; only local storage outlives the page.

export const S = {
  // The session list: summaries, newest first, and when they arrived.
  sessions: [],
  listAt: 0,

  // The open session (null: a new one) and what has been drawn of it.
  open: null,
  generation: 0,        // bumped whenever another session is opened
  lastSeq: 0,           // the highest event number drawn
  view: null,           // the last view applied, and when it arrived
  viewAt: 0,
  firstUser: null,      // the first message, for "Run again"
  pinned: true,         // the thread follows new content
  actionMode: null,     // the mode of the newest action drawn
  stepsCard: null,      // the steps card new actions join, while it is last
  confirms: [],         // confirmation boxes, oldest first
  bulk: false,          // drawing a whole history: no entrance effects
  logCount: 0,          // entries in the live action log

  // The live screen: the sequence number on show, and the newest request.
  screenSeq: null,
  screenReq: 0,

  sending: false,       // a message is on its way

  // Polling.
  timer: null,
  tick: 0,
  ticked: false,        // the first tick has run: new list items slide in

  // The status view and what waits on it.
  status: null,
  installTimer: null,   // reloads the status while the built-in browser installs
  installSaid: false,   // step 2 shows the set-up's own message
  signingIn: false,     // a ChatGPT sign-in is waiting for its window
};

// Local storage; a browser that refuses it (private mode) just forgets.
export const store = {
  get(k) { try { return localStorage.getItem(k); } catch { return null; } },
  set(k, v) { try { localStorage.setItem(k, v); } catch { /* private mode */ } },
  del(k) { try { localStorage.removeItem(k); } catch { /* private mode */ } },
};
