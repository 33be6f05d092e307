#!/usr/bin/env node
// Draws the page's images on canvases in Chromium (playwright-core) and
// writes them into page/img. GIFs are assembled from PNG frames by ffmpeg.
// Run: node page/tools/make-images.js   (needs /usr/bin/chromium and ffmpeg)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const outDir = path.join(__dirname, '..', 'img');

// Each entry draws on a 2D context of the given size. Frames: an array of
// draw functions for animated images.
const drawings = String.raw`
const BLUE = '#2180d0', DARK = '#0a5391', LIGHT = '#36a3ff', ORANGE = '#e04500', GREEN = '#4d9400';

function roundRect(g, x, y, w, h, r) {
  g.beginPath(); g.moveTo(x + r, y); g.arcTo(x + w, y, x + w, y + h, r); g.arcTo(x + w, y + h, x, y + h, r);
  g.arcTo(x, y + h, x, y, r); g.arcTo(x, y, x + w, y, r); g.closePath();
}

function logo(g, x, y) {
  // A stylised "O" with an arrow through it and the word mark.
  g.save(); g.translate(x, y);
  g.lineWidth = 5; g.strokeStyle = '#fff';
  g.beginPath(); g.arc(22, 24, 14, 0, Math.PI * 2); g.stroke();
  g.fillStyle = '#fff';
  g.beginPath(); g.moveTo(22, 14); g.lineTo(22, 29); g.lineTo(16, 29); g.lineTo(22, 37); g.lineTo(28, 29); g.lineTo(22, 29); g.fill();
  g.fillRect(19.5, 13, 5, 17);
  g.font = 'bold 17px "DejaVu Sans", sans-serif'; g.textBaseline = 'middle';
  g.fillText('orvo', 42, 18);
  g.font = '11px "DejaVu Sans", sans-serif'; g.fillStyle = '#cfe7ff';
  g.fillText('TELM', 43, 34);
  g.restore();
}

function gear(g, x, y, color) {
  g.save(); g.translate(x + 12, y + 12); g.fillStyle = color;
  for (let i = 0; i < 8; i++) { g.save(); g.rotate(i * Math.PI / 4); g.fillRect(-2.5, -11, 5, 6); g.restore(); }
  g.beginPath(); g.arc(0, 0, 7.5, 0, Math.PI * 2); g.fill();
  g.globalCompositeOperation = 'destination-out';
  g.beginPath(); g.arc(0, 0, 3.2, 0, Math.PI * 2); g.fill();
  g.restore();
}

function arrow(g, x, y, up, color) {
  g.fillStyle = color; g.beginPath();
  if (up) { g.moveTo(x + 5, y); g.lineTo(x + 10, y + 6); g.lineTo(x + 7, y + 6); g.lineTo(x + 7, y + 12); g.lineTo(x + 3, y + 12); g.lineTo(x + 3, y + 6); g.lineTo(x, y + 6); }
  else { g.moveTo(x + 3, y); g.lineTo(x + 7, y); g.lineTo(x + 7, y + 6); g.lineTo(x + 10, y + 6); g.lineTo(x + 5, y + 12); g.lineTo(x, y + 6); g.lineTo(x + 3, y + 6); }
  g.fill();
}

function signal(g, x, y, level) {
  // Five bars rising left to right; the lit ones coloured by strength.
  const colors = ['#c9c9c9', '#e04500', '#f0a000', '#c6c000', '#78b000', GREEN];
  for (let i = 0; i < 5; i++) {
    const h = 4 + i * 3, bx = x + 1 + i * 5.5;
    g.fillStyle = i < level ? colors[level] : '#c9c9c9';
    roundRect(g, bx, y + 16 - h, 4, h, 1); g.fill();
  }
}

function sprite(g) {
  logo(g, 0, 0);
  gear(g, 110, 0, '#ffffff');
  gear(g, 140, 0, '#bfe3ff');
  arrow(g, 0, 52, false, GREEN);
  arrow(g, 12, 52, true, ORANGE);
  // magnifier
  g.strokeStyle = '#7d8b95'; g.lineWidth = 2;
  g.beginPath(); g.arc(36.5, 58.5, 5, 0, Math.PI * 2); g.stroke();
  g.lineWidth = 2.6; g.beginPath(); g.moveTo(40.5, 62.5); g.lineTo(45, 67); g.stroke();
  // clear cross (grey) and close cross (white)
  const cross = (cx, cy, color) => { g.strokeStyle = color; g.lineWidth = 2.2; g.lineCap = 'round';
    g.beginPath(); g.moveTo(cx + 3, cy + 3); g.lineTo(cx + 11, cy + 11); g.moveTo(cx + 11, cy + 3); g.lineTo(cx + 3, cy + 11); g.stroke(); g.lineCap = 'butt'; };
  g.fillStyle = '#b9c4cc'; g.beginPath(); g.arc(57, 59, 7, 0, Math.PI * 2); g.fill();
  cross(50, 52, '#fff');
  // caret
  g.fillStyle = DARK; g.beginPath(); g.moveTo(70, 52); g.lineTo(80, 52); g.lineTo(75, 58); g.fill();
  cross(90, 52, '#fff');
  // folder icon for the download-folder field
  g.fillStyle = '#e8b13a'; roundRect(g, 0, 82, 16, 12, 1.5); g.fill();
  g.fillStyle = '#f6c95a'; roundRect(g, 0, 80, 7, 4, 1); g.fill(); roundRect(g, 0, 85, 16, 9, 1.5); g.fill();
  signal(g, 0, 172, 5);
  [209, 231, 253, 275, 297].forEach((y, level) => signal(g, 0, y, level));
}

function background(g, w, h) {
  const sky = g.createLinearGradient(0, 0, 0, h);
  sky.addColorStop(0, '#cfe6f7'); sky.addColorStop(0.55, '#e9f3fa'); sky.addColorStop(1, '#f0f0f0');
  g.fillStyle = sky; g.fillRect(0, 0, w, h);
  // soft waves
  const waves = [['rgba(33,128,208,0.16)', 150, 26], ['rgba(54,163,255,0.14)', 175, 20], ['rgba(10,83,145,0.10)', 205, 30]];
  waves.forEach(([color, base, amp], k) => {
    g.fillStyle = color; g.beginPath(); g.moveTo(0, h);
    for (let x = 0; x <= w; x += 8) g.lineTo(x, base + Math.sin(x / (90 + k * 25) + k) * amp);
    g.lineTo(w, h); g.closePath(); g.fill();
  });
  // faint network of nodes: peers sharing pieces
  let seed = 7; const rnd = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const pts = []; for (let i = 0; i < 26; i++) pts.push([rnd() * w, 8 + rnd() * 120]);
  g.strokeStyle = 'rgba(33,128,208,0.15)'; g.lineWidth = 1;
  pts.forEach((p, i) => pts.forEach((q, j) => { if (j > i && Math.hypot(p[0] - q[0], p[1] - q[1]) < 140) { g.beginPath(); g.moveTo(p[0], p[1]); g.lineTo(q[0], q[1]); g.stroke(); } }));
  g.fillStyle = 'rgba(33,128,208,0.28)';
  pts.forEach(p => { g.beginPath(); g.arc(p[0], p[1], 2.5, 0, Math.PI * 2); g.fill(); });
  // melt into the page colour at the bottom edge
  const fade = g.createLinearGradient(0, h - 110, 0, h);
  fade.addColorStop(0, 'rgba(240,240,240,0)'); fade.addColorStop(1, 'rgba(240,240,240,1)');
  g.fillStyle = fade; g.fillRect(0, h - 110, w, 110);
}

function fileTypes(g) {
  // Four 52x58 cells: Audio, Video, Docs, Other.
  const cell = (i, color, glyph) => {
    const x = i * 52 + 12, y = 13;
    g.fillStyle = color; roundRect(g, x, y, 28, 32, 3); g.fill();
    g.fillStyle = 'rgba(255,255,255,0.35)'; g.beginPath(); g.moveTo(x + 19, y); g.lineTo(x + 28, y + 9); g.lineTo(x + 19, y + 9); g.fill();
    g.fillStyle = '#fff'; g.strokeStyle = '#fff'; glyph(x, y);
  };
  cell(0, '#8e44ad', (x, y) => { // note
    g.beginPath(); g.arc(x + 10, y + 23, 3.2, 0, Math.PI * 2); g.fill(); g.beginPath(); g.arc(x + 19, y + 21, 3.2, 0, Math.PI * 2); g.fill();
    g.lineWidth = 1.8; g.beginPath(); g.moveTo(x + 13, y + 23); g.lineTo(x + 13, y + 11); g.lineTo(x + 22, y + 9); g.lineTo(x + 22, y + 21); g.stroke(); });
  cell(1, '#d35400', (x, y) => { // play triangle in a frame
    g.lineWidth = 1.5; g.strokeRect(x + 5, y + 11, 18, 14);
    g.beginPath(); g.moveTo(x + 11, y + 14); g.lineTo(x + 18, y + 18); g.lineTo(x + 11, y + 22); g.fill(); });
  cell(2, '#2180d0', (x, y) => { // text lines
    for (let k = 0; k < 4; k++) g.fillRect(x + 6, y + 12 + k * 4.5, k === 3 ? 10 : 16, 2); });
  cell(3, '#7f8c8d', (x, y) => { // box
    g.lineWidth = 1.6; g.strokeRect(x + 7, y + 13, 14, 12); g.beginPath(); g.moveTo(x + 7, y + 17); g.lineTo(x + 21, y + 17); g.stroke(); g.fillRect(x + 12, y + 13, 4, 4); });
}

function noThumb(g, kind) {
  const grad = g.createLinearGradient(0, 0, 130, 130);
  grad.addColorStop(0, kind === 'audio' ? '#4a2a63' : '#5a2a12'); grad.addColorStop(1, '#1d2b36');
  g.fillStyle = grad; g.fillRect(0, 0, 130, 130);
  g.fillStyle = 'rgba(255,255,255,0.75)'; g.strokeStyle = 'rgba(255,255,255,0.75)';
  if (kind === 'audio') {
    g.beginPath(); g.arc(50, 84, 11, 0, Math.PI * 2); g.fill(); g.beginPath(); g.arc(84, 78, 11, 0, Math.PI * 2); g.fill();
    g.lineWidth = 6; g.beginPath(); g.moveTo(58, 84); g.lineTo(58, 40); g.lineTo(92, 33); g.lineTo(92, 78); g.stroke();
  } else {
    g.lineWidth = 4; roundRect(g, 28, 38, 74, 54, 4); g.stroke();
    for (let k = 0; k < 4; k++) { g.fillRect(33 + k * 18, 42, 8, 5); g.fillRect(33 + k * 18, 83, 8, 5); }
    g.beginPath(); g.moveTo(56, 53); g.lineTo(76, 65); g.lineTo(56, 77); g.fill();
  }
}

function playButton(g) {
  g.fillStyle = 'rgba(0,0,0,0.55)'; g.beginPath(); g.arc(24, 24, 23, 0, Math.PI * 2); g.fill();
  g.strokeStyle = '#fff'; g.lineWidth = 2.5; g.beginPath(); g.arc(24, 24, 21, 0, Math.PI * 2); g.stroke();
  g.fillStyle = '#fff'; g.beginPath(); g.moveTo(19, 14); g.lineTo(34, 24); g.lineTo(19, 34); g.fill();
}

// 20x40 two-state icons: normal on top, hover below.
function actionIcon(g, kind) {
  [[0, '#5d6d78'], [20, BLUE]].forEach(([oy, color]) => {
    g.fillStyle = color; g.strokeStyle = color;
    if (kind === 'play') { g.beginPath(); g.moveTo(6, oy + 4); g.lineTo(16, oy + 10); g.lineTo(6, oy + 16); g.fill(); }
    if (kind === 'pause') { g.fillRect(5, oy + 4, 3.5, 12); g.fillRect(11.5, oy + 4, 3.5, 12); }
    if (kind === 'open') { roundRect(g, 2, oy + 6, 16, 11, 1.5); g.fill(); roundRect(g, 2, oy + 4, 7, 4, 1); g.fill();
      g.fillStyle = '#fff'; g.fillRect(4, oy + 9, 12, 1.5); }
    if (kind === 'delete') { g.fillRect(4, oy + 4, 12, 2); g.fillRect(8, oy + 2, 4, 2); roundRect(g, 5, oy + 7, 10, 11, 1.5); g.fill();
      g.fillStyle = '#fff'; g.fillRect(7.5, oy + 9, 1.3, 7); g.fillRect(11.2, oy + 9, 1.3, 7); }
  });
}

function topArrow(g) { g.fillStyle = '#333'; g.beginPath(); g.moveTo(0, 6); g.lineTo(6, 0); g.lineTo(12, 6); g.fill(); }

function spinner(g, size, frame, frames, color) {
  const c = size / 2, r = size * 0.36;
  for (let i = 0; i < 8; i++) {
    const a = (i / 8) * Math.PI * 2 - Math.PI / 2;
    const age = (i - frame + frames) % frames;
    g.globalAlpha = 0.2 + 0.8 * (age === 0 ? 1 : Math.max(0, 1 - age / 7));
    g.fillStyle = color; g.beginPath(); g.arc(c + Math.cos(a) * r, c + Math.sin(a) * r, size * 0.09, 0, Math.PI * 2); g.fill();
  }
  g.globalAlpha = 1;
}

function updateBar(g, frame) {
  g.fillStyle = '#b9d3dd'; roundRect(g, 0, 2, 120, 8, 4); g.fill();
  g.save(); roundRect(g, 0, 2, 120, 8, 4); g.clip();
  g.fillStyle = BLUE; const x = (frame * 10) % 160 - 40; roundRect(g, x, 2, 40, 8, 4); g.fill(); g.restore();
}

function social(g, kind) {
  g.fillStyle = '#fff';
  if (kind === 'facebook') { g.font = 'bold 19px "DejaVu Sans", sans-serif'; g.textAlign = 'center'; g.textBaseline = 'middle'; g.fillText('f', 14.5, 15.5); }
  if (kind === 'twitter') { g.font = 'bold 17px "DejaVu Sans", sans-serif'; g.textAlign = 'center'; g.textBaseline = 'middle'; g.fillText('t', 14.5, 15); }
  if (kind === 'gplus') { g.font = 'bold 12px "DejaVu Sans", sans-serif'; g.textAlign = 'center'; g.textBaseline = 'middle'; g.fillText('g+', 14, 14.5); }
}
function socialCircle(g) { g.fillStyle = DARK; g.beginPath(); g.arc(14, 14, 14, 0, Math.PI * 2); g.fill(); }
`;

const images = [
  { name: 'orvo-telm-sprite.png', w: 200, h: 320, draw: 'sprite(g)' },
  { name: 'orvo-bg.jpg', w: 800, h: 330, draw: 'background(g, 800, 330)', type: 'image/jpeg' },
  { name: 'file-types.png', w: 208, h: 58, draw: 'fileTypes(g)' },
  { name: 'no-thumb-audio.png', w: 130, h: 130, draw: 'noThumb(g, "audio")' },
  { name: 'no-thumb-video.png', w: 130, h: 130, draw: 'noThumb(g, "video")' },
  { name: 'play-icon.png', w: 48, h: 48, draw: 'playButton(g)' },
  { name: 'top-arrow.png', w: 12, h: 6, draw: 'topArrow(g)' },
  { name: 'facebook-icon.png', w: 28, h: 28, draw: 'social(g, "facebook")' },
  { name: 'twitter-icon.png', w: 28, h: 28, draw: 'social(g, "twitter")' },
  { name: 'gplus-icon.png', w: 28, h: 28, draw: 'social(g, "gplus")' },
  { name: 'social-circle.png', w: 28, h: 28, draw: 'socialCircle(g)' },
  { name: 'play-icon.gif', w: 20, h: 40, draw: 'actionIcon(g, "play")' },
  { name: 'pause-icon.gif', w: 20, h: 40, draw: 'actionIcon(g, "pause")' },
  { name: 'open-icon.gif', w: 20, h: 40, draw: 'actionIcon(g, "open")' },
  { name: 'delete-icon.gif', w: 20, h: 40, draw: 'actionIcon(g, "delete")' },
  { name: 'input-loader.gif', w: 16, h: 16, frames: 8, delay: 10, draw: 'spinner(g, 16, f, 8, "#2180d0")' },
  { name: 'update-loader.gif', w: 120, h: 12, frames: 16, delay: 6, draw: 'updateBar(g, f)' },
];

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  const userDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-img-'));
  const context = await chromium.launchPersistentContext(userDir, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const page = await context.newPage();
  await page.setContent('<html><body></body></html>');
  await page.addScriptTag({ content: drawings });
  try {
    for (const img of images) {
      const frames = img.frames || 1;
      const urls = await page.evaluate(({ w, h, draw, frames, type }) => {
        const out = [];
        for (let f = 0; f < frames; f++) {
          const c = document.createElement('canvas'); c.width = w; c.height = h;
          const g = c.getContext('2d');
          new Function('g', 'f', draw)(g, f);
          out.push(c.toDataURL(type || 'image/png', 0.9));
        }
        return out;
      }, { w: img.w, h: img.h, draw: img.draw, frames, type: img.type });
      const target = path.join(outDir, img.name);
      const buffers = urls.map(u => Buffer.from(u.split(',')[1], 'base64'));
      if (img.name.endsWith('.gif')) {
        const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvo-gif-'));
        buffers.forEach((b, i) => fs.writeFileSync(path.join(tmp, `f${String(i).padStart(3, '0')}.png`), b));
        execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-framerate', String(100 / (img.delay || 10)),
          '-i', path.join(tmp, 'f%03d.png'), '-filter_complex',
          'split[a][b];[a]palettegen=reserve_transparent=1:stats_mode=full[p];[b][p]paletteuse=alpha_threshold=100',
          '-loop', '0', target]);
        fs.rmSync(tmp, { recursive: true, force: true });
      } else {
        fs.writeFileSync(target, buffers[0]);
      }
      console.log('wrote', img.name);
    }
  } finally {
    await context.close();
    fs.rmSync(userDir, { recursive: true, force: true });
  }
}

main().catch(e => { console.error(e); process.exit(1); });
