'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Session, screenshot, outsideWindow } = require('./harness');

let session;
before(async () => { session = await new Session().start(); });
after(async () => { await session.stop(); });

// A small PNG thumbnail as the native side sends it.
const THUMB = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAEhgGAWn1ZWQAAAABJRU5ErkJggg==';

function playItem(fields) {
    return Object.assign({ file: '/dl/' + fields.name, type: 'audio', extension: 'mp3', size: 2048, length: '3:05',
        thumbnail: THUMB, thumbnailWidth: 130, thumbnailHeight: 130 }, fields);
}

const titles = page => page.evaluate(() => $('#play_library li.play-content-item').map((i, t) => $(t).find('.title').text()).get());
const settle = page => page.waitForFunction(() => !tabPlay.redrawPending && !tabPlay.renumberPending);

test('items added with created 10, 30, 20 stand 30, 20, 10, after each add and after a redraw', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="play"]');
    await page.evaluate(t => PlayItemAdded(t), JSON.stringify(playItem({ name: 'ten', created: '10' })));
    assert.deepEqual(await titles(page), ['ten']);
    await page.evaluate(t => PlayItemAdded(t), JSON.stringify(playItem({ name: 'thirty', created: '30' })));
    assert.deepEqual(await titles(page), ['thirty', 'ten']);
    await page.evaluate(t => PlayItemAdded(t), playItem({ name: 'twenty', created: '20' }));
    assert.deepEqual(await titles(page), ['thirty', 'twenty', 'ten']);
    await settle(page);
    assert.deepEqual(await page.evaluate(() => $('#play_library li').map((i, t) => t.id).get()), ['play_0', 'play_1', 'play_2']);
    await page.evaluate(() => tabPlay.updatePlayTab());
    await settle(page);
    assert.deepEqual(await titles(page), ['thirty', 'twenty', 'ten']);
    assert.deepEqual(await page.evaluate(() => UI.playList.map(i => i.created)), ['30', '20', '10']);
    assert.ok(!(await page.isVisible('#no_playlist')));
    await page.click('#play_1');
    const opened = await page.evaluate(() => window.__calls.filter(c => c.name === 'OpenFileDefault').map(c => c.args[0]));
    assert.deepEqual(opened, ['/dl/twenty'], 'one click opens the file once');
    await page.context().close();
});

test('type filter and keyword decide the tiles; a filtered-out item waits in the list', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="play"]');
    await page.click('#tab_play a.filter[filter="Audio"]');
    await page.evaluate(() => {
        PlayItemAdded({ name: 'Song One', created: '5', file: '/a/1.mp3', type: 'audio', extension: 'mp3', size: 1 });
        PlayItemAdded({ name: 'Movie', created: '9', file: '/a/m.mp4', type: 'video', extension: 'mp4', size: 1 });
    });
    assert.deepEqual(await titles(page), ['Song One']);
    assert.equal(await page.evaluate(() => UI.playList.length), 2);
    await page.click('#tab_play a.filter[filter="Video"]');
    await settle(page);
    assert.deepEqual(await titles(page), ['Movie']);
    await page.click('#tab_play a.filter[filter="All"]');
    await page.fill('#play_search', 'SONG o');
    await page.press('#play_search', 'Enter');
    await settle(page);
    assert.deepEqual(await titles(page), ['Song One'], 'the keyword is case-blind text');
    assert.ok(await page.isVisible('#clear_playlist_filter'));
    // The keyword is plain text, never an expression: "so.g" is no pattern,
    // and "(l+)+x", which backtracks without end as an expression, is quick.
    for (const keyword of ['so.g', 'one(', '(l+)+x']) {
        await page.evaluate(() => PlayItemAdded({ name: 'l'.repeat(40), created: '1', file: '/a/l.mp3', type: 'audio' }));
        await page.fill('#play_search', keyword);
        await page.press('#play_search', 'Enter');
        await settle(page);
        assert.deepEqual(await titles(page), [], keyword);
        assert.ok(await page.isVisible('#no_playlist'));
        // Not the empty library's text: the filter left nothing.
        assert.equal(await page.textContent('#no_playlist'), 'No media files match the filter.');
    }
    await page.evaluate(() => PlayItemDeleted('/a/l.mp3'));
    await page.click('#clear_playlist_filter');
    await settle(page);
    assert.deepEqual(await titles(page), ['Movie', 'Song One']);
    assert.equal(await page.inputValue('#play_search'), '');
    // The filter follows the typing, without Enter.
    await page.type('#play_search', 'mov');
    await page.waitForFunction(() => $('#play_library li.play-content-item').length === 1);
    assert.deepEqual(await titles(page), ['Movie']);
    await page.context().close();
});

test('tiles: placeholder thumbnails, fit by height, duration and size texts', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="play"]');
    await page.evaluate(([thumb]) => {
        PlayItemAdded({ name: 'no thumb', created: '4', file: '/a/1.mp4', type: 'video', extension: 'mp4', size: 2048 });
        PlayItemAdded({ name: 'zero width', created: '3', file: '/a/2.mp3', type: 'audio', extension: 'mp3', size: 2048,
            length: '', thumbnail: thumb, thumbnailWidth: 0, thumbnailHeight: 130 });
        PlayItemAdded({ name: 'tall', created: '2', file: '/a/3.mp4', type: 'video', extension: '', length: '1:00:02',
            thumbnail: thumb, thumbnailWidth: 90, thumbnailHeight: 130 });
        PlayItemAdded({ name: '<img src=x onerror="window.__xss.push(1)">', created: '1', file: '/a/4.wav', type: 'audio', size: 0 });
    }, [THUMB]);
    const tiles = await page.evaluate(() => $('#play_library li').map((i, t) => ({
        src: $(t).find('img.thumbnail').attr('src'), holder: $(t).find('.img-holder, .img-holder-height').attr('class'),
        duration: $(t).find('.duration').text(), size: $(t).find('.size').text(), title: $(t).find('.title').text(),
    })).get());
    assert.equal(tiles[0].src, 'img/no-thumb-video.png');
    assert.equal(tiles[1].src, 'img/no-thumb-audio.png');
    assert.equal(tiles[2].src, THUMB);
    assert.deepEqual(tiles.map(t => t.holder), ['img-holder', 'img-holder', 'img-holder-height', 'img-holder']);
    assert.deepEqual(tiles.map(t => t.duration), ['duration: ?', 'duration: ?', 'duration: 1:00:02', 'duration: ?']);
    assert.deepEqual(tiles.map(t => t.size), ['size: 2 KB (.mp4)', 'size: 2 KB (.mp3)', 'size: ?', 'size: ?']);
    assert.equal(tiles[3].title, '<img src=x onerror="window.__xss.push(1)">');
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    await page.context().close();
});

test('thumbnail updates and deletions; the last removal shows the note', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="play"]');
    assert.ok(await page.isVisible('#no_playlist'));
    assert.equal(await page.textContent('#no_playlist'), 'No compatible media files found.');
    await page.evaluate(() => PlayItemAdded({ name: 'clip', created: '1', file: '/v/clip.mp4', type: 'video', extension: 'mp4', size: 10 }));
    await page.evaluate(t => PlayItemUpdateThumbnail(JSON.stringify({ file: '/v/clip.mp4', thumbnail: t, thumbnailWidth: 130,
        thumbnailHeight: 73, length: '0:42', name: 'ignored' })), THUMB);
    await page.evaluate(() => { PlayItemUpdateThumbnail('{"file":"/nowhere","length":"9:99"}'); PlayItemUpdateThumbnail('{bad'); });
    await settle(page);
    assert.equal(await page.getAttribute('#play_0 img.thumbnail', 'src'), THUMB);
    assert.equal(await page.textContent('#play_0 .duration'), 'duration: 0:42');
    assert.equal(await page.textContent('#play_0 .title'), 'clip');
    await page.evaluate(() => PlayItemDeleted('/not/there'));
    await settle(page);
    assert.equal(await page.locator('#play_library li').count(), 1);
    await page.evaluate(() => PlayItemDeleted('/v/clip.mp4'));
    await settle(page);
    assert.equal(await page.locator('#play_library li').count(), 0);
    assert.ok(await page.isVisible('#no_playlist'));
    await page.context().close();
});

test('play tab with sample items', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="play"]');
    const names = ['Summer Sampler - 01 Opening.mp3', 'Big Buck Bunny.mp4', 'Sintel trailer.mp4', 'Field recording.wav', 'Lecture 3.mpg', 'Album cover track.mp3'];
    const thumbs = await page.evaluate(() => {
        const make = (w, h, hue) => { const c = document.createElement('canvas'); c.width = w; c.height = h;
            const g = c.getContext('2d'); const gr = g.createLinearGradient(0, 0, w, h);
            gr.addColorStop(0, `hsl(${hue},60%,45%)`); gr.addColorStop(1, `hsl(${hue + 60},70%,25%)`);
            g.fillStyle = gr; g.fillRect(0, 0, w, h); return c.toDataURL('image/png'); };
        return [make(130, 130, 10), make(130, 73, 200), make(130, 55, 120), null, make(90, 130, 280), make(130, 130, 40)];
    });
    for (let i = 0; i < names.length; i++) {
        const video = /mp4|mpg/.test(names[i]);
        await page.evaluate(it => PlayItemAdded(it), {
            name: names[i], file: '/dl/' + names[i], type: video ? 'video' : 'audio', extension: names[i].split('.').pop(),
            size: 1048576 * (i + 3) * 7, length: i === 3 ? '' : '0' + i + ':1' + i, created: String(100 + i),
            thumbnail: thumbs[i] || '', thumbnailWidth: thumbs[i] ? (i === 4 ? 90 : 130) : 0,
            thumbnailHeight: thumbs[i] ? [130, 73, 55, 0, 130, 130][i] : 0,
        });
    }
    await settle(page);
    await page.hover('#play_1');
    await screenshot(page, 'play');
    // What the picture shows: newest first, each tile's picture and texts,
    // the play button on the hovered tile only.
    const tiles = await page.evaluate(() => $('#play_library li.play-content-item').map((i, t) => [
        t.id, $(t).find('.title').text(), $(t).find('.img-holder, .img-holder-height').attr('class'),
        /no-thumb/.test($(t).find('img.thumbnail').attr('src')) ? 'no-thumb' : 'thumb',
        $(t).find('.duration').text(), $(t).find('.size').text(), $(t).find('img.play-button').is(':visible')].join('|')).get());
    assert.deepEqual(tiles, [
        'play_0|Album cover track.mp3|img-holder|thumb|duration: 05:15|size: 56 MB (.mp3)|false',
        'play_1|Lecture 3.mpg|img-holder-height|thumb|duration: 04:14|size: 49 MB (.mpg)|true',
        'play_2|Field recording.wav|img-holder|no-thumb|duration: ?|size: 42 MB (.wav)|false',
        'play_3|Sintel trailer.mp4|img-holder|thumb|duration: 02:12|size: 35 MB (.mp4)|false',
        'play_4|Big Buck Bunny.mp4|img-holder|thumb|duration: 01:11|size: 28 MB (.mp4)|false',
        'play_5|Summer Sampler - 01 Opening.mp3|img-holder|thumb|duration: 00:10|size: 21 MB (.mp3)|false',
    ]);
    assert.deepEqual(await outsideWindow(page, '#play_library li.play-content-item'), []);
    await page.context().close();
});

test('a big library shows its first tiles at once and the rest as it is scrolled to its end', async () => {
    const { page } = await session.open();
    await page.click('#tabs a[tab="play"]');
    await page.evaluate(() => {
        for (let i = 0; i < 300; i++) PlayItemAdded({ name: 'Song ' + i, created: String(1000 - i), file: '/a/' + i + '.mp3', type: 'audio' });
    });
    const visible = () => page.evaluate(() => $('#play_library li.play-content-item:visible').length);
    const first = await visible();
    assert.ok(first > 0 && first < 300, `${first} tiles shown at first`);
    assert.equal(await page.locator('#play_library li.play-content-item').count(), 300);
    // Scrolled to its end, again and again, the library shows every tile, in order.
    for (let round = 0; round < 30 && (await visible()) < 300; round++) {
        await page.evaluate(() => { const h = document.getElementById('play_holder'); h.scrollTop = h.scrollHeight; });
        await page.waitForTimeout(100);
    }
    assert.equal(await visible(), 300);
    const last = (await titles(page)).slice(-1)[0];
    assert.equal(last, 'Song 299');
    await page.context().close();
});
