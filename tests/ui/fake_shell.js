// Stands in for the shell's global script interface. Commands either answer
// from `answers` (name -> {ok} or {err}) or wait until the test settles them;
// "progress" events are fired by the test through emit().
(() => {
  const fake = {
    calls: [],
    pending: [],
    answers: {},
    handlers: {},
    violations: [],
    settle(name, ok, value) {
      const index = fake.pending.findIndex((call) => call.name === name);
      if (index < 0) throw new Error("no pending call of " + name);
      const [call] = fake.pending.splice(index, 1);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    emit(name, payload) {
      for (const handler of fake.handlers[name] || []) handler({ event: name, id: 1, payload });
    },
  };
  window.__fake = fake;

  document.addEventListener("securitypolicyviolation", (event) => {
    fake.violations.push(event.violatedDirective + " " + event.blockedURI);
  });

  // The real bridge hands over JSON turned into a script value.
  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  window.kestrow = {
    commands: {
      invoke(name) {
        fake.calls.push(name);
        return new Promise((resolve, reject) => {
          const answer = fake.answers[name];
          if (answer && "ok" in answer) resolve(clone(answer.ok));
          else if (answer && "err" in answer) reject(answer.err);
          else fake.pending.push({ name, resolve: (v) => resolve(clone(v)), reject });
        });
      },
    },
    events: {
      listen(name, handler) {
        (fake.handlers[name] ||= []).push(handler);
        return Promise.resolve(1);
      },
    },
  };
})();
