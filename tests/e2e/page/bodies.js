// Every kind of body a page can hand fetch, sent to the command bridge straight, around the page bridge.
window.bodyKinds = {
  text: () => "{}",
  buffer: () => new Uint8Array([123, 125]).buffer,
  bytes: () => new Uint8Array([123, 125]),
  view: () => new DataView(new Uint8Array([123, 125]).buffer),
  blob: () => new Blob(["{}"]),
  jsonBlob: () => new Blob(["{}"], { type: "application/json" }),
  file: () => new File(["{}"], "a.json"),
  form: () => {
    const form = new FormData();
    form.append("a", "b");
    return form;
  },
  formFile: () => {
    const form = new FormData();
    form.append("f", new Blob(["{}"]), "f.json");
    return form;
  },
  params: () => new URLSearchParams("a=1"),
  stream: () =>
    new ReadableStream({
      start(c) {
        c.enqueue(new Uint8Array([123, 125]));
        c.close();
      },
    }),
};

// Sends each kind to `command`, with `headers`; answers each kind's status and text, or the error's name.
window.sendEveryBody = async (command, headers = {}) => {
  const answers = {};
  for (const [kind, make] of Object.entries(window.bodyKinds)) {
    try {
      const init = { method: "POST", body: make(), headers, duplex: "half" };
      const response = await fetch(`ipc://localhost/${command}`, init);
      answers[kind] = { status: response.status, text: await response.text() };
    } catch (e) {
      answers[kind] = { error: e.name };
    }
  }
  return answers;
};
