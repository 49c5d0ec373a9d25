// The live panel page. Everything it knows comes from the server's API; it draws
// the pictures it is sent and turns pointer input into clicks and drags in gauge
// pixels.
"use strict";

const MAX_EVENTS_SHOWN = 500;

// Measurements the browser test reads.
window.panelStats = { latencies: [], ticks: [], pictures: 0 };

const state = {
  gauges: new Map(),     // name -> {description, element parts}
  zoom: 1,
  frameRate: null,       // the panel's frames a second, from the server
  pendingClicks: new Map(), // name -> time of the press waiting for a new picture
  variables: {},
  simulation: {},        // the simulation's position tokens, units and ranges, from the engine
  variableOrder: [],     // tokens in the order the panel lists them
  labels: new Map(),     // token -> what the row is called
  windows: new Map(),    // a panel file's windows: name -> {window, canvas, background, gauges}
  ranges: new Map(),     // token -> the range the simulation keeps it in
};

const $ = (id) => document.getElementById(id);

function normaliseToken(token) {
  return "0x" + parseInt(token, 16).toString(16).toUpperCase();
}

// A message beside the control that caused it, in a slot of its own whose size
// does not depend on the text: the page never moves under the reader's pointer.
function say(slot, text, isError = false) {
  if (!slot) return;
  slot.textContent = text;
  slot.classList.toggle("is-error", isError);
}

function setStatus(text, isError = false) {
  say($("status"), text, isError);
}

// `slot`: where a refusal is shown; the header's status line when none is given.
async function api(method, path, body, slot) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const reply = await response.json().catch(() => ({ error: `${response.status} ${response.statusText}` }));
  if (!response.ok) {
    say(slot || $("status"), reply.gauge ? aboutGauge(reply.gauge, reply.error) : reply.error, true);
    if (reply.gauge) markFault(reply.gauge, reply.error);
    if (response.status === 503) showEngineDown(reply.error);
    throw new Error(reply.error);
  }
  return reply;
}

// ------------------------------------------------------------------ gauges

function buildPanel(description) {
  state.frameRate = description.frame_rate || state.frameRate;
  learnVariables(description);
  const panel = $("panel");
  // The colour the engine draws the gauges on, so that they sit on the panel.
  if (description.panel_colour) panel.style.background = `rgb(${description.panel_colour.join(", ")})`;
  panel.replaceChildren();
  state.gauges.clear();
  state.windows.clear();
  if (description.windows) buildWindows(description);
  for (const gauge of description.windows ? [] : description.gauges) {
    const parts = buildGauge(gauge);
    panel.append(parts.figure);
    state.gauges.set(gauge.name, { description: gauge, ...parts });
    if (gauge.faulted) markFault(gauge.name, gauge.error || "the gauge faulted");
  }
  applyZoom();
  showBuild(description.build);
  buildInspectors(description.gauges);
  showVariables(description.variables || {});
  if (description.engine && !description.engine.running) {
    showEngineDown(description.engine.error);
  } else {
    $("engine-error").hidden = true;
  }
}

function buildGauge(gauge) {
  const figure = document.createElement("figure");
  figure.className = "gauge";
  const face = document.createElement("div");
  face.className = "face";
  const canvas = document.createElement("canvas");
  canvas.dataset.gauge = gauge.name;
  canvas.setAttribute("role", "img");
  canvas.setAttribute("aria-label", `${gauge.name}'s picture`);
  canvas.width = Math.max(1, gauge.width);
  canvas.height = Math.max(1, gauge.height);
  // The PNG is decoded off the page and drawn with its black made transparent.
  const image = new Image();
  image.addEventListener("load", () => {
    drawPicture(canvas, image);
    pictureShown(gauge.name);
  });
  image.src = `/api/gauges/${encodeURIComponent(gauge.name)}/frame.png?t=${Date.now()}`;
  face.append(canvas);
  const areas = (gauge.mouse_areas || []).map((area) => {
    const outline = document.createElement("div");
    outline.className = "area";
    outline.title = [area.click && "click", area.drag && "drag"].filter(Boolean).join(" + ");
    face.append(outline);
    return { area, outline };
  });
  const caption = document.createElement("figcaption");
  caption.id = `caption-${gauge.name}`;
  caption.textContent = `${gauge.name} (${gauge.width} × ${gauge.height})`;
  const message = document.createElement("div");
  message.className = "message";
  message.id = `message-${gauge.name}`;
  message.setAttribute("role", "status");
  figure.append(caption, face, message);
  const parts = { figure, face, canvas, image, areas, message };
  attachPointer(gauge.name, face, message);
  attachKeyboard(gauge, parts);
  return parts;
}

// The engine draws each gauge on the panel: where an element's flags make its
// black transparent, the panel's colour is already in the picture, and black the
// gauge draws as black stays black.
function drawPicture(canvas, image) {
  if (canvas.width !== image.naturalWidth) canvas.width = image.naturalWidth;
  if (canvas.height !== image.naturalHeight) canvas.height = image.naturalHeight;
  canvas.getContext("2d", { willReadFrequently: true }).drawImage(image, 0, 0);
  canvas.dataset.drawn = "yes";
}

function applyZoom() {
  applyWindowZoom();
  for (const gauge of state.gauges.values()) {
    if (!gauge.canvas) continue;  // a window's gauge: its window is zoomed
    const { width, height } = gauge.description;
    gauge.canvas.style.width = `${width * state.zoom}px`;
    gauge.canvas.style.height = `${height * state.zoom}px`;
    for (const { area, outline } of gauge.areas) {
      outline.style.left = `${area.x * state.zoom}px`;
      outline.style.top = `${area.y * state.zoom}px`;
      outline.style.width = `${area.width * state.zoom}px`;
      outline.style.height = `${area.height * state.zoom}px`;
    }
  }
}

function showPicture(name, png) {
  const gauge = state.gauges.get(name);
  if (!gauge) return;
  gauge.image.src = `data:image/png;base64,${png}`;
}

function pictureShown(name) {
  window.panelStats.pictures += 1;
  const pressedAt = state.pendingClicks.get(name);
  if (pressedAt !== undefined) {
    state.pendingClicks.delete(name);
    window.panelStats.latencies.push(performance.now() - pressedAt);
  }
}

// The engine's messages about a gauge start with its name ("velnor: the engine's
// worker died ...", "velnor has faulted: ..."): the page names the gauge once.
function withoutName(name, message) {
  for (const prefix of [`${name}: `, `${name} has faulted: `]) {
    if (message.startsWith(prefix)) return message.slice(prefix.length);
  }
  return message;
}

function aboutGauge(name, message) {
  return `${name}: ${withoutName(name, message)}`;
}

function markFault(name, message) {
  const gauge = state.gauges.get(name);
  if (!gauge) return;
  let note = gauge.figure.querySelector(".fault");
  if (!note) {
    note = document.createElement("div");
    note.className = "fault";
    note.setAttribute("role", "alert");
    gauge.message.replaceChildren(note);
  }
  gauge.figure.classList.add("faulted");
  note.textContent = `${name} faulted: ${withoutName(name, message)}. Reset the panel to load it again.`;
  gauge.faulted = true;
}

// With `serve --watch`: whether a build runs, what the last one did, and beside each
// gauge the first error lines of its failed build, shown as text, until a good build.
function showBuild(build) {
  if (!build) return;
  const status = $("build-status");
  status.hidden = false;
  status.textContent = build.running ? `Building ${build.gauges.join(", ")}…` : build.status || "Watching the sources";
  for (const [name, gauge] of state.gauges) {
    const error = build.errors?.[name];
    let note = gauge.figure.querySelector(".build-error");
    if (!error) {
      note?.remove();
      continue;
    }
    if (!note) {
      note = document.createElement("pre");
      note.className = "build-error";
      note.setAttribute("role", "alert");
      gauge.figure.append(note);
    }
    note.textContent = `${name} did not build:\n${error}`;
  }
}

function showEngineDown(message) {
  const box = $("engine-error");
  box.textContent = `The engine is down: ${message}\n` +
    "Press “Reset panel” to start a fresh engine.";
  box.hidden = false;
}

// ------------------------------------------------------------------ a panel file's windows

// Each window is one canvas: its background, then its gauges in the file's order,
// each picture already stretched to its box by the engine and transparent where the
// gauge drew nothing, so that the window shows what preview draws.
function buildWindows(description) {
  const described = new Map(description.gauges.map((gauge) => [gauge.name, gauge]));
  for (const window of description.windows) {
    const figure = document.createElement("figure");
    figure.className = "gauge window";  // a gauge's look: caption, face, areas
    const face = document.createElement("div");
    face.className = "face";
    const canvas = document.createElement("canvas");
    canvas.dataset.window = window.name;
    canvas.setAttribute("role", "img");
    canvas.setAttribute("aria-label", `window ${window.name}`);
    canvas.width = window.width;
    canvas.height = window.height;
    face.append(canvas);
    const caption = document.createElement("figcaption");
    caption.id = `caption-window-${window.name}`;
    caption.textContent = `${window.name} (${window.width} × ${window.height})`;
    const message = document.createElement("div");
    message.className = "message";
    message.id = `message-window-${window.name}`;
    message.setAttribute("role", "status");
    const entry = { window, figure, face, canvas, message, background: null, gauges: [] };
    figure.append(caption, face, message);
    for (const name of window.gauges) {
      const gauge = described.get(name);
      if (gauge) entry.gauges.push(buildPlacedGauge(entry, gauge));
    }
    const background = new Image();
    background.addEventListener("load", () => { entry.background = background; composeWindow(entry); });
    background.src = `/api/windows/${encodeURIComponent(window.name)}/background.png?t=${Date.now()}`;
    attachWindowPointer(entry);
    attachWindowKeys(entry);
    state.windows.set(window.name, entry);
    $("panel").append(figure);
  }
}

function buildPlacedGauge(entry, gauge) {
  const image = new Image();
  // Where the gauge's fault is said: no slot kept for it, as a press is said beside
  // the window.
  const note = document.createElement("div");
  const message = document.createElement("div");
  message.className = "gauge-note";
  message.id = `message-${gauge.name}`;
  message.setAttribute("role", "status");
  note.append(message);
  entry.figure.append(note);
  const areas = (gauge.mouse_areas || []).filter((area) => area.shown && area.shown.width > 0 && area.shown.height > 0)
    .map((area) => {
      const outline = document.createElement("div");
      outline.className = "area";
      outline.title = `${gauge.name}: ${[area.click && "click", area.drag && "drag"].filter(Boolean).join(" + ")}`;
      entry.face.append(outline);
      return { area, outline };
    });
  const part = { description: gauge, name: gauge.name, image, areas, figure: note, message, ready: false, entry };
  image.addEventListener("load", () => {
    part.ready = true;
    composeWindow(entry);
    pictureShown(gauge.name);
  });
  image.src = `/api/gauges/${encodeURIComponent(gauge.name)}/frame.png?t=${Date.now()}`;
  state.gauges.set(gauge.name, part);
  return part;
}

function composeWindow(entry) {
  const context = entry.canvas.getContext("2d", { willReadFrequently: true });
  if (entry.background) context.drawImage(entry.background, 0, 0);
  for (const part of entry.gauges) {
    const { x, y } = part.description.placement;
    if (part.ready) context.drawImage(part.image, x, y);
  }
  if (entry.background && entry.gauges.every((part) => part.ready)) entry.canvas.dataset.drawn = "yes";
}

function applyWindowZoom() {
  for (const entry of state.windows.values()) {
    entry.canvas.style.width = `${entry.window.width * state.zoom}px`;
    entry.canvas.style.height = `${entry.window.height * state.zoom}px`;
    for (const part of entry.gauges) {
      for (const { area, outline } of part.areas) {
        outline.style.left = `${area.shown.x * state.zoom}px`;
        outline.style.top = `${area.shown.y * state.zoom}px`;
        outline.style.width = `${area.shown.width * state.zoom}px`;
        outline.style.height = `${area.shown.height * state.zoom}px`;
      }
    }
  }
}

function windowPoint(entry, event) {
  const box = entry.face.getBoundingClientRect();
  const clamp = (value, size) => Math.min(size - 1, Math.max(0, value));
  return {
    x: clamp(Math.floor((event.clientX - box.left) / state.zoom), entry.window.width),
    y: clamp(Math.floor((event.clientY - box.top) / state.zoom), entry.window.height),
  };
}

const inside = (box, x, y) => x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;

// The topmost gauge whose box holds a window point (the last in the file's order),
// and the first of its areas whose shown box holds it: the engine's own choice, as
// an area's shown box is every window pixel whose source lies in the area.
function windowHit(entry, point) {
  const part = [...entry.gauges].reverse().find((placed) => inside(placed.description.placement, point.x, point.y));
  const hit = part && part.areas.find(({ area }) => inside(area.shown, point.x, point.y));
  return { part, hit };
}

async function sendWindowMouse(entry, action, point) {
  const path = `/api/windows/${encodeURIComponent(entry.window.name)}/mouse`;
  try {
    const reply = await api("POST", path, { action, ...point }, entry.message);
    say(entry.message, `${action} (${point.x}, ${point.y}) → ${reply.gauge} (${reply.x}, ${reply.y}): ` +
        `${reply.result ?? "no area"}`);
  } catch (error) {
    // said beside the window
  }
}

function sendWindowDrag(entry, dragging, point) {
  return sendNewest(dragging, point, (next) => sendWindowMouse(entry, "drag", next));
}

function attachWindowPointer(entry) {
  let drag = null; // {part, sending, next}: a drag stays on the gauge it began on
  const { face } = entry;
  face.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    const point = windowPoint(entry, event);
    const { part, hit } = windowHit(entry, point);
    if (!part || part.faulted || !hit) return;
    event.preventDefault();
    state.pendingClicks.set(part.name, performance.now());
    if (hit.area.drag) {
      face.setPointerCapture(event.pointerId);
      drag = { part, sending: false, next: null };
    }
    if (hit.area.click) sendWindowMouse(entry, "click", point);
    else if (hit.area.drag) sendWindowDrag(entry, drag, point);
  });
  face.addEventListener("pointermove", (event) => {
    const point = windowPoint(entry, event);
    if (drag) {
      const box = drag.part.description.placement;
      const held = (value, first, size) => Math.min(first + size - 1, Math.max(first, value));
      sendWindowDrag(entry, drag, { x: held(point.x, box.x, box.width), y: held(point.y, box.y, box.height) });
      return;
    }
    const { hit } = windowHit(entry, point);
    for (const part of entry.gauges)
      for (const { outline } of part.areas) outline.classList.toggle("hovered", hit?.outline === outline);
    face.style.cursor = hit?.area.css_cursor || "default";
  });
  const endDrag = () => { drag = null; };
  face.addEventListener("pointerup", endDrag);
  face.addEventListener("pointercancel", endDrag);
  face.addEventListener("pointerleave", () => {
    if (drag) return;
    for (const part of entry.gauges) for (const { outline } of part.areas) outline.classList.remove("hovered");
  });
}

// ------------------------------------------------------------------ pointer

// The area under a gauge point: half-open boxes, the first in list order wins.
function areaAt(gauge, x, y) {
  return gauge.areas.find(({ area }) =>
    x >= area.x && x < area.x + area.width && y >= area.y && y < area.y + area.height);
}

function gaugePoint(gauge, face, event) {
  const box = face.getBoundingClientRect();
  const { width, height } = gauge.description;
  const clamp = (value, size) => Math.min(size - 1, Math.max(0, value));
  return {
    x: clamp(Math.floor((event.clientX - box.left) / state.zoom), width),
    y: clamp(Math.floor((event.clientY - box.top) / state.zoom), height),
  };
}

// A click or drag at a gauge point, its answer shown beside the gauge.
async function sendMouse(name, action, point, message) {
  const gauge = state.gauges.get(name);
  try {
    const reply = await api("POST", `/api/gauges/${encodeURIComponent(name)}/mouse`, { action, ...point }, message);
    if (!gauge?.faulted) say(message, `${action} (${point.x}, ${point.y}) → ${reply.result ?? "no area"}`);
  } catch (error) {
    state.pendingClicks.delete(name);
  }
}

// A drag sends the newest point only, one request at a time; the last point
// still goes out after the button is released.
function sendDrag(name, dragging, point, message) {
  return sendNewest(dragging, point, (next) => sendMouse(name, "drag", next, message));
}

// The newest point only, one request at a time: `dragging` holds {sending, next}.
async function sendNewest(dragging, point, send) {
  dragging.next = point;
  if (dragging.sending) return;
  dragging.sending = true;
  try {
    while (dragging.next) {
      const next = dragging.next;
      dragging.next = null;
      await send(next);
    }
  } finally {
    dragging.sending = false;
  }
}

function attachPointer(name, face, message) {
  let drag = null; // {area, sending, next}
  const send = (action, point) => sendMouse(name, action, point, message);

  face.addEventListener("pointerdown", (event) => {
    const gauge = state.gauges.get(name);
    if (!gauge || gauge.faulted || event.button !== 0) return;
    const point = gaugePoint(gauge, face, event);
    const hit = areaAt(gauge, point.x, point.y);
    if (!hit) return;
    event.preventDefault();
    state.pendingClicks.set(name, performance.now());
    if (hit.area.drag) {
      face.setPointerCapture(event.pointerId);
      drag = { area: hit.area, sending: false, next: null };
    }
    if (hit.area.click) send("click", point);
    else if (hit.area.drag) sendDrag(name, drag, point, message);
  });

  face.addEventListener("pointermove", (event) => {
    const gauge = state.gauges.get(name);
    if (!gauge) return;
    const point = gaugePoint(gauge, face, event);
    if (drag) {
      sendDrag(name, drag, point, message);
      return;
    }
    const hit = areaAt(gauge, point.x, point.y);
    for (const { outline } of gauge.areas) outline.classList.toggle("hovered", hit?.outline === outline);
    face.style.cursor = hit?.area.css_cursor || "default";
  });

  const endDrag = () => { drag = null; };
  face.addEventListener("pointerup", endDrag);
  face.addEventListener("pointercancel", endDrag);
  face.addEventListener("pointerleave", () => {
    const gauge = state.gauges.get(name);
    if (!drag && gauge) for (const { outline } of gauge.areas) outline.classList.remove("hovered");
  });
}

// The keyboard: the gauge takes the focus; the arrow keys choose one of its mouse
// areas after another, Enter or Space clicks the chosen area at its middle. On an
// area that drags, Enter takes hold of it at its middle, the arrow keys then drag
// it a pixel at a time (ten with Shift), and Enter or Escape lets go.
function attachKeyboard(gauge, parts) {
  const name = gauge.name;
  attachAreaKeys({
    ...parts, captionId: `caption-${name}`, width: gauge.width, height: gauge.height, pending: name,
    usable: () => { const live = state.gauges.get(name); return live && !live.faulted; },
    click: (point) => sendMouse(name, "click", point, parts.message),
    drag: (held, point) => sendDrag(name, held, point, parts.message),
  });
}

// The same for a panel file's window: its gauges' areas where the window shows them,
// in file order, pressed at window points as the pointer presses them.
function attachWindowKeys(entry) {
  const areas = entry.gauges.flatMap((part) => part.areas.map(({ area, outline }) =>
    ({ area: { ...area, ...area.shown }, outline })));
  attachAreaKeys({
    face: entry.face, areas, message: entry.message, captionId: `caption-window-${entry.window.name}`,
    width: entry.window.width, height: entry.window.height, pending: null, usable: () => true,
    click: (point) => sendWindowMouse(entry, "click", point),
    drag: (held, point) => sendWindowDrag(entry, held, point),
  });
}

// `target`: the face that takes the focus, its areas ({area, outline}, in its own
// pixels), where messages go, the caption that names it, its size, the gauge whose
// picture a press waits for (if any), whether it takes input, and how a point is
// clicked or dragged.
function attachAreaKeys(target) {
  const { face, areas, message } = target;
  face.tabIndex = 0;
  face.setAttribute("role", "group");
  face.setAttribute("aria-labelledby", target.captionId);
  face.setAttribute("aria-describedby", "gauge-keys");
  let chosen = -1;
  let held = null; // {point, sending, next} while an area is held for dragging
  const middle = (area) => ({ x: area.x + Math.floor(area.width / 2), y: area.y + Math.floor(area.height / 2) });
  const describe = (area, index) =>
    `area ${index + 1} of ${areas.length}: (${area.x}, ${area.y}) ${area.width} × ${area.height}, ` +
    [area.click && "Enter clicks", area.drag && "Enter takes hold to drag"].filter(Boolean).join(", ");
  const choose = (index) => {
    chosen = (index + areas.length) % areas.length;
    areas.forEach(({ outline }, at) => outline.classList.toggle("chosen", at === chosen));
    say(message, describe(areas[chosen].area, chosen));
  };
  const clamp = (value, size) => Math.min(size - 1, Math.max(0, value));
  const pressed = () => { if (target.pending) state.pendingClicks.set(target.pending, performance.now()); };
  face.addEventListener("keydown", (event) => {
    if (!target.usable() || !areas.length) return;
    const step = event.shiftKey ? 10 : 1;
    const moves = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (held && moves[event.key]) {
      event.preventDefault();
      const [dx, dy] = moves[event.key];
      held.point = { x: clamp(held.point.x + dx, target.width), y: clamp(held.point.y + dy, target.height) };
      pressed();
      target.drag(held, { ...held.point });
      return;
    }
    if (held && (event.key === "Enter" || event.key === "Escape" || event.key === " ")) {
      event.preventDefault();
      held = null;
      say(message, `let go of area ${chosen + 1}`);
      return;
    }
    if (moves[event.key]) {
      event.preventDefault();
      choose(chosen < 0 ? 0 : chosen + (event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 1));
      return;
    }
    if ((event.key === "Enter" || event.key === " ") && chosen >= 0) {
      event.preventDefault();
      const { area } = areas[chosen];
      const point = middle(area);
      pressed();
      if (area.click) {
        target.click(point);
      } else if (area.drag) {
        held = { point, sending: false, next: null };
        target.drag(held, { ...point });
        say(message, `holding area ${chosen + 1} at (${point.x}, ${point.y}): arrow keys drag, Enter lets go`);
      }
    }
  });
  face.addEventListener("focus", () => { if (chosen < 0 && areas.length) choose(0); });
  face.addEventListener("blur", () => {
    held = null;
    areas.forEach(({ outline }) => outline.classList.remove("chosen"));
    if (chosen >= 0 && message.textContent === describe(areas[chosen].area, chosen)) say(message, "");
    chosen = -1;
  });
}

// ------------------------------------------------------------------ variables

// What the rows show comes from the engine: each gauge's bound tokens (in its
// drawing order), the simulation's position tokens with their units, and the range
// the simulation keeps each event-set variable in.
function learnVariables(description) {
  state.simulation = description.simulation || {};
  state.ranges = new Map(Object.entries(state.simulation.ranges || {})
    .map(([token, range]) => [normaliseToken(token), range]));
  state.labels = new Map();
  const order = [];
  const add = (token, label) => {
    const normal = normaliseToken(token);
    if (!state.labels.has(normal)) state.labels.set(normal, label);
    if (!order.includes(normal)) order.push(normal);
  };
  for (const role of ["heading", "latitude", "longitude"]) {
    const token = state.simulation[role]?.token;
    if (token) add(token, role[0].toUpperCase() + role.slice(1));
  }
  for (const gauge of description.gauges || []) {
    const tokens = gauge.variables || [];
    tokens.forEach((token, index) => add(token, tokens.length > 1 ? `${gauge.name} ${index + 1}` : gauge.name));
  }
  state.variableOrder = order;
}

// How a token is shown: an angle in degrees and minutes, a number within the range
// the simulation keeps it in, or the raw value.
function variableKind(token) {
  const simulation = state.simulation;
  const label = state.labels.get(token) || `Variable ${token}`;
  const is = (role) => simulation[role] && normaliseToken(simulation[role].token) === token;
  if (is("latitude")) return { label, kind: "angle", hemispheres: ["N", "S"], ...simulation.latitude };
  if (is("longitude")) return { label, kind: "angle", hemispheres: ["E", "W"], ...simulation.longitude };
  if (is("heading")) {
    return { label, kind: "plain", unit: "°", min: simulation.heading.lowest, max: simulation.heading.highest,
             step: 1, source: "the simulation's heading, in degrees" };
  }
  const range = state.ranges.get(token);
  if (range) {
    return { label, kind: "plain", unit: "", min: range.lowest, max: range.highest, step: 1,
             source: `kept within ${range.lowest}–${range.highest} by the simulation when event ${range.set_by} sets it` };
  }
  return { label, kind: "raw" };
}

function showVariables(variables) {
  state.variables = {};
  for (const [token, value] of Object.entries(variables)) state.variables[normaliseToken(token)] = value;
  const container = $("variables");
  const rank = (token) => {
    const at = state.variableOrder.indexOf(token);
    return at < 0 ? state.variableOrder.length : at;
  };
  const tokens = Object.keys(state.variables)
    .sort((a, b) => rank(a) - rank(b) || parseInt(a, 16) - parseInt(b, 16));
  if (container.dataset.tokens !== tokens.join(",")) {
    container.replaceChildren(...tokens.map(buildVariableRow));
    container.dataset.tokens = tokens.join(",");
  }
  for (const token of tokens) updateVariableRow(token, state.variables[token]);
  const headingToken = state.simulation.heading && normaliseToken(state.simulation.heading.token);
  const heading = state.variables[headingToken];
  if (heading !== undefined && document.activeElement !== $("fly-heading")) $("fly-heading").value = round(heading, 1);
}

function round(value, digits) {
  return Number(value.toFixed(digits));
}

function numberInput(min, max, step) {
  const input = document.createElement("input");
  input.type = "number";
  Object.assign(input, { min, max, step });
  return input;
}

// A control named by its row's visible label, and what part of the value it holds.
function labelled(control, label, part) {
  control.id = `${label.id}-${part.replace(/\W+/g, "-")}`;
  control.setAttribute("aria-labelledby", `${label.id} ${control.id}`);
  control.setAttribute("aria-label", part);
  return control;
}

function buildVariableRow(token) {
  const kind = variableKind(token);
  const row = document.createElement("div");
  row.className = "variable";
  row.dataset.token = token;
  const label = document.createElement("label");
  label.id = `variable-${token}`;
  label.textContent = `${kind.label}${kind.unit ? ` (${kind.unit})` : ""}`;
  if (kind.source) label.title = kind.source;
  const raw = document.createElement("div");
  raw.className = "raw";
  const numbers = document.createElement("div");
  numbers.className = "numbers";
  // The row's own line for what went wrong with it, there whether or not it says anything.
  const message = document.createElement("div");
  message.className = "message";
  message.id = `variable-${token}-message`;
  message.setAttribute("role", "status");
  row.message = message;
  row.append(label);
  if (kind.kind === "plain") buildPlainRow(row, numbers, token, kind);
  else if (kind.kind === "angle") buildAngleRow(row, numbers, token, kind);
  else buildRawRow(row, numbers, token);
  row.append(numbers, raw, message);
  row.raw = raw;
  return row;
}

// The number a field holds; null, once the slot says why nothing is sent, when the
// field is empty or holds no finite number (an empty field is no 0).
function fieldNumber(field, slot, what) {
  const text = field.value.trim();
  const number = Number(text);
  if (text !== "" && Number.isFinite(number) && !field.validity.badInput) return number;
  const problem = field.validity.badInput ? "holds no number" :
    text === "" ? "is empty" : `holds no finite number (“${text}”)`;
  say(slot, `${what} ${problem}: nothing was sent. Type ${field.dataset.wanted || "a number"}.`, true);
  return null;
}

function buildPlainRow(row, numbers, token, kind) {
  const label = row.querySelector("label");
  const slider = labelled(document.createElement("input"), label, "slider");
  slider.type = "range";
  Object.assign(slider, { min: kind.min, max: kind.max, step: kind.step });
  const number = labelled(numberInput(kind.min, kind.max, kind.step), label, "value");
  number.dataset.wanted = `a number from ${kind.min} to ${kind.max}`;
  label.htmlFor = number.id;
  numbers.append(number);
  slider.addEventListener("input", () => { number.value = slider.value; sendVariable(token, Number(slider.value)); });
  number.addEventListener("change", () => {
    const value = fieldNumber(number, row.message, "The value");
    if (value === null) return;
    slider.value = value;
    sendVariable(token, value);
  });
  row.show = (value) => {
    if (document.activeElement !== slider) slider.value = value;
    if (document.activeElement !== number) number.value = round(value, 2);
  };
  row.append(slider);
}

function buildRawRow(row, numbers, token) {
  const label = row.querySelector("label");
  const number = labelled(numberInput("", "", "any"), label, "value");
  label.htmlFor = number.id;
  numbers.append(number);
  number.addEventListener("change", () => {
    const value = fieldNumber(number, row.message, "The value");
    if (value !== null) sendVariable(token, value);
  });
  row.show = (value) => { if (document.activeElement !== number) number.value = value; };
}

// An angle as people read a position: degrees, minutes and a hemisphere, on a
// slider from one end of the range to the other through 0. A simulation that keeps
// the angle from 0 to 360 (longitude, east) is shown from 180 W to 180 E and sent
// back in its own range.
function buildAngleRow(row, numbers, token, kind) {
  const wraps = kind.lowest >= 0;
  const limit = (kind.highest - kind.lowest) / 2;
  const toShown = (angle) => (wraps && angle > limit ? angle - 2 * limit : angle);
  const toSimulation = (angle) => (wraps && angle < 0 ? angle + 2 * limit : angle);
  const label = row.querySelector("label");
  const slider = labelled(document.createElement("input"), label, "slider");
  slider.type = "range";
  Object.assign(slider, { min: -limit, max: limit, step: 1 / 60 });
  const degrees = labelled(numberInput(0, limit, 1), label, "degrees");
  const minutes = labelled(numberInput(0, 59.999, 0.1), label, "minutes");
  degrees.dataset.wanted = `the degrees, from 0 to ${limit}`;
  minutes.dataset.wanted = "the minutes, from 0 to 59.999";
  const hemisphere = labelled(document.createElement("select"), label, "hemisphere");
  label.htmlFor = degrees.id;
  for (const letter of kind.hemispheres) hemisphere.append(new Option(letter, letter));
  numbers.append(degrees, "°", minutes, "′", hemisphere);

  // Minutes past 59 carry into the degrees; the whole stays within the range. Null
  // when a field holds no number, which the row then says.
  const fromFields = () => {
    const whole = fieldNumber(degrees, row.message, "The degrees");
    const parts = whole === null ? null : fieldNumber(minutes, row.message, "The minutes");
    if (parts === null) return null;
    const sign = hemisphere.value === kind.hemispheres[0] ? 1 : -1;
    return sign * Math.min(limit, Math.abs(whole) + Math.abs(parts) / 60);
  };
  // Rounded to the minutes shown before the hemisphere is chosen, so that a value a
  // hair below 0 reads 0° 0′ in the first hemisphere.
  const showFields = (angle) => {
    const shownMinutes = Math.round(angle * 60 * 1000) / 1000;
    const magnitude = Math.abs(shownMinutes);
    const whole = Math.floor(magnitude / 60);
    degrees.value = whole;
    minutes.value = round(magnitude - whole * 60, 3);
    hemisphere.value = shownMinutes < 0 ? kind.hemispheres[1] : kind.hemispheres[0];
  };
  const send = (angle) => sendVariable(token, toSimulation(angle) * kind.per_degree);
  const editing = () => [degrees, minutes, hemisphere, slider].includes(document.activeElement);
  slider.addEventListener("input", () => {
    showFields(Number(slider.value));
    send(Number(slider.value));
  });
  for (const field of [degrees, minutes, hemisphere]) {
    field.addEventListener("change", () => {
      const angle = fromFields();
      if (angle === null) return;
      slider.value = angle;
      showFields(angle);
      send(angle);
    });
  }
  row.show = (value) => {
    if (editing()) return;
    const angle = toShown(value / kind.per_degree);
    slider.value = angle;
    showFields(angle);
  };
  row.append(slider);
}

function updateVariableRow(token, value) {
  const row = $("variables").querySelector(`[data-token="${token}"]`);
  if (!row) return;
  row.show(value);
  row.raw.textContent = `${token} = ${value}`;
}

// Where a variable's refusal is shown: its row's own line.
function variableMessage(token) {
  return $("variables").querySelector(`[data-token="${token}"]`)?.message;
}

// Sliders fire often: send the newest value per token, one request at a time, a
// token a request, so that a refusal is shown beside what caused it (`slot`, else
// the token's row) and cleared there when its next value is taken.
const variableSender = { sending: false, waiting: new Map() }; // token -> {value, slot}
async function sendVariable(token, value, slot = null) {
  variableSender.waiting.delete(token);
  variableSender.waiting.set(token, { value, slot });
  if (variableSender.sending) return;
  variableSender.sending = true;
  try {
    while (variableSender.waiting.size) {
      const [next, sent] = variableSender.waiting.entries().next().value;
      variableSender.waiting.delete(next);
      const where = () => sent.slot || variableMessage(next);
      const reply = await api("POST", "/api/variables", { [next]: sent.value }, where()).catch(() => null);
      if (!reply) continue;
      say(where(), "");
      showVariables(reply.variables);
    }
  } finally {
    variableSender.sending = false;
  }
}

// Events may move variables (a lever's event sets its lever): read them again,
// at most a few times a second.
let variablesRefresh = null;
function refreshVariablesSoon() {
  if (variablesRefresh) return;
  variablesRefresh = setTimeout(async () => {
    const description = await api("GET", "/api/panel").catch(() => null);
    variablesRefresh = null;
    if (description) showVariables(description.variables || {});
  }, 250);
}

// ------------------------------------------------------------------ flying

const flight = { playing: false, last: 0, owed: 0, timer: null };

function setupFly() {
  $("fly-heading").addEventListener("change", () => {
    const heading = state.simulation.heading;
    const value = fieldNumber($("fly-heading"), $("fly-message"), "The heading");
    if (heading && value !== null) sendVariable(normaliseToken(heading.token), value, $("fly-message"));
  });
  $("fly-play").addEventListener("click", () => (flight.playing ? pauseFlight() : playFlight()));
}

function playFlight() {
  say($("fly-message"), "");
  flight.playing = true;
  flight.last = performance.now();
  flight.owed = 1; // the first step flies one frame at once
  $("fly-play").textContent = "Pause";
  flyStep();
}

function pauseFlight() {
  flight.playing = false;
  clearTimeout(flight.timer);
  $("fly-play").textContent = "Play";
}

// One request at a time, each covering the panel's whole frames since the one
// before (what is left of a frame is carried to the next): the simulation moves
// a frame of the panel at a time, so a steady flight is a run of equal steps,
// which a recording writes as one.
async function flyStep() {
  if (!flight.playing) return;
  const now = performance.now();
  const rate = state.frameRate || 18;
  flight.owed += Math.max(0, (now - flight.last) / 1000) * rate;
  flight.last = now;
  const frames = Math.min(rate, Math.floor(flight.owed));
  if (frames < 1) {
    flight.timer = setTimeout(flyStep, 1000 / rate);
    return;
  }
  flight.owed = Math.min(flight.owed - frames, 1);
  const seconds = frames / rate;
  const knots = fieldNumber($("fly-knots"), $("fly-message"), "The ground speed");
  if (knots === null) {
    pauseFlight();
    return;
  }
  const reply = await api("POST", "/api/fly", { seconds, knots: Math.max(0, knots) }, $("fly-message"))
    .catch(() => null);
  if (!reply) {
    pauseFlight();
    return;
  }
  showVariables(reply.variables);
  const period = state.frameRate ? 1000 / state.frameRate : 1000;
  flight.timer = setTimeout(flyStep, Math.max(0, period - (performance.now() - now)));
}

// ------------------------------------------------------------------ events, inspect

// Each event with the gauge that sent it; past the newest 500 the list says how
// many there are in all.
function addEvents(events, total) {
  const list = $("events");
  for (const event of events) {
    const item = document.createElement("li");
    item.textContent = `${event.gauge ?? "?"}: event ${event.id}, value ${event.value}`;
    list.prepend(item);
  }
  while (list.children.length > MAX_EVENTS_SHOWN) list.lastChild.remove();
  const count = total ?? list.children.length;
  $("events-count").textContent = count > list.children.length ?
    `the newest ${list.children.length} of ${count} events, newest first` :
    `${count} event${count === 1 ? "" : "s"}, newest first`;
}

// The element tree as `inspect --json` gives it: an element a line, in drawing
// order, indented by its depth in the tree.
function describeInspection(inspection) {
  if (!inspection || !Array.isArray(inspection.elements)) return JSON.stringify(inspection, null, 2);
  const hex = (number) => "0x" + number.toString(16).toUpperCase();
  const lines = inspection.elements.map((element) => {
    const bitmap = typeof element.bitmap === "number" ? `bitmap ${hex(element.bitmap)}` : "no bitmap";
    const at = Array.isArray(element.position) ? `, at (${element.position.join(", ")})` : "";
    return `${"  ".repeat(element.depth || 0)}${element.kind}, ${bitmap}${at}`;
  });
  return "Element tree, in drawing order:\n" + lines.join("\n");
}

function buildInspectors(gauges) {
  const container = $("inspect");
  container.replaceChildren();
  for (const gauge of gauges) {
    const details = document.createElement("details");
    details.dataset.gauge = gauge.name;
    const summary = document.createElement("summary");
    summary.textContent = gauge.name;
    const areas = document.createElement("pre");
    areas.textContent = "Mouse areas (gauge pixels):\n" + (gauge.mouse_areas || []).map((area) =>
      `  (${area.x}, ${area.y}) ${area.width} × ${area.height}` +
      `${area.click ? " click" : ""}${area.drag ? " drag" : ""}, cursor ${area.cursor}`).join("\n");
    const tree = document.createElement("pre");
    tree.className = "tree";
    tree.textContent = "Element tree: open to load";
    details.append(summary, areas, tree);
    details.addEventListener("toggle", async () => {
      if (!details.open || details.dataset.loaded) return;
      details.dataset.loaded = "yes";
      const reply = await api("GET", `/api/gauges/${encodeURIComponent(gauge.name)}/inspect`).catch(() => null);
      tree.textContent = reply ? describeInspection(reply.inspect) : "Element tree: unavailable";
    });
    container.append(details);
  }
}

// ------------------------------------------------------------------ recording

// The recording is the engine's: the page only asks it to start, expect and stop,
// shows how it stands, and links to the scenario the engine wrote.
function showRecording(recording) {
  const running = Boolean(recording.recording);
  const record = $("record");
  record.textContent = running ? "Stop recording" : "Record";
  record.setAttribute("aria-pressed", String(running));
  $("record-expect").disabled = !running;
  $("record-each").disabled = running;
  const stateText = $("record-state");
  stateText.classList.toggle("recording", running);
  const steps = `${recording.steps} step${recording.steps === 1 ? "" : "s"}`;
  stateText.textContent = running ? `Recording: ${steps}` :
    recording.finished ? `Recorded ${steps}${recording.ended ? ` (${recording.ended})` : ""}` :
    recording.ended ? `Not recording (${recording.ended})` : "Not recording";
  $("record-fresh").disabled = running;
  $("record-done").hidden = running || !recording.finished;
  $("record-save").hidden = !recording.can_save;
}

async function recordingRequest(path, body) {
  const reply = await api("POST", path, body ?? {}, $("record-message")).catch(() => null);
  if (reply) {
    say($("record-message"), "");
    showRecording(reply);
  }
  return reply;
}

// What a module keeps of a click is in no variable: a recording begun on a panel
// that took input replays from the modules' fresh state, not from where it began.
const USED_PANEL_WARNING = "The panel took input before this recording: what the modules keep of it " +
  "(a keyed-in digit, a switch's position) is not recorded, and a replay starts from fresh modules. " +
  "“Reset and record” records from a fresh panel.";

async function startRecording(fresh) {
  const expect = $("record-each").checked ? "each" : "manual";
  say($("record-warning"), "");
  const before = fresh ? null : await api("GET", "/api/recording", undefined, $("record-message")).catch(() => null);
  const reply = await recordingRequest("/api/recording/start", { expect, fresh });
  if (reply && before?.panel_used) say($("record-warning"), USED_PANEL_WARNING, true);
  return reply;
}

// The rule a saved recording's name follows, said where the name is typed.
const RECORDING_NAME_RULE = "A name is 1 to 64 letters, digits, '_', '-' and '.', and does not start with '.'.";
const RECORDING_NAME = /^[A-Za-z0-9_-][A-Za-z0-9_.-]{0,63}$/;

function checkRecordingName() {
  const field = $("record-name");
  const good = RECORDING_NAME.test(field.value);
  field.setCustomValidity(good ? "" : `“${field.value}” is not a recording name. ${RECORDING_NAME_RULE}`);
  field.setAttribute("aria-invalid", String(!good));
  say($("record-message"), good ? "" : field.validationMessage, !good);
  return good;
}

function setupRecorder() {
  $("record").addEventListener("click", () => {
    const running = $("record").getAttribute("aria-pressed") === "true";
    if (running) recordingRequest("/api/recording/stop");
    else startRecording(false);
  });
  $("record-fresh").addEventListener("click", () => {
    pauseFlight();
    startRecording(true);
  });
  $("record-expect").addEventListener("click", () => recordingRequest("/api/recording/expect"));
  $("record-name").addEventListener("input", checkRecordingName);
  $("record-save").addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!checkRecordingName()) return;
    const name = $("record-name").value;
    const reply = await api("POST", "/api/recording/save", { name, pictures: $("record-pictures").checked },
                            $("record-message")).catch(() => null);
    if (reply) say($("record-message"), `Saved ${reply.saved.join(", ")} in ${reply.folder}`);
  });
  api("GET", "/api/recording", undefined, $("record-message")).then(showRecording).catch(() => null);
}

// ------------------------------------------------------------------ live feed

let liveRetry = 500;
function connectLive() {
  const socket = new WebSocket(`ws://${location.host}/api/live`);
  socket.addEventListener("open", () => { liveRetry = 500; });
  socket.addEventListener("message", (message) => {
    const update = JSON.parse(message.data);
    if (update.type === "tick") {
      if (update.live) window.panelStats.ticks.push(performance.now());
      if (window.panelStats.ticks.length > 1000) window.panelStats.ticks.shift();
      for (const [name, png] of Object.entries(update.pictures)) showPicture(name, png);
    } else if (update.type === "events") {
      addEvents(update.events.map((event) => ({ gauge: update.gauge, ...event })), update.total);
      refreshVariablesSoon();
    } else if (update.type === "fault") {
      markFault(update.gauge, update.error);
    } else if (update.type === "engine" && !update.running) {
      showEngineDown(update.error);
    } else if (update.type === "build") {
      showBuild(update);
    } else if (update.type === "panel") {
      loadPanel();
    } else if (update.type === "recording") {
      showRecording(update);
    }
  });
  socket.addEventListener("close", () => {
    setTimeout(connectLive, liveRetry);
    liveRetry = Math.min(5000, liveRetry * 2);
  });
}

async function loadPanel() {
  const description = await api("GET", "/api/panel").catch(() => null);
  if (description) buildPanel(description);
  const log = await api("GET", "/api/events").catch(() => null);
  if (log) {
    $("events").replaceChildren();
    addEvents(log.relayed || [], log.relayed_total);
  }
}

// The live feed's rate over the last second, shown in the header.
function showRate() {
  const since = performance.now() - 1000;
  const ticks = window.panelStats.ticks.filter((time) => time >= since).length;
  $("rate").textContent = `live: ${ticks} frames/s`;
}

function setup() {
  setInterval(showRate, 1000);
  $("zoom").addEventListener("change", () => { state.zoom = Number($("zoom").value); applyZoom(); });
  $("show-areas").addEventListener("change", () => document.body.classList.toggle("show-areas", $("show-areas").checked));
  $("reset").addEventListener("click", async () => {
    setStatus("Resetting…");
    pauseFlight();
    const description = await api("POST", "/api/reset").catch(() => null);
    if (description) {
      buildPanel(description);
      $("events").replaceChildren();
      addEvents([], 0);
      setStatus("Panel reset");
    }
  });
  setupFly();
  setupRecorder();
  loadPanel().then(connectLive);
}

setup();
