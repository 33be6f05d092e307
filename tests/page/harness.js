// Loads the page in Debian's Chromium from its own files on a loopback
// server, with a window.external stand-in that answers like the native side
// and records every call. Requests to any other host never leave the
// browser: a test may answer them itself (fake()), all others are aborted.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');

const root = path.resolve(__dirname, '..', '..');
const pageDir = path.join(root, 'page');
const { chromium } = require(path.join(pageDir, 'node_modules', 'playwright-core'));
const artifacts = process.env.ORVO_PAGE_ARTIFACTS || path.join(root, 'test-artifacts', 'page');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
    '.png': 'image/png', '.gif': 'image/gif', '.jpg': 'image/jpeg' };
const VENDOR = {
    '/js/jquery_min.js': path.join(pageDir, 'node_modules', 'jquery', 'dist', 'jquery.min.js'),
    '/js/json3.min.js': path.join(pageDir, 'node_modules', 'json3', 'lib', 'json3.min.js'),
};

function startServer() {
    const server = http.createServer((req, res) => {
        const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
        const file = VENDOR[urlPath] || path.join(pageDir, path.normalize(urlPath).replace(/^(\.\.[/\\])+/, ''));
        if (!file.startsWith(pageDir) || file.includes('node_modules' + path.sep + 'playwright') ||
            !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
            res.writeHead(404);
            res.end();
            return;
        }
        res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before its scripts: the native side's answers.
function installExternal(cfg) {
    // As in the host, frames have no bridge.
    if (window !== window.top) return;
    const calls = [];
    let nextRequest = 0;
    let torrents = cfg.torrents === undefined ? '' : cfg.torrents;
    const settings = cfg.settings;
    let settingsText = typeof settings === 'string' ? settings : JSON.stringify(settings) + '\n';
    const isObj = v => v !== null && typeof v === 'object' && !Array.isArray(v);
    const parse = t => { try { const v = JSON.parse(t); return isObj(v) ? v : undefined; } catch (e) { return undefined; } };
    const one = args => args.length === 1 && typeof args[0] === 'string' && args[0] !== '';
    const methods = {
        Show() {}, SetTitle() {}, LogError() {},
        Search() {},
        AddTorrent(...a) {
            if (!one(a)) return undefined;
            const r = parse(a[0]);
            if (!r || typeof r.id !== 'string' || r.id === '' || typeof r.category !== 'string' ||
                r.category === '' || typeof r.folder !== 'string') return undefined;
            return String(nextRequest++);
        },
        StopTorrent() {}, ResumeTorrent() {}, RemoveTorrent() {},
        OpenContainingFolder() {}, OpenFileDefault() {},
        GetTorrentsList() { return torrents; },
        SetTorrentsList(...a) { if (!one(a)) return undefined; torrents = a[0]; return 'saved'; },
        GetLocalNotifications() { return ''; },
        SetLocalNotifications(...a) { return one(a) ? 'saved' : undefined; },
        GetLocalSettings() { return settingsText; },
        SetLocalSettings(...a) {
            if (!one(a)) return undefined;
            const r = parse(a[0]);
            if (!r) return undefined;
            // A folder the program cannot write: nothing is stored.
            if (cfg.settingsUnwritable) return '';
            const cur = parse(settingsText) || {};
            const int = v => typeof v === 'number' && Number.isInteger(v);
            if (int(r.downloadSpeed)) cur.downloadSpeed = r.downloadSpeed;
            if (int(r.uploadSpeed)) cur.uploadSpeed = r.uploadSpeed;
            for (const k of ['downloadFolder', 'lastCheckForUpdate', 'updateInterval']) {
                if (typeof r[k] === 'string') cur[k] = r[k];
            }
            for (const k of ['enableSystemTray', 'enableVPNTraffic']) {
                if (typeof r[k] === 'boolean') cur[k] = r[k] ? 1 : 0;
            }
            settingsText = JSON.stringify(cur) + '\n';
            return 'saved';
        },
        GetPlayItems() { return true; },
        SetDefaultApp() {}, IsDefaultApp() { return cfg.isDefaultApp; },
        SetStartupApp() {}, IsStartupApp() { return cfg.isStartupApp; },
        SetDownloadFolder() { return true; },
        GetDefaultDownloadFolder() { return cfg.defaultFolder; },
        DownloadAndInstall() {},
        GetCurrentVersion() { return cfg.version; },
        PauseSession(...a) { return one(a) ? true : undefined; },
        ShowMainWindow() {},
    };
    const ext = {};
    Object.keys(methods).forEach(name => {
        ext[name] = function (...args) {
            const result = methods[name](...args);
            calls.push({ name, args, result });
            return result;
        };
    });
    Object.defineProperty(window, 'external', { value: ext, writable: true, configurable: true });
    window.__calls = calls;
    window.__xss = [];
}

const DEFAULTS = {
    settings: { downloadFolder: '/home/user/Downloads/Orvo Telm', downloadSpeed: 0, enableSystemTray: 1,
        enableVPNTraffic: 0, lastCheckForUpdate: String(Math.floor(Date.now() / 1000)), uploadSpeed: 0 },
    torrents: '',
    version: '1.3.0.3',
    defaultFolder: '/home/user/Downloads/Orvo Telm',
    isDefaultApp: true,
    isStartupApp: false,
};

class Session {
    async start() {
        this.server = await startServer();
        this.base = `http://127.0.0.1:${this.server.address().port}`;
        this.browser = await chromium.launch({
            executablePath: '/usr/bin/chromium',
            headless: true,
            // The host lets its page read the outside services without CORS
            // headers, as the page's original browser did; this is the
            // nearest the test browser comes to that.
            args: ['--disable-web-security', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'],
        });
        return this;
    }

    async stop() {
        if (this.browser) await this.browser.close();
        if (this.server) await new Promise(r => this.server.close(r));
    }

    // Opens the page; options override the native answers; fakes answer
    // outside addresses: [{ match: RegExp, body, contentType, status }].
    async open(options = {}) {
        const cfg = Object.assign({}, DEFAULTS, options);
        const context = await this.browser.newContext({ viewport: { width: 800, height: 610 } });
        const fakes = options.fakes || [];
        const requests = [];
        await context.route('**/*', route => {
            const url = route.request().url();
            if (url.startsWith(this.base + '/')) return route.continue();
            requests.push(url);
            const fake = fakes.find(f => f.match.test(url));
            if (!fake) return route.abort('internetdisconnected');
            const body = typeof fake.body === 'function' ? fake.body(url) : fake.body;
            // As a plain file server answers: no CORS headers.
            return route.fulfill({ status: fake.status || 200, contentType: fake.contentType || 'application/json', body });
        });
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', e => errors.push(String(e)));
        if (options.clock) await page.clock.install({ time: options.clock });
        await page.addInitScript(installExternal, cfg);
        await page.goto(this.base + '/main.html');
        await page.waitForFunction(() => typeof tabDownload !== 'undefined' && tabDownload !== undefined);
        return { page, context, requests, errors, calls: name => calls(page, name) };
    }
}

async function calls(page, name) {
    const all = await page.evaluate(() => window.__calls.map(c => ({ name: c.name, args: c.args, result: c.result })));
    return name ? all.filter(c => c.name === name) : all;
}

async function screenshot(page, name) {
    fs.mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, name + '.png') });
}

// The shown elements matching `selector` whose box is not wholly inside the
// window, as "selector#index [left,top,right,bottom]"; [] when all are in.
// With `across`, only left and right count (rows of a list that scrolls).
function outsideWindow(page, selector, across = false) {
    return page.evaluate(([sel, onlyAcross]) => [...document.querySelectorAll(sel)].flatMap((el, i) => {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return [];
        const inside = r.left >= 0 && r.right <= window.innerWidth &&
            (onlyAcross || (r.top >= 0 && r.bottom <= window.innerHeight));
        return inside ? [] : [`${sel}#${i} [${[r.left, r.top, r.right, r.bottom].map(Math.round)}]`];
    }), [selector, across]);
}

function item(fields) {
    return Object.assign({
        id: '0', url: '', key: '', category: 'Video', containingFolder: '/dl', folder: '/dl', file: '',
        percent: 0, size: '1048576', downSpeed: 0, upSpeed: 0, eta: '', peers: 0, seeders: 0,
        leechers: 0, ratio: '0.00', name: 'Item', paused: false, error: '',
    }, fields);
}

module.exports = { Session, screenshot, item, outsideWindow, os };
