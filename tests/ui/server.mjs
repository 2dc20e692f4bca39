// Serves the ui folder on 127.0.0.1 as the shell does: three files, each with
// the window's content security policy plus the script's hash source.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

export const POLICY = "default-src 'self'; style-src 'self'; script-src 'self'";

const TYPES = {
  "/index.html": "text/html; charset=utf-8",
  "/main.js": "text/javascript; charset=utf-8",
  "/style.css": "text/css; charset=utf-8",
};

export function scriptHash(uiDir) {
  const digest = createHash("sha256").update(readFileSync(join(uiDir, "main.js"))).digest("base64");
  return `'sha256-${digest}'`;
}

export async function startServer(uiDir) {
  const policy = POLICY + " " + scriptHash(uiDir);
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const key = path === "/" ? "/index.html" : path;
    if (!(key in TYPES)) {
      response.writeHead(404, { "Content-Security-Policy": policy }).end();
      return;
    }
    response.writeHead(200, {
      "Content-Type": TYPES[key],
      "Content-Security-Policy": policy,
      "Cache-Control": "no-store",
    });
    response.end(readFileSync(join(uiDir, key.slice(1))));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    policy,
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
