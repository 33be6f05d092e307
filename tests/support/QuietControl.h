// A window whose message hooks do nothing: for programs that use the page
// and its methods without the application's window behind them.
#pragma once

#include "host/HtmlControl.h"

class QuietControl : public HtmlControl {
public:
    using HtmlControl::HtmlControl;

protected:
    intptr_t OnCallPage(WindowMessage&, bool&) override { return 1; }
    intptr_t OnOpenArguments(WindowMessage&, bool&) override { return 0; }
    intptr_t OnClose(WindowMessage&, bool&) override { return 0; }
    intptr_t OnTrayNotify(WindowMessage&, bool&) override { return 0; }
    intptr_t OnCommand(WindowMessage&, bool&) override { return 0; }
    intptr_t OnDropFiles(WindowMessage&, bool&) override { return 0; }
};
