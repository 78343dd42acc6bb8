// The common page tags on real templates: what each show tag writes (and
// escapes), the tags that set form variables, the page guards, the hidden
// inputs and the event fields of ParseEventTime.
#include "templates/common_tags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/activity_log.h"
#include "core/clock.h"
#include "core/message_catalog.h"
#include "core/vorn_date.h"
#include "platform/clock.h"
#include "templates/form_overlay.h"
#include "templates/tests/page_render.h"

using pagetest::g_RenderErrors;
using pagetest::RenderTest;
using pagetest::Str;

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The fixture adds only a teardown that sets the test clock back to 0 before the base teardown, so
// a time set by one test, as ParseEventTimeTest's SetUp sets it, does not reach the next test.
class CommonTagsTest : public RenderTest {
protected:
    void TearDown() override {
        platform::SetTestTime(0);
        RenderTest::TearDown();
    }
};

// The same markup gives three results. By default &, <, > and " become entities. noescape writes
// the text as it is. urlescape turns a blank into '+' and encodes ", <, > and ', but keeps '&',
// '=' and an existing "%20". An absent variable with usequotes writes "" and nothing else.
TEST_F(CommonTagsTest, ShowVarWritesTheVariableEscapedAsAsked) {
    const std::string markup = "<i a=\"1\">x&y</i>";
    const std::string escaped = "&lt;i a=&quot;1&quot;&gt;x&amp;y&lt;/i&gt;";
    // In the last two cases, tag and variable names ignore letter case ("showvar A" reads "a"),
    // and a tag that no handler knows writes nothing, so "a" and "b" join.
    ExpectPages({
        {"ShowVar escapes", "<X-ShowVar v>", {{"v", markup}}, escaped},
        {"ShowVar noescape", "<X-ShowVar v noescape>", {{"v", markup}}, markup},
        {"ShowVar urlescape",
         "<X-ShowVar v urlescape>",
         {{"v", "a b&c=\"<d>'%20"}},
         "a+b&c=%22%3Cd%3E%27%20"},
        {"ShowVar absent, quoted", "<X-ShowVar none usequotes>", {}, "\"\""},
        {"ShowVar several, names ignoring case", "<X-showvar A usequotes>", {{"a", "1"}}, "\"1\""},
        {"unknown tag", "a<X-NoSuchTag x>b", {}, "ab"},
    });
}

// $$user becomes the page's user, which the fixture passes as alice, while $$USER stays literal,
// so the substitution is case-sensitive. The quotes keep "1 2" as one value. SelectSysObj sets
// objtype to "S" and empties objname, whatever the request carried.
TEST_F(CommonTagsTest, SetVarAndTheObjectSelectionsSetFormVariables) {
    ExpectPages({
        {"ShowUser", "<X-ShowUser>", {}, "alice"},
        {"SetVar",
         "<X-SetVar x=\"1 2\" u=$$user U2=$$USER><X-ShowVar x><X-ShowVar u><X-ShowVar U2>",
         {},
         "1 2alice$$USER"},
        {"SelectSysObj",
         "<X-SelectSysObj><X-ShowVar objtype usequotes><X-ShowVar objname usequotes>",
         {{"objtype", "U"}, {"objname", "bob"}},
         "\"S\"\"\""},
        {"SelectAdminObj",
         "<X-SelectAdminObj><X-ShowVar objtype><X-ShowVar objname>",
         {},
         "Uquendrial"},
    });
}

TEST_F(CommonTagsTest, ObjectTagsShowTheSelectedObjectsSettings) {
    // The first list holds object lines (D, a type letter, a name, then settings) and the second
    // holds event lines. The literal is split after "\x1C\x1C" so that "de" is not read as more
    // hex digits of the escape.
    WriteConfig({"DS,Motto=<b>hi</b>",
                 "DUbob,Color=red,Langs=en\x1C\x1C"
                 "de,Slot=base",
                 "DC127.0.0.1,Greeting=client & co"},
                {"SUbob,When=3,Date=0,Start=0,End=0,Repeat=1,Slot=weds",
                 "SS,When=D,Date=0,Start=0,End=0,Repeat=1,Slot=default"});
    const Vars bob = {{"objtype", "U"}, {"objname", "bob"}};
    ExpectPages({
        {"ShowObjType S", "<X-ShowObjType>", {{"objtype", "Sys"}}, "M630"},
        {"ShowObjType U", "<X-ShowObjType>", {{"objtype", "U"}}, "M629"},
        {"ShowObjType other", "<X-ShowObjType>", {{"objtype", "X"}}, ""},
        {"ShowObjType absent", "<X-ShowObjType>", {}, ""},
        {"ShowAttr", "<X-ShowAttr Color usequotes>", bob, "\"red\""},
        {"ShowAttr of the system, escaped",
         "<X-ShowAttr Motto>",
         {{"objtype", "S"}},
         "&lt;b&gt;hi&lt;/b&gt;"},
        {"ShowAttr missing", "<X-ShowAttr Nothing>", {{"objtype", "U"}, {"objname", "nobody"}}, ""},
        {"ShowAttrSepToCRLF", "<X-ShowAttrSepToCRLF Langs>", bob, "en\r\n\r\nde\r\n"},
        {"ShowAttrEventChain of the event",
         "<X-ShowAttrEventChain Slot>",
         {{"objtype", "U"}, {"objname", "bob"}, {"Event", "30000000000000"}},
         "weds"},
        {"ShowAttrEventChain falls back to the system default",
         "<X-ShowAttrEventChain Slot>",
         {{"objtype", "U"}, {"objname", "bob"}, {"Event", "E20000101000000000000"}},
         "default"},
        {"ShowSetting for the client",
         "<X-ShowSetting Greeting usequotes>",
         {},
         "\"client &amp; co\""},
    });
}

TEST_F(CommonTagsTest, BlueBarTakesItsColourAndANumericSize) {
    // This builds the cell that BlueBar writes, with only the colour and the colspan varying
    // between cases.
    auto bar = [](const std::string& colour, const std::string& colspan) {
        return "<td bgcolor=\"#" + colour + "\" colspan=\"" + colspan +
               "\" height=\"20\"><spacer type=\"horizontal\" "
               "size=\"5\"><font size=\"-1\" color=\"#ffffff\" face=\"MS Sans Serif\">";
    };
    // The defaults are colour 00007f and span 1. size=0 and a size that does not start with a
    // digit both give span 1. A size that starts with digits is written whole, tail included
    // ("3x").
    ExpectPages({
        {"BlueBar default", "<X-BlueBar>", {}, bar("00007f", "1")},
        {"BlueBar size 0 and colour", "<X-BlueBar size=0 color=ff0000>", {}, bar("ff0000", "1")},
        {"BlueBar size kept with its tail", "<X-BlueBar size=3x>", {}, bar("00007f", "3x")},
        {"BlueBar size not a number", "<X-BlueBar size=wide>", {}, bar("00007f", "1")},
    });
}

TEST_F(CommonTagsTest, PlaceVarsWriteHiddenInputsEscaped) {
    // starts=p_ takes only names that begin with the prefix in the same case (P_b is left out) and
    // are longer than it (bare p_ is skipped), escaping both name and value. PlaceHiddenVars takes
    // the "hv-" names and drops that prefix. It escapes the value as raw text, so an existing
    // "&amp;" becomes "&amp;amp;".
    ExpectPages({
        {"PlaceVars escapes name and value",
         "<X-PlaceVars starts=p_>",
         {{"p_", "only the prefix"}, {"p_a\"", "<v>"}, {"P_b", "other case"}},
         "<input type=hidden name=\"p_a&quot;\" value=\"&lt;v&gt;\">\r\n"},
        {"PlaceHiddenVars",
         "<X-PlaceHiddenVars>",
         {{"hv-x\"><script>", "a&amp;b \"q\""}, {"other", "1"}},
         "<input type=hidden name=\"x&quot;&gt;&lt;script&gt;\" value=\"a&amp;amp;b "
         "&quot;q&quot;\">\r\n"},
    });
}

TEST_F(CommonTagsTest, RandIsANumberBelow32768) {
    // The value is random, so the test checks only its form: all digits and less than 32768.
    std::string text = Render("<X-Rand>");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    EXPECT_LT(std::stol(text), 32768);
}

// Each case needs real header lines, so it reads them with ConnectWithHeaders and then renders on
// that same request with RenderCurrent. Render would open a fresh connection that has no headers.
TEST_F(CommonTagsTest, HostAndBrowserFromTheRequest) {
    const std::string port = std::to_string(m_Port);
    const std::string whiteBar =
        "<td bgcolor=\"#ffffff\" colspan=\"2\" height=\"20\"><spacer type=\"horizontal\" "
        "size=\"5\"><font size=\"-1\" color=\"#000000\" face=\"MS Sans Serif\">";
    const struct {
        const char* name;
        std::string headers;
        std::string body;
        std::string expected;
    } cases[] = {
        {"host without port", "Host: gate.example\r\n", "<X-RequestedHost>",
         "gate.example:" + port},
        {"host with port", "Host: gate.example:81\r\n", "<X-RequestedHost>", "gate.example:81"},
        {"host escaped", "Host: a\"<b>\r\n", "<X-RequestedHost>", "a&quot;&lt;b&gt;:" + port},
        {"no host header", "", "<X-RequestedHost>", "127.0.0.1:" + port},
        {"old browser gets a white bar", "User-Agent: mozilla/2.02 (X11)\r\n",
         "<X-BlueBar size=2 color=ff0000>", whiteBar},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WritePage(c.body);
        ConnectWithHeaders(c.headers);
        EXPECT_EQ(RenderCurrent(), c.expected);
    }
}

// A refused form shown again: the attribute tags and attrstmt read what the
// form carried (as typed, escaped), anything else the store; the error box
// and the marks appear only then. The same page without the overlay is the
// stored object.
TEST_F(CommonTagsTest, ARefusedFormShowsWhatWasTypedOnlyWhileItIsShownAgain) {
    // The groups staff and crew exist for the ObjBox below. bob's stored values are the ones the
    // typed form differs from, and Keep is a name the form does not carry.
    WriteConfig({"DS,", "DGstaff,", "DGcrew,",
                 "DUbob,Color=red,Langs=en\x1C"
                 "de,Switch=1,Cast=staff,Keep=stays"},
                {});
    CFormOverlay typed;
    const std::vector<std::pair<const char*, const char*>> values = {
        {"Color", "<blue> & \"green\""}, {"LANGS", "fr\r\nit"}, {"Switch", "0"},
        {"Cast", "crew"}, {"QuotaVal", "1.5"}};
    // The typed names need not match the stored case: "LANGS" still replaces the stored Langs, and
    // Refuse("color") marks Color. QuotaVal is no stored attribute.
    for (const auto& [name, value] : values) typed.SetValue(CVornString(name), CVornString(value));
    typed.Refuse(CVornString("color"));
    // The error text is HTML that has already been escaped, and FormError writes it as given.
    typed.SetError(CVornString("Bad &amp; wrong"));
    const Vars bob = {{"objtype", "U"}, {"objname", "bob"}};
    // The title may be null, in which case the expected box holds an empty title paragraph.
    const char* title = CProductMessageCatalog().GetText(kMsgFormNotSaved);
    struct Case {
        const char* name;
        std::string body;
        std::string typedPage;   // rendered with the overlay
        std::string storedPage;  // rendered without it
    } cases[] = {
        {"ShowAttr, escaped", "<X-ShowAttr Color usequotes>",
         "\"&lt;blue&gt; &amp; &quot;green&quot;\"", "\"red\""},
        {"a text area's typed lines stay as they came", "<X-ShowAttrSepToCRLF Langs>", "fr\r\nit",
         "en\r\nde\r\n"},
        {"a name the form did not carry", "<X-ShowAttr Keep>", "stays", "stays"},
        {"an unticked box's marker", "<X-If attrstmt=\"Switch != 0\">on<X-Else>off<X-Fi>", "off",
         "on"},
        {"a field that is no attribute",
         "<X-If attrstmt=\"QuotaVal DEF\"><X-ShowAttr QuotaVal><X-Else>stored<X-Fi>", "1.5",
         "stored"},
        {"the refused field and its label",
         "<input<X-MarkRefused Other COLOR>><label<X-MarkRefused Color label>>",
         "<input class=\"refused\" aria-invalid=\"true\"><label class=\"refused\">",
         "<input><label>"},
        {"a field that was not refused", "<input<X-MarkRefused Switch>>", "<input>", "<input>"},
        {"the reason above the form", "<X-FormError>",
         "<div class=\"refusal\" role=\"alert\"><p class=\"refusal-title\">" +
             std::string(title ? title : "") + "</p>\r\n<p>Bad &amp; wrong</p></div>\r\n",
         ""},
    };
    // Each case renders twice on fresh requests, first with the overlay and then without it. The
    // second result shows that the overlay reaches only the rendering it was given to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Overlay = &typed;
        EXPECT_EQ(c.typedPage, Render(c.body, bob));
        m_Overlay = nullptr;
        EXPECT_EQ(c.storedPage, Render(c.body, bob));
    }
    // A box preselects the typed value.
    const std::string box = "<X-ObjBox objtype=G useobjvalue name=Cast>";
    m_Overlay = &typed;
    std::string page = Render(box, bob);
    EXPECT_NE(std::string::npos, page.find("value=\"crew\" selected")) << page;
    m_Overlay = nullptr;
    page = Render(box, bob);
    EXPECT_NE(std::string::npos, page.find("value=\"staff\" selected")) << page;
    // None of the renderings above, with or without the overlay, may have reported an error.
    EXPECT_TRUE(g_RenderErrors.empty());
}

TEST_F(CommonTagsTest, GuardsStopThePage) {
    // The activity log writes into the folder "activity", which the checks at the end read back.
    ActivityLogInit(Path("activity").c_str(), nullptr);
    std::filesystem::create_directory(Path("activity"));
    // MU is granted and DU is refused under the fixture's permission list "AM:SU". A refused pair
    // ends the page right after "a", dropping the rest of the line and every later line. The error
    // is the message followed by CR LF. RequiredVar treats an empty value as missing and reports
    // an empty text when there is no message. Without a var attribute, the page goes on.
    const struct {
        const char* name;
        std::string body;
        Vars vars;
        std::string expected;
        std::vector<std::string> errors;
    } cases[] = {
        {"every pair granted", "a<X-RequiredPerms MU message=no>b", {}, "ab", {}},
        {"no pair", "a<X-RequiredPerms message=no>b", {}, "ab", {}},
        {"first refused pair stops",
         "a<X-RequiredPerms DU message=\"No access\">b\nc\n",
         {},
         "a",
         {"No access\r\n"}},
        {"var present", "a<X-RequiredVar var=v message=m>b", {{"v", "1"}}, "ab", {}},
        {"var empty", "a<X-RequiredVar var=v message=\"need v\">b", {{"v", ""}}, "a", {"need v"}},
        {"var absent", "a<X-RequiredVar var=v>b", {}, "a", {""}},
        {"no var attribute", "a<X-RequiredVar message=m>b", {}, "ab", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The errors are cleared for each case so that each one compares only its own reports.
        g_RenderErrors.clear();
        EXPECT_EQ(Render(c.body, c.vars), c.expected);
        EXPECT_EQ(g_RenderErrors, c.errors);
    }
    // The refusal left one record: event 3, 16 with the page's name.
    std::string records;
    // Every file in the folder is read, because the test does not depend on how the log names its
    // files.
    for (const auto& entry : std::filesystem::directory_iterator(Path("activity"))) {
        std::ifstream in(entry.path());
        records += std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Only the RequiredPerms refusal writes a record. The test looks for the fields as written,
    // the page's name after M423, and the user alice.
    EXPECT_NE(records.find("1=3,"), std::string::npos) << records;
    EXPECT_NE(records.find("2=16"), std::string::npos) << records;
    EXPECT_NE(records.find("M423 -- page.mhtml"), std::string::npos) << records;
    EXPECT_NE(records.find("10=alice"), std::string::npos) << records;
}

// ParseEventTime on the page below, for user bob who has a Wednesday event
// from 9:00 to 11:00, on Wednesday 2025-06-11 at noon local time: the event
// id and the settings it built, or what it reported.
class ParseEventTimeTest : public CommonTagsTest {
protected:
    void SetUp() override {
        CommonTagsTest::SetUp();
        // The clock is held at the existing comment's Wednesday noon. bob's single event has When
        // 3 and runs from 90000 to 110000.
        platform::SetTestTime(CVornDate(20250611, 120000).GetTime());
        WriteConfig({"DS,", "DUbob,"}, {"SUbob,When=3,Date=0,Start=90000,End=110000,Repeat=1,X=1"});
    }

    // The page's output for bob with these form fields, and the errors.
    std::string Parse(const Vars& fields) {
        // objtype and objname select bob before the case's fields are added. The errors are
        // cleared so that Parse returns just this page's reports.
        Vars all = {{"objtype", "U"}, {"objname", "bob"}};
        all.insert(all.end(), fields.begin(), fields.end());
        g_RenderErrors.clear();
        // A refused event stops the page at the tag, so even the "[" is never written. That is why
        // the refusals expect "".
        return Render("<X-ParseEventTime message=bad>[<X-ShowVar Event>|<X-ShowVar newsettings>]",
                      all);
    }
};

TEST_F(ParseEventTimeTest, BuildsTheEventDescription) {
    // With no fields, the default event's id and settings are returned. The settings always come
    // in the order When, Date, Repeat, Start, End. "1\x1C5" joins to When=15. 12:30 AM gives 3000
    // and 1:05 PM gives 130500, with no leading zeros. The date 1/1/2030 is read month first and
    // packs to 20300101. A new event has an empty id.
    const struct {
        const char* name;
        Vars fields;
        std::string expected;
    } cases[] = {
        {"no event field: the default event",
         {},
         "[D0000000000000|When=D,Date=0,Repeat=1,Start=0,End=0]"},
        {"default When keeps its id",
         {{"When", "D"}, {"Start", "0"}, {"End", "0"}, {"Date", "1/1/2030"}, {"Repeat", "1"}},
         "[D0000000000000|When=D,Date=20300101,Repeat=1,Start=0,End=0]"},
        {"weekdays from a multiple selection, 12-hour selects",
         {{"When",
           "1\x1C"
           "5"},
          {"Start-hr", "12"},
          {"Start-min", "30"},
          {"Start-mer", "AM"},
          {"End-hr", "1"},
          {"End-min", "5"},
          {"End-mer", "PM"},
          {"Date", "1/1/2030"},
          {"Repeat", "1"}},
         "[|When=15,Date=20300101,Repeat=1,Start=3000,End=130500]"},
        {"24-hour selects and date selects",
         {{"When", "E"},
          {"Start-24hr", "8"},
          {"Start-min", "0"},
          {"End-24hr", "17"},
          {"End-min", "45"},
          {"Date-day", "2"},
          {"Date-mon", "7"},
          {"Date-year", "2025"},
          {"Repeat", "3"}},
         "[|When=E,Date=20250702,Repeat=3,Start=80000,End=174500]"},
        {"the edited event itself is no conflict",
         {{"Event", "30090000110000"},
          {"When", "3"},
          {"Start", "100000"},
          {"End", "120000"},
          {"Date", "0"},
          {"Repeat", "1"}},
         "[30090000110000|When=3,Date=0,Repeat=1,Start=100000,End=120000]"},
        {"weekday event beside another",
         {{"When", "3"},
          {"Start", "120000"},
          {"End", "130000"},
          {"Date", "1/1/2030"},
          {"Repeat", "1"}},
         "[|When=3,Date=20300101,Repeat=1,Start=120000,End=130000]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.fields), c.expected);
        EXPECT_TRUE(g_RenderErrors.empty());
    }
}

TEST_F(ParseEventTimeTest, RefusesAnIncompleteOrConflictingEventAndStopsThePage) {
    // "bad" is the tag's message attribute. A 12-hour time needs its meridiem, and any event field
    // needs When. Start may not be after End, Repeat must be at least 1, and the month must be 1
    // to 12. A comma in When would end its value inside the comma-separated settings and add one,
    // so it is refused. Expired and overlapping events report M169 and M170 instead of the
    // message. An empty Date counts as not supplied, unlike Date "0".
    const struct {
        const char* name;
        Vars fields;
        std::string error;
    } cases[] = {
        {"incomplete: no meridiem",
         {{"When", "1"},
          {"Start-hr", "9"},
          {"Start-min", "0"},
          {"End", "100000"},
          {"Date", "1/1/2030"},
          {"Repeat", "1"}},
         "bad"},
        {"a field without When", {{"Repeat", "2"}}, "bad"},
        {"start after end",
         {{"When", "1"},
          {"Start", "120000"},
          {"End", "110000"},
          {"Date", "1/1/2030"},
          {"Repeat", "1"}},
         "bad"},
        {"repeat below 1",
         {{"When", "1"}, {"Start", "0"}, {"End", "0"}, {"Date", "1/1/2030"}, {"Repeat", "0"}},
         "bad"},
        {"dated event without a usable date",
         {{"When", "E"}, {"Start", "0"}, {"End", "0"}, {"Date", "13/1/2030"}, {"Repeat", "1"}},
         "bad"},
        {"When with a comma would inject settings",
         {{"When", "1,Relay=1"},
          {"Start", "0"},
          {"End", "0"},
          {"Date", "1/1/2030"},
          {"Repeat", "1"}},
         "bad"},
        {"expired",
         {{"When", "E"}, {"Start", "0"}, {"End", "235959"}, {"Date", "6/1/2025"}, {"Repeat", "3"}},
         "M169"},
        {"overlaps another event",
         {{"When", "3"}, {"Start", "100000"}, {"End", "120000"}, {"Date", "0"}, {"Repeat", "1"}},
         "M170"},
        {"an empty Date is not supplied",
         {{"When", "3"}, {"Start", "100000"}, {"End", "120000"}, {"Date", ""}, {"Repeat", "1"}},
         "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.fields), "");
        EXPECT_EQ(g_RenderErrors, std::vector<std::string>{c.error});
    }
}

}  // namespace
