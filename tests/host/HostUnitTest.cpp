// The parts of the window that need no display: the method registry, the
// resource addresses, the bridge's messages and the sizing rule.
#include "host/ExternalBridge.h"
#include "host/HtmlControl.h"
#include "host/ResourceScheme.h"
#include "runtime/Paths.h"
#include "tests/support/QuietControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A window whose GTK side is never created here.
class BareControl : public QuietControl {
public:
    // Gives the same resource prefix as the window tests and a pipe name that no test here
    // connects to. Create is never called, so only the method registry, the lookup and the logger
    // are exercised.
    BareControl() : QuietControl("/orvo/hosttest", L"orvo-unit-unused") {}
    using HtmlControl::RegisterMethod;
};

// Reads the whole file into a string. A file that cannot be opened yields an empty string, because
// the stream then gives no characters.
std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ExternalMethodMap, IdentifiersFollowRegistrationAndTheFirstRegistrationWins)
{
    BareControl control;
    // The three built-in methods take identifiers from 100000 upward, in the order Show, SetTitle,
    // LogError.
    EXPECT_EQ(control.FindDispId(L"Show"), 100000);
    EXPECT_EQ(control.FindDispId(L"SetTitle"), 100001);
    EXPECT_EQ(control.FindDispId(L"LogError"), 100002);
    // Lookup is case-sensitive, so "show" and "SHOW" are unknown. Every unknown name, the empty
    // one included, answers -1.
    EXPECT_EQ(control.FindDispId(L"show"), -1);
    EXPECT_EQ(control.FindDispId(L"SHOW"), -1);
    EXPECT_EQ(control.FindDispId(L""), -1);

    // Each of the two Search handlers keeps its own counter, so the test can tell which one a call
    // reaches.
    int firstCalls = 0, secondCalls = 0;
    control.RegisterMethod(L"Search", [&](const ScriptArguments&, ScriptResult*) { ++firstCalls; });
    control.RegisterMethod(L"Search", [&](const ScriptArguments&, ScriptResult*) { ++secondCalls; });
    control.RegisterMethod(L"AddTorrent", [](const ScriptArguments& a, ScriptResult* r) {
        if (r) r->SetString(L"got " + a.String(0));
    });
    // The second registration of Search takes no identifier. AddTorrent therefore gets 100004, and
    // the map holds five entries rather than six.
    EXPECT_EQ(control.FindDispId(L"Search"), 100003);
    EXPECT_EQ(control.FindDispId(L"AddTorrent"), 100004);
    EXPECT_EQ(control.GetExternalMethodMap().size(), 5u);

    // A null result pointer is accepted. Only the first Search handler runs.
    EXPECT_TRUE(control.InvokeMethod(100003, ScriptArguments(), nullptr));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    ScriptResult result;
    // The handler reads argument 0 and writes "got " plus that text into the result.
    EXPECT_TRUE(control.InvokeMethod(100004, ScriptArguments::One(L"x"), &result));
    ASSERT_TRUE(result.IsString());
    EXPECT_EQ(result.String(), L"got x");
    // No entry carries these.
    EXPECT_FALSE(control.InvokeMethod(99999, ScriptArguments(), &result));
    EXPECT_FALSE(control.InvokeMethod(100005, ScriptArguments(), &result));
    // Below the range, one past the last entry and the lookup's failure value -1 all make
    // InvokeMethod return false.
    EXPECT_FALSE(control.InvokeMethod(-1, ScriptArguments(), &result));
}

TEST(ExternalMethodMap, UnknownNameIsLoggedAtInfo)
{
    // The folder is named after the process id, so concurrent runs never share one log file.
    auto folder = std::filesystem::temp_directory_path() / ("orvo-host-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // An empty log file is created before the logger is opened on it.
    std::ofstream(folder / "OrvoTelm.log").close();
    // The logger finds its file through the overridden program folder. The override is cleared
    // again after the block.
    OverrideProgramFolder(folder.wstring());
    {
        // The inner block ends the control and its logger before the log file is read and removed.
        BareControl control;
        control.GetLogger().Open();
        // GetIDsOfNames gives the same answers as FindDispId, and it also writes each unknown name
        // to the log.
        EXPECT_EQ(control.GetIDsOfNames(L"show"), -1);
        EXPECT_EQ(control.GetIDsOfNames(L"Show"), 100000);
        EXPECT_EQ(control.GetIDsOfNames(L"ResizeWindow"), -1);
    }
    OverrideProgramFolder(L"");
    std::string log = ReadAll(folder / "OrvoTelm.log");
    std::filesystem::remove_all(folder);
    // Each unknown name becomes an info line that carries the class and a line number. The known
    // Show writes no such line.
    EXPECT_NE(log.find("[INF]: "), std::string::npos);
    EXPECT_NE(log.find("HtmlControl Line "), std::string::npos);
    EXPECT_NE(log.find("GetIDsOfNames: name unknown - show\n"), std::string::npos);
    EXPECT_NE(log.find("GetIDsOfNames: name unknown - ResizeWindow\n"), std::string::npos);
    EXPECT_EQ(log.find("name unknown - Show\n"), std::string::npos);
}

TEST(ResourceScheme, MapsTypeAndNameWithoutRegardToCase)
{
    // The program path contains a space. A request must begin with this path followed by a slash.
    const std::string program = "/opt/Orvo Telm/orvotelm";
    const std::string prefix = "/orvo/page";
    struct Case {
        std::string request;
        std::string expected;
    } cases[] = {
        {program + "/main.html", "/orvo/page/23/main.html"},
        {program + "/23/main.html", "/orvo/page/23/main.html"},
        {program + "/JS/Main.js", "/orvo/page/js/main.js"},
        {program + "/css/orvo.css", "/orvo/page/css/orvo.css"},
        {program + "/IMG/Orvo-BG.jpg", "/orvo/page/img/orvo-bg.jpg"},
        {program + "/img/sub/a.png", "/orvo/page/img/sub/a.png"},
        {program + "/img/../../etc/passwd", ""},
        {program + "/img//a.png", ""},
        {program + "/", ""},
        {program, ""},
        {"/opt/Orvo Telm/other/main.html", ""},
        {"/opt/Orvo Telm/orvotelmX/main.html", ""},
        {"", ""},
    };
    // The part after the program path is lower-cased and placed under the prefix, and a bare
    // main.html goes into folder 23. Each of these gives an empty string: a "..", an empty
    // segment, nothing after the program, a sibling folder, or a longer name that merely shares
    // the program path as a prefix.
    for (const Case& c : cases) EXPECT_EQ(MapResourcePath(c.request, program, prefix), c.expected) << c.request;
    // Any program path works. With "/x" and the prefix "/orvo/hosttest", main.html still lands in
    // folder 23.
    EXPECT_EQ(MapResourcePath("/x/main.html", "/x", "/orvo/hosttest"), "/orvo/hosttest/23/main.html");
}

TEST(ResourceScheme, ContentTypesCarryTheCharsetOfText)
{
    // The type follows the extension without regard to case, so a.PNG is image/png. Text types add
    // the UTF-8 charset, image types do not.
    EXPECT_EQ(ResourceContentType("/p/23/main.html"), "text/html; charset=utf-8");
    EXPECT_EQ(ResourceContentType("/p/js/main.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ResourceContentType("/p/css/orvo.css"), "text/css; charset=utf-8");
    EXPECT_EQ(ResourceContentType("/p/img/a.PNG"), "image/png");
    EXPECT_EQ(ResourceContentType("/p/img/a.gif"), "image/gif");
    EXPECT_EQ(ResourceContentType("/p/img/a.jpg"), "image/jpeg");
    // A dot in a folder name is not an extension. A file without an extension is served as
    // application/octet-stream.
    EXPECT_EQ(ResourceContentType("/p/x.d/noextension"), "application/octet-stream");
}

TEST(ExternalBridge, RequestsAreParsedStrictly)
{
    BridgeRequest lookup = ParseBridgeRequest(R"({"op":"id","name":"Gr\u00fc\u00dfe"})");
    EXPECT_EQ(lookup.kind, BridgeRequest::Kind::Lookup);
    EXPECT_EQ(lookup.name, L"Gr\u00FC\u00DFe");

    // There is one argument for each tag: s string, n number (whole, fractional and null), b
    // boolean, z null, u undefined and o object. They are followed by an s tag carrying a number
    // and a bare string that is not an object.
    BridgeRequest call = ParseBridgeRequest(
        R"({"op":"call","id":100001,"args":[{"t":"s","v":"a\u0000b"},{"t":"n","v":800},{"t":"n","v":2.5},)"
        R"({"t":"n","v":null},{"t":"b","v":true},{"t":"z"},{"t":"u"},{"t":"o"},{"t":"s","v":5},"junk"]})");
    ASSERT_EQ(call.kind, BridgeRequest::Kind::Call);
    EXPECT_EQ(call.dispId, 100001);
    const ScriptArguments& a = call.arguments;
    // Every array element becomes an argument, even the malformed ones, so there are ten.
    ASSERT_EQ(a.Count(), 10u);
    EXPECT_TRUE(a.IsString(0));
    EXPECT_EQ(a.String(0), L"a") << "a zero ends the text";
    EXPECT_EQ(a.At(1).type, ScriptValueType::Integer);
    // 800 is whole, so it is typed Integer. 2.5 stays a Number, and Integer(2) truncates it to 2.
    EXPECT_EQ(a.Integer(1), 800);
    EXPECT_EQ(a.At(2).type, ScriptValueType::Number);
    EXPECT_EQ(a.Integer(2), 2);
    EXPECT_TRUE(a.IsNumber(3));
    // A null value under the n tag still counts as a Number, and Integer of it is 0.
    EXPECT_EQ(a.Integer(3), 0) << "NaN";
    EXPECT_EQ(a.At(4).type, ScriptValueType::Boolean);
    EXPECT_EQ(a.At(5).type, ScriptValueType::Null);
    EXPECT_EQ(a.At(6).type, ScriptValueType::Undefined);
    EXPECT_EQ(a.At(7).type, ScriptValueType::Object);
    EXPECT_FALSE(a.IsString(8)) << "a mislabelled value is no string";
    // The bare string "junk" becomes an Undefined argument.
    EXPECT_EQ(a.At(9).type, ScriptValueType::Undefined);
    EXPECT_EQ(a.At(10).type, ScriptValueType::Undefined) << "past the end";
    // An accessor of the wrong type returns an empty default: String of an integer is empty, and
    // Integer of a string is 0.
    EXPECT_EQ(a.String(1), L"");
    EXPECT_EQ(a.Integer(0), 0);

    // Each of these parses as Invalid: empty input, text that is not JSON, an array, an object
    // without op, an id given as a string, a call without args, a name that is a number, an
    // unknown op, invalid UTF-8 inside an unterminated object, and an id too large for an int.
    for (const char* bad : {"", "not json", "[]", "{}", R"({"op":"call","id":"100000","args":[]})",
                            R"({"op":"call","id":100000})", R"({"op":"id","name":5})", R"({"op":"other"})",
                            "{\"op\":\"id\",\"name\":\"\xff\xfe\"", R"({"op":"call","id":1e99,"args":[]})"})
        EXPECT_EQ(ParseBridgeRequest(bad).kind, BridgeRequest::Kind::Invalid) << bad;
}

TEST(ExternalBridge, AnswersAndTokens)
{
    ScriptResult result;
    // A result that was never set answers undefined, with no v field.
    EXPECT_EQ(BridgeResultAnswer(result), R"({"r":"u"})");
    result.SetBool(false);
    EXPECT_EQ(BridgeResultAnswer(result), R"({"r":"b","v":false})");
    result.SetString(L"\"quoted\"\n\u00E9");
    EXPECT_EQ(BridgeResultAnswer(result), "{\"r\":\"s\",\"v\":\"\\\"quoted\\\"\\n\xC3\xA9\"}");
    EXPECT_EQ(BridgeLookupAnswer(100002), R"({"id":100002})");
    // A failed lookup's -1 is passed through unchanged.
    EXPECT_EQ(BridgeLookupAnswer(-1), R"({"id":-1})");

    std::string request;
    // The token must stand in full at the start of the message, and only the text after it is
    // returned. A message without the token, a message holding only part of it, and any message
    // checked against an empty token are all rejected.
    EXPECT_TRUE(TakeBridgeMessage("\x01tok\x01{\"op\":1}", "\x01tok\x01", request));
    EXPECT_EQ(request, "{\"op\":1}");
    EXPECT_FALSE(TakeBridgeMessage("{\"op\":1}", "\x01tok\x01", request));
    EXPECT_FALSE(TakeBridgeMessage("\x01tok", "\x01tok\x01", request));
    EXPECT_FALSE(TakeBridgeMessage("anything", "", request));
    // The bridge script holds the token as a single-quoted script literal, and no @TOKEN@
    // placeholder is left in it.
    std::string script = ExternalBridgeScript("\x01tok\x01");
    EXPECT_NE(script.find("'\x01tok\x01'"), std::string::npos);
    EXPECT_EQ(script.find("@TOKEN@"), std::string::npos);
}

TEST(MinimumSize, DraggedEdgeStopsAtTheMinimumAndTheOtherEdgeStays)
{
    // One drag after another, as the rule keeps the previous rectangle.
    struct Step {
        const char* what;
        WindowRect dragged;
        WindowRect expected;
    } steps[] = {
        {"a large window", {100, 100, 900, 800}, {100, 100, 900, 800}},
        {"left edge dragged in to 650 wide", {250, 100, 900, 800}, {200, 100, 900, 800}},
        {"back to large", {100, 100, 900, 800}, {100, 100, 900, 800}},
        {"right edge dragged in", {100, 100, 750, 800}, {100, 100, 800, 800}},
        {"top edge dragged in", {100, 300, 800, 800}, {100, 190, 800, 800}},
        {"bottom edge dragged in", {100, 190, 800, 700}, {100, 190, 800, 800}},
        {"large enough stays", {0, 0, 700, 610}, {0, 0, 700, 610}},
    };
    // The minimum size is 700 by 610. Dragging the left edge to 250 leaves a width of 650, so left
    // is set to 900 - 700 = 200. Dragging the top edge to 300 leaves a height of 500, so top
    // becomes 800 - 610 = 190. When the right or bottom edge is dragged, that edge is pushed back
    // out instead.
    for (Step& step : steps) {
        WindowRect rect = step.dragged;
        // OnSizing is static and corrects the rectangle in place, so no window is needed.
        HtmlControl::OnSizing(rect);
        EXPECT_EQ(rect, step.expected) << step.what;
    }
}

TEST(DroppedFiles, TheListTravelsWithTheMessage)
{
    // The names travel in the message's own text, each one followed by a NUL. A space, é and a
    // newline inside a name must come through intact.
    WindowMessage message{WM_DROPFILES, 0, 0, std::make_unique<std::wstring>()};
    for (const wchar_t* name : {L"/home/u/a.torrent", L"/home/u/b \u00E9\n.TORRENT", L"/c.txt"}) {
        *message.text += name;
        message.text->push_back(L'\0');
    }
    // DroppedFiles splits the text at the NULs and returns the names in order.
    EXPECT_EQ(HtmlControl::DroppedFiles(message),
              (std::vector<std::wstring>{L"/home/u/a.torrent", L"/home/u/b \u00E9\n.TORRENT", L"/c.txt"}));
    // A message that carries no text gives an empty list.
    WindowMessage empty{WM_DROPFILES, 0, 0, nullptr};
    EXPECT_TRUE(HtmlControl::DroppedFiles(empty).empty());
}

TEST(ExternalBridge, OnlyThePagesOwnAddressIsServed)
{
    const std::string page = "res:///opt/orvo%20telm/orvotelm/main.html";
    // A document address matches when it equals the page's address, and also when a fragment
    // follows it.
    EXPECT_TRUE(IsPageDocument(page.c_str(), page));
    EXPECT_TRUE(IsPageDocument((page + "#downloads").c_str(), page));
    // None of these match: a query, another file, a shorter name, a trailing slash, another
    // scheme, about:blank, an empty address, or the page's address behind a "#".
    for (const char* other : {"res:///opt/orvo%20telm/orvotelm/main.html?x=1", "res:///opt/orvo%20telm/orvotelm/other.html",
                              "res:///opt/orvo%20telm/orvotelm/main.htm", "res:///opt/orvo%20telm/orvotelm/main.html/",
                              "http://evil.example/", "about:blank", "", "#res:///opt/orvo%20telm/orvotelm/main.html"})
        EXPECT_FALSE(IsPageDocument(other, page)) << other;
    // A null document address is refused. An empty page address matches nothing, not even an empty
    // document.
    EXPECT_FALSE(IsPageDocument(nullptr, page));
    EXPECT_FALSE(IsPageDocument("", ""));
}
