// The page's own thread: draws the program's windows from their layouts and state, shows its
// message boxes, and hands the user's input and the MIDI ports to the program, which runs on
// a worker (vkt3-updater.js).
'use strict';

(function () {
  const IDOK = 1;
  const IDCANCEL = 2;
  const MB_OKCANCEL = 0x1;
  const MB_TYPEMASK = 0xf;
  const MB_ICONMASK = 0xf0;
  const ICONS = { 0x10: '\u26d4', 0x20: '\u2753', 0x30: '\u26a0\ufe0f', 0x40: '\u2139\ufe0f' };
  const STYLE_TABSTOP = 0x00010000;
  const STYLE_SYSMENU = 0x00080000;
  const STYLE_BORDER = 0x00800000;
  const STYLE_MULTILINE = 0x4;
  const STYLE_WANTRETURN = 0x1000;
  const STYLE_STATIC_ICON = 0x3;
  const MF_SEPARATOR = 0x800;
  const SC_MOVE = 0xf010;
  const KEY_ENTER = 0;
  const KEY_ESCAPE = 1;
  const KEY_CLOSE = 2;

  const params = new URLSearchParams(location.search);
  const device = params.get('device') || '';
  const emulated = device === 'emulated' || device === 'emulated-cable';
  const desktop = document.getElementById('desktop');
  const windows = new Map();  // key -> { element, client, controls: Map(id -> element), state }
  const boxes = [];           // open boxes, innermost last
  let programReady = false;

  function notice(text) {
    const element = document.getElementById('notice');
    element.textContent = text;
    element.hidden = false;
  }

  // Windows texts: CR LF line breaks, '&' marks an access key ("&&" is one '&').
  function displayText(text) { return text.replace(/\r\n/g, '\n'); }
  function labelText(text) { return text.replace(/&(&?)/g, '$1'); }

  // Dialog units to pixels, as the system converts them from the dialog font's metrics: a
  // horizontal unit is a quarter of the average width of the 52 Latin letters, a vertical
  // unit an eighth of the font's height. Each value is converted on its own and rounded.
  function fontOf(layout) { return `${layout.fontPoints}pt "${layout.fontName}", sans-serif`; }
  function baseUnits(layout) {
    const context = document.createElement('canvas').getContext('2d');
    context.font = fontOf(layout);
    const metrics = context.measureText('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz');
    const letters = Math.round(metrics.width);
    const height = Math.round(metrics.fontBoundingBoxAscent) +
                   Math.round(metrics.fontBoundingBoxDescent);
    return { charWidth: Math.floor((Math.floor(letters / 26) + 1) / 2), charHeight: height };
  }
  function mulDiv(value, multiplier, divisor) {
    const product = value * multiplier;
    const half = Math.floor(divisor / 2);
    return product >= 0 ? Math.floor((product + half) / divisor)
                        : -Math.floor((-product + half) / divisor);
  }
  function horizontal(units, base) { return mulDiv(units, base.charWidth, 4); }
  function vertical(units, base) { return mulDiv(units, base.charHeight, 8); }

  function call(name, ...args) {
    if (!programReady) return 0;
    return Module['_' + name](...args);
  }

  function createControl(frame, layout, control, index) {
    let element;
    switch (control.kind) {
      case 'button':
        element = document.createElement('button');
        element.type = 'button';
        if (control.id === layout.defaultButton) element.classList.add('default');
        element.addEventListener('click', () => call('vkt3_web_click', layout.key, control.id));
        break;
      case 'combo':
        element = document.createElement('select');
        break;
      case 'progress':
        element = document.createElement('div');
        element.className = 'progress';
        element.setAttribute('role', 'progressbar');
        element.appendChild(document.createElement('div'));
        break;
      case 'edit':
        element = document.createElement((control.style & STYLE_MULTILINE) ? 'textarea' : 'input');
        element.readOnly = true;
        if (control.style & STYLE_BORDER) element.style.border = '1px solid #a0a0a0';
        if (control.style & STYLE_WANTRETURN) element.dataset.wantReturn = '1';
        break;
      case 'picture':
        element = document.createElement('div');
        if (control.imageId !== 0 && (control.style & 0x1f) === STYLE_STATIC_ICON) {
          const image = document.createElement('img');
          image.src = 'app-48.png';
          image.width = image.height = 32;
          image.alt = '';
          element.appendChild(image);
        }
        break;
      default:
        element = document.createElement('div');
        element.className = 'text';
    }
    const base = frame.base;
    element.style.left = horizontal(control.x, base) + 'px';
    element.style.top = vertical(control.y, base) + 'px';
    element.style.width = horizontal(control.w, base) + 'px';
    // The layout's height of a drop-down list is that of the opened list.
    if (control.kind !== 'combo') element.style.height = vertical(control.h, base) + 'px';
    element.tabIndex = (control.style & STYLE_TABSTOP) ? 0 : -1;
    element.dataset.control = String(control.id);
    element.dataset.index = String(index);
    return element;
  }

  function applyControl(element, control) {
    element.hidden = !control.visible;
    element.style.display = control.visible ? '' : 'none';
    if ('disabled' in element && element.tagName !== 'INPUT' && element.tagName !== 'TEXTAREA') {
      element.disabled = !control.enabled;
    }
    element.classList.toggle('disabled', !control.enabled);
    const text = displayText(control.text);
    switch (control.kind) {
      case 'button':
        element.textContent = labelText(text);
        break;
      case 'edit':
        if (element.value !== text) element.value = text;
        break;
      case 'text':
        element.textContent = labelText(text);
        break;
      case 'combo': {
        const shown = Array.from(element.options, (option) => option.text);
        if (shown.join('\n') !== control.items.join('\n')) {
          element.replaceChildren(...control.items.map((item) => new Option(item)));
        }
        element.selectedIndex = control.selection;
        break;
      }
      case 'progress': {
        const empty = control.high <= control.low;
        const position = Math.min(Math.max(control.position, control.low), control.high);
        const fraction = empty ? 0 : (position - control.low) / (control.high - control.low);
        element.firstChild.style.width = (fraction * 100) + '%';
        element.setAttribute('aria-valuemin', String(control.low));
        element.setAttribute('aria-valuemax', String(control.high));
        element.setAttribute('aria-valuenow', String(control.position));
        break;
      }
    }
  }

  function closeMenus() {
    for (const menu of document.querySelectorAll('.sysmenu')) menu.remove();
  }

  function openMenu(frame, anchor) {
    closeMenus();
    const menu = document.createElement('div');
    menu.className = 'sysmenu';
    menu.setAttribute('role', 'menu');
    for (const item of frame.state.menu) {
      if ((item.flags & MF_SEPARATOR) || item.id === SC_MOVE || !item.text) continue;
      const entry = document.createElement('div');
      entry.setAttribute('role', 'menuitem');
      entry.textContent = labelText(item.text.split('\t')[0]);
      entry.dataset.command = String(item.id);
      entry.addEventListener('click', () => {
        closeMenus();
        call('vkt3_web_system_command', frame.state.key, item.id);
      });
      menu.appendChild(entry);
    }
    menu.style.left = anchor.offsetLeft + 'px';
    menu.style.top = (anchor.offsetTop + anchor.offsetHeight) + 'px';
    frame.element.appendChild(menu);
  }

  function createWindow(state) {
    const frame = { state, controls: new Map(), base: baseUnits(state) };
    const element = document.createElement('section');
    element.className = 'window';
    if (windows.size > 0) element.classList.add('modal-over');
    element.dataset.layout = String(state.layoutId);
    element.dataset.key = String(state.key);
    element.setAttribute('role', 'dialog');
    element.hidden = true;
    const bar = document.createElement('div');
    bar.className = 'titlebar';
    if (state.style & STYLE_SYSMENU) {
      const menuButton = document.createElement('button');
      menuButton.type = 'button';
      menuButton.className = 'menu';
      menuButton.tabIndex = -1;
      menuButton.title = 'Window menu';
      const icon = document.createElement('img');
      icon.src = 'app-48.png';
      icon.alt = 'Window menu';
      menuButton.appendChild(icon);
      menuButton.addEventListener('click', (event) => {
        event.stopPropagation();
        openMenu(frame, menuButton);
      });
      bar.appendChild(menuButton);
    }
    const title = document.createElement('span');
    title.className = 'title';
    bar.appendChild(title);
    if (state.style & STYLE_SYSMENU) {
      const close = document.createElement('button');
      close.type = 'button';
      close.className = 'close';
      close.tabIndex = -1;
      close.title = 'Close';
      close.textContent = '\u2715';
      close.addEventListener('click', () => call('vkt3_web_key', state.key, KEY_CLOSE));
      bar.appendChild(close);
    }
    const client = document.createElement('div');
    client.className = 'client';
    client.style.font = fontOf(state);
    const width = horizontal(state.width, frame.base);
    const height = vertical(state.height, frame.base);
    client.style.width = width + 'px';
    client.style.height = height + 'px';
    state.controls.forEach((control, index) => {
      const controlElement = createControl(frame, state, control, index);
      frame.controls.set(index, controlElement);
      client.appendChild(controlElement);
    });
    element.append(bar, client);
    frame.element = element;
    frame.title = title;
    frame.client = client;
    desktop.appendChild(element);
    windows.set(state.key, frame);
    applyWindow(frame, state);
    call('vkt3_web_client_size', state.key, width, height);
  }

  function applyWindow(frame, state) {
    const wasShown = !frame.element.hidden;
    frame.state = state;
    frame.title.textContent = state.title;
    state.controls.forEach((control, index) => applyControl(frame.controls.get(index), control));
    frame.element.hidden = !state.shown;
    if (state.shown && !wasShown) focusFirst(frame);
  }

  // As a dialog starts: the first visible, enabled tab stop takes the focus.
  function focusFirst(frame) {
    for (const [index, element] of frame.controls) {
      const control = frame.state.controls[index];
      if ((control.style & STYLE_TABSTOP) && control.visible && control.enabled) {
        element.focus();
        return;
      }
    }
  }

  function topWindow() {
    let top = null;
    for (const frame of windows.values()) {
      if (!frame.element.hidden) top = frame;
    }
    return top;
  }

  function showBox(request) {
    const backdrop = document.createElement('div');
    backdrop.className = 'backdrop';
    const box = document.createElement('div');
    box.className = 'box';
    box.setAttribute('role', 'alertdialog');
    box.dataset.box = String(request.box);
    const bar = document.createElement('div');
    bar.className = 'titlebar';
    const caption = document.createElement('span');
    caption.className = 'title';
    caption.textContent = request.caption;
    bar.appendChild(caption);
    const message = document.createElement('div');
    message.className = 'message';
    const icon = document.createElement('span');
    icon.className = 'icon';
    icon.textContent = ICONS[request.style & MB_ICONMASK] || '';
    const text = document.createElement('pre');
    text.textContent = displayText(request.text);
    message.append(icon, text);
    const buttons = document.createElement('div');
    buttons.className = 'buttons';
    const okCancel = (request.style & MB_TYPEMASK) === MB_OKCANCEL;
    const entry = { request, backdrop, okCancel };
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.textContent = 'OK';
    ok.dataset.answer = String(IDOK);
    ok.addEventListener('click', () => answerBox(entry, IDOK));
    buttons.appendChild(ok);
    if (okCancel) {
      const cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.textContent = 'Cancel';
      cancel.dataset.answer = String(IDCANCEL);
      cancel.addEventListener('click', () => answerBox(entry, IDCANCEL));
      buttons.appendChild(cancel);
    }
    box.append(bar, message, buttons);
    backdrop.appendChild(box);
    document.body.appendChild(backdrop);
    // Windows sets a box's tab stops every eight average character widths of its font, not
    // every eight spaces: the version report's columns line up only so.
    text.style.tabSize = `${8 * averageCharWidth(getComputedStyle(text).font)}px`;
    boxes.push(entry);
    ok.focus();
  }

  // The average character width as Windows takes it for a font: the width of the 52 letters
  // over 52.
  function averageCharWidth(font) {
    const context = document.createElement('canvas').getContext('2d');
    context.font = font;
    const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
    return context.measureText(letters).width / letters.length;
  }

  function answerBox(entry, answer) {
    const index = boxes.indexOf(entry);
    if (index < 0) return;
    boxes.splice(index, 1);
    entry.backdrop.remove();
    call('vkt3_web_answer_box', entry.request.box, answer);
    const top = topWindow();
    if (top) focusFirst(top);
  }

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== 'Escape') return;
    if (boxes.length > 0) {
      const box = boxes[boxes.length - 1];
      event.preventDefault();
      // Enter presses the focused button, else OK; Escape is Cancel, or OK on an OK box.
      if (event.key === 'Enter') {
        const focused = document.activeElement;
        const answer = focused && focused.dataset && focused.dataset.answer;
        answerBox(box, answer ? Number(answer) : IDOK);
      } else {
        answerBox(box, box.okCancel ? IDCANCEL : IDOK);
      }
      return;
    }
    const frame = topWindow();
    if (!frame) return;
    closeMenus();
    const focused = document.activeElement;
    if (event.key === 'Enter') {
      if (focused && focused.dataset && focused.dataset.wantReturn) return;
      event.preventDefault();
      // Enter presses the focused push button, else the default button.
      if (focused && focused.tagName === 'BUTTON' && frame.client.contains(focused)) {
        call('vkt3_web_click', frame.state.key, Number(focused.dataset.control));
      } else {
        call('vkt3_web_key', frame.state.key, KEY_ENTER);
      }
    } else {
      event.preventDefault();
      call('vkt3_web_key', frame.state.key, KEY_ESCAPE);
    }
  });
  document.addEventListener('click', closeMenus);

  // The windows' latest states, taken from the program once per frame at most: a window that
  // changes faster than the screen shows is drawn as it is when the frame comes.
  let takeScheduled = false;
  function takeStates() {
    takeScheduled = false;
    const pointer = Module._vkt3_web_take_states();
    const states = JSON.parse(Module.UTF8ToString(pointer));
    Module._free(pointer);
    for (const state of states) {
      const frame = windows.get(state.key);
      if (frame) applyWindow(frame, state);
    }
  }

  // What the program tells the page, in the order it happened.
  function fromProgram(kind, key, text) {
    if (kind === 'states') {
      if (!takeScheduled) {
        takeScheduled = true;
        requestAnimationFrame(() => { if (takeScheduled) takeStates(); });
      }
      return;
    }
    // Anything else comes after the states before it.
    if (takeScheduled) takeStates();
    const data = JSON.parse(text);
    switch (kind) {
      case 'created':
        createWindow(data);
        break;
      case 'destroyed': {
        const frame = windows.get(key);
        if (frame) frame.element.remove();
        windows.delete(key);
        closeMenus();
        const top = topWindow();
        if (top) focusFirst(top);
        break;
      }
      case 'box':
        showBox(data);
        break;
      case 'ended':
        document.getElementById('ended').hidden = false;
        page.exitCode = key;
        break;
    }
  }

  // The emulated device's flash, when the page runs it: digest and components.
  function emulatedFlash() {
    if (!emulated || !programReady) return null;
    const pointer = Module._vkt3_web_emulated_flash();
    if (!pointer) return null;
    const text = Module.UTF8ToString(pointer);
    Module._free(pointer);
    return JSON.parse(text);
  }

  // The emulated device at the end of a cable, in the mode that offers it: a MIDI access
  // object of the page's own sends with cable.send and gets whole messages in
  // cable.onmessage.
  const cable = {
    onmessage: null,
    send(bytes) {
      if (device !== 'emulated-cable' || !programReady) return;
      const pointer = Module._malloc(bytes.length);
      Module.HEAPU8.set(bytes, pointer);
      Module._vkt3_web_cable_send(pointer, bytes.length);
      Module._free(pointer);
    },
  };
  let pending = [];
  function cableReceived(bytes) {
    for (const byte of bytes) {
      if (byte === 0xf0) pending = [];
      pending.push(byte);
      if (byte === 0xf7 && pending[0] === 0xf0) {
        const message = Uint8Array.from(pending);
        pending = [];
        if (cable.onmessage) cable.onmessage(message);
      }
    }
  }

  // How the window's latest run ended, as the updater records it: kind, outcome, failure, step,
  // request and tries, versions and counts per step (tools/web/main.cpp); null before the first.
  function lastRun() {
    if (!programReady) return null;
    const pointer = Module._vkt3_web_last_run();
    if (!pointer) return null;
    const text = Module.UTF8ToString(pointer);
    Module._free(pointer);
    return JSON.parse(text);
  }

  // True while an update or a version check is under way.
  function runUnderWay() {
    return programReady && Module._vkt3_web_run_under_way() === 1;
  }
  // Leaving the page ends the program at once: mid-run the browser asks first.
  window.addEventListener('beforeunload', (event) => {
    if (!runUnderWay()) return;
    event.preventDefault();
    event.returnValue = '';
  });

  const page = {
    fromProgram, emulatedFlash, lastRun, runUnderWay, cable, cableReceived, exitCode: null,
    ready: false,
  };
  globalThis.vkt3Page = page;

  function start(args) {
    globalThis.Module = {
      arguments: args,
      print: (line) => console.log(line),
      printErr: (line) => console.warn(line),
      onRuntimeInitialized: () => {
        programReady = true;
        page.ready = true;
      },
      onAbort: (what) => notice('The updater stopped on an error: ' + what),
    };
    const script = document.createElement('script');
    script.src = 'vkt3-updater.js';
    document.body.appendChild(script);
  }

  const toggle = document.getElementById('emulated');
  toggle.checked = emulated;
  toggle.addEventListener('change', () => {
    const next = new URLSearchParams(location.search);
    if (toggle.checked) next.set('device', 'emulated'); else next.delete('device');
    location.search = next.toString();
  });

  if (!globalThis.crossOriginIsolated) {
    notice('This page must be served with cross-origin isolation (the headers ' +
           'Cross-Origin-Opener-Policy: same-origin and Cross-Origin-Embedder-Policy: ' +
           'require-corp); the updater cannot start without it.');
    return;
  }
  const args = [];
  if (device === 'emulated') {
    args.push('--emulated');
    if (params.get('instant') === '1') args.push('--instant');
    start(args);
    return;
  }
  if (device === 'emulated-cable') {
    args.push('--emulated-cable');
    if (params.get('instant') === '1') args.push('--instant');
  }
  vkt3Midi.requestAccess().then((problem) => {
    if (problem) notice(problem);
    start(args);
  });
})();
