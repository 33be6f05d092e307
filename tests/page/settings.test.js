'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Session, screenshot } = require('./harness');

let session;
before(async () => { session = await new Session().start(); });
after(async () => { await session.stop(); });

const sets = async calls => (await calls('SetLocalSettings')).map(c => JSON.parse(c.args[0]));
const manifestFake = body => ({ match: /\/installer\/telm\/OrvoTelmUpdate\.json/, body: typeof body === 'string' ? body : JSON.stringify(body) });

test('IsNewVersionAvailable compares four numbers from the left', async () => {
    const { page } = await session.open();
    const cases = [
        ['1.3.0.3', '1.3.1', true], ['1.3.0.3', '1.3.0.3', false], ['1.3.0.3', '1.2.9.9', false],
        ['1.3.0.3', '2', true], ['1.3.0.3', '1.3.0.4', true], ['1.3.0.3', '1.3', false], ['1.3', '1.3.0.0', false],
        ['1.3.0.3', '1.x.1', true], ['1.3.0.3', '1.x', false], ['1.3.0.3', '1.x.0.4', true], ['1.3.0.3', undefined, false], ['1.10', '1.9', false],
    ];
    const got = await page.evaluate(c => c.map(([a, b]) => IsNewVersionAvailable(a, b)), cases);
    assert.deepEqual(got, cases.map(c => c[2]));
    await page.context().close();
});

test('update check: offered for 1.3.1 over 1.3.0.3, not for 1.3.0.3 or 1.2.9.9; failures reported', async () => {
    const cases = [
        ['1.3.1', true], ['1.3.0.3', false], ['1.2.9.9', false], ['2', true],
    ];
    for (const [ver, offered] of cases) {
        const wn = '<ul><li>Faster <b>search</b></li><li>Fixes</li></ul>';
        const { page, calls, requests } = await session.open({
            fakes: [manifestFake({ ver, url: 'http://dl.orvotelm.com/OrvoTelmSetup-' + ver + '.exe', wn })] });
        await page.click('a.tab.settings');
        await page.click('#check_for_update');
        if (offered) {
            await page.waitForSelector('#update_window', { state: 'visible' });
            assert.equal(await page.textContent('.upwin-title-text'), 'Update found: Orvo Telm ' + ver);
            assert.equal(await page.innerHTML('#update_window .wn li'), wn);
            assert.equal(await page.evaluate(() => UI.kitUrl), 'http://dl.orvotelm.com/OrvoTelmSetup-' + ver + '.exe');
            assert.equal((await calls('ShowMainWindow')).length, 1);
            assert.equal(await page.evaluate(() => document.activeElement.className), 'install-link');
            if (ver === '1.3.1') await screenshot(page, 'update-window');
        } else {
            await page.waitForFunction(() => $('#update_status').text() === 'Up to date');
            assert.ok(!(await page.isVisible('#update_window')));
        }
        // Caching is off: each request carries a changing parameter.
        assert.match(requests.find(u => /OrvoTelmUpdate/.test(u)), /OrvoTelmUpdate\.json\?_=\d+/);
        const stamps = (await sets(calls)).filter(s => 'lastCheckForUpdate' in s);
        assert.equal(stamps.length, 1);
        assert.match(stamps[0].lastCheckForUpdate, /^\d{10}$/);
        await page.context().close();
    }

    for (const fake of [null, manifestFake('not json at all'), Object.assign(manifestFake({}), { status: 500 })]) {
        const { page, calls } = await session.open({ fakes: fake ? [fake] : [] });
        await page.click('a.tab.settings');
        await page.click('#check_for_update');
        await page.waitForFunction(() => !$('#update_status').hasClass('checking'));
        assert.equal(await page.textContent('#update_status'), 'Communication failure. Check your connection and try again.');
        assert.equal((await sets(calls)).filter(s => 'lastCheckForUpdate' in s).length, 1);
        await page.context().close();
    }
});

test('script in the update notes is dropped before they are shown; the offer still appears', async () => {
    const wn = '<ul><li>New <b>look</b><script>window.__xss.push(1)</script>' +
        '<img src="x" onerror="window.__xss.push(2)"><a href="javascript:window.__xss.push(3)">more</a>' +
        '<iframe src="http://evil.example/"></iframe></li></ul>';
    const { page, errors } = await session.open({ fakes: [manifestFake({ ver: '9', url: 'http://dl.orvotelm.com/x.exe', wn })] });
    await page.click('a.tab.settings');
    await page.click('#check_for_update');
    await page.waitForSelector('#update_window', { state: 'visible' });
    assert.equal(await page.innerHTML('#update_window .wn li'),
        '<ul><li>New <b>look</b><img src="x"><a>more</a></li></ul>');
    await page.click('#update_window .wn a');
    assert.deepEqual(await page.evaluate(() => window.__xss), []);
    assert.deepEqual(errors, []);
    await page.context().close();
});

test('install update: downloads with /autoupdate and the window closes when done; later reschedules', async () => {
    const { page, calls } = await session.open({ fakes: [manifestFake({ ver: '1.4', url: 'http://dl/setup.exe', wn: 'New' })] });
    await page.evaluate(() => CheckForUpdate());
    await page.waitForSelector('#update_window', { state: 'visible' });
    await page.click('#update_window .install-link');
    assert.ok(!(await page.isVisible('#update_window .install-link')));
    assert.ok(await page.isVisible('#dwnInstaller'));
    assert.equal(await page.getAttribute('#dwnInstaller img', 'src'), 'img/update-loader.gif');
    assert.deepEqual((await calls('DownloadAndInstall')).map(c => c.args), [['http://dl/setup.exe', '/autoupdate']]);
    await screenshot(page, 'update-downloading');
    await page.evaluate(() => DownloadInstallFinished());
    assert.ok(!(await page.isVisible('#update_window')));
    assert.ok(!(await page.isVisible('#alert')));

    // An update that came to nothing is said so.
    await page.evaluate(() => CheckForUpdate());
    await page.click('#update_window .install-link');
    await page.evaluate(() => DownloadInstallFinished('{"ret":"error"}'));
    assert.ok(!(await page.isVisible('#update_window')));
    assert.equal(await page.textContent('#alert .message'),
        'The update could not be installed. Check your connection and try again later.');
    await page.click('#alert a.ok');

    await page.evaluate(() => CheckForUpdate());
    await page.waitForSelector('#update_window .install-link', { state: 'visible' });
    assert.ok(!(await page.isVisible('#dwnInstaller')));
    await page.click('#update_window .remind-later');
    assert.ok(!(await page.isVisible('#update_window')));
    assert.equal((await sets(calls)).filter(s => 'lastCheckForUpdate' in s).length, 4);
    await page.context().close();
});

test('the form shows the native settings; switches and folder call the native side', async () => {
    const settings = { downloadFolder: '/home/ünï/Downloads/Orvo Telm', downloadSpeed: 120, enableSystemTray: 1,
        enableVPNTraffic: 1, lastCheckForUpdate: String(Math.floor(Date.now() / 1000)), uploadSpeed: 40 };
    const { page, calls } = await session.open({ settings, isDefaultApp: true, isStartupApp: false });
    await page.click('a.tab.settings');
    assert.equal(await page.inputValue('#download_folder'), settings.downloadFolder);
    assert.equal(await page.inputValue('#set_download_speed'), '120');
    assert.equal(await page.inputValue('#set_upload_speed'), '40');
    assert.ok(await page.isChecked('#VPN_traffic'));
    assert.ok(await page.isChecked('#set_default_client'));
    assert.ok(!(await page.isChecked('#set_startup')));
    await screenshot(page, 'settings');
    await page.click('#set_startup');
    await page.click('#set_default_client');
    await page.click('#VPN_traffic');
    await page.click('#download_folder');
    const seen = (await calls()).filter(c => ['SetStartupApp', 'SetDefaultApp', 'SetLocalSettings', 'SetDownloadFolder'].includes(c.name));
    assert.deepEqual(seen.map(c => [c.name, c.args]), [
        ['SetStartupApp', ['{"value":true}']], ['SetDefaultApp', ['{"value":false}']],
        ['SetLocalSettings', ['{"enableVPNTraffic":false}']], ['SetDownloadFolder', []]]);
    await page.context().close();

    // Missing keys leave the form as it was.
    const partial = await session.open({ settings: { downloadFolder: '/x', downloadSpeed: 5 } });
    await partial.page.click('a.tab.settings');
    assert.equal(await partial.page.inputValue('#download_folder'), '');
    await partial.context.close();
});

test('speed fields take digits only; leaving sends a base-10 integer or null', async () => {
    const { page, calls } = await session.open();
    await page.click('a.tab.settings');
    await page.fill('#set_upload_speed', '');
    // "#", "$", "%" and "'" share their codes with End, Home, Left and Right.
    await page.type('#set_upload_speed', "a-1.5e+2x#$%'");
    assert.equal(await page.inputValue('#set_upload_speed'), '152');
    await page.press('#set_upload_speed', 'Backspace');
    await page.press('#set_upload_speed', 'ArrowLeft');
    await page.press('#set_upload_speed', 'Home');
    await page.keyboard.type('0');
    assert.equal(await page.inputValue('#set_upload_speed'), '015');
    await page.press('#set_upload_speed', 'Tab');
    assert.deepEqual((await sets(calls)).pop(), { uploadSpeed: 15 });

    // A paste is let through; a non-number goes as null.
    await page.click('#set_download_speed');
    await page.evaluate(() => { $('#set_download_speed').val('fast'); });
    await page.press('#set_download_speed', 'Control+a');
    await page.evaluate(() => $('#set_download_speed').blur());
    assert.deepEqual((await sets(calls)).pop(), { downloadSpeed: null });
    // The key rule itself, as browsers report the keys.
    const rule = await page.evaluate(() => [
        { keyCode: 45, which: 45, charCode: 45 }, { keyCode: 46, which: 46, charCode: 46 },
        { keyCode: 46, which: 0, charCode: 0 }, { keyCode: 8, which: 8, charCode: 0 },
        { keyCode: 45, which: 0, charCode: 0, shiftKey: true }, { keyCode: 0, which: 118, charCode: 118, ctrlKey: true },
        { keyCode: 55, which: 55, charCode: 55 }, { keyCode: 13, which: 13, charCode: 13 }, { keyCode: 97, which: 97, charCode: 97 },
    ].map(e => SettingsTab.speedKeyAllowed(e)));
    assert.deepEqual(rule, [false, false, true, true, true, true, true, true, false]);
    await page.context().close();
});

test('folder answers and restoring the defaults', async () => {
    const { page, calls } = await session.open({ defaultFolder: '' });
    await page.click('a.tab.settings');
    await page.evaluate(() => {
        SetDownloadFolder('{"ret":"success"}');
        SetDownloadFolder('garbage');
        SetDownloadFolder('{"ret":"success","value":"/media/disk/Torrents"}');
    });
    assert.equal(await page.inputValue('#download_folder'), '/media/disk/Torrents');
    assert.deepEqual((await sets(calls)).pop(), { downloadFolder: '/media/disk/Torrents' });
    await page.evaluate(() => SetDownloadFolder({ ret: 'error', value: 'The folder <b>cannot</b> be written' }));
    assert.ok(await page.isVisible('#alert'));
    assert.equal(await page.textContent('#alert .message'), 'The folder <b>cannot</b> be written');
    assert.ok(await page.evaluate(() => $('#alert').hasClass('error')));
    await screenshot(page, 'settings-error');
    await page.click('#alert .ok');
    assert.ok(!(await page.isVisible('#alert')));
    assert.ok(!(await page.evaluate(() => $('#alert').hasClass('error'))));

    // No default folder: the dialog stays with its buttons.
    await page.click('#restore_default_settings');
    assert.equal(await page.textContent('#alert .message'), 'Would you like to reset your settings to their defaults?');
    await page.click('#alert .yes');
    assert.ok(await page.isVisible('#alert .yes'));
    assert.ok(await page.isVisible('#alert .no'));
    assert.equal((await calls('SetDefaultApp')).length, 0);
    await page.click('#alert .no');
    assert.ok(!(await page.isVisible('#alert')));
    await page.context().close();

    const s = await session.open({ defaultFolder: '/home/user/Downloads/Orvo Telm',
        settings: { downloadFolder: '/x', downloadSpeed: 9, uploadSpeed: 9, enableSystemTray: 0, enableVPNTraffic: 1, lastCheckForUpdate: '' } });
    await s.page.click('a.tab.settings');
    await s.page.click('#restore_default_settings');
    await s.page.click('#alert .yes');
    assert.ok(!(await s.page.isVisible('#alert')));
    const seen = (await s.calls()).filter(c => ['SetDefaultApp', 'SetStartupApp', 'SetLocalSettings'].includes(c.name)).slice(-3);
    assert.deepEqual(seen.map(c => [c.name, JSON.parse(c.args[0])]), [
        ['SetDefaultApp', { value: true }], ['SetStartupApp', { value: true }],
        ['SetLocalSettings', { downloadFolder: '/home/user/Downloads/Orvo Telm', downloadSpeed: 0, uploadSpeed: 0,
            enableSystemTray: true, enableVPNTraffic: false, allowVPNTraffic: true }]]);
    assert.equal(await s.page.inputValue('#set_download_speed'), '0');
    assert.equal(await s.page.inputValue('#download_folder'), '/home/user/Downloads/Orvo Telm');
    assert.ok(!(await s.page.isChecked('#VPN_traffic')));
    assert.ok(await s.page.isChecked('#set_startup'));
    await s.context.close();
});

test('a setting that could not be stored is said so and the form shows what is stored', async () => {
    const { page } = await session.open({ settingsUnwritable: true });
    await page.click('a.tab.settings');
    assert.ok(!(await page.isVisible('#settings_not_saved')));
    assert.ok(!(await page.isChecked('#VPN_traffic')));
    await page.click('#VPN_traffic');
    assert.ok(await page.isVisible('#settings_not_saved'));
    assert.ok(!(await page.isChecked('#VPN_traffic')), 'the switch shows a value that was not stored');
    await page.fill('#set_upload_speed', '75');
    await page.click('#set_download_speed');
    assert.equal(await page.inputValue('#set_upload_speed'), '0');
    await page.context().close();
});
