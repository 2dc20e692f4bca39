// The shell's global script interface, installed before any page script.
// Calls travel as JSON text over the "kestrow" message channel with the run's
// key, which the front writes in below; answers come back as JSON text,
// rejections as Error objects whose message is the plain text.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "kestrow")) return;
  const key = __KESTROW_INVOKE_KEY__;
  const channel = window.webkit.messageHandlers.kestrow;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = stringify({ key, cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject(String(e && e.message !== undefined ? e.message : e));
        return;
      }
      post(text).then(
        (answer) => {
          try { resolve(parse(answer)); } catch (e) { reject(String(e.message)); }
        },
        (err) => reject(err instanceof Error ? err.message : String(err)));
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function unlisten(id) {
    if (!listeners.delete(id)) return Promise.resolve();
    return invoke("shell.event:drop-listener", { id });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler is not a function");
    const id = nextId++;
    const name = String(event);
    listeners.set(id, { name, handler });
    return invoke("shell.event:add-listener", { event: name, id }).then(
      () => () => unlisten(id),
      (e) => { listeners.delete(id); throw e; });
  }

  // The shell hands over every pending event in one call, in emission order.
  function deliver(batch) {
    for (const [name, payload] of batch) {
      for (const [id, entry] of listeners) {
        if (entry.name !== name) continue;
        try {
          entry.handler({ event: name, id, payload });
        } catch (e) {
          queueMicrotask(() => { throw e; });
        }
      }
    }
  }

  Object.defineProperty(window, "__kestrow_deliver", { value: deliver });
  Object.defineProperty(window, "kestrow", {
    value: Object.freeze({
      commands: Object.freeze({ invoke }),
      events: Object.freeze({ listen }),
    }),
    enumerable: true,
  });
})();
