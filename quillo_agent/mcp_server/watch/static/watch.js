// The watch page: logs in with the token, lists the sessions, draws the
// watched session's screen from the server's frames (rows of styled runs,
// drawn as text in spans: no terminal emulator here), and, while this
// person holds its keyboard, sends each key to the server.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const BASE = "/watch";
  // Browser key names -> the names the server (tmux's) takes.
  const NAMED = {
    Enter: "Enter", Tab: "Tab", Escape: "Escape", Backspace: "BSpace",
    ArrowUp: "Up", ArrowDown: "Down", ArrowLeft: "Left", ArrowRight: "Right",
    Home: "Home", End: "End", PageUp: "PageUp", PageDown: "PageDown",
    Insert: "IC", Delete: "DC",
  };
  for (let n = 1; n <= 12; n++) NAMED["F" + n] = "F" + n;
  const MAX_PASTE = 32 * 1024;
  const FLAG_BOLD = 1, FLAG_ITALIC = 2, FLAG_UNDERLINE = 4, FLAG_REVERSE = 8;

  let csrf = null;
  let person = null;
  let socket = null;
  let retry = 0;
  let watched = null;
  let sessions = [];
  let rows = 0;

  function notice(text) { $("notice").textContent = text || ""; }

  async function post(path) {
    return fetch(BASE + path, {
      method: "POST", credentials: "same-origin", cache: "no-store",
      headers: { "X-CSRF-Token": csrf || "" },
    });
  }

  async function errorOf(response) {
    try { return (await response.json()).error || response.statusText; }
    catch (e) { return response.statusText; }
  }

  // ---- logging in

  function showLogin(message) {
    $("main").hidden = true;
    $("logout").hidden = true;
    $("who").textContent = "";
    $("login").hidden = false;
    $("login-message").textContent = message || "";
    $("token").focus();
  }

  async function login(event) {
    event.preventDefault();
    const field = document.querySelector('meta[name="quillo-login-csrf"]');
    const response = await fetch(BASE + "/login", {
      method: "POST", credentials: "same-origin", cache: "no-store",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: $("token").value, csrf: field ? field.content : "" }),
    });
    $("token").value = "";
    if (response.status === 401) { showLogin("Wrong token: nothing is shown without the right one."); return; }
    if (!response.ok) { showLogin(await errorOf(response)); return; }
    start();
  }

  async function logout() {
    await post("/logout");
    location.reload();  // a fresh login form
  }

  async function start() {
    let response;
    try {
      response = await fetch(BASE + "/api/state", { credentials: "same-origin", cache: "no-store" });
    } catch (e) {
      notice("The server does not answer; trying again.");
      retry = Math.min(retry + 1, 20);
      setTimeout(start, 250 * retry);
      return;
    }
    if (response.status === 401) { showLogin(""); return; }
    if (!response.ok) { showLogin(await errorOf(response)); return; }
    const state = await response.json();
    csrf = state.csrf;
    person = state.person;
    $("login").hidden = true;
    $("main").hidden = false;
    $("logout").hidden = false;
    $("who").textContent = "You are " + person + ".";
    listed(state);
    connect();
  }

  // ---- the live view

  function connect() {
    if (socket) return;
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    socket = new WebSocket(scheme + location.host + BASE + "/ws");
    socket.onopen = () => { retry = 0; if (watched) watch(watched); };
    socket.onmessage = (event) => received(JSON.parse(event.data));
    // Closed: the login may have ended (the page then asks for the token
    // again), or the server went away for a moment; looked at again, later
    // each time.
    socket.onclose = (event) => {
      socket = null;
      if (event.code === 4429) { notice("Too many pages are open on this server: close one."); }
      retry = Math.min(retry + 1, 20);
      setTimeout(start, event.code === 4401 ? 0 : 250 * retry);
    };
  }

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  function received(message) {
    switch (message.type) {
      case "sessions": listed(message); break;
      case "screen": if (message.session === watched) draw(message); break;
      case "typed": notice("The program took " + message.written + " of " + message.of + " bytes: it is not reading."); break;
      case "gone": if (message.session === watched) { notice(watched + " is closed."); } break;
      case "error": notice(message.message); break;
      default: break;
    }
  }

  function watch(id) {
    watched = id;
    rows = 0;
    $("terminal").textContent = "";
    $("cursor").hidden = true;
    notice("");
    send({ watch: id });
    buttons();
    renderSessions();
  }

  function session() { return sessions.find((s) => s.id === watched) || null; }
  function holding() { const s = session(); return !!s && s.keyboard === person; }

  function buttons() {
    const s = session();
    $("watched").textContent = s ? s.id + ": " + s.argv.join(" ") : "Pick a session to watch.";
    $("take").disabled = !s || s.keyboard !== null || s.state === "exited";
    $("hand-back").disabled = !s || s.keyboard !== person;
    $("terminal").classList.toggle("holding", holding());
  }

  function listed(state) {
    sessions = state.sessions || [];
    renderSessions();
    renderRecordings(state.recordings || []);
    buttons();
  }

  function cell(tr, text, cls) {
    const td = document.createElement("td");
    td.textContent = text;
    if (cls) td.className = cls;
    tr.appendChild(td);
    return td;
  }

  function renderSessions() {
    const body = $("sessions").tBodies[0];
    body.textContent = "";
    for (const s of sessions) {
      const tr = document.createElement("tr");
      tr.dataset.session = s.id;
      if (s.id === watched) tr.className = "watched";
      const td = document.createElement("td");
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = s.id;
      button.title = "Watch " + s.id;
      button.addEventListener("click", () => watch(s.id));
      td.appendChild(button);
      tr.appendChild(td);
      cell(tr, s.argv.join(" "));
      cell(tr, s.state);
      cell(tr, s.client);
      cell(tr, s.keyboard === null ? "agent" : s.keyboard, s.keyboard === null ? "" : "held");
      body.appendChild(tr);
    }
    $("no-sessions").hidden = sessions.length > 0;
  }

  function renderRecordings(recordings) {
    const list = $("recordings");
    list.textContent = "";
    for (const r of recordings) {
      const li = document.createElement("li");
      const a = document.createElement("a");
      a.href = BASE + "/api/recordings/" + encodeURIComponent(r.name);
      a.download = r.name;
      a.textContent = r.name;
      li.appendChild(a);
      li.appendChild(document.createTextNode(" (" + r.size.toLocaleString() + " bytes)"));
      list.appendChild(li);
    }
    $("no-recordings").hidden = recordings.length > 0;
  }

  // ---- drawing a frame

  function xterm(n) {
    if (n < 232) {
      const c = n - 16;
      const level = (v) => (v ? 55 + v * 40 : 0);
      return "rgb(" + level(Math.floor(c / 36)) + "," + level(Math.floor(c / 6) % 6) + "," + level(c % 6) + ")";
    }
    const grey = 8 + (n - 232) * 10;
    return "rgb(" + grey + "," + grey + "," + grey + ")";
  }

  // A colour as the foreground (fg true) or background of a span: a class
  // for the defaults and the palette's 16, an inline colour for the rest.
  function paint(span, colour, fg, reversed) {
    const prefix = fg ? "f" : "b";
    if (colour === null || colour === undefined) {
      span.classList.add(prefix + (reversed ? "r" : "d"));
    } else if (typeof colour === "number" && colour < 16) {
      span.classList.add(prefix + colour);
    } else {
      const css = typeof colour === "number" ? xterm(colour) : colour;
      if (fg) span.style.color = css; else span.style.backgroundColor = css;
    }
  }

  function rowElement(runs) {
    const div = document.createElement("div");
    div.className = "row";
    let at = 0;
    for (const [col, width, text, fg, bg, flags] of runs) {
      if (col > at) div.appendChild(document.createTextNode(" ".repeat(col - at)));
      const plain = fg === null && bg === null && flags === 0;
      if (plain) {
        div.appendChild(document.createTextNode(text));
      } else {
        const span = document.createElement("span");
        span.textContent = text;
        const reverse = (flags & FLAG_REVERSE) !== 0;
        paint(span, reverse ? bg : fg, true, reverse);
        paint(span, reverse ? fg : bg, false, reverse);
        if (flags & FLAG_BOLD) span.classList.add("bold");
        if (flags & FLAG_ITALIC) span.classList.add("italic");
        if (flags & FLAG_UNDERLINE) span.classList.add("underline");
        div.appendChild(span);
      }
      at = col + width;
    }
    if (!div.firstChild) div.appendChild(document.createTextNode(""));
    return div;
  }

  function draw(frame) {
    const terminal = $("terminal");
    const [height, width] = frame.size;
    if (frame.full || rows !== height) {
      terminal.textContent = "";
      for (let i = 0; i < height; i++) terminal.appendChild(rowElement([]));
      rows = height;
      terminal.style.width = width + "ch";
    }
    for (const [index, runs] of Object.entries(frame.rows)) {
      const old = terminal.children[Number(index)];
      if (old) terminal.replaceChild(rowElement(runs), old);
    }
    const [row, col, visible] = frame.cursor;
    const cursor = $("cursor");
    cursor.hidden = !visible;
    cursor.style.top = "calc(4px + " + row + " * var(--line))";
    cursor.style.left = "calc(4px + " + col + "ch)";
    $("title").textContent = frame.title ? "\u201c" + frame.title + "\u201d" : "";
  }

  // ---- the keyboard

  async function take() {
    const response = await post("/api/sessions/" + encodeURIComponent(watched) + "/take");
    if (!response.ok) { notice(await errorOf(response)); return; }
    const s = session();
    if (s) s.keyboard = person;
    buttons();
    renderSessions();
    notice("You hold the keyboard of " + watched + ": the agent's send, keys and interrupt wait.");
    $("terminal").focus();
  }

  async function handBack() {
    const response = await post("/api/sessions/" + encodeURIComponent(watched) + "/hand-back");
    if (!response.ok) { notice(await errorOf(response)); return; }
    const s = session();
    if (s) s.keyboard = null;
    buttons();
    renderSessions();
    notice("The keyboard of " + watched + " is the agent's again.");
  }

  function keyMessage(event) {
    const modifiers = { ctrl: event.ctrlKey, meta: event.altKey, shift: event.shiftKey };
    if (NAMED[event.key]) return { key: NAMED[event.key], ...modifiers };
    if ([...event.key].length !== 1) return null;  // Shift, Control, Dead ... alone
    if (event.ctrlKey || event.altKey) {
      const key = event.ctrlKey ? event.key.toLowerCase() : event.key;
      return { key, ctrl: event.ctrlKey, meta: event.altKey };
    }
    return { text: event.key };
  }

  function keydown(event) {
    if (!holding() || event.isComposing || event.metaKey) return;
    // Ctrl+V (with or without Shift) pastes, through the paste event.
    if (event.ctrlKey && !event.altKey && event.key.toLowerCase() === "v") return;
    const message = keyMessage(event);
    if (!message) return;
    event.preventDefault();
    send(message);
  }

  function paste(event) {
    if (!holding()) return;
    event.preventDefault();
    const text = event.clipboardData ? event.clipboardData.getData("text") : "";
    if (!text) return;
    if (text.length > MAX_PASTE) { notice("A paste is at most " + MAX_PASTE + " characters."); return; }
    send({ paste: text });
  }

  function composed(event) {
    if (holding() && event.data) send({ text: event.data });
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    $("take").addEventListener("click", take);
    $("hand-back").addEventListener("click", handBack);
    $("terminal").addEventListener("keydown", keydown);
    $("terminal").addEventListener("paste", paste);
    $("terminal").addEventListener("compositionend", composed);
    start();
  });
})();
