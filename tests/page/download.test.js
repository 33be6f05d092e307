'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Session, screenshot, item, outsideWindow } = require('./harness');

let session;
before(async () => { session = await new Session().start(); });
after(async () => { await session.stop(); });

const show = (page, items) => page.evaluate(t => ShowDownload(t), JSON.stringify(items));
const savedList = async calls => {
    const saves = await calls('SetTorrentsList');
    return saves.length ? JSON.parse(saves[saves.length - 1].args[0]) : undefined;
};

test('signal level from seeders and leechers', async () => {
    const { page } = await session.open();
    const cases = [[0, 0, 0], [0, 9, 0], [10, 3, 2], [10, 10, 5], [10, 25, 5], [10, 1, 1], [10, 5, 3], [4, 1, 1], [10, 9, 5]];
    for (const [i, [seeders, leechers]] of cases.entries()) {
        await show(page, [item({ id: String(i), key: 'k' + i, seeders, leechers })]);
    }
    const levels = await page.evaluate(n => {
        const out = [];
        for (let i = 0; i < n; i++) {
            const m = /signal_(\d)/.exec($('#download_torrent_' + i + ' .signal').attr('class'));
            out.push(m ? Number(m[1]) : -1);
        }
        return out;
    }, cases.length);
    assert.deepEqual(levels, cases.map(c => c[2]));
    // A later update replaces the level, it does not add a second class.
    await show(page, [item({ id: '2', key: 'k2', seeders: 0, leechers: 3 })]);
    assert.equal(await page.getAttribute('#download_torrent_2 .signal', 'class'), 'signal signal_0');
    assert.equal(await page.textContent('#download_torrent_2 .peers'), '3');
    await page.context().close();
});

test('a lower percent never moves the bar back; 100 completes the row', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [item({ id: '0', key: 'aa', percent: 40 })]);
    await show(page, [item({ id: '0', key: 'aa', percent: 12 })]);
    assert.equal(await page.textContent('#download_torrent_0 .percentage'), '40%');
    assert.equal(await page.evaluate(() => $('#download_torrent_0 .loaded')[0].style.width), '40%');
    await show(page, [item({ id: '0', key: 'aa', percent: 55, downSpeed: 2048, upSpeed: 1024, eta: '1m 5s', size: '1073741824' })]);
    assert.equal(await page.textContent('#download_torrent_0 .percentage'), '55%');
    assert.equal(await page.textContent('#download_torrent_0 .download-speed'), '2 KB/s');
    assert.equal(await page.textContent('#download_torrent_0 .upload-speed'), '1 KB/s');
    assert.equal(await page.textContent('#download_torrent_0 .speeds .size'), '1 GB');
    assert.equal(await page.textContent('#download_torrent_0 .eta'), 'ETA: 1m 5s');
    assert.ok(await page.isVisible('#download_torrent_0 .torrent-pause'));
    await show(page, [item({ id: '0', key: 'aa', percent: 100, containingFolder: '/dl/Item' })]);
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('completed')));
    assert.ok(await page.isVisible('#download_torrent_0 .torrent-open'));
    assert.ok(!(await page.isVisible('#download_torrent_0 .torrent-pause')));
    // Once shown at 100 the row stays completed even if a recheck says less.
    await show(page, [item({ id: '0', key: 'aa', percent: 97 })]);
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('completed')));
    assert.equal(await page.textContent('#download_torrent_0 .percentage'), '100%');
    await page.context().close();
});

test('restore: keyless entries dropped and saved, the rest re-added with their state', async () => {
    const list = [
        { name: 'no key 1', url: 'http://a/1.torrent' },
        { name: 'no key 2', key: '' },
        { key: 'k1', name: 'Done', category: 'Video', file: '/store/done.torrent', url: '', folder: '/dl',
            containingFolder: '/dl/Done', paused: false, percent: 100, badge_info: { added: 0, completed: 0 } },
        { key: 'k2', name: 'Paused', category: 'Audio', file: '/store/paused.torrent', url: 'magnet:?xt=urn:btih:k2',
            folder: '', paused: true, percent: 30, badge_info: { added: 0 } },
        // Closed before the magnet's metadata came: no file yet.
        { key: 'k3', name: 'k3', category: 'Other', file: '', url: 'magnet:?xt=urn:btih:k3', folder: '/dl',
            containingFolder: '', paused: false, badge_info: { added: 0 } },
    ];
    const { page, calls } = await session.open({ torrents: JSON.stringify(list) });
    const saved = await savedList(calls);
    assert.deepEqual(saved.map(e => e.key), ['k1', 'k2', 'k3']);
    const adds = (await calls('AddTorrent')).map(c => JSON.parse(c.args[0]));
    assert.deepEqual(adds, [
        { id: '/store/done.torrent', category: 'Video', folder: '/dl', completedAtInit: true },
        { id: '/store/paused.torrent', category: 'Audio', folder: '', completedAtInit: false },
        { id: 'magnet:?xt=urn:btih:k3', category: 'Other', folder: '/dl', completedAtInit: false },
    ]);
    assert.deepEqual((await calls('StopTorrent')).map(c => c.args), [['1']]);
    await page.click('#tabs a[tab="download"]');
    assert.equal(await page.textContent('#download_torrent_0 .torrent-name'), 'Done');
    assert.equal(await page.textContent('#download_torrent_1 .percentage'), '30%');
    assert.ok(await page.isVisible('#download_torrent_1 .torrent-start'));
    assert.equal(await page.textContent('#download_torrent_2 .torrent-name'), 'k3');
    assert.equal(await page.evaluate(() => UI.downloadTabRows), 3);
    assert.ok(!(await page.isVisible('#no_downloads')));
    await page.context().close();
});

test('restore: the first reports of the re-adds correct the list in one write, or the hold ends at its bound', async () => {
    // Entries a start corrects (relisted from the store): no folder, no badge yet.
    const list = ['r0', 'r1', 'r2'].map(key => ({ key, name: key, category: 'Other', file: '/store/' + key + '.torrent',
        url: '', folder: '', containingFolder: '', paused: false, badge_info: {} }));
    const { page, calls } = await session.open({ torrents: JSON.stringify(list), clock: Date.now() });
    const first = id => item({ id, key: 'r' + id, name: 'r' + id, category: 'Other', folder: '/dl', containingFolder: '/dl',
        file: '/store/r' + id + '.torrent' });
    // Each add reports on its own, as the add threads post their first items.
    await show(page, [first('0')]);
    await show(page, [first('1')]);
    assert.equal((await calls('SetTorrentsList')).length, 0, 'the list was written before every re-add reported');
    await show(page, [first('2')]);
    assert.equal((await calls('SetTorrentsList')).length, 1);
    const saved = await savedList(calls);
    assert.deepEqual(saved.map(e => [e.key, e.folder]), [['r0', '/dl'], ['r1', '/dl'], ['r2', '/dl']]);
    // Later changes are written as they come.
    await show(page, [item({ id: '1', key: 'r1', name: 'r1', category: 'Other', percent: 40 })]);
    assert.equal((await calls('SetTorrentsList')).length, 2);
    await page.context().close();

    // One re-add never reports (the same torrent listed twice): the others'
    // corrections are written once the hold's bound has passed.
    const again = await session.open({ torrents: JSON.stringify(list), clock: Date.now() });
    await show(again.page, [first('0')]);
    await show(again.page, [first('2')]);
    assert.equal((await again.calls('SetTorrentsList')).length, 0);
    await again.page.clock.runFor(31000);
    assert.equal((await again.calls('SetTorrentsList')).length, 1);
    assert.deepEqual((await savedList(again.calls)).map(e => e.folder), ['/dl', '', '/dl']);
    await again.page.context().close();
});

test('restore of an unreadable list starts empty and does not overwrite the file', async () => {
    for (const text of ['', '{broken', '{"a":1}']) {
        const { page, calls } = await session.open({ torrents: text });
        assert.deepEqual(await page.evaluate(() => UI.downloadList), []);
        assert.equal((await calls('SetTorrentsList')).length, 0);
        await page.click('#tabs a[tab="download"]');
        assert.ok(await page.isVisible('#no_downloads'));
        await page.context().close();
    }
});

test('badges: set off the downloads tab, cleared on showing it, row highlight gone 2 s later', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="play"]');
    await show(page, [item({ id: '0', key: 'a1', percent: 100, category: 'ondrop', name: 'First' })]);
    await show(page, [item({ id: '1', key: 'a2', percent: 20, name: 'Second' })]);
    await show(page, [item({ id: '1', key: 'a2', percent: 25, name: 'Second' })]);
    assert.equal(await page.textContent('#tabs a[tab="download"] .badge'), '2');
    assert.ok(await page.isVisible('#tabs a[tab="download"] .badge'));
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('badged')));
    let list = await savedList(calls);
    assert.deepEqual(list.map(e => e.badge_info), [{ completed: 1 }, { added: 1 }]);
    // "ondrop" is filed and shown as Other.
    assert.equal(list[0].category, 'Other');
    assert.equal(await page.getAttribute('#download_torrent_0 .torrent-type', 'title'), 'Other');
    await screenshot(page, 'download-badged');

    await page.click('#tabs a[tab="download"]');
    assert.ok(!(await page.isVisible('#tabs a[tab="download"] .badge')));
    list = await savedList(calls);
    assert.deepEqual(list.map(e => e.badge_info), [{ completed: 0 }, { added: 0 }]);
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('badged')), 'highlight stays at first');
    await page.waitForTimeout(1500);
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('badged')));
    await page.waitForFunction(() => $('tr.badged').length === 0, null, { timeout: 2000 });

    // On the downloads tab new events are seen at once: no badge.
    await show(page, [item({ id: '2', key: 'a3', percent: 5, name: 'Third' })]);
    assert.ok(!(await page.isVisible('#tabs a[tab="download"] .badge')));
    list = await savedList(calls);
    assert.deepEqual(list[2].badge_info, { added: 0 });
    await page.context().close();
});

test('delete with the box checked removes files; unchecked keeps them; list and rows follow', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [item({ id: '0', key: 'd0', percent: 100, name: 'Done', url: 'http://t/done.torrent' })]);
    await show(page, [item({ id: '1', key: 'd1', percent: 30, name: 'Half' })]);
    await show(page, [item({ id: '2', key: 'd2', percent: 10, name: 'Tenth' })]);
    await page.hover('#download_torrent_0');
    await page.click('#download_torrent_0 .torrent-delete');
    assert.equal(await page.evaluate(() => $('#delete_alert').css('display')), 'block');
    assert.equal(await page.evaluate(() => $('#delete_alert')[0].style.display), 'table-row');
    await screenshot(page, 'download-delete');
    await page.check('#remove_from_computer');
    await page.click('#delete_alert .yes');
    assert.deepEqual((await calls('RemoveTorrent')).map(c => c.args), [['0', 'true']]);
    assert.ok(!(await page.isVisible('#download_torrent_0')));
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('deleted')));
    assert.deepEqual((await savedList(calls)).map(e => e.key), ['d1', 'd2']);
    // Visible rows are striped again by position.
    assert.deepEqual(await page.evaluate(() => $('#downloads tr.download:visible').map((i, r) => r.className.includes('odd') ? 'odd' : 'even').get()),
        ['even', 'odd']);

    // The box keeps its state; unchecked, the files stay.
    await page.click('#download_torrent_1 .torrent-delete');
    assert.ok(await page.isChecked('#remove_from_computer'));
    await page.uncheck('#remove_from_computer');
    await page.click('#delete_alert .yes');
    // "No" changes nothing.
    await page.click('#download_torrent_2 .torrent-delete');
    await page.click('#delete_alert .no');
    assert.deepEqual((await calls('RemoveTorrent')).map(c => c.args), [['0', 'true'], ['1', 'false']]);
    assert.ok(await page.isVisible('#download_torrent_2'));

    // A late report of a deleted torrent does not bring it back into the list.
    await show(page, [item({ id: '1', key: 'd1', percent: 31, name: 'Half' })]);
    assert.deepEqual((await savedList(calls)).map(e => e.key), ['d2']);
    assert.ok(!(await page.isVisible('#download_torrent_1')));

    await page.click('#download_torrent_2 .torrent-delete');
    await page.click('#delete_alert .yes');
    assert.ok(await page.isVisible('#no_downloads'));
    await page.context().close();
});

test('pause, start and open call the native side with the request number of their own row', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [item({ id: '3', key: 'q', percent: 50 }), item({ id: '4', key: 'p', percent: 50 })]);
    await page.click('#download_torrent_4 .torrent-pause');
    assert.ok(await page.isVisible('#download_torrent_4 .torrent-start'));
    assert.ok(await page.isVisible('#download_torrent_3 .torrent-pause'), 'the other row keeps its buttons');
    await page.click('#download_torrent_4 .torrent-start');
    assert.ok(await page.isVisible('#download_torrent_4 .torrent-pause'));
    await show(page, [item({ id: '4', key: 'p', percent: 100, containingFolder: '/dl/Item' })]);
    await page.click('#download_torrent_4 .torrent-open');
    const seen = (await calls()).filter(c => ['StopTorrent', 'ResumeTorrent', 'OpenContainingFolder'].includes(c.name));
    assert.deepEqual(seen.map(c => [c.name, c.args]),
        [['StopTorrent', ['4']], ['ResumeTorrent', ['4']], ['OpenContainingFolder', ['/dl/Item']]]);
    await page.context().close();
});

test('names are text, errors are shown, bad input is ignored', async () => {
    const { page, calls, errors } = await session.open();
    await page.click('#tabs a[tab="download"]');
    const evil = '<img src=x onerror="window.__xss.push(1)">';
    await show(page, [item({ id: '0', key: 'x', name: evil, category: '<b>Audio</b>', error: '<i>disk</i> full' })]);
    await page.evaluate(() => {
        ShowDownload('not json');
        ShowDownload('null');
        ShowDownload('[]');
        ShowDownload('{"id":"9"}');
        ShowDownload(JSON.stringify([null, 5, 'x', { name: 'no id' }]));
        ShowTotalSpeeds('{bad');
        ShowTotalSpeeds({ totalDownloadSpeed: 1536, totalUploadSpeed: 0 });
    });
    await page.waitForTimeout(100);
    assert.equal(await page.textContent('#download_torrent_0 .torrent-name'), evil);
    assert.equal(await page.textContent('#download_torrent_0 .torrent-error-message'), '<i>disk</i> full');
    assert.ok(await page.evaluate(() => $('#download_torrent_0').hasClass('error')));
    assert.equal(await page.locator('#downloads tr.download').count(), 1);
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    assert.equal(await page.textContent('#total_download'), '1.5 KB/s');
    assert.equal(await page.textContent('#total_upload'), '0 B/s');
    // The error clears with the next clean report.
    await show(page, [item({ id: '0', key: 'x', name: 'Fine', error: '' })]);
    assert.ok(!(await page.evaluate(() => $('#download_torrent_0').hasClass('error'))));
    assert.equal((await savedList(calls)).length, 1);
    // Keys named like the item's methods are data, not code.
    await show(page, [item({ id: '7', key: 'odd', name: 'Odd', category: 'Audio', getCategory: 1, matchingEntries: 2 })]);
    assert.equal(await page.getAttribute('#download_torrent_7 .torrent-type', 'title'), 'Audio');
    assert.deepEqual((await savedList(calls)).map(e => [e.key, e.category]), [['x', '<b>Audio</b>'], ['odd', 'Audio']]);
    assert.deepEqual(errors, []);
    await page.context().close();
});

test('a search add gets its key from the native reports; placeholder first, then metadata', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await page.evaluate(() => {
        const n = external.AddTorrent(JSON.stringify({ id: 'magnet:?xt=urn:btih:abc', category: 'Audio', folder: '' }));
        UI.updateHashKeyList.push(n);
        ShowDownload(JSON.stringify([DownloadTab.placeholderItem(n, 'Audio', 'magnet:?xt=urn:btih:abc', 'Song')]));
    });
    assert.equal(await page.textContent('#download_torrent_0 .torrent-name'), 'Song');
    let list = await savedList(calls);
    assert.equal(list.length, 1);
    assert.ok(!list[0].key, 'no key before the engine reports one');
    await show(page, [item({ id: '0', key: 'abc', url: 'magnet:?xt=urn:btih:abc', name: '', file: '', percent: 0, category: 'Audio' })]);
    list = await savedList(calls);
    assert.equal(list.length, 1);
    assert.equal(list[0].key, 'abc');
    assert.equal(await page.getAttribute('#download_torrent_0', 'scope'), 'abc');
    assert.deepEqual(await page.evaluate(() => UI.updateHashKeyList), []);
    // Metadata arrives: the empty name and file get filled.
    await show(page, [item({ id: '0', key: 'abc', url: 'magnet:?xt=urn:btih:abc', name: 'Album', file: '/s/Album.abc.torrent', percent: 3, category: 'Audio' })]);
    list = await savedList(calls);
    assert.equal(list[0].name, 'Album');
    assert.equal(list[0].file, '/s/Album.abc.torrent');
    assert.equal(list[0].percent, 3);
    assert.equal(await page.textContent('#download_torrent_0 .torrent-name'), 'Album');
    await page.context().close();
});

test('downloads tab with sample rows', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [
        item({ id: '0', key: 'k0', name: 'Big Buck Bunny 1080p', category: 'Video', percent: 100, size: '925892608', ratio: '1.24', seeders: 20, leechers: 3 }),
        item({ id: '1', key: 'k1', name: 'Free Music Archive - Summer Sampler', category: 'Audio', percent: 62, size: '157286400', downSpeed: 524288, upSpeed: 65536, eta: '2m 10s', seeders: 12, leechers: 8, peers: 20 }),
        item({ id: '2', key: 'k2', name: 'Public domain novels', category: 'Docs', percent: 18, size: '2097152', paused: true, seeders: 3, leechers: 9 }),
        item({ id: '3', key: 'k3', name: 'Linux distribution ISO', category: 'Other', percent: 4, size: '3221225472', error: 'Stopped due to VPN setting' }),
    ]);
    await page.evaluate(() => ShowTotalSpeeds('{"totalDownloadSpeed":524288,"totalUploadSpeed":65536}'));
    await screenshot(page, 'download');
    // What the picture shows: newest on top, each row's state and texts.
    const rows = await page.evaluate(() => $('#downloads tr.download:visible').map((i, r) => ({
        id: r.id, name: $(r).find('.torrent-name').text(), percent: $(r).find('.percentage').text(),
        classes: ['completed', 'error', 'odd', 'even'].filter(c => $(r).hasClass(c)),
        buttons: ['pause', 'start', 'open', 'delete'].filter(b => $(r).find('.torrent-' + b).is(':visible')),
        type: $(r).find('.torrent-type').attr('class'), signal: $(r).find('.signal').attr('class'),
        health: $(r).find('.eta').text() + '|' + $(r).find('.speeds').text(), error: $(r).find('.torrent-error-message:visible').text(),
    })).get());
    assert.deepEqual(rows, [
        { id: 'download_torrent_3', name: 'Linux distribution ISO', percent: '4%', classes: ['error', 'odd'], buttons: ['pause', 'delete'],
            type: 'torrent-type Other', signal: 'signal signal_0', health: '|3 GB0 B/s0 B/s', error: 'Stopped due to VPN setting' },
        { id: 'download_torrent_2', name: 'Public domain novels', percent: '18%', classes: ['even'], buttons: ['start', 'delete'],
            type: 'torrent-type Docs', signal: 'signal signal_5', health: '|2 MB0 B/s0 B/s', error: '' },
        { id: 'download_torrent_1', name: 'Free Music Archive - Summer Sampler', percent: '62%', classes: ['odd'], buttons: ['pause', 'delete'],
            type: 'torrent-type Audio', signal: 'signal signal_3', health: 'ETA: 2m 10s|150 MB512 KB/s64 KB/s', error: '' },
        { id: 'download_torrent_0', name: 'Big Buck Bunny 1080p', percent: '100%', classes: ['completed', 'even'], buttons: ['open', 'delete'],
            type: 'torrent-type Video', signal: 'signal signal_1', health: '|883 MB0 B/s0 B/s', error: '' },
    ]);
    assert.equal(await page.textContent('#total_download'), '512 KB/s');
    assert.equal(await page.textContent('#total_upload'), '64 KB/s');
    assert.deepEqual(await outsideWindow(page, '#downloads tr.download a, #downloads .percentage, #total_speeds span'), []);
    await page.context().close();
});

test('a seeder\'s pass: one save per pass, only when the list changed; unchanged rows are not touched', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    const pass = (n, round) => Array.from({ length: n }, (_, i) => item({
        id: String(i), key: 'k' + i, name: 'Seed ' + i, percent: i % 2 ? (i + round) % 100 : 100, downSpeed: round,
    }));
    const before = (await calls('SetTorrentsList')).length;
    const saves = async () => (await calls('SetTorrentsList')).length - before;
    await show(page, pass(2000, 0));
    assert.equal(await saves(), 1);
    assert.equal((await savedList(calls)).length, 2000);
    assert.equal(await page.locator('#downloads tr.download').count(), 2000);
    // Every progress changed: still one save, holding the new percents.
    await show(page, pass(2000, 1));
    assert.equal(await saves(), 2);
    assert.equal((await savedList(calls))[3].percent, 4);
    // The same pass again: nothing stored, nothing in the document changes.
    await page.evaluate(() => {
        window.__mutations = [];
        new MutationObserver(list => { window.__mutations.push(...list); })
            .observe(document.getElementById('downloads'), { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await show(page, pass(2000, 1));
    const touched = () => page.evaluate(() => {
        const rows = new Set(window.__mutations.map(m => {
            const node = m.target.nodeType === 1 ? m.target : m.target.parentNode;
            const row = node.closest('tr');
            return row ? row.id : '?';
        }));
        window.__mutations = [];
        return [...rows];
    });
    assert.deepEqual(await touched(), []);
    assert.equal(await saves(), 2);
    // Two downloads' speeds changed: only the row in view is written to, the
    // one out of view when it comes into view; the stored list (which holds
    // no speeds) is not written again.
    const twoFaster = pass(2000, 1);
    twoFaster[1999].downSpeed = 2;
    twoFaster[7].downSpeed = 3;
    await show(page, twoFaster);
    assert.deepEqual(await touched(), ['download_torrent_1999']);
    assert.equal(await page.textContent('#download_torrent_1999 .download-speed'), '2 B/s');
    assert.equal(await saves(), 2);
    await page.locator('#download_torrent_7').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => $('#download_torrent_7 .download-speed').text() === '3 B/s');
    assert.equal(await page.textContent('#download_torrent_7 .percentage'), '8%');
    // Rows that came into view took the passes they missed; the rest wait.
    const late = await touched();
    assert.ok(late.includes('download_torrent_7') && late.every(id => Number(id.split('_')[2]) < 40), String(late));
    await page.context().close();
});

test('the remove question names its torrent, keeps to its row, and Escape cancels it and the other dialogs', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [item({ id: '0', key: 'r0', percent: 40, name: 'First <b>one</b>' }),
        item({ id: '1', key: 'r1', percent: 40, name: 'Second' })]);
    await page.click('#download_torrent_0 .torrent-delete');
    assert.equal(await page.textContent('#delete_alert .target'), 'First <b>one</b>');
    // Another row's button while the question is open does not retarget it.
    await page.evaluate(() => $('#download_torrent_1 .torrent-delete').trigger('click'));
    assert.equal(await page.textContent('#delete_alert .target'), 'First <b>one</b>');
    await page.click('#delete_alert .yes');
    assert.deepEqual((await calls('RemoveTorrent')).map(c => c.args[0]), ['0']);

    await page.click('#download_torrent_1 .torrent-delete');
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#delete_alert')));
    assert.deepEqual((await calls('RemoveTorrent')).map(c => c.args[0]), ['0']);
    assert.ok(await page.isVisible('#download_torrent_1'));

    // The VPN question: Escape gives the answer that keeps traffic stopped.
    await page.evaluate(() => ShowVPNWarning());
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#vpn_alert')));
    assert.deepEqual((await calls('PauseSession')).map(c => c.args), [['true']]);
    // The restore question closes too.
    await page.click('a.tab.settings');
    await page.click('#restore_default_settings');
    assert.ok(await page.isVisible('#alert'));
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#alert')));
    await page.context().close();
});

test('a failed add shows its reason in its row, is not kept, and frees the search link', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    const url = 'http://t.example/missing.torrent';
    await page.evaluate(u => {
        $('body').append($('<a class="download-link downloaded" title="Torrent added">').attr('scope', u));
        UI.updateHashKeyList.push('0');
        ShowDownload(JSON.stringify([DownloadTab.placeholderItem('0', 'Video', u, 'Missing')]));
    }, url);
    assert.equal((await savedList(calls)).length, 1);
    await show(page, [item({ id: '0', key: '', url, name: url, percent: 0, error: 'The link did not give a torrent file' })]);
    assert.equal(await page.textContent('#download_torrent_0 .torrent-error-message'), 'The link did not give a torrent file');
    assert.deepEqual(await savedList(calls), []);
    assert.deepEqual(await page.evaluate(() => UI.updateHashKeyList), []);
    assert.equal(await page.getAttribute('a.download-link', 'title'), 'Download torrent');
    // A file that is no torrent: a row that says so, nothing stored.
    await show(page, [item({ id: '1', key: '', url: '', name: 'picture.png', error: 'Not a torrent file: invalid bencoding' })]);
    assert.ok(await page.isVisible('#download_torrent_1.error'));
    assert.deepEqual(await savedList(calls), []);
    await page.context().close();
});

test('an add of a torrent already listed makes no second row: its row comes into view and the user is told', async () => {
    const { page, calls } = await session.open();
    const rows = [];
    for (let i = 0; i < 30; i++) rows.push(item({ id: String(100 + i), key: 'k' + i, name: 'Listed ' + i, file: '/s/' + i + '.torrent' }));
    await show(page, rows);
    // By each road: a search result or featured bundle (a row of its own is
    // made before the engine answers), and a file or link handed over (none).
    const roads = [
        { name: 'search', url: 'magnet:?xt=urn:btih:k3', placeholder: true, key: 'k3' },
        { name: 'featured', url: 'http://cdn.example/k20.torrent', placeholder: true, key: 'k20' },
        { name: 'file', url: '', placeholder: false, key: 'k0' },
    ];
    for (const road of roads) {
        await page.click('#home');
        const id = await page.evaluate(r => {
            const n = external.AddTorrent(JSON.stringify({ id: r.url || '/in/again.torrent', category: 'Other', folder: '' }));
            if (r.placeholder) {
                UI.updateHashKeyList.push(n);
                ShowDownload(JSON.stringify([DownloadTab.placeholderItem(n, 'Other', r.url, 'Named by the service')]));
            }
            return n;
        }, road);
        // The engine's answer: the torrent is there, under this key.
        await show(page, [{ id, key: road.key, category: 'Other', duplicate: true }]);
        assert.equal(await page.locator('#downloads tr.download').count(), 30, road.name);
        assert.equal(await page.locator(`#download_torrent_${id}`).count(), 0, road.name);
        const list = await savedList(calls);
        assert.equal(list.length, 30, road.name);
        assert.ok(list.every(e => e.key), road.name + ': no entry without a key');
        assert.deepEqual(await page.evaluate(() => UI.updateHashKeyList), [], road.name);
        assert.ok(await page.isVisible('#tab_download'), road.name);
        assert.equal(await page.textContent('#alert .message'),
            `This torrent is already in the download list: Listed ${road.key.slice(1)}`, road.name);
        const row = `tr.download[scope="${road.key}"]`;
        const inView = await page.evaluate(sel => {
            const r = document.querySelector(sel).getBoundingClientRect();
            const list = document.getElementById('tab_download').getBoundingClientRect();
            return r.top >= list.top && r.bottom <= list.bottom;
        }, row);
        assert.ok(inView, road.name + ': the row holding it is in view');
        await page.keyboard.press('Enter');
        assert.ok(!(await page.isVisible('#alert')), road.name);
        assert.equal(await page.evaluate(() => document.activeElement.closest('tr.download').getAttribute('scope')),
            road.key, road.name + ': the keyboard is at that row');
    }
    await page.context().close();
});

test('a failed add offers no pause and no progress; a pause stops the speeds and time left at once', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [item({ id: '0', key: '', url: 'http://t.example/x', name: 'x', error: 'The link did not give a torrent file' }),
        item({ id: '1', key: 'k1', name: 'Moving', percent: 30, downSpeed: 4096, upSpeed: 2048, eta: '2m 5s' }),
        item({ id: '2', key: 'k2', name: 'Tracker trouble', error: 'Connection error: ' + 'a refusal with reasons '.repeat(20) })]);
    for (const sel of ['.torrent-pause', '.torrent-start', '.bar', '.percentage']) {
        assert.ok(!(await page.isVisible('#download_torrent_0 ' + sel)), sel);
    }
    // A torrent whose tracker failed is still a torrent: it can be paused,
    // and its whole message is in the tooltip.
    assert.ok(await page.isVisible('#download_torrent_2 .torrent-pause'));
    assert.equal(await page.getAttribute('#download_torrent_2 .torrent-error-message', 'title'),
        'Connection error: ' + 'a refusal with reasons '.repeat(20));
    const cells = () => page.evaluate(() => ['.eta', '.download-speed', '.upload-speed']
        .map(s => document.querySelector('#download_torrent_1 ' + s).textContent));
    assert.deepEqual(await cells(), ['ETA: 2m 5s', '4 KB/s', '2 KB/s']);
    await page.click('#download_torrent_1 .torrent-pause');
    assert.deepEqual(await cells(), ['', '0 B/s', '0 B/s']);
    await page.context().close();
});

test('after a removal from the keyboard the focus goes to the next row, not out of the page', async () => {
    const { page, calls } = await session.open();
    await page.click('#tabs a[tab="download"]');
    await show(page, [item({ id: '0', key: 'd0', name: 'Zero' }), item({ id: '1', key: 'd1', name: 'One' })]);
    await page.focus('#download_torrent_1 .torrent-delete');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'no');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'yes');
    await page.keyboard.press('Enter');
    assert.deepEqual((await calls('RemoveTorrent')).map(c => c.args[0]), ['1']);
    assert.equal(await page.evaluate(() => document.activeElement.closest('tr.download').id + ' ' +
        document.activeElement.className), 'download_torrent_0 torrent-delete');
    await page.context().close();
});
