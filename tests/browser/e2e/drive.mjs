// Opens the harness page in Debian's Chromium, waits for the proxied page in its frame to finish
// its own work, and prints as JSON what the harness received and what the page could reach.
// Usage: node drive.mjs <harness url> <screenshot file>
import { execFileSync } from "node:child_process";
import { chromium } from "playwright-core";

const [harness, screenshot] = process.argv.slice(2);
const executablePath = process.env.KELDARO_CHROMIUM || execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();

const browser = await chromium.launch({
  executablePath,
  headless: true,
  // This machine's network is closed: without these Chromium keeps dialling out.
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const out = { messages: [], requests: [] };
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  page.on("request", (r) => out.requests.push(r.url()));
  await page.goto(harness);
  const frameOf = () => page.frames().find((f) => f.url().includes("/api/v1/browser/page"));
  const deadline = Date.now() + 30000;
  let frame;
  while (!(frame = frameOf()) && Date.now() < deadline) await page.waitForTimeout(50);
  if (!frame) throw new Error("no proxied frame appeared");
  await frame.waitForFunction(() => document.body && document.body.dataset.done === "1", null, { timeout: 30000 });
  await frame.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0), null, { timeout: 10000 })
    .catch(() => {});
  await page.waitForFunction(() => window.__messages.some((m) => m.data && m.data.type === "keld-navigate"), null, { timeout: 10000 })
    .catch(() => {});
  out.frameUrl = frame.url();
  out.result = await frame.evaluate(() => window.__result);
  out.page = await frame.evaluate(() => ({
    background: getComputedStyle(document.body).backgroundColor,
    images: [...document.images].map((i) => ({ id: i.id, width: i.naturalWidth, src: i.getAttribute("src") })),
    ready: window.__KELD_READY__ === true,
  }));
  out.messages = await page.evaluate(() => window.__messages);
  await page.screenshot({ path: screenshot });
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
