// Page functions the window's tests call, and a record of what the page saw.
var seen = [];
var keys = [];
var tabCalls = 0;
window.onerror = function (message) {
    seen.push('onerror:' + message);
    return true;
};
document.addEventListener('keydown', function (e) {
    keys.push(e.key);
});

// Runs a statement and describes its value: "type:value".
function Evaluate(code) {
    var value = (0, eval)(code);
    return typeof value + ':' + String(value);
}

// Like Evaluate, but reports an exception as "threw:" and its name.
function Attempt(code) {
    try {
        return Evaluate(code);
    } catch (e) {
        return 'threw:' + e.name;
    }
}

// Runs a statement outside any caller, so that an error reaches window.onerror.
function Later(code) {
    setTimeout(function () { (0, eval)(code); }, 0);
}

function Echo(text) {
    return 'echo:' + text;
}

function Throws() {
    throw new Error('a page function that fails');
}

function ShowDownloadTab() {
    tabCalls++;
    if (sessionStorage.getItem('failTab') === 'yes') throw new Error('not ready');
}

// Takes ShowDownloadTab away until the next load, as before the page is ready.
function HideShowDownloadTab() {
    window.ShowDownloadTab = undefined;
}
