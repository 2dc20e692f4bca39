// The shell's global script interface, installed before any page script.
// Calls travel as JSON text over the "kestrow" message channel with the run's
// key, which the front writes in below; answers come back as JSON text,
// rejections as Error objects whose message is the text as a JSON string.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "kestrow")) return;
  const channel = window.webkit.messageHandlers.kestrow;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const toText = String;
  const PromiseType = Promise;
  const ErrorType = Error;
  const freeze = Object.freeze;
  const define = Object.defineProperty;
  // The key is in no object and goes through no function that page code can
  // replace: the message is written around the JSON text of the name and the
  // arguments. Z85 text needs no escaping inside a JSON string.
  const head = '{"key":"' + __KESTROW_INVOKE_KEY__ + '","cmd":';

  function message(err) {
    const text = err instanceof ErrorType ? err.message : toText(err);
    try {
      const sent = parse(text);
      if (typeof sent === "string") return sent;
    } catch (e) {
      // A refusal of the engine's own.
    }
    return text;
  }

  function invoke(cmd, args) {
    return new PromiseType((resolve, reject) => {
      let text;
      try {
        // A string is written without a toJSON lookup.
        const name = stringify(toText(cmd));
        const values = args === undefined ? "{}" : stringify(args);
        text = head + name + (typeof values === "string" ? ',"args":' + values : "") + "}";
      } catch (e) {
        reject(toText(e && e.message !== undefined ? e.message : e));
        return;
      }
      post(text).then(
        (answer) => {
          try { resolve(parse(answer)); } catch (e) { reject(toText(e.message)); }
        },
        (err) => reject(message(err)));
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function unlisten(id) {
    if (!listeners.delete(id)) return PromiseType.resolve();
    return invoke("shell.event:drop-listener", { id });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return PromiseType.reject("handler is not a function");
    const id = nextId++;
    const name = toText(event);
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

  // Descriptors without a prototype: inherited "get" or "set" would change
  // their meaning.
  define(window, "__kestrow_deliver", { __proto__: null, value: deliver });
  define(window, "kestrow", {
    __proto__: null,
    value: freeze({
      commands: freeze({ invoke }),
      events: freeze({ listen }),
    }),
    enumerable: true,
  });
})();
