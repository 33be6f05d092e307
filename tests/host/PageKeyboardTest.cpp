// The program's own page in WebKitGTK, driven from the keyboard as a user
// drives it: where the focus goes, what a dialog holds, what each control
// does with Enter, Space and Escape.
#include "tests/host/PageHarness.h"

using namespace page_harness;
using namespace std::chrono_literals;

namespace {

class PageKeyboard : public PageHarness {
protected:
    static void SetUpTestSuite()
    {
        test_support::QuietDesktopBuses();
        StartGtk();
    }
};

}  // namespace

// The tabs not shown are out of the keyboard's way: from the gear, the first
// setting is as many presses away with a dozen downloads as with none, and
// no press stops in a hidden tab or leaves the page.
TEST_F(PageKeyboard, TabFromTheGearToTheFirstSettingDoesNotGrowWithTheDownloads)
{
    std::map<int, int> presses;
    for (int rows : {0, 12}) {
        Downloads(rows);
        Js("UI.showTab('home'); document.querySelector('a.tab.settings').focus(); return '';");
        Key(GDK_KEY_Return);
        ASSERT_EQ(Js("return String(UI.getFocusedTab() === undefined && !$('#tab_settings').hasClass('pane-hidden'));"),
                  "true");
        std::vector<std::string> stops;
        presses[rows] = TabsUntil("set_default_client", 40, stops);
        std::vector<std::string> unseen;
        for (const std::string& stop : stops)
            if (stop == "BODY" || stop.rfind("hidden:", 0) == 0) unseen.push_back(stop);
        EXPECT_TRUE(unseen.empty()) << "with " << rows << " downloads: " << Join(stops);
    }
    EXPECT_GT(presses[0], 0);
    EXPECT_EQ(presses[12], presses[0]);
}

// What a screen reader lists of the page and where the focus can go: a
// hidden tab's controls are in neither, the shown tab's are in both.
TEST_F(PageKeyboard, AHiddenTabHoldsNoControlsAScreenReaderOrTheKeyboardCanReach)
{
    Downloads(3);
    Js("UI.showTab('home'); return '';");
    // The controls of the hidden tabs are there, only hidden: every one lies
    // in a part the accessibility tree leaves out.
    const std::string counts = Js(
        "var all = document.querySelectorAll('.pane-hidden a[href], .pane-hidden input, .pane-hidden [tabindex]');"
        "var listed = 0; for (var i = 0; i < all.length; i++) if (!all[i].closest('[aria-hidden=true]')) listed++;"
        "return all.length + ' ' + listed;");
    int controls = 0, listed = -1;
    std::sscanf(counts.c_str(), "%d %d", &controls, &listed);
    EXPECT_GE(controls, 3 * 3) << counts;
    EXPECT_EQ(listed, 0) << counts;
    // A focus that lands on a hidden row goes on to a control in sight.
    Js("document.querySelector('#download_torrent_1 .torrent-delete').focus(); return '';");
    EXPECT_EQ(Active().rfind("hidden:", 0), std::string::npos) << "a hidden row kept the focus";
    EXPECT_EQ(Js("return String(document.getElementById('tab_home').getAttribute('aria-hidden'));"), "null");
    // Shown, the downloads tab is listed and its rows take the focus.
    Js("UI.showTab('download'); document.querySelector('#download_torrent_1 .torrent-delete').focus(); return '';");
    EXPECT_EQ(Active(), "torrent-delete");
    EXPECT_EQ(Js("return document.getElementById('tab_download').getAttribute('aria-hidden') + ' ' +"
                 " document.getElementById('tab_home').getAttribute('aria-hidden');"),
              "null true");
}

// A dialog holds the keyboard: the focus goes into it, Tab and Shift+Tab go
// round its buttons only, nothing behind it acts, and Escape closes it and
// gives the focus back.
TEST_F(PageKeyboard, AnOpenDialogKeepsTheFocusAndGivesItBack)
{
    Downloads(3);
    Js("UI.showTab('download'); document.querySelector('#download_torrent_1 .torrent-delete').focus(); return '';");
    Key(GDK_KEY_Return);
    ASSERT_EQ(Js("return String($('#delete_alert').is(':visible'));"), "true");
    EXPECT_EQ(Js("return String($.contains(document.getElementById('delete_alert'), document.activeElement));"), "true");
    for (int i = 0; i < 9; ++i) {
        Key(GDK_KEY_Tab, i % 3 == 2 ? GDK_SHIFT_MASK : GdkModifierType(0));
        ASSERT_EQ(Js("return String($.contains(document.getElementById('delete_alert'), document.activeElement));"),
                  "true")
            << "press " << i << " left the dialog for " << Active();
    }
    Key(GDK_KEY_Escape);
    EXPECT_EQ(Js("return String($('#delete_alert').is(':visible'));"), "false");
    EXPECT_EQ(Js("return document.activeElement.closest('tr.download').id + ' ' + document.activeElement.className;"),
              "download_torrent_1 torrent-delete");
    EXPECT_EQ(window->calls["StopTorrent"] + window->calls["RemoveTorrent"], 0);

    // A message from the native side: its OK has the focus, Enter closes it
    // and the focus is back on the row.
    Js("ShowMessageBox(JSON.stringify({text: 'Something to know', type: 'error'})); return '';");
    ASSERT_TRUE(PumpUntil([&] { return Active() == "ok"; }, 5s)) << Active();
    Key(GDK_KEY_Tab);
    EXPECT_EQ(Active(), "ok");
    Key(GDK_KEY_Return);
    EXPECT_EQ(Js("return String($('#alert').is(':visible'));"), "false");
    EXPECT_EQ(Js("return document.activeElement.className;"), "torrent-delete");
}

// The controls a mouse reaches, from the keyboard: the folder field opens
// the chooser, the category list opens, moves, picks and closes, the health
// tooltip shows on focus, and Space pauses a row.
TEST_F(PageKeyboard, EveryControlAnswersTheKeyboard)
{
    Js("UI.showTab('settings'); document.getElementById('download_folder').focus(); return '';");
    Key(GDK_KEY_Return);
    EXPECT_EQ(window->calls["SetDownloadFolder"], 1);
    Key(GDK_KEY_space);
    EXPECT_EQ(window->calls["SetDownloadFolder"], 2);

    Js("UI.showTab('home'); document.getElementById('field_search_home').focus(); return '';");
    Key(GDK_KEY_Tab);
    ASSERT_EQ(Active(), "filters_input");
    Key(GDK_KEY_Return);
    EXPECT_EQ(Js("return String($('#filters_input_options').is(':visible'));"), "true");
    Key(GDK_KEY_Down);
    Key(GDK_KEY_Escape);
    EXPECT_EQ(Js("return String($('#filters_input_options').is(':visible'));"), "false");
    EXPECT_EQ(Active(), "filters_input");
    Key(GDK_KEY_space);
    Key(GDK_KEY_Down);
    Key(GDK_KEY_Return);
    EXPECT_EQ(Js("return $('#filters_input').text() + ' ' + $('#tab_search .filters li.active a').attr('filter');"),
              "Audio Audio");

    Downloads(1);
    Js("UI.showTab('download'); document.querySelector('#tabs a.tab[tab=download]').focus(); return '';");
    std::vector<std::string> stops;
    ASSERT_GT(TabsUntil("signal", 6, stops), 0) << Join(stops);
    EXPECT_EQ(Js("var tip = document.activeElement.querySelector('.tooltip');"
                 "return getComputedStyle(tip).display + ' ' + tip.textContent;"),
              "block Seeders: 3Leechers: 1Peers: 4Ratio: 0.50");
    Key(GDK_KEY_Tab);
    ASSERT_EQ(Active(), "torrent-pause");
    Key(GDK_KEY_space);
    EXPECT_EQ(window->calls["StopTorrent"], 1);
    // Paused, the row tells no speed and no time left, and the keyboard is
    // on its start button.
    EXPECT_EQ(Js("var r = document.getElementById('download_torrent_0');"
                 "return r.querySelector('.eta').textContent + '|' + r.querySelector('.download-speed').textContent + '|' +"
                 " r.querySelector('.upload-speed').textContent;"),
              "|0 B/s|0 B/s");
    EXPECT_EQ(Active(), "torrent-start");
}
