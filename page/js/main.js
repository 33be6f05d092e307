/*
 * Orvo Telm page: the UI object, start-up, tab switching, shared dialogs,
 * the home tab with its featured content, and error reporting.
 */

/*
 * Every address outside the program lives here and nowhere else. None of
 * them is needed for the page to work: with no network each request fails
 * quietly and the page goes on without it.
 */
var ORVO_CONFIG = {
    // Service of the home tab's "Free Content Bundles". Its JSONP answer is
    // read as data, never run. The host lets the page read this and the
    // update manifest without CORS headers (HtmlControl's outside reads).
    featuredContentHost: 'https://content.orvotelm.com',
    // The maker's web host: update manifest and legal pages.
    makerWebHost: 'https://www.orvotelm.com',
    socialPages: {
        facebook: 'https://www.facebook.com/orvotelm',
        twitter: 'https://twitter.com/orvotelm',
        gplus: 'https://plus.google.com/+orvotelm'
    },
    // The hosted web-search provider: its loader script, the custom
    // engine that gives web results beside the torrents, and its icon.
    webSearchLoader: 'https://www.google.com/jsapi',
    webSearchEngineId: '402917365508184236071:qm4tra7ozek',
    webSearchIcon: 'https://www.google.com/favicon.ico'
};

// The tab scripts load first and may already have added their members.
var UI = window.UI || {};
$.extend(UI, {
    LEFT: 10,
    RIGHT: 11,
    TOP: 12,
    TOPLEFT: 13,
    TOPRIGHT: 14,
    BOTTOM: 15,
    BOTTOMLEFT: 16,
    BOTTOMRIGHT: 17,
    BORDER: 18,

    searchResults: [],
    searchTimestamp: '',
    downloadTabRows: 0,
    downloadList: [],
    playList: [],
    updateHashKeyList: [],
    searchControl: undefined,
    kitUrl: '',
    updateIntervalSecs: 86400,

    // setTimeout takes at most a signed 32-bit delay; a longer one would
    // fire at once and turn a slow schedule into a busy loop.
    MAX_TIMER_MS: 2147483647
});

var tabFind, tabDownload, tabPlay, tabSettings;

/* Calls a method of the native side. A missing method or a failing call
 * is logged and gives undefined, so one refused call never stops the page. */
UI.callNative = function (name) {
    var args = Array.prototype.slice.call(arguments, 1);
    try {
        var ext = window.external;
        if (!ext || typeof ext[name] !== 'function') {
            // The host refuses unknown names the same way.
            if (ext && typeof ext.LogError === 'function' && name !== 'LogError') {
                ext.LogError('UI: native method not available: ' + name + '\n');
            }
            return undefined;
        }
        return ext[name].apply(ext, args);
    } catch (e) {
        if (name !== 'LogError') {
            debug('call of ' + name + ' failed: ' + (e && e.message ? e.message : e));
        }
        return undefined;
    }
};

/* Parses JSON text; objects pass through. Anything unreadable gives undefined. */
UI.parseJson = function (value) {
    if (value === undefined || value === null) {
        return undefined;
    }
    if (typeof value !== 'string') {
        return value;
    }
    if (value === '') {
        return undefined;
    }
    try {
        return JSON.parse(value);
    } catch (e) {
        debug('JSON that does not parse: ' + value.substring(0, 200));
        return undefined;
    }
};

UI.isObject = function (v) {
    return v !== null && typeof v === 'object' && !(v instanceof Array);
};

UI.setTimer = function (fn, ms) {
    if (typeof ms !== 'number' || isNaN(ms) || ms < 1) {
        ms = 1;
    }
    if (ms > UI.MAX_TIMER_MS) {
        ms = UI.MAX_TIMER_MS;
    }
    return setTimeout(fn, ms);
};

/* Addresses that come from outside services are opened only as web pages:
 * the shell would open a local path or any other scheme with whatever
 * program the desktop has for it. */
UI.isWebAddress = function (text) {
    return typeof text === 'string' && /^https?:\/\/./i.test(text);
};

/* A download link that came from a service (a search result, featured
 * content): a web address or a magnet link. Anything else would name a file
 * on this computer, which only the user's own hand-offs may do. */
UI.isTorrentAddress = function (text) {
    return UI.isWebAddress(text) || (typeof text === 'string' && /^magnet:\?./i.test(text));
};

UI.refusedAddressText = 'This download link cannot be used: only web (http, https) and magnet links are added.';

/* Shows markup from a service in `element` with everything that could run
 * taken out: parsed in a document that is never shown, without scripts,
 * frames, embedded objects and styles, event attributes and script
 * addresses. Never handed to jQuery's .html(), which would run scripts. */
UI.setSafeMarkup = function (element, html) {
    if (!element) {
        return;
    }
    element.textContent = '';
    var doc = document.implementation.createHTMLDocument('');
    doc.body.innerHTML = String(html);
    var dropped = doc.body.querySelectorAll('script, iframe, frame, frameset, object, embed, link, meta, style, base, form');
    for (var i = 0; i < dropped.length; i++) {
        dropped[i].parentNode.removeChild(dropped[i]);
    }
    var all = doc.body.querySelectorAll('*');
    for (var j = 0; j < all.length; j++) {
        for (var a = all[j].attributes.length - 1; a >= 0; a--) {
            var attribute = all[j].attributes[a];
            if (/^on/i.test(attribute.name) || /^\s*(javascript|data|vbscript):/i.test(attribute.value)) {
                all[j].removeAttribute(attribute.name);
            }
        }
    }
    while (doc.body.firstChild) {
        element.appendChild(document.importNode(doc.body.firstChild, true));
        doc.body.removeChild(doc.body.firstChild);
    }
};

UI.nowSecs = function () {
    return Math.floor(new Date().getTime() / 1000);
};

function debug(arg) {
    var text = arg;
    if (typeof arg === 'object' && arg !== null) {
        try {
            text = JSON.stringify(arg);
        } catch (e) {
            text = String(arg);
        }
    }
    if (typeof console !== 'undefined' && console.log) {
        console.log('UI: ' + text);
    }
    try {
        window.external.LogError('UI: ' + text + '\n');
    } catch (e) {
        // No host to log to; nothing more can be done.
    }
}

window.onerror = function (message, address, line, character) {
    try {
        window.external.LogError('Error description: \t' + message + '\nPage address:\t\t' + address +
            '\nLine number:\t\t' + line + '\nChar:\t\t\t\t' + character + '\n');
    } catch (e) {
        debug(e);
    }
    return true;
};

/* Text from outside as it is shown: without the bidirectional embedding,
 * override and isolate controls, which could make "\u202Egpj.exe" read as
 * "exe.jpg". The text itself (what is stored and sent back) is left as it is. */
UI.displayText = function (v) {
    return (v === undefined || v === null ? '' : String(v)).replace(/[\u202A-\u202E\u2066-\u2069]/g, '');
};

// The largest size the native side can report (a signed 64-bit byte count).
UI.MAX_BYTES = 9223372036854775807;

function bytesToSize(bytes) {
    var sizes = ['B', 'KB', 'MB', 'GB', 'TB'];
    // Numbers as numbers ("1e308" is not 1 byte); text as the decimal it holds.
    var n = typeof bytes === 'number' ? Math.floor(bytes) : parseInt(bytes, 10);
    if (typeof bytes === 'string' && /^\s*[0-9.]+e[+]?[0-9]+\s*$/i.test(bytes)) {
        n = Math.floor(Number(bytes));
    }
    if (isNaN(n) || n <= 0) {
        return '0 B';
    }
    n = Math.min(n, UI.MAX_BYTES);
    var t = Math.floor(Math.log(n) / Math.log(1024));
    if (t > sizes.length - 1) {
        t = sizes.length - 1;
    }
    var value = n / Math.pow(1024, t);
    // Two decimals at most, without trailing zeros: "1.5 KB", "2 KB".
    return parseFloat(value.toFixed(2)) + ' ' + sizes[t];
}

/* ---------------------------------------------------------------- tabs */

/* The tab links and the panes, found once: the page never adds any, and a
 * search of the document for them would walk every row and tile. */
UI.tabParts = function () {
    if (!UI.tabPartsFound) {
        UI.tabPartsFound = { links: $('a.tab'), panes: $('[id^="tab_"]') };
    }
    return UI.tabPartsFound;
};

UI.showTab = function (name) {
    var parts = UI.tabParts();
    var link = parts.links.filter(function () { return $(this).attr('tab') === name; });
    if (link.parent().hasClass('active')) {
        return;
    }
    // Hidden panes keep their boxes: switching away from thousands of rows
    // then costs no rebuild of them (see .pane-hidden). Nor are they in the
    // keyboard's way or in what a screen reader lists (see keepFocusShown).
    parts.panes.not('#tab_' + name).addClass('pane-hidden');
    $('#tab_' + name).removeClass('pane-hidden');
    UI.updateHiddenParts();
    // A field of a tab left does not keep the keyboard: keys would reach it
    // out of sight, and its caret would go on blinking unseen.
    var focused = document.activeElement;
    if (focused && focused !== document.body && $(focused).closest('.pane-hidden').length) {
        focused.blur();
    }
    parts.links.parent().removeClass('active');
    parts.links.attr('aria-selected', 'false');
    link.attr('aria-selected', 'true');
    if (name !== 'settings') {
        parts.links.filter('.settings').removeClass('active');
        link.parent().addClass('active');
    }
    var home = $('#field_search_home');
    switch (name) {
    case 'home':
        if (home.val() === '') {
            UI.placeholderOf(home).text('Find torrents...').show();
            home.focus();
        }
        break;
    case 'search':
        home.blur();
        if ($('#torrent_search').val() === '') {
            UI.placeholderOf($('#torrent_search')).text('Find torrents...').show();
            $('#torrent_search').focus();
        }
        break;
    case 'download':
        home.blur();
        if (tabDownload) {
            tabDownload.clearBadge();
        }
        break;
    case 'play':
        home.blur();
        if ($('#play_search').val() === '') {
            UI.placeholderOf($('#play_search')).text('Find in library...').show();
            $('#play_search').focus();
        }
        break;
    case 'settings':
        home.blur();
        parts.links.filter('.settings').addClass('active');
        if (tabSettings) {
            tabSettings.updateForm();
        }
        break;
    }
};

UI.getFocusedTab = function () {
    return $('#tabs li.active a.tab').attr('tab');
};

/* The panes end at the status bar's top edge: measured from the header's
 * bottom to the bar, so neither hides under the other whatever the styles. */
UI.updateTableHeights = function () {
    var top = document.querySelector('.blue-border').getBoundingClientRect().bottom;
    var bar = document.getElementById('total_speeds').getBoundingClientRect().top;
    var area = Math.max(Math.floor(bar - top), 0);
    // The filter bar's height from its style: its tab may be hidden.
    var filters = parseInt(window.getComputedStyle(document.querySelector('.filter-bar')).height, 10) || 0;
    // Whole boxes, padding included (the list keeps a little below its rows).
    $('#results, #play_holder').outerHeight(Math.max(area - filters, 0));
    $('#tab_download, #tab_home').outerHeight(area);
};

UI.blurSearchFields = function () {
    $('#field_search_home, #torrent_search, #play_search').blur();
};

/* The hint shown over an empty search field. */
UI.placeholderOf = function (field) {
    return field.siblings('.hometab-search-field-placeholder, .search-field-placeholder').first();
};

UI.placeholderTexts = {
    field_search_home: 'Find torrents...',
    torrent_search: 'Find torrents...',
    play_search: 'Find in library...'
};

/* Placeholder behaviour shared by the three search fields. */
UI.bindPlaceholder = function (field) {
    var ph = UI.placeholderOf(field);
    field.on('keyup input', function () {
        if (field.val() !== '') {
            ph.hide();
        }
    });
    field.on('keydown', function (e) {
        // Any typed character hides the hint at once.
        if (e.which !== 9 && !e.ctrlKey) {
            ph.hide();
        }
    });
    field.on('blur', function () {
        if (field.val() === '') {
            ph.text(UI.placeholderTexts[field.attr('id')]).show();
        }
    });
    field.on('click', function () {
        ph.text('');
    });
    ph.on('click', function () {
        ph.text('');
        field.focus();
    });
};

/* ------------------------------------------------------------- dialogs */

/* What is not shown is out of the keyboard's way and of what a screen
 * reader lists: a tab not shown, and while a dialog is open everything but
 * that dialog. Marking them inert (or hidden to style) would make the engine
 * style a seeder's thousands of rows again at every switch; instead they are
 * hidden from the accessibility tree (an attribute that touches no style),
 * and the focus is kept from them: Tab goes round an open dialog, and a
 * focus that lands in a hidden tab goes on to the next stop outside it.
 * Dialogs open and close by their style (shown and hidden from many
 * places), which is watched here. */
UI.DIALOGS = '#alert, #vpn_alert, #delete_alert, #update_window';
UI.openDialogs = [];

/* Hidden panes, and while a dialog is open everything but that dialog, are
 * hidden from screen readers. The body's direct children only: a few
 * dozen, whatever the rows. */
UI.updateHiddenParts = function () {
    var top = UI.openDialogs.length ? UI.openDialogs[UI.openDialogs.length - 1].box : null;
    var children = document.body.children;
    for (var i = 0; i < children.length; i++) {
        var el = children[i];
        if (el.tagName === 'SCRIPT' || el.tagName === 'IFRAME') {
            continue;
        }
        var hidden = el.classList.contains('pane-hidden') || (top !== null && !el.contains(top));
        if ((el.getAttribute('aria-hidden') === 'true') !== hidden) {
            if (hidden) {
                el.setAttribute('aria-hidden', 'true');
            } else {
                el.removeAttribute('aria-hidden');
            }
        }
    }
};

UI.FOCUSABLE = 'a[href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';

UI.isShownStop = function (el) {
    return el.getClientRects().length > 0 && window.getComputedStyle(el).visibility !== 'hidden';
};

/* The first (or, going back, the last) stop of the keyboard outside `pane`
 * in document order: in the body's children after (before) it that are not
 * hidden panes themselves. */
UI.stopBeyond = function (pane, backwards) {
    for (var el = backwards ? pane.previousElementSibling : pane.nextElementSibling; el;
        el = backwards ? el.previousElementSibling : el.nextElementSibling) {
        if (el.classList.contains('pane-hidden') || el.tagName === 'SCRIPT') {
            continue;
        }
        var stops = $(el).find(UI.FOCUSABLE).addBack(UI.FOCUSABLE).filter(function () {
            return UI.isShownStop(this);
        });
        if (stops.length) {
            return backwards ? stops[stops.length - 1] : stops[0];
        }
    }
    return null;
};

UI.keepFocusShown = function (e) {
    var el = e.target;
    if (!el || !el.closest) {
        return;
    }
    if (UI.openDialogs.length) {
        var box = UI.openDialogs[UI.openDialogs.length - 1].box;
        if (!$.contains(box, el)) {
            var first = UI.focusablesIn(box)[0];
            if (first) {
                first.focus();
            } else {
                el.blur();
            }
        }
        return;
    }
    var pane = el.closest('.pane-hidden');
    if (pane) {
        var next = UI.stopBeyond(pane, UI.tabBackwards === true);
        if (next) {
            next.focus();
        } else {
            el.blur();
        }
    }
};

/* What the keyboard can reach inside `box`, in order. */
UI.focusablesIn = function (box) {
    return $(box).find(UI.FOCUSABLE).filter(function () {
        return UI.isShownStop(this);
    });
};

UI.canTakeFocus = function (el) {
    return !!el && el !== document.body && el.isConnected && el.getClientRects().length > 0 &&
        $(el).closest('.pane-hidden').length === 0;
};

/* Where the focus goes back to when a dialog closes: where it was, or, when
 * that is gone (the row of a removed torrent), the same button of a
 * neighbouring row, else the shown tab's link. */
UI.focusTargetAfterDialog = function (was) {
    if (UI.canTakeFocus(was)) {
        return was;
    }
    var row = was ? $(was).closest('tr.download') : $();
    if (row.length && was.className) {
        var selector = '.' + String(was.className).split(' ')[0];
        var near = row.nextAll('tr.download:visible').first().add(row.prevAll('tr.download:visible').first());
        var button = near.find(selector + ', .torrent-delete').filter(function () { return UI.canTakeFocus(this); });
        if (button.length) {
            return button[0];
        }
    }
    var tab = $('a.tab').filter(function () { return $(this).attr('aria-selected') === 'true'; });
    return tab.length ? tab[0] : null;
};

UI.dialogShown = function (box) {
    for (var i = 0; i < UI.openDialogs.length; i++) {
        if (UI.openDialogs[i].box === box) {
            return;
        }
    }
    var focused = document.activeElement;
    var was = focused && $(focused).closest(UI.DIALOGS).length === 0 ? focused : UI.lastFocusOutside;
    // The opener may name a better place to come back to.
    if (box.orvoReturnTo) {
        was = box.orvoReturnTo;
        box.orvoReturnTo = undefined;
    }
    UI.openDialogs.push({ box: box, returnTo: was });
    UI.updateHiddenParts();
    if (!focused || !$.contains(box, focused)) {
        var first = UI.focusablesIn(box);
        var cancel = first.filter('.no, .ok');
        (cancel.length ? cancel : first).first().focus();
    }
};

UI.dialogHidden = function (box) {
    for (var i = UI.openDialogs.length - 1; i >= 0; i--) {
        if (UI.openDialogs[i].box === box) {
            var entry = UI.openDialogs.splice(i, 1)[0];
            UI.updateHiddenParts();
            var focused = document.activeElement;
            if (!focused || focused === document.body || $.contains(box, focused)) {
                var target = UI.openDialogs.length ?
                    UI.focusablesIn(UI.openDialogs[UI.openDialogs.length - 1].box)[0] :
                    UI.focusTargetAfterDialog(entry.returnTo);
                if (target) {
                    target.focus();
                }
            }
            return;
        }
    }
};

UI.dialogWatch = null;

/* A dialog made later (a featured bundle's box) is watched as the others. */
UI.watchDialog = function (box) {
    if (UI.dialogWatch) {
        UI.dialogWatch.observe(box, { attributes: true, attributeFilter: ['style'] });
    }
};

UI.watchDialogs = function () {
    var check = function (box) {
        if (box.style.display !== 'none') {
            UI.dialogShown(box);
        } else {
            UI.dialogHidden(box);
        }
    };
    $(document).on('focusin', function (e) {
        if ($(e.target).closest(UI.DIALOGS).length === 0 && $(e.target).closest('.pane-hidden').length === 0) {
            UI.lastFocusOutside = e.target;
        }
    });
    document.addEventListener('focusin', UI.keepFocusShown, true);
    if (typeof MutationObserver === 'function') {
        UI.dialogWatch = new MutationObserver(function (changes) {
            for (var i = 0; i < changes.length; i++) {
                check(changes[i].target);
            }
        });
        $(UI.DIALOGS).each(function () {
            UI.watchDialog(this);
        });
    }
    // Tab and Shift+Tab go round the open dialog's controls.
    document.addEventListener('keydown', function (e) {
        // Which way a focus that lands in a hidden tab goes on.
        UI.tabBackwards = e.keyCode === 9 && e.shiftKey;
        if (e.keyCode !== 9 || UI.openDialogs.length === 0) {
            return;
        }
        var box = UI.openDialogs[UI.openDialogs.length - 1].box;
        var stops = UI.focusablesIn(box);
        if (!stops.length) {
            e.preventDefault();
            return;
        }
        var at = stops.index(document.activeElement);
        var next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) :
            (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
        e.preventDefault();
        stops[next].focus();
    }, true);
};

function ShowMessageBox(arg) {
    var box = UI.parseJson(arg);
    if (!UI.isObject(box)) {
        return;
    }
    var alertBox = $('#alert');
    var type = typeof box.type === 'string' ? box.type : '';
    alertBox.find('.yes, .no').hide();
    alertBox.addClass(type);
    alertBox.find('.message').text(box.text === undefined || box.text === null ? '' : String(box.text));
    alertBox.find('.ok').show().off('click').on('click', function (e) {
        e.preventDefault();
        alertBox.hide().removeClass(type);
        alertBox.find('.message').empty();
        $(this).hide();
    });
    alertBox.show();
}

/* Escape answers the open dialog as its cancelling button does ("No", or
 * the only button there is); the VPN question's "No" keeps the traffic
 * stopped, the safe answer. True when a dialog was open. */
UI.cancelOpenDialog = function () {
    var top = UI.openDialogs.length ? UI.openDialogs[UI.openDialogs.length - 1].box : null;
    if (top && top.orvoCancel) {
        top.orvoCancel();
        return true;
    }
    var open = $('#delete_alert, #alert, #vpn_alert, #update_window').filter(':visible').last();
    if (!open.length) {
        return false;
    }
    var cancel = open.find('.no:visible, .ok:visible, a.upclose-btn').first();
    if (cancel.length) {
        cancel.trigger('click');
    } else {
        open.hide();
    }
    return true;
};

function ShowDownloadTab() {
    UI.showTab('download');
    $('#tab_download').scrollTop(0);
}

function ShowVPNWarning() {
    var box = $('#vpn_alert');
    box.find('.message').text('Your VPN connection is off. Do you wish to allow traffic anyway?');
    UI.blurSearchFields();
    box.find('.yes').off('click').on('click', function (e) {
        e.preventDefault();
        UI.callNative('PauseSession', 'false');
        UI.callNative('SetLocalSettings', JSON.stringify({ allowVPNTraffic: 'true' }));
        box.hide();
    });
    box.find('.no').off('click').on('click', function (e) {
        e.preventDefault();
        UI.callNative('PauseSession', 'true');
        UI.callNative('SetLocalSettings', JSON.stringify({ allowVPNTraffic: 'false' }));
        box.hide();
    });
    box.show();
}

/* ---------------------------------------------------- featured content */

function _drawFeaturedContent(answer) {
    UI.drawFeaturedContent(answer);
}

UI.drawFeaturedContent = function (answer) {
    if (!UI.featuredRowTemplate) {
        UI.featuredRowTemplate = $('#featured_content_template').remove().removeAttr('id');
        UI.featuredCategoryTemplate = $('#featured_category_template').remove().removeAttr('id');
    }
    answer = UI.parseJson(answer);
    if (!UI.isObject(answer) || !(answer.result instanceof Array)) {
        return;
    }
    var text = function (v) { return v === undefined || v === null ? '' : String(v); };
    var shownCategories = {};
    $.each(answer.result, function (i, bundle) {
        if (!UI.isObject(bundle)) {
            return;
        }
        var row = UI.featuredRowTemplate.clone();
        var holder = row.find('.bundle-holder');
        var overlay = row.find('.bundle-overlay');
        var name = text(bundle.name);
        var image = text(bundle.images_base_url) + '/' + text(bundle.large_image_name);
        row.attr('id', 'featured_content_' + text(bundle.id));
        row.find('img.bundle-image, img.bundle-thumb').attr('src', image).attr('title', name);
        // The bundle's box is a dialog: the keyboard goes into it and stays
        // there, Escape closes it like a click beside it.
        holder.attr({ role: 'dialog', 'aria-modal': 'true', 'aria-label': name });
        row.find('.bundle-image-link').attr('aria-label', name).on('click', function (e) {
            e.preventDefault();
            overlay.show();
            holder.show();
        });
        holder[0].orvoCancel = function () {
            overlay.hide();
            holder.hide();
        };
        UI.watchDialog(holder[0]);
        overlay.on('click', function () {
            overlay.hide();
            holder.hide();
        });
        holder.find('.bundle-name').text(name);
        holder.find('.bundle-description').text(text(bundle.description));
        holder.find('.bundle_dwn').on('click', function (e) {
            e.preventDefault();
            var url = text(bundle.torrent_url);
            var known = $.grep(UI.downloadList, function (entry) { return entry && entry.url === url; });
            if (url !== '' && !UI.isTorrentAddress(url)) {
                ShowMessageBox({ text: UI.refusedAddressText, type: 'error' });
            } else if (known.length === 0 && url !== '') {
                var number = UI.callNative('AddTorrent',
                    JSON.stringify({ id: url, category: 'Other', folder: '' }));
                if (number !== undefined && number !== null && number !== '') {
                    UI.updateHashKeyList.push(String(number));
                    ShowDownload(JSON.stringify([DownloadTab.placeholderItem(String(number), 'Other', url, name)]));
                    $(document.getElementById('download_torrent_' + number)).show();
                }
            }
            overlay.hide();
            holder.hide();
        });
        holder.find('.bundle_view').on('click', function (e) {
            e.preventDefault();
            if (UI.isWebAddress(bundle.landing_page)) {
                UI.callNative('OpenFileDefault', bundle.landing_page);
            }
            overlay.hide();
            holder.hide();
        });
        $('#featured_content_bundles').append(row);
        var type = text(bundle.content_type);
        if (type !== '' && !shownCategories[type]) {
            shownCategories[type] = true;
            $('#featured_content_categories').append(UI.featuredCategoryTemplate.clone().text(type));
        }
    });
};

/* The object a JSONP answer would pass to `callback`, read as data: the JSON
 * between "callback(" and ")" is parsed, nothing of it is run. Undefined for
 * an answer of any other shape. */
UI.jsonpData = function (text, callback) {
    var body = $.trim(String(text === undefined || text === null ? '' : text)).replace(/^\/\*\*\/\s*/, '');
    body = body.replace(/;\s*$/, '');
    var head = callback + '(';
    if (body.indexOf(head) !== 0 || body.charAt(body.length - 1) !== ')') {
        return undefined;
    }
    try {
        return JSON.parse(body.slice(head.length, -1));
    } catch (e) {
        return undefined;
    }
};

UI.requestFeaturedContent = function () {
    var cmd = '{%22req_id%22:1,%22action%22:%22get_orvo_telm_featured_content%22}';
    try {
        $.ajax({
            // The service still answers in its JSONP form.
            url: ORVO_CONFIG.featuredContentHost + '/qxrb/rpc.php?cmd=' + cmd + '&jsoncallback=_drawFeaturedContent',
            type: 'GET',
            dataType: 'text',
            cache: true,
            timeout: 30000,
            success: function (text) {
                var answer = UI.jsonpData(text, '_drawFeaturedContent');
                if (answer !== undefined) {
                    _drawFeaturedContent(answer);
                }
            },
            error: function () {
                // Without the service the block keeps its title only.
            }
        });
    } catch (e) {
        debug(e && e.message ? e.message : e);
    }
};

/* ----------------------------------------------------------- web search */

/* The web-search provider's script is outside code: it runs in a sandboxed
 * frame of its own (html/websearch.html) that has no bridge and cannot reach
 * the page. Searches go in and results come out as messages of plain data. */
UI.loadWebSearch = function () {
    if (!ORVO_CONFIG.webSearchLoader) {
        return;
    }
    try {
        var frame = document.createElement('iframe');
        frame.setAttribute('sandbox', 'allow-scripts');
        frame.id = 'web_search_frame';
        frame.style.display = 'none';
        window.addEventListener('message', function (e) {
            var m = e.data;
            if (e.source !== frame.contentWindow || !UI.isObject(m)) {
                return;
            }
            if (m.type === 'ready') {
                UI.searchControl = {
                    execute: function (query) {
                        frame.contentWindow.postMessage({ type: 'search', query: String(query) }, '*');
                    }
                };
            } else if (m.type === 'results' && UI.searchControl && m.results instanceof Array &&
                    UI.webResultsAwaited) {
                // One answer per search, of a bounded number of results: the
                // provider's script cannot fill the page at will.
                UI.webResultsAwaited = false;
                FindTab.addWebResults(m.results.slice(0, FindTab.MAX_WEB_RESULTS));
            }
        });
        frame.onload = function () {
            frame.contentWindow.postMessage({ type: 'load', loader: ORVO_CONFIG.webSearchLoader,
                engineId: ORVO_CONFIG.webSearchEngineId }, '*');
        };
        frame.src = 'html/websearch.html';
        document.body.appendChild(frame);
    } catch (e) {
        UI.searchControl = undefined;
    }
};

/* --------------------------------------------------------------- start */

UI.bindHome = function () {
    var home = $('#field_search_home');
    var search = $('#torrent_search');

    var searchFromHome = function () {
        var keyword = home.val();
        if ($.trim(keyword) === '') {
            return;
        }
        UI.showTab('search');
        search.val(keyword);
        UI.placeholderOf(search).hide();
        $('#clear_results_search').show();
        tabFind.getResults(keyword);
    };

    UI.bindPlaceholder(home);
    UI.bindPlaceholder(search);

    home.on('keydown', function (e) {
        if (e.which === 13) {
            e.preventDefault();
            searchFromHome();
        }
    });
    search.on('keydown', function (e) {
        if (e.which === 13) {
            e.preventDefault();
            tabFind.getResults(search.val());
        }
    });
    search.on('keyup input', function () {
        $('#clear_results_search').toggle(search.val() !== '');
    });
    $('#home_page_find').on('click', function (e) {
        e.preventDefault();
        searchFromHome();
    });

    // Category selector: picks the search tab's filter. From the keyboard:
    // Enter, Space or Down opens its list, Up and Down move in it, Enter or
    // Space picks, Escape and Tab close it.
    var selector = $('#filters_input');
    var options = $('#filters_input_options');
    var setOpen = function (open) {
        options.toggle(open);
        selector.attr('aria-expanded', open ? 'true' : 'false');
    };
    selector.on('click', function (e) {
        e.stopPropagation();
        setOpen(!options.is(':visible'));
    });
    options.find('li').on('click', function (e) {
        e.stopPropagation();
        var scope = $(this).attr('scope');
        setOpen(false);
        selector.text($(this).text());
        options.find('li').attr('aria-selected', 'false');
        $(this).attr('aria-selected', 'true');
        var filter = $('#tab_search a.filter').filter(function () { return $(this).attr('filter') === scope; });
        $('#tab_search .filters li').removeClass('active');
        filter.parent().addClass('active');
        selector.focus();
    });
    selector.on('keydown', function (e) {
        if (e.keyCode === 13 || e.keyCode === 32 || e.keyCode === 40) {
            e.preventDefault();
            setOpen(true);
            var chosen = options.find('li[aria-selected="true"]');
            (chosen.length ? chosen : options.find('li')).first().focus();
        } else if (e.keyCode === 27 && options.is(':visible')) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
        }
    });
    options.on('keydown', 'li', function (e) {
        var item = $(this);
        if (e.keyCode === 40 || e.keyCode === 38) {
            e.preventDefault();
            var next = e.keyCode === 40 ? item.next('li') : item.prev('li');
            if (next.length) {
                next.focus();
            }
        } else if (e.keyCode === 13 || e.keyCode === 32) {
            e.preventDefault();
            item.trigger('click');
        } else if (e.keyCode === 27) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
            selector.focus();
        } else if (e.keyCode === 9) {
            setOpen(false);
        }
    });
    $(document).on('click', function (e) {
        if ($(e.target).closest('.filters-select').length === 0) {
            setOpen(false);
        }
    });
    $(document).on('keydown', function (e) {
        if (e.keyCode === 27 && options.is(':visible')) {
            setOpen(false);
        }
    });
};

UI.bindChrome = function () {
    var edges = {
        'resize-top': UI.TOP, 'resize-bottom': UI.BOTTOM, 'resize-left': UI.LEFT, 'resize-right': UI.RIGHT,
        'resize-top-left': UI.TOPLEFT, 'resize-top-right': UI.TOPRIGHT,
        'resize-bottom-left': UI.BOTTOMLEFT, 'resize-bottom-right': UI.BOTTOMRIGHT
    };
    $.each(edges, function (cls, code) {
        $('.' + cls).on('mousedown', function () {
            UI.callNative('ResizeWindow', code);
        });
    });

    var open = function (selector, address) {
        $(selector).on('click', function (e) {
            e.preventDefault();
            UI.callNative('OpenFileDefault', address);
        });
    };
    open('#terms_link', ORVO_CONFIG.makerWebHost + '/corp/terms');
    open('#privacy_link', ORVO_CONFIG.makerWebHost + '/corp/privacy');
    open('#copyright_link', ORVO_CONFIG.makerWebHost + '/corp/copyright');
    open('#facebook_link', ORVO_CONFIG.socialPages.facebook);
    open('#twitter_link', ORVO_CONFIG.socialPages.twitter);
    open('#gplus_link', ORVO_CONFIG.socialPages.gplus);

    // Links in the page only act through their handlers.
    $(document).on('click', 'a[href="#"]', function (e) {
        e.preventDefault();
    });
};

UI.bindDocument = function () {
    var isInput = function (e) {
        return e.target && e.target.tagName === 'INPUT';
    };
    // Nothing is dragged out of the page.
    $(document.body).on('dragstart', function () {
        return false;
    });
    $(document).on('contextmenu selectstart', function (e) {
        if (!isInput(e)) {
            e.preventDefault();
            return false;
        }
        return true;
    });
    // No zooming from the page.
    var wheel = function (e) {
        if (e.ctrlKey) {
            e.preventDefault();
        }
    };
    try {
        document.addEventListener('wheel', wheel, { passive: false });
        document.addEventListener('mousewheel', wheel, { passive: false });
    } catch (e) {
        document.addEventListener('mousewheel', wheel, false);
    }
    $(document).on('keydown', function (e) {
        if (e.ctrlKey && (e.keyCode === 187 || e.keyCode === 189)) {
            e.preventDefault();
            return false;
        }
        if (e.keyCode === 27 && UI.cancelOpenDialog()) {
            e.preventDefault();
            return false;
        }
        return true;
    });
    // Links that act as buttons and tabs answer Space as buttons do (Enter
    // already clicks a link).
    $(document).on('keydown', 'a[role="button"], a[role="tab"], .open-file', function (e) {
        if (e.keyCode === 32 && !e.ctrlKey && !e.altKey) {
            e.preventDefault();
            this.click();
        }
    });
};

UI.scheduleUpdateCheck = function () {
    var settings;
    try {
        settings = JSON.parse(UI.callNative('GetLocalSettings'));
    } catch (e) {
        debug('settings.json does not parse; no update check is scheduled');
        return;
    }
    if (!UI.isObject(settings) || !('lastCheckForUpdate' in settings)) {
        return;
    }
    if ('updateInterval' in settings) {
        var interval = Number(settings.updateInterval);
        if (isFinite(interval) && interval > 0) {
            UI.updateIntervalSecs = interval;
        }
    }
    var t = Number(settings.lastCheckForUpdate);
    var now = UI.nowSecs();
    if (settings.lastCheckForUpdate === null || isNaN(t) || t + UI.updateIntervalSecs < now) {
        UI.setTimer(CheckForUpdate, 1);
    } else {
        UI.setTimer(CheckForUpdate, (t + UI.updateIntervalSecs - now) * 1000);
    }
};

UI.init = function () {
    tabFind = new FindTab();
    tabDownload = new DownloadTab();
    tabPlay = new PlayTab();
    tabSettings = new SettingsTab();

    UI.callNative('SetTitle', 'Orvo Telm');
    UI.callNative('Show', 800, 610);

    UI.bindDocument();
    UI.watchDialogs();
    UI.updateHiddenParts();
    $('a.tab').on('click', function (e) {
        e.preventDefault();
        UI.showTab($(this).attr('tab'));
    });
    tabFind.bindFilters();
    UI.bindChrome();
    UI.bindHome();

    UI.scheduleUpdateCheck();
    $('#field_search_home').focus();

    // Measured again once the style sheets surely apply.
    $(window).on('resize load', UI.updateTableHeights);
    UI.updateTableHeights();

    tabDownload.restore();
    tabPlay.bind();
    tabSettings.bind();

    UI.loadWebSearch();
    UI.requestFeaturedContent();
};

$(document).ready(function () {
    UI.init();
});
