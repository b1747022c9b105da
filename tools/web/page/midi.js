// The browser's Web MIDI on the page's thread, for the program's Web MIDI transport: port
// lists, ports opened by handle, whole messages sent, received bytes delivered to the program,
// and ports that go away reported.
'use strict';

globalThis.vkt3Midi = (function () {
  let access = null;
  let nextHandle = 1;
  const open = new Map();  // handle -> { kind, port }

  function ports(kind) {
    if (!access) return [];
    return Array.from((kind === 'input' ? access.inputs : access.outputs).values())
      .filter((port) => port.state !== 'disconnected');
  }

  function clean(text) { return String(text || '').replace(/[\t\r\n]/g, ' '); }

  function deliver(handle, data) {
    if (!globalThis.Module || !Module._vkt3_webmidi_received || data.length === 0) return;
    const bytes = Module._malloc(data.length);
    Module.HEAPU8.set(data, bytes);
    Module._vkt3_webmidi_received(handle, bytes, data.length);
    Module._free(bytes);
  }

  function followChanges() {
    access.onstatechange = (event) => {
      if (event.port.state !== 'disconnected') return;
      for (const [handle, entry] of open) {
        if (entry.port.id === event.port.id && globalThis.Module && Module._vkt3_webmidi_gone) {
          Module._vkt3_webmidi_gone(handle);
        }
      }
    };
  }

  return {
    // Asks for access with System Exclusive messages; resolves to an empty text, or to what
    // the user should know when there is no MIDI.
    async requestAccess() {
      if (typeof navigator.requestMIDIAccess !== 'function') {
        return 'This browser has no Web MIDI, so the updater cannot reach the device. ' +
               'Use a browser that offers Web MIDI, or try the page with the emulated device.';
      }
      try {
        access = await navigator.requestMIDIAccess({ sysex: true });
      } catch (error) {
        return 'Access to MIDI devices was refused (' + (error && error.name || error) +
               '), so the updater cannot reach the device. Allow MIDI with System Exclusive ' +
               'messages for this page in the browser\'s site settings, then reload the page.';
      }
      followChanges();
      return '';
    },
    // One line "id<TAB>name" per connected port of a direction ('input' or 'output').
    list(kind) {
      return ports(kind).map((port) => clean(port.id) + '\t' + clean(port.name) + '\n').join('');
    },
    open(kind, id) {
      const port = ports(kind).find((candidate) => clean(candidate.id) === id);
      if (!port) return -1;
      const handle = nextHandle++;
      open.set(handle, { kind, port });
      if (kind === 'input') {
        port.onmidimessage = (event) => deliver(handle, event.data);
      } else if (typeof port.open === 'function') {
        port.open().catch(() => {});
      }
      return handle;
    },
    close(handle) {
      const entry = open.get(handle);
      if (!entry) return;
      open.delete(handle);
      if (entry.kind === 'input') entry.port.onmidimessage = null;
    },
    send(handle, bytes) {
      const entry = open.get(handle);
      if (!entry || entry.kind !== 'output') return;
      try {
        entry.port.send(bytes);
      } catch (error) {
        console.warn('MIDI send failed:', error);
      }
    },
  };
})();
