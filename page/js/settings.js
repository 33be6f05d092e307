/*
 * Settings tab and the update check: the form edits the user's settings
 * through the native side; the update check fetches the maker's manifest,
 * compares versions and offers the installer.
 */

function SettingsTab() {
}

SettingsTab.save = function (values) {
    var answer = UI.callNative('SetLocalSettings', JSON.stringify(values));
    // Not stored: the user sees so, and the form goes back to what is.
    var saved = answer === 'saved';
    $('#settings_not_saved').toggle(!saved);
    if (!saved && tabSettings) {
        tabSettings.updateForm();
    }
    return answer;
};

SettingsTab.readSettings = function () {
    var settings = UI.parseJson(UI.callNative('GetLocalSettings'));
    return UI.isObject(settings) ? settings : undefined;
};

SettingsTab.prototype.updateForm = function () {
    $('#set_default_client').prop('checked', UI.callNative('IsDefaultApp') === true);
    $('#set_startup').prop('checked', UI.callNative('IsStartupApp') === true);
    var s = SettingsTab.readSettings();
    if (!s) {
        return;
    }
    var required = ['downloadSpeed', 'uploadSpeed', 'downloadFolder', 'enableSystemTray', 'enableVPNTraffic'];
    for (var i = 0; i < required.length; i++) {
        if (!(required[i] in s)) {
            return;
        }
    }
    $('#set_download_speed').val(PlayTab.text(s.downloadSpeed));
    $('#set_upload_speed').val(PlayTab.text(s.uploadSpeed));
    $('#download_folder').val(PlayTab.text(s.downloadFolder));
    $('#VPN_traffic').prop('checked', s.enableVPNTraffic === 1 || s.enableVPNTraffic === true);
};

/* Whether a key press may reach a speed field: digits and editing keys
 * only, so no sign and no decimal separator can be typed. */
SettingsTab.speedKeyAllowed = function (e) {
    var key = e.keyCode || 0;
    var which = e.which || 0;
    var ch = e.charCode || 0;
    if (key === 13 || which === 13) {
        return true;
    }
    if (e.ctrlKey) {
        var letter = String.fromCharCode(which || key).toLowerCase();
        if ('axczv'.indexOf(letter) >= 0 && letter !== '') {
            return true;
        }
    }
    if (e.shiftKey && key === 45 && ch === 0) {
        return true;
    }
    var code = ch || which;
    if (code >= 48 && code <= 57) {
        return true;
    }
    if ($.inArray(key, [8, 9, 13, 35, 36, 37, 39, 46]) >= 0) {
        // A printable character ("#" shares End's code, "'" Right's) has a
        // character code; the editing keys have none.
        if (ch === 0 && ((key === which && key !== 0 && key !== 46) || which === 0)) {
            return true;
        }
    }
    return false;
};

SettingsTab.prototype.bind = function () {
    $('#set_default_client').on('change', function () {
        UI.callNative('SetDefaultApp', JSON.stringify({ value: $(this).prop('checked') }));
    });
    $('#set_startup').on('change', function () {
        UI.callNative('SetStartupApp', JSON.stringify({ value: $(this).prop('checked') }));
    });
    $('#VPN_traffic').on('change', function () {
        SettingsTab.save({ enableVPNTraffic: $(this).prop('checked') });
    });
    $('#download_folder').on('click', function () {
        UI.callNative('SetDownloadFolder');
    }).on('keydown', function (e) {
        // The field is only ever filled by the chooser: Enter and Space open it.
        if ((e.keyCode === 13 || e.keyCode === 32) && !e.ctrlKey && !e.altKey) {
            e.preventDefault();
            UI.callNative('SetDownloadFolder');
        }
    });
    $('#set_upload_speed, #set_download_speed').on('keypress', function (e) {
        if (!SettingsTab.speedKeyAllowed(e)) {
            e.preventDefault();
            return false;
        }
        return true;
    });
    $('#set_upload_speed').on('blur', function () {
        SettingsTab.save({ uploadSpeed: SettingsTab.speedValue($(this).val()) });
    });
    $('#set_download_speed').on('blur', function () {
        SettingsTab.save({ downloadSpeed: SettingsTab.speedValue($(this).val()) });
    });
    $('#check_for_update').on('click', function (e) {
        e.preventDefault();
        CheckForUpdate();
    });
    $('#restore_default_settings').on('click', function (e) {
        e.preventDefault();
        SettingsTab.askRestore();
    });

    var win = $('#update_window');
    var later = function (e) {
        e.preventDefault();
        SettingsTab.save({ lastCheckForUpdate: String(UI.nowSecs()) });
        UI.setTimer(CheckForUpdate, UI.updateIntervalSecs * 1000);
        win.hide();
    };
    win.find('a.upclose-btn, a.remind-later').on('click', later);
    win.find('a.install-link').on('click', function (e) {
        e.preventDefault();
        if (!UI.kitUrl) {
            return;
        }
        $(this).hide();
        $('#dwnInstaller img').attr('src', 'img/update-loader.gif');
        $('#dwnInstaller').show();
        UI.callNative('DownloadAndInstall', UI.kitUrl, '/autoupdate');
    });
};

/* The field's text as a base-10 integer; anything else goes as null. */
SettingsTab.speedValue = function (text) {
    var n = parseInt(text, 10);
    return isNaN(n) ? null : n;
};

SettingsTab.askRestore = function () {
    var box = $('#alert');
    var close = function () {
        box.hide();
        box.find('.yes, .no').hide();
    };
    box.find('.ok').hide();
    box.find('.message').text('Would you like to reset your settings to their defaults?');
    box.find('.yes').show().off('click').on('click', function (e) {
        e.preventDefault();
        var folder = UI.callNative('GetDefaultDownloadFolder');
        if (folder === undefined || folder === null || folder === '') {
            return;
        }
        UI.callNative('SetDefaultApp', JSON.stringify({ value: true }));
        UI.callNative('SetStartupApp', JSON.stringify({ value: true }));
        $('#set_default_client').prop('checked', true);
        $('#set_startup').prop('checked', true);
        $('#VPN_traffic').prop('checked', false);
        SettingsTab.save({
            downloadFolder: String(folder), downloadSpeed: 0, uploadSpeed: 0,
            enableSystemTray: true, enableVPNTraffic: false, allowVPNTraffic: true
        });
        var s = SettingsTab.readSettings();
        if (s && 'downloadSpeed' in s && 'uploadSpeed' in s && 'downloadFolder' in s) {
            $('#set_download_speed').val(PlayTab.text(s.downloadSpeed));
            $('#set_upload_speed').val(PlayTab.text(s.uploadSpeed));
            $('#download_folder').val(PlayTab.text(s.downloadFolder));
        }
        close();
    });
    box.find('.no').show().off('click').on('click', function (e) {
        e.preventDefault();
        close();
    });
    box.show();
};

function SetDownloadFolder(arg) {
    var answer = UI.parseJson(arg);
    if (!UI.isObject(answer) || !('ret' in answer) || !('value' in answer)) {
        return;
    }
    var value = PlayTab.text(answer.value);
    if (answer.ret === 'error') {
        ShowMessageBox({ text: value, type: 'error' });
        return;
    }
    $('#download_folder').val(value);
    SettingsTab.save({ downloadFolder: value });
}

function IsNewVersionAvailable(installed, server) {
    var parts = function (v) {
        var p = String(v === undefined || v === null ? '' : v).split('.');
        var out = [];
        for (var i = 0; i < 4; i++) {
            out.push(i < p.length ? Number(p[i]) : 0);
        }
        return out;
    };
    var a = parts(installed);
    var b = parts(server);
    for (var i = 0; i < 4; i++) {
        if (a[i] > b[i]) {
            return false;
        }
        if (a[i] < b[i]) {
            return true;
        }
    }
    return false;
}

function CheckForUpdate() {
    var status = $('#update_status');
    var retry = function () {
        UI.setTimer(CheckForUpdate, UI.updateIntervalSecs * 1000);
    };
    status.empty().addClass('checking');
    UI.kitUrl = '';
    try {
        $.ajax({
            url: ORVO_CONFIG.makerWebHost + '/installer/telm/OrvoTelmUpdate.json',
            type: 'GET',
            dataType: 'json',
            crossDomain: true,
            cache: false,
            timeout: 60000,
            success: function (manifest) {
                status.removeClass('checking');
                var installed = UI.callNative('GetCurrentVersion');
                if (UI.isObject(manifest) && typeof manifest.url === 'string' && manifest.url !== '' &&
                        IsNewVersionAvailable(installed, manifest.ver)) {
                    SettingsTab.offerUpdate(manifest);
                } else {
                    status.text('Up to date');
                    retry();
                }
            },
            error: function () {
                status.removeClass('checking');
                status.text('Communication failure. Check your connection and try again.');
                retry();
            }
        });
    } catch (e) {
        status.removeClass('checking');
        status.text('Communication failure. Check your connection and try again.');
        retry();
    }
    SettingsTab.save({ lastCheckForUpdate: String(UI.nowSecs()) });
}

SettingsTab.offerUpdate = function (manifest) {
    var win = $('#update_window');
    UI.kitUrl = manifest.url;
    UI.blurSearchFields();
    $('#dwnInstaller').hide();
    win.find('.upwin-title-text').text('Update found: Orvo Telm ' + PlayTab.text(manifest.ver));
    // The list of what is new comes from the maker as markup by design; what
    // could run in it is taken out before it is shown.
    UI.setSafeMarkup(win.find('.wn li')[0], typeof manifest.wn === 'string' ? manifest.wn : '');
    win.show();
    win.find('a.install-link').show().focus();
    UI.callNative('ShowMainWindow');
};

/* Without an argument the installer runs; with {"ret": "error"} the update
 * came to nothing (not fetched, not a program, or not started). */
function DownloadInstallFinished(answer) {
    $('#update_window').hide();
    var result = UI.parseJson(answer);
    if (UI.isObject(result) && result.ret === 'error') {
        ShowMessageBox({ text: 'The update could not be installed. Check your connection and try again later.',
            type: 'error' });
        UI.setTimer(CheckForUpdate, UI.updateIntervalSecs * 1000);
    }
}
