// The decomposition event sink: which objects are processed, what happens to
// an infected or blocked object at each action level, how findings are
// named, how ancestors are marked and replaced, how component errors become
// reasons, and that nothing a callback does escapes or overflows. First on a
// scripted object tree with an engine of our own, then on the real
// decomposition component and virus engine.
#include "scanner/scan_event_sink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/support/temp_dir.h"
#include "maker/formats/format_engine.h"
#include "maker/rav_engines.h"
#include "maker/ravel.h"
#include "scanner/scan_result.h"
#include "scanner/tests/support/sink_fakes.h"

namespace {

using sinktest::FakeEngine;
using sinktest::FakeObject;
using sinktest::ReadBytes;

// Property names the sink writes on an ancestor it marks for replacement; the tests only read them
// back through HasProperty and Property on the fake objects.
constexpr const char* kMarkAncestor = "RAVERR_RENAME_ANCESTOR";
constexpr const char* kMarkType = "RAVERR_RENAME_TYPE";
// An arbitrary context value handed to every sink; the tests compare it with the callback's
// lastContext, so a callback call that forwards any other context fails.
constexpr int32_t kContext = 7;

// A flattened copy of one reported IVirusItem: its names from the object outward, the virus name,
// the id and the status.
struct Finding {
    std::vector<std::string> names;
    std::string virus;
    int32_t id;
    int32_t status;
};

// Reads each item by index, copies its fields and releases the item straight away, so the copy
// holds no reference to the result.
std::vector<Finding> FindingsOf(IScanResult* result)
{
    std::vector<Finding> findings;
    for (int32_t i = 0; i < result->GetItemCount(); ++i) {
        IVirusItem* item = nullptr;
        EXPECT_EQ(WEXLOR_OK, result->GetItem(static_cast<uint32_t>(i), &item));
        Finding f{{}, item->GetVirusName(), item->GetVirusId(), item->GetStatus()};
        for (int32_t n = 0; n < item->GetNameCount(); ++n)
            f.names.push_back(item->GetName(static_cast<uint32_t>(n)));
        item->Release();
        findings.push_back(f);
    }
    return findings;
}

// The reason codes of a result in the order they were added.
std::vector<int32_t> ReasonsOf(IScanResult* result)
{
    std::vector<int32_t> reasons;
    for (int32_t i = 0; i < result->GetReasonCount(); ++i)
        reasons.push_back(result->GetReason(static_cast<uint32_t>(i)));
    return reasons;
}

// A fresh result on the heap; each caller releases it once with Release when done. The interface
// query must answer WEXLOR_OK for the result to count as set up.
CScanResult* NewResult()
{
    CScanResult* result = new CScanResult;
    void* out = nullptr;
    EXPECT_EQ(WEXLOR_OK, result->QueryInterface(WEXLOR_IID_OBJECT, &out));
    return result;
}

// The cases show that the extension is taken whole or not at all: any character after the last dot
// that is not a letter or digit, such as '_', '-' or '/', gives an empty extension, and a leading
// dot still counts.
TEST(ExtensionOf, TakesTheLettersAndDigitsAfterTheLastDot)
{
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"report.doc", "doc"}, {"a.tar.gz", "gz"}, {"setup.ex_", ""},   {"README", ""},
        {"name.", ""},         {".profile", "profile"}, {"x.ABC1", "ABC1"}, {"a.b-c", ""},
        {"", ""},              {"dir.d/file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        // The buffer is filled with 'z' first, so a missing terminator would show up as trailing
        // letters in the string comparison.
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(static_cast<int32_t>(std::strlen(c.extension)),
                  ExtensionOf(c.name, buffer, sizeof buffer));
        EXPECT_STREQ(c.extension, buffer);
    }
    // Cut to the buffer, always terminated.
    char small[4];
    // The return value is the length written, not the full extension: "longext" has 7 letters, a
    // 4-byte buffer holds 3 of them plus the terminator, so the result is "lon" and 3.
    EXPECT_EQ(3, ExtensionOf("a.longext", small, sizeof small));
    EXPECT_STREQ("lon", small);
    // A one-byte buffer only has room for the terminator, so the length is 0 and the 'z' is
    // overwritten.
    char one[1] = {'z'};
    EXPECT_EQ(0, ExtensionOf("a.doc", one, 1));
    EXPECT_EQ('\0', one[0]);
    // A null name is treated like an empty one: length 0 and an empty string.
    EXPECT_EQ(0, ExtensionOf(nullptr, small, sizeof small));
    EXPECT_STREQ("", small);
}

// Each test gets a reset fake engine and a new result; TearDown checks that the sink left no virus
// handles open and that the scripted callback found its buffers clean.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sinktest::ResetFakeEngine();
        m_Result = NewResult();
    }
    void TearDown() override
    {
        m_Result->Release();
        // liveHandles counts handles the fake engine opened and that were not closed again; a sink
        // path that skips the close leaves it above zero.
        EXPECT_EQ(0, FakeEngine().liveHandles) << "virus handles left open";
        EXPECT_TRUE(m_Callback.buffersClean);
    }

    // Builds a sink on the fixture's result; callback false passes a null callback, so the paths
    // that run without one can be tested.
    std::unique_ptr<CScanEventSink> Sink(int32_t level, bool filter = false,
                                         bool scanTopLevel = false, bool callback = true)
    {
        return std::make_unique<CScanEventSink>(m_Api, sinktest::FakeEngineHandle(), level,
                                                callback ? &m_Callback : nullptr, kContext,
                                                m_Result, filter, scanTopLevel);
    }

    struct Outcome {
        int32_t code;
        uint16_t word;
    };
    // Calls onObject with sentinel values (word 99, newData "stale", cont 0) so that every value
    // the sink writes is visible; it must clear newData and set cont to 1 on each path these tests
    // take.
    Outcome Object(CScanEventSink& sink, FakeObject& object)
    {
        uint16_t word = 99;
        char newData[64] = "stale";
        int32_t cont = 0;
        int32_t code = sink.onObject(&object, &word, newData, sizeof newData, &cont);
        EXPECT_EQ('\0', newData[0]);
        EXPECT_EQ(1, cont);
        return {code, word};
    }
    // Calls onObjectError with the given error; the word starts at 99 so a word the sink leaves
    // untouched is caught.
    Outcome ObjectError(CScanEventSink& sink, FakeObject& object, int32_t error)
    {
        uint16_t word = 99;
        int32_t code = sink.onObjectError(&object, error, &word, 0);
        return {code, word};
    }
    std::vector<Finding> Findings() { return FindingsOf(m_Result); }
    std::vector<int32_t> Reasons() { return ReasonsOf(m_Result); }

    // A message with one attachment of the given bytes.
    FakeObject& Attachment(const std::string& name, const std::string& bytes)
    {
        // Attachments hang directly under the tree's top object, which plays the message file.
        FakeObject& top = m_Tree.Top();
        return m_Tree.Add(top, name, RAV_TYPE_FILE, bytes);
    }

    // Declared before m_Tree because members are built in declaration order and the tree needs the
    // directory's path.
    testsupport::TempDir m_Dir{"zelorm-sink"};
    sinktest::FakeTree m_Tree{m_Dir.Path()};
    sinktest::ScriptedCallback m_Callback;
    ZelEngineApi m_Api = sinktest::FakeEngineApi();
    // Created in SetUp and released in TearDown.
    CScanResult* m_Result = nullptr;
};

// Content the fake engine reports as infected; the tests expect virus name Test.Virus and id 4711
// from it, and a repair turns it into the CLEAN line checked in the action-level test.
const std::string kInfected = "MZ VIRUS:Test.Virus:4711\n";

// ---- selection -------------------------------------------------------------

TEST_F(SinkTest, TheMessageFileIsAlwaysProcessed)
{
    // The top object is message.mes; even with ShouldScan answering skip by default, it is still
    // processed.
    FakeObject& top = m_Tree.Top();
    m_Callback.shouldScanDefault = WEXLOR_ANSWER_SKIP;
    for (bool filter : {false, true}) {
        // Both with and without the filter, entering the message returns 0 and sets the flag to 1.
        auto sink = Sink(3, filter);
        int32_t flag = 0;
        EXPECT_EQ(0, sink->onEnterObject(&top, "message.mes", &flag));
        EXPECT_EQ(1, flag);
    }
    // The filter's block answer changes nothing for the message itself;
    // its abort still aborts.
    m_Callback.filterDefault = WEXLOR_ANSWER_BLOCK;
    // A block answer from the filter is ignored for the message: the flag is still 1.
    int32_t flag = 0;
    EXPECT_EQ(0, Sink(3, true)->onEnterObject(&top, "message.mes", &flag));
    EXPECT_EQ(1, flag);
    m_Callback.filterDefault = WEXLOR_ANSWER_ABORT;
    // The flag starts at 1 so that the abort can be seen clearing it.
    flag = 1;
    EXPECT_EQ(kSinkAbort, Sink(3, true)->onEnterObject(&top, "message.mes", &flag));
    EXPECT_EQ(0, flag);
    // Three FilterAttachment calls: one from the filtering sink in the loop and one each from the
    // two later sinks; the sink without the filter makes no call, and ShouldScan is never asked
    // about the message.
    EXPECT_EQ(std::vector<std::string>(3, "FilterAttachment message.mes"), m_Callback.calls);
}

// Answers for "data": 0 processes, 1 skips, 2 aborts, other values leave the flag as it was. With
// the filter, a skipped gzip stream is asked again as "data.gz", and the second answer decides.
TEST_F(SinkTest, ContainedObjectsFollowShouldScan)
{
    FakeObject& top = m_Tree.Top();
    FakeObject& gz = m_Tree.Add(top, "data", RAV_TYPE_GZIP, "x");
    FakeObject& file = m_Tree.Add(top, "data", RAV_TYPE_FILE, "x");
    const struct {
        const char* what;
        FakeObject* object;
        bool filter;
        bool callback;
        int32_t answer;      // for "data"
        int32_t gzAnswer;    // for "data.gz"
        // What the flag holds before the call, so the rows can show which answers leave it
        // untouched.
        int32_t flagBefore;
        int32_t flag;
        int32_t code;
        size_t calls;
    } cases[] = {
        {"process", &file, false, true, 0, 0, 0, 1, 0, 1},
        {"skip", &file, false, true, 1, 0, 1, 0, 0, 1},
        {"abort", &file, true, true, 2, 0, 1, 0, kSinkAbort, 1},
        {"other answers change nothing", &file, true, true, 5, 0, 1, 1, 0, 1},
        {"other answers change nothing (0)", &file, false, true, 5, 0, 0, 0, 0, 1},
        {"gzip stream included by its .gz name", &gz, true, true, 1, 0, 1, 1, 0, 2},
        {"gzip stream excluded both ways", &gz, true, true, 1, 1, 1, 0, 0, 2},
        {"no .gz retry without the filter", &gz, false, true, 1, 0, 1, 0, 0, 1},
        {"no .gz retry for other types", &file, true, true, 1, 0, 1, 0, 0, 1},
        {"no callback leaves the flag", &file, false, false, 1, 0, 1, 1, 0, 0},
    };
    // Calls are cleared per row so each row's call count stands alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_Callback.calls.clear();
        m_Callback.shouldScan = {{"data", c.answer}, {"data.gz", c.gzAnswer}};
        int32_t flag = c.flagBefore;
        // The gzip rows still pass the name "data"; the sink builds the "data.gz" name for the
        // second question itself.
        EXPECT_EQ(c.code, Sink(3, c.filter, false, c.callback)->onEnterObject(c.object, "data",
                                                                             &flag));
        EXPECT_EQ(c.flag, flag);
        EXPECT_EQ(c.calls, m_Callback.calls.size());
        // The context reaches the callback unchanged on every row that calls it.
        EXPECT_EQ(kContext, m_Callback.lastContext);
    }
}

// Depth 10 is cut off before any callback with reason 60 and the flag cleared; depth 9 is
// processed as usual.
TEST_F(SinkTest, ObjectsTenDeepAreNotProcessed)
{
    FakeObject& object = Attachment("deep.txt", "x");
    object.m_Depth = 10;
    int32_t flag = 1;
    EXPECT_EQ(0, Sink(3, true)->onEnterObject(&object, "deep.txt", &flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(std::vector<int32_t>{60}, Reasons());
    EXPECT_TRUE(m_Callback.calls.empty());
    object.m_Depth = 9;
    EXPECT_EQ(0, Sink(3, true)->onEnterObject(&object, "deep.txt", &flag));
    EXPECT_EQ(1, flag);
}

// ---- blocked attachments ------------------------------------------------

TEST_F(SinkTest, ABlockedAttachmentBecomesTheBlockedText)
{
    // The message with two attachments; only run.exe is blocked by the filter.
    FakeObject& top = m_Tree.Top();
    FakeObject& first = m_Tree.Add(top, "letter.txt", RAV_TYPE_FILE, "hello");
    // Longer than the text that replaces it: nothing of it may stay.
    FakeObject& second =
        m_Tree.Add(top, "run.exe", RAV_TYPE_FILE, "MZ" + std::string(100, '\x90'));
    m_Callback.filter = {{"run.exe", WEXLOR_ANSWER_BLOCK}};
    // The sink writes the blocked text with LF turned into CR LF, as the byte comparison below
    // shows.
    m_Callback.blockedAnswer = 0;  // the text is used whatever the answer
    m_Callback.blockedText = "Blocked.\nAsk your administrator.\n";
    auto sink = Sink(3, true);

    // Processing the top object alone does not call the engine.
    Outcome top0 = Object(*sink, top);
    EXPECT_EQ(0, top0.code);
    EXPECT_EQ(0, FakeEngine().scans) << "the message itself is not engine-scanned";
    EXPECT_EQ(0, Object(*sink, first).word);
    // The blocked attachment is replaced in place: code 0, word 1, new name, text/plain and the
    // text as its data.
    Outcome blocked = Object(*sink, second);
    EXPECT_EQ(0, blocked.code);
    EXPECT_EQ(1, blocked.word);
    EXPECT_EQ("Blocked.\r\nAsk your administrator.\r\n", ReadBytes(second.m_DataFile));
    // Replacement names count up per sink, starting at DELETED0.TXT.
    EXPECT_EQ("DELETED0.TXT", second.m_Name);
    EXPECT_EQ("text/plain", second.m_ContentType);
    ASSERT_EQ(1u, Findings().size());
    // A blocked finding carries no virus name, id 0 and the BLOCKED status; its names are the
    // original name, taken before the rename.
    const Finding f = Findings()[0];
    EXPECT_EQ(std::vector<std::string>{"run.exe"}, f.names);
    EXPECT_EQ("", f.virus);
    EXPECT_EQ(0, f.id);
    EXPECT_EQ(WEXLOR_STATUS_BLOCKED, f.status);
    // Of the two attachments only one reached the engine.
    EXPECT_EQ(1, FakeEngine().scans);

    // With the top-level flag the message itself is scanned too.
    Object(*Sink(3, true, true), top);
    // The scanTopLevel flag makes the message itself go to the engine, raising the count to 2.
    EXPECT_EQ(2, FakeEngine().scans);
    // Without the filter nothing is blocked.
    FakeObject& third = m_Tree.Add(top, "run.exe", RAV_TYPE_FILE, "MZ");
    // Without the filter the same name passes untouched: word 0.
    EXPECT_EQ(0, Object(*Sink(3), third).word);
}

TEST_F(SinkTest, ABlockedObjectInsideAnAttachmentMarksItForReplacement)
{
    FakeObject& top = m_Tree.Top();
    FakeObject& archive = m_Tree.Add(top, "tools.lzh", RAV_TYPE_ARCHIVE, "LZH");
    FakeObject& member = m_Tree.Add(archive, "run.exe", RAV_TYPE_FILE, "MZ");
    // The member cannot be dropped, but its archive can, so the sink marks the archive instead.
    member.m_AncestorRemovable = true;  // a read-only archive: only it can go
    m_Callback.filter = {{"run.exe", WEXLOR_ANSWER_BLOCK}};
    auto sink = Sink(3, true);

    // The member's outcome asks the component to rename the ancestor (kSinkRenameAncestor) with
    // word 3, and the archive gets the mark and the type property checked next.
    Outcome o = Object(*sink, member);
    EXPECT_EQ(kSinkRenameAncestor, o.code);
    EXPECT_EQ(3, o.word);
    EXPECT_TRUE(archive.HasProperty(kMarkAncestor));
    EXPECT_EQ("\x01", archive.Property(kMarkType));
    ASSERT_EQ(1u, Findings().size());
    // The finding names the member first, then the archive that holds it.
    EXPECT_EQ((std::vector<std::string>{"run.exe", "tools.lzh"}), Findings()[0].names);
    EXPECT_EQ(WEXLOR_STATUS_BLOCKED, Findings()[0].status);

    // The component passes the request up: the archive becomes the text.
    Outcome renamed = ObjectError(*sink, archive, kSinkRenameAncestor);
    // For a marked archive the rename request is resolved: code 0, word 1, replaced by text. The
    // blocked-text callback supplies that text, not the deleted-text one, so the type stored with
    // the mark picks which text is used.
    EXPECT_EQ(0, renamed.code);
    EXPECT_EQ(1, renamed.word);
    EXPECT_EQ("DELETED0.TXT", archive.m_Name);
    EXPECT_EQ("text/plain", archive.m_ContentType);
    EXPECT_EQ("Removed: this kind of attachment is blocked.\r\n", ReadBytes(archive.m_DataFile));
    EXPECT_EQ("GetBlockedText tools.lzh", m_Callback.calls.back());

    // An object its container can drop is just removed, and an abort answer
    // for a deeper object does not abort.
    FakeObject& removable = m_Tree.Add(archive, "other.exe", RAV_TYPE_FILE, "MZ");
    removable.m_Removable = true;
    m_Callback.filter["other.exe"] = WEXLOR_ANSWER_BLOCK;
    // A removable member of the archive is dropped by its container: code 0 and no rename request.
    EXPECT_EQ(0, Object(*sink, removable).code);
    FakeObject& clean = m_Tree.Add(archive, "note.txt", RAV_TYPE_FILE, "text");
    m_Callback.filter["note.txt"] = WEXLOR_ANSWER_ABORT;
    // An abort answer from the filter for an object below an attachment is not passed on: code 0
    // and the object is left, word 0.
    Outcome notAborted = Object(*sink, clean);
    EXPECT_EQ(0, notAborted.code);
    EXPECT_EQ(0, notAborted.word);
}

// ---- infected objects ------------------------------------------------------

TEST_F(SinkTest, AnInfectedAttachmentAtEachActionLevel)
{
    // The repair answer is what the fake engine returns on repair, 0 meaning success. A deleted
    // answer of 3 supplies a replacement text and 0 supplies none. Removable means the container
    // can drop the object, and ancestorRemovable means only an ancestor can go.
    const struct {
        const char* what;
        int32_t level;
        int32_t repairAnswer;
        int32_t deletedAnswer;
        bool removable;
        bool ancestorRemovable;
        int32_t status;
        uint16_t word;
        int repairs;
        const char* name;
    } cases[] = {
        {"report only", 0, 0, 3, true, false, WEXLOR_STATUS_LEFT, 0, 0, "a.exe"},
        {"below 0 acts as 0", -3, 0, 3, true, false, WEXLOR_STATUS_LEFT, 0, 0, "a.exe"},
        {"repaired", 1, 0, 3, true, false, WEXLOR_STATUS_REPAIRED, 1, 1, "a.exe"},
        {"cannot repair at 1", 1, 6, 3, true, false, WEXLOR_STATUS_LEFT, 0, 1, "a.exe"},
        {"replaced at 2", 2, 6, 3, true, false, WEXLOR_STATUS_DELETED, 1, 1, "DELETED0.TXT"},
        {"no text: removed", 2, 6, 0, true, false, WEXLOR_STATUS_DELETED, 3, 1, "a.exe"},
        {"no text, fixed at 2", 2, 6, 0, false, true, WEXLOR_STATUS_LEFT, 0, 1, "a.exe"},
        {"no text, container at 3", 3, 6, 0, false, true, WEXLOR_STATUS_DELETED, 3, 1,
         "a.exe"},
        {"level 4 does not repair", 4, 0, 3, true, false, WEXLOR_STATUS_DELETED, 1, 0,
         "DELETED0.TXT"},
        {"above 4 acts as 3", 9, 0, 3, true, false, WEXLOR_STATUS_REPAIRED, 1, 1, "a.exe"},
    };
    // Worked row "replaced at 2": the repair is tried once and fails, level 2 then asks for the
    // deleted text, so the object becomes DELETED0.TXT holding that text, with word 1 and status
    // DELETED.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset per row so the repair count belongs to this row alone.
        sinktest::ResetFakeEngine();
        FakeEngine().repairAnswer = c.repairAnswer;
        m_Callback.deletedAnswer = c.deletedAnswer;
        // A result of its own per row, so each row sees exactly one finding.
        CScanResult* result = NewResult();
        FakeObject& object = Attachment("a.exe", kInfected);
        object.m_Removable = c.removable;
        object.m_AncestorRemovable = c.ancestorRemovable;
        // Built directly with filter and scanTopLevel both 0, on the row's result rather than the
        // fixture's.
        CScanEventSink sink(m_Api, sinktest::FakeEngineHandle(), c.level, &m_Callback, kContext,
                            result, 0, 0);
        Outcome o = Object(sink, object);
        EXPECT_EQ(0, o.code);
        EXPECT_EQ(c.word, o.word);
        EXPECT_EQ(c.repairs, FakeEngine().repairs);
        EXPECT_EQ(c.name, object.m_Name);
        std::vector<Finding> findings = FindingsOf(result);
        ASSERT_EQ(1u, findings.size());
        EXPECT_EQ(c.status, findings[0].status);
        EXPECT_EQ("Test.Virus", findings[0].virus);
        EXPECT_EQ(4711, findings[0].id);
        // The finding keeps the original name even where the object was renamed.
        EXPECT_EQ(std::vector<std::string>{"a.exe"}, findings[0].names);
        if (c.status == WEXLOR_STATUS_REPAIRED) {
            EXPECT_EQ("MZ CLEAN:Test.Virus:4711\n", ReadBytes(object.m_DataFile));
        }
        // Word 1 together with DELETED means the object was replaced by text rather than removed.
        if (c.word == 1 && c.status == WEXLOR_STATUS_DELETED) {
            EXPECT_EQ("Removed: a virus was found.\r\n", ReadBytes(object.m_DataFile));
            EXPECT_EQ("text/plain", object.m_ContentType);
        }
        result->Release();
    }
}

// Two replacements from one sink get consecutive numbers; a new sink starts again at 0.
TEST_F(SinkTest, ReplacementsAreNumberedPerScan)
{
    FakeObject& top = m_Tree.Top();
    FakeObject& a = m_Tree.Add(top, "a.exe", RAV_TYPE_FILE, kInfected);
    FakeObject& b = m_Tree.Add(top, "b.exe", RAV_TYPE_FILE, kInfected);
    auto sink = Sink(3);
    Object(*sink, a);
    Object(*sink, b);
    EXPECT_EQ("DELETED0.TXT", a.m_Name);
    EXPECT_EQ("DELETED1.TXT", b.m_Name);
    std::vector<Finding> findings = Findings();
    ASSERT_EQ(2u, findings.size());
    // The second finding keeps b.exe as its name although the object is now DELETED1.TXT.
    EXPECT_EQ(WEXLOR_STATUS_DELETED, findings[1].status);
    EXPECT_EQ(std::vector<std::string>{"b.exe"}, findings[1].names);
    // A new scan starts at 0 again.
    FakeObject& c = m_Tree.Add(top, "c.exe", RAV_TYPE_FILE, kInfected);
    Object(*Sink(3), c);
    EXPECT_EQ("DELETED0.TXT", c.m_Name);
}

// With a LEAVE answer to OnVirusFound, level 3 does not even try the repair that would have
// succeeded.
TEST_F(SinkTest, LeaveAnswerKeepsTheObjectWithoutRepair)
{
    FakeObject& object = Attachment("a.exe", kInfected);
    FakeEngine().repairAnswer = 0;
    m_Callback.virusFound = WEXLOR_ANSWER_LEAVE;
    Outcome o = Object(*Sink(3), object);
    EXPECT_EQ(0, o.code);
    EXPECT_EQ(0, o.word);
    EXPECT_EQ(0, FakeEngine().repairs);
    ASSERT_EQ(1u, Findings().size());
    EXPECT_EQ(WEXLOR_STATUS_LEFT, Findings()[0].status);
    EXPECT_EQ("OnVirusFound a.exe Test.Virus", m_Callback.calls.back());
    EXPECT_EQ(kContext, m_Callback.lastContext);
}

// Names run from the infected object out through each container to the attachment.
TEST_F(SinkTest, FindingsNameTheObjectThenItsContainersOutward)
{
    FakeObject& top = m_Tree.Top();
    FakeObject& zip = m_Tree.Add(top, "a.zip", RAV_TYPE_ARCHIVE, "PK");
    FakeObject& tar = m_Tree.Add(zip, "inner.tar", RAV_TYPE_ARCHIVE, "tar");
    FakeObject& exe = m_Tree.Add(tar, "b.exe", RAV_TYPE_FILE, kInfected);
    Object(*Sink(0), exe);
    ASSERT_EQ(1u, Findings().size());
    EXPECT_EQ((std::vector<std::string>{"b.exe", "inner.tar", "a.zip"}), Findings()[0].names);
    // The engine is given the extension of the object's own name, "exe".
    EXPECT_EQ("exe", FakeEngine().extensions.back());
}

// The message file is the top object, here infected itself and claimed removable.
TEST_F(SinkTest, TheMessageFileIsNeverDeleted)
{
    FakeObject& top = m_Tree.Top("message.mes", RAV_TYPE_MESSAGE, kInfected);
    top.m_Removable = true;  // whatever the component claims
    top.m_AncestorRemovable = true;
    m_Callback.deletedAnswer = 0;
    // At levels 2 to 4, with scanTopLevel on, the message is found infected but left: code 0 and
    // word 0.
    for (int32_t level : {2, 3, 4}) {
        SCOPED_TRACE(level);
        Outcome o = Object(*Sink(level, true, true), top);
        EXPECT_EQ(0, o.code);
        EXPECT_EQ(0, o.word);
    }
    for (const Finding& f : Findings())
        EXPECT_EQ(WEXLOR_STATUS_LEFT, f.status);
    // One finding per sink, three in all, each with status LEFT.
    EXPECT_EQ(3u, Findings().size());
}

TEST_F(SinkTest, DeletionMarksTheAncestorThatCanBeReplaced)
{
    // Chains below the message, outermost first; the infected object sits
    // under the last one and cannot be dropped by its own container.
    struct Link {
        int32_t type;
        bool removable;
    };
    // Chains are built from the message outward, named c0, c1 and so on; the infected object sits
    // under the last link and only an ancestor of it is removable. Worked row: chain {4, true}
    // then {12, true} marks c0 and returns kSinkRenameAncestor, while {4, true} twice marks
    // neither link.
    const struct {
        const char* what;
        std::vector<Link> chain;
        int marked;  // index in chain, -1 none
    } cases[] = {
        {"the attachment", {{4, true}}, 0},
        {"encodings are passed outward", {{4, true}, {12, true}}, 0},
        {"an encoded attachment outside an archive", {{12, true}, {4, true}, {12, true}}, 0},
        {"the innermost archive ends the run", {{4, true}, {4, true}}, -1},
        {"only removable ancestors count", {{4, false}, {4, true}}, -1},
        {"nothing removable", {{4, false}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeObject* parent = &m_Tree.Top();
        std::vector<FakeObject*> chain;
        for (const Link& l : c.chain) {
            parent = &m_Tree.Add(*parent, "c" + std::to_string(chain.size()), l.type, "x");
            parent->m_Removable = l.removable;
            chain.push_back(parent);
        }
        FakeObject& object = m_Tree.Add(*parent, "b.exe", RAV_TYPE_FILE, kInfected);
        object.m_AncestorRemovable = true;
        auto sink = Sink(3);  // owns the marks it sets
        Outcome o = Object(*sink, object);
        // The word is 3 whether or not a link was marked; only the code differs.
        EXPECT_EQ(3, o.word);
        EXPECT_EQ(c.marked >= 0 ? kSinkRenameAncestor : 0, o.code);
        for (size_t i = 0; i < chain.size(); ++i)
            EXPECT_EQ(static_cast<int>(i) == c.marked, chain[i]->HasProperty(kMarkAncestor)) << i;
        if (c.marked >= 0) {
            // The mark's value is the virus name.
            EXPECT_EQ("Test.Virus",
                      chain[static_cast<size_t>(c.marked)]->Property(kMarkAncestor));
        }
    }

    // A removable object inside an encoded attachment marks it too; inside
    // an archive attachment it is just dropped.
    FakeObject& top = m_Tree.Top();
    // Inside an encoded attachment, even a removable object leads to a rename request.
    FakeObject& encoded = m_Tree.Add(top, "file.uue", RAV_TYPE_ENCODED, "begin");
    FakeObject& inEncoded = m_Tree.Add(encoded, "b.exe", RAV_TYPE_FILE, kInfected);
    inEncoded.m_Removable = true;
    EXPECT_EQ(kSinkRenameAncestor, Object(*Sink(3), inEncoded).code);
    FakeObject& archive = m_Tree.Add(top, "a.zip", RAV_TYPE_ARCHIVE, "PK");
    FakeObject& inArchive = m_Tree.Add(archive, "b.exe", RAV_TYPE_FILE, kInfected);
    inArchive.m_Removable = true;
    // Inside an archive attachment the removable object is dropped, and the archive stays
    // unmarked.
    EXPECT_EQ(0, Object(*Sink(3), inArchive).code);
    EXPECT_FALSE(archive.HasProperty(kMarkAncestor));
    // At level 2 a fixed object is left where it is.
    FakeObject& fixed = m_Tree.Add(archive, "c.exe", RAV_TYPE_FILE, kInfected);
    fixed.m_AncestorRemovable = true;
    Outcome left = Object(*Sink(2), fixed);
    EXPECT_EQ(0, left.word);
    EXPECT_EQ(WEXLOR_STATUS_LEFT, Findings().back().status);
}

TEST_F(SinkTest, RenameRequestsReplaceOnlyMarkedObjects)
{
    FakeObject& top = m_Tree.Top();
    FakeObject& archive = m_Tree.Add(top, "a.cab", RAV_TYPE_ARCHIVE, "MSCF");
    FakeObject& member = m_Tree.Add(archive, "b.exe", RAV_TYPE_FILE, kInfected);
    member.m_AncestorRemovable = true;
    // One sink for the whole sequence, so the mark it sets is known to its later requests.
    auto sink = Sink(3);

    // Not marked yet: the request is not resolved; an escalated change is
    // a reason 30.
    Outcome unmarked = ObjectError(*sink, archive, kSinkRenameAncestor);
    EXPECT_EQ(kSinkRenameAncestor, unmarked.code);
    EXPECT_EQ(0, unmarked.word);
    // RAVERR_CANNOT_CHANGE on an unmarked archive is returned as well and adds reason 30.
    Outcome cannot = ObjectError(*sink, archive, RAVERR_CANNOT_CHANGE);
    EXPECT_EQ(RAVERR_CANNOT_CHANGE, cannot.code);
    EXPECT_EQ(std::vector<int32_t>{30}, Reasons());

    ASSERT_EQ(kSinkRenameAncestor, Object(*sink, member).code);
    // A callback without a text leaves the archive alone.
    m_Callback.deletedAnswer = 0;
    // With no text from GetDeletedText the marked archive keeps its name; the mark survives this
    // refusal, since the next request still finds it.
    Outcome refused = ObjectError(*sink, archive, kSinkRenameAncestor);
    EXPECT_EQ(0, refused.code);
    EXPECT_EQ(0, refused.word);
    EXPECT_EQ("a.cab", archive.m_Name);
    EXPECT_EQ("GetDeletedText a.cab Test.Virus", m_Callback.calls.back());

    m_Callback.deletedAnswer = WEXLOR_ANSWER_REPLACE;
    // Once marked, even RAVERR_CANNOT_CHANGE is resolved by replacing the archive, and no second
    // reason 30 is added.
    Outcome replaced = ObjectError(*sink, archive, RAVERR_CANNOT_CHANGE);
    EXPECT_EQ(0, replaced.code);
    EXPECT_EQ(1, replaced.word);
    EXPECT_EQ("DELETED0.TXT", archive.m_Name);
    EXPECT_EQ(std::vector<int32_t>{30}, Reasons());

    // Without a callback the mark is set but nothing replaces the archive.
    FakeObject& other = m_Tree.Add(top, "c.cab", RAV_TYPE_ARCHIVE, "MSCF");
    FakeObject& inOther = m_Tree.Add(other, "d.exe", RAV_TYPE_FILE, kInfected);
    inOther.m_AncestorRemovable = true;
    // A sink with no callback still marks the ancestor but has no text to replace it with.
    auto silent = Sink(3, false, false, false);
    EXPECT_EQ(kSinkRenameAncestor, Object(*silent, inOther).code);
    Outcome none = ObjectError(*silent, other, kSinkRenameAncestor);
    EXPECT_EQ(0, none.code);
    EXPECT_EQ(0, none.word);
}

// ---- failures --------------------------------------------------------------

TEST_F(SinkTest, EngineFailures)
{
    // An object the engine cannot scan ends the scan: it must not pass
    // unscanned as if it were clean.
    FakeObject& unreadable = Attachment("a.exe", "SCANFAIL");
    // Content the fake engine fails to scan.
    Outcome failed = Object(*Sink(3), unreadable);
    EXPECT_EQ(kSinkAbort, failed.code);
    EXPECT_EQ(0, failed.word);
    EXPECT_TRUE(Findings().empty());
    // No finding, only reason 100.
    EXPECT_EQ(std::vector<int32_t>{100}, Reasons());

    // A repair that fails for another reason than "cannot be repaired"
    // leaves the object, still reported as infected.
    FakeEngine().repairAnswer = ZEL_ERR_SCAN;
    FakeObject& object = Attachment("b.exe", kInfected);
    Outcome o = Object(*Sink(3), object);
    EXPECT_EQ(kSinkObjectFailed, o.code);
    EXPECT_EQ(0, o.word);
    ASSERT_EQ(1u, Findings().size());
    EXPECT_EQ(WEXLOR_STATUS_LEFT, Findings()[0].status);
    EXPECT_EQ("OnRepairFailed b.exe Test.Virus", m_Callback.calls.back());
}

TEST_F(SinkTest, AbortAnswersEndTheScan)
{
    // In each row one callback answers 2, an abort, while the others keep answers that would let
    // the scan go on; deletedAnswer 3 supplies a text.
    const struct {
        const char* what;
        int which;  // 0 OnVirusFound, 1 OnRepairFailed, 2 GetDeletedText, 3 FilterAttachment
    } cases[] = {
        {"OnVirusFound", 0},
        {"OnRepairFailed", 1},
        {"GetDeletedText", 2},
        {"FilterAttachment on a direct part", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sinktest::ScriptedCallback callback;
        callback.virusFound = c.which == 0 ? 2 : 0;
        callback.repairFailed = c.which == 1 ? 2 : 0;
        callback.deletedAnswer = c.which == 2 ? 2 : 3;
        callback.filterDefault = c.which == 3 ? 2 : 0;
        CScanResult* result = NewResult();
        FakeObject& object = Attachment("a.exe", kInfected);
        // Filter on, level 3: each of the four callbacks is reached for a directly attached
        // infected file.
        CScanEventSink sink(m_Api, sinktest::FakeEngineHandle(), 3, &callback, kContext, result,
                            1, 0);
        Outcome o = Object(sink, object);
        EXPECT_EQ(kSinkAbort, o.code);
        EXPECT_EQ(0, o.word);
        // An abort leaves nothing recorded, even after the virus was found.
        EXPECT_EQ(0, result->GetItemCount());
        result->Release();
    }
}

// For each callback method the scripted callback throws in that one method; the sink must return
// kSinkObjectFailed with word 0 and not let the exception out.
TEST_F(SinkTest, WhatACallbackThrowsStaysInTheSink)
{
    const struct {
        const char* method;
        bool infected;
        // Exceptions thrown after the engine found the virus still leave a finding with status
        // LEFT; earlier ones leave none.
        bool recorded;  // the finding is still reported
    } cases[] = {
        {"ShouldScan", false, false},      {"FilterAttachment", false, false},
        {"GetBlockedText", false, false},  {"OnVirusFound", true, true},
        {"OnRepairFailed", true, true},    {"GetDeletedText", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        sinktest::ScriptedCallback callback;
        callback.throwIn = c.method;
        // GetBlockedText is only reached for a blocked object, so the filter blocks by default in
        // that row.
        if (std::string(c.method) == "GetBlockedText")
            callback.filterDefault = WEXLOR_ANSWER_BLOCK;
        CScanResult* result = NewResult();
        FakeObject& object = Attachment("a.exe", c.infected ? kInfected : "clean");
        CScanEventSink sink(m_Api, sinktest::FakeEngineHandle(), 3, &callback, kContext, result,
                            1, 0);
        int32_t code;
        uint16_t word = 99;
        if (std::string(c.method) == "ShouldScan") {
            int32_t flag = 1;
            code = sink.onEnterObject(&object, "a.exe", &flag);
            // onEnterObject has no word, so 0 is set here to share the checks below.
            word = 0;
        } else {
            Outcome o = Object(sink, object);
            code = o.code;
            word = o.word;
        }
        EXPECT_EQ(kSinkObjectFailed, code);
        EXPECT_EQ(0, word);
        ASSERT_EQ(c.recorded ? 1 : 0, result->GetItemCount());
        if (c.recorded) {
            EXPECT_EQ(WEXLOR_STATUS_LEFT, FindingsOf(result)[0].status);
        }
        result->Release();
    }
    // In a rename request.
    FakeObject& top = m_Tree.Top();
    FakeObject& archive = m_Tree.Add(top, "a.cab", RAV_TYPE_ARCHIVE, "MSCF");
    FakeObject& member = m_Tree.Add(archive, "b.exe", RAV_TYPE_FILE, kInfected);
    member.m_AncestorRemovable = true;
    auto sink = Sink(3);
    // The member marks the archive first, so the rename request reaches GetDeletedText, where the
    // callback then throws.
    ASSERT_EQ(kSinkRenameAncestor, Object(*sink, member).code);
    m_Callback.throwIn = "GetDeletedText";
    Outcome o = ObjectError(*sink, archive, kSinkRenameAncestor);
    EXPECT_EQ(kSinkObjectFailed, o.code);
    EXPECT_EQ(0, o.word);
}

TEST_F(SinkTest, AnOverlongCallbackTextIsCutAtTheBuffer)
{
    FakeObject& object = Attachment("a.exe", kInfected);
    // The callback writes past the end of the text buffer it is given.
    m_Callback.overfill = true;
    Outcome o = Object(*Sink(3), object);
    EXPECT_EQ(1, o.word);
    // The text is cut to WEXLOR_TEXT_SIZE - 1 bytes, one byte being kept for the terminator.
    EXPECT_EQ(std::string(WEXLOR_TEXT_SIZE - 1, 'x'), ReadBytes(object.m_DataFile));
    // Line ends become CR LF, and CR LF stays as it is.
    FakeObject& second = Attachment("b.exe", kInfected);
    m_Callback.overfill = false;
    m_Callback.deletedText = "one\ntwo\r\nthree";
    Object(*Sink(3), second);
    // A bare LF becomes CR LF and an existing CR LF is not doubled.
    EXPECT_EQ("one\r\ntwo\r\nthree", ReadBytes(second.m_DataFile));
}

TEST_F(SinkTest, ComponentErrorsBecomeReasons)
{
    FakeObject& top = m_Tree.Top();
    FakeObject& archive = m_Tree.Add(top, "a.zip", RAV_TYPE_ARCHIVE, "PK");
    FakeObject& encoded = m_Tree.Add(top, "a.uue", RAV_TYPE_ENCODED, "begin");
    FakeObject& plain = m_Tree.Add(top, "a.txt", RAV_TYPE_FILE, "x");
    // An error code outside the named ones, which is expected to map to the catch-all reason 100.
    const int32_t kOther = static_cast<int32_t>(0x80040299u);
    const struct {
        int32_t error;
        FakeObject* object;
        int32_t reason;  // 0 none
        // The code onObjectError returns: 0 where the error is settled by the reason alone, else
        // the error itself.
        int32_t code;
    } objectErrors[] = {
        {0, &plain, 0, 0},
        {RAVERR_DAMAGED, &archive, 20, 0},
        {RAVERR_DAMAGED, &encoded, 21, 0},
        {RAVERR_DAMAGED, &plain, 100, RAVERR_DAMAGED},
        {RAVERR_ENCRYPTED, &archive, 10, 0},
        {RAVERR_ENCRYPTED, &plain, 31, RAVERR_ENCRYPTED},
        {RAVERR_LIMIT, &archive, 32, RAVERR_LIMIT},
        {RAVERR_REBUILD, &archive, 33, RAVERR_REBUILD},
        {RAVERR_DEPTH, &archive, 50, RAVERR_DEPTH},
        {RAVERR_NO_MEMORY, &archive, 51, RAVERR_NO_MEMORY},
        {RAVERR_CANNOT_CHANGE, &archive, 30, RAVERR_CANNOT_CHANGE},
        {kOther, &archive, 100, kOther},
    };
    // This sink marks the archive before the second table; each row builds its own sink on its own
    // result, so the reasons are counted per row.
    auto sink = Sink(3);
    for (const auto& c : objectErrors) {
        SCOPED_TRACE(c.error);
        CScanResult* result = NewResult();
        CScanEventSink sink(m_Api, sinktest::FakeEngineHandle(), 3, &m_Callback, kContext,
                            result, 0, 0);
        // Damaged or encrypted archives and encoded objects are settled with a reason; the same
        // errors on a plain file are returned with a different reason.
        Outcome o = ObjectError(sink, *c.object, c.error);
        EXPECT_EQ(c.code, o.code);
        EXPECT_EQ(0, o.word);
        EXPECT_EQ(c.reason ? std::vector<int32_t>{c.reason} : std::vector<int32_t>{},
                  ReasonsOf(result));
        result->Release();
    }

    // onError rows: the error, the object it concerns, and the reason expected, 0 for none.
    const struct {
        int32_t error;
        FakeObject* object;
        int32_t reason;
    } errors[] = {
        {0, &plain, 0},
        {static_cast<int32_t>(0x80040228u), &plain, 40},
        {RAVERR_UNSUPPORTED, &plain, 41},
        {RAVERR_IO, &plain, 42},
        {static_cast<int32_t>(0x8004022Bu), &plain, 43},
        {static_cast<int32_t>(0x8004022Cu), &plain, 43},
        {RAVERR_DEPTH, &plain, 50},
        {RAVERR_NO_MEMORY, &plain, 51},
        {kSinkObjectFailed, &plain, 100},
        {static_cast<int32_t>(0x80040228u), &archive, 0},  // marked archive below
    };
    // Added only now, so the first table ran with no member under the archive.
    FakeObject& member = m_Tree.Add(archive, "b.exe", RAV_TYPE_FILE, kInfected);
    member.m_AncestorRemovable = true;
    ASSERT_EQ(kSinkRenameAncestor, Object(*sink, member).code);
    for (const auto& c : errors) {
        SCOPED_TRACE(c.error);
        CScanResult* result = NewResult();
        CScanEventSink sink(m_Api, sinktest::FakeEngineHandle(), 3, &m_Callback, kContext,
                            result, 0, 0);
        int32_t cont = 0;
        // onError returns 0 and sets the continue flag to 1 in every row here, whatever the
        // reason.
        EXPECT_EQ(0, sink.onError(c.object, c.error, 0, &cont));
        EXPECT_EQ(1, cont);
        EXPECT_EQ(c.reason ? std::vector<int32_t>{c.reason} : std::vector<int32_t>{},
                  ReasonsOf(result));
        result->Release();
    }
}

// ---- the real decomposition component and virus engine --------------------

const std::string kTestFiles = "/usr/share/clamav-testfiles/";
// The standard EICAR test string, used as the only body signature of the definitions set.
const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Runs the command through popen and returns what it writes to stdout, or an empty string if popen
// fails; callers that append 2>&1 also see errors, and expect "" on success.
std::string Shell(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Uses the real decomposition component and virus engine on a real message built with Python, zip
// and md5sum.
class SinkOnRealComponent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A definitions set with the EICAR string as its one signature.
        std::string set = m_Dir.Path("20260315.007");
        // A new directory, so mkdir must succeed.
        ASSERT_EQ(0, mkdir(set.c_str(), 0700));
        std::string hex;
        char pair[3];
        // Each byte of the signature becomes two lowercase hex digits; the three-byte buffer holds
        // the two digits and the terminator.
        for (unsigned char c : kEicar) {
            std::snprintf(pair, sizeof pair, "%02x", c);
            hex += pair;
        }
        // One body signature line: name, then 0, then *, then the hex pattern.
        sinktest::WriteBytes(set + "/test.ndb", "Zelorm.Test.EICAR:0:*:" + hex + "\n");
        // And the test program of clamav-testfiles by its MD5.
        std::string md5 = Shell("md5sum " + kTestFiles + "clam.exe | cut -d' ' -f1");
        // md5sum prints 32 hex digits and a newline, 33 bytes after cut; pop_back drops the
        // newline.
        ASSERT_EQ(33u, md5.size());
        md5.pop_back();
        sinktest::WriteBytes(set + "/test.hdb", md5 + ":544:Zelorm.Test.Clam\n");
        // The engine is opened on the new definitions set; on failure the error code is printed.
        ASSERT_EQ(0, ZELGetEngineApi(&m_Api));
        int32_t error = -1;
        m_Engine = m_Api.EngineInit(set.c_str(), "", 0, 0, 0, &error);
        ASSERT_NE(nullptr, m_Engine) << error;

        // Owned here, registered with the component in this order: identification, MIME, then ZIP
        // and CAB through format adapters.
        m_Engines.push_back(std::make_unique<rav::CIdEngine>());
        m_Engines.push_back(std::make_unique<rav::CMimeEngine>());
        m_Engines.push_back(std::make_unique<rav::CFormatEngineAdapter>(
            maker::MakeZipEngine(), "ZIP", RAV_TYPE_ARCHIVE));
        m_Engines.push_back(std::make_unique<rav::CFormatEngineAdapter>(
            maker::MakeCabEngine(), "CAB", RAV_TYPE_ARCHIVE));
        for (auto& e : m_Engines)
            m_Ravel.AddEngine(e.get());
        // Scratch files of the decomposition go to the fixture's own directory.
        m_Ravel.SetTempDir(m_Dir.Path("tmp").c_str());

        // A message with a text part, a.zip holding b.exe (EICAR) and a
        // clean member, and the EICAR file attached directly.
        // Padded so that zip deflates it: a stored member would show the
        // signature in the archive's own bytes.
        sinktest::WriteBytes(m_Dir.Path("b.exe"), kEicar + std::string(4000, ' '));
        // Attached directly, without padding, so the message carries it as is.
        sinktest::WriteBytes(m_Dir.Path("eicar.com"), kEicar);
        sinktest::WriteBytes(m_Dir.Path("readme.txt"), "clean\n");
        // zip -q prints nothing on success, so any output fails the setup.
        ASSERT_EQ("", Shell("cd " + m_Dir.Path() + " && zip -q -9 a.zip b.exe readme.txt 2>&1"));
        // The default message carries a.zip and eicar.com after the text part.
        MakeMessage("a.zip eicar.com");
    }
    void TearDown() override
    {
        // m_Engine stays null if SetUp failed before the engine opened.
        if (m_Engine)
            m_Api.EngineClose(m_Engine);
    }

    // message.mes: a text part and the named files of the directory.
    void MakeMessage(const std::string& attachments)
    {
        // The directory is the script's first argument and each further argument names a file in
        // it, attached as application/octet-stream.
        Python("import email.message, sys\n"
               "m = email.message.EmailMessage()\n"
               "m['From'] = 'a@example.com'\n"
               "m['To'] = 'b@example.com'\n"
               "m['Subject'] = 'test'\n"
               "m.set_content('Hello.\\n')\n"
               "d = sys.argv[1]\n"
               "for name in sys.argv[2:]:\n"
               "    m.add_attachment(open(d + '/' + name, 'rb').read(), maintype='application',"
               " subtype='octet-stream', filename=name)\n"
               "open(d + '/message.mes', 'wb').write(bytes(m))\n",
               attachments);
    }

    // Writes the script into the directory and runs it with the directory and the arguments;
    // stdout and stderr come back together.
    std::string Python(const std::string& script, const std::string& arguments = "")
    {
        sinktest::WriteBytes(m_Dir.Path("script.py"), script);
        return Shell("python3 " + m_Dir.Path("script.py") + " " + m_Dir.Path() + " " +
                     arguments + " 2>&1");
    }

    // The parts of the rebuilt message at path: name, type, decoded bytes
    // (a zip's member names instead of its bytes), one line each.
    std::string Parts(const std::string& path)
    {
        // The rebuilt file is copied to a fixed name and the original removed, so the reading
        // script needs no path argument.
        sinktest::WriteBytes(m_Dir.Path("rebuilt.mes"), ReadBytes(path));
        std::remove(path.c_str());
        return Python(
            "import email, email.policy, io, sys, zipfile\n"
            "m = email.message_from_binary_file(open(sys.argv[1] + '/rebuilt.mes', 'rb'),"
            " policy=email.policy.default)\n"
            "for p in m.iter_parts():\n"
            "    data = p.get_payload(decode=True)\n"
            "    if p.get_filename() == 'a.zip':\n"
            "        data = ','.join(zipfile.ZipFile(io.BytesIO(data)).namelist()).encode()\n"
            "    print(p.get_filename(), p.get_content_type(), repr(data))\n");
    }

    // Walks the message at the level; the process answer, state and path.
    int32_t Walk(int32_t level, CScanResult* result, uint16_t* state, std::string* newName)
    {
        // The message is wrapped as a file object, processed with the filter on, and its new path
        // copied out of the buffer.
        IRavObject* file = nullptr;
        std::string path = m_Dir.Path("message.mes");
        EXPECT_EQ(0, rav::NewFileObject(path.c_str(), path.c_str(), &file));
        int32_t rc;
        {
            // The sink's scope ends before the file object is deleted.
            CScanEventSink sink(m_Api, m_Engine, level, &m_Callback, 0, result, 1, 0);
            char buffer[RAV_PATH_SIZE] = "";
            rc = m_Ravel.Process(file, &sink, state, buffer, sizeof buffer);
            *newName = buffer;
        }
        delete file;
        return rc;
    }

    testsupport::TempDir m_Dir{"zelorm-sink-real"};
    ZelEngineApi m_Api{};
    ZELHANDLE m_Engine = nullptr;
    rav::CRavel m_Ravel;
    std::vector<std::unique_ptr<IRavEngine>> m_Engines;
    sinktest::ScriptedCallback m_Callback;
};

// What the walk of a real message reports and makes of it at each level.
struct LevelCase {
    const char* name;
    // The message's attachments: nullptr for the fixture's a.zip and
    // eicar.com; else copied from clamav-testfiles.
    const char* testFile;
    // The action level passed to the sink.
    int32_t level;
    // The state the component reports after the walk.
    uint16_t state;
    struct Expected {
        std::vector<std::string> names;
        std::string virus;
        int32_t status;
    };
    std::vector<Expected> findings;  // from the object outward
    std::string lastCall;            // the callback's last call; empty: not checked
    std::string parts;               // Parts of the rebuilt message; empty: not rebuilt
};

// Three cases: level 0 leaves both findings, level 3 rebuilds the zip without b.exe and replaces
// eicar.com, and a cabinet attachment is replaced through its mark.
const LevelCase kLevelCases[] = {
    {"LevelZeroReportsFindingsFromTheObjectOutward",
     nullptr,
     0,
     RAV_STATE_UNCHANGED,
     {{{"b.exe", "a.zip"}, "Zelorm.Test.EICAR", WEXLOR_STATUS_LEFT},
      {{"eicar.com"}, "Zelorm.Test.EICAR", WEXLOR_STATUS_LEFT}},
     "",
     ""},
    // The zip lost b.exe, and the directly attached file became the
    // replacement part.
    {"LevelThreeRebuildsTheMessageWithoutTheVirus",
     nullptr,
     3,
     RAV_STATE_REBUILT,
     {{{"b.exe", "a.zip"}, "Zelorm.Test.EICAR", WEXLOR_STATUS_DELETED},
      {{"eicar.com"}, "Zelorm.Test.EICAR", WEXLOR_STATUS_DELETED}},
     "",
     "None text/plain b'Hello.\\n'\n"
     "a.zip application/octet-stream b'readme.txt'\n"
     "DELETED0.TXT text/plain b'Removed: a virus was found.\\r\\n'\n"},
    // A cabinet cannot be rebuilt: the infected member marks the attachment
    // and the rename request replaces it by the text.
    {"AReadOnlyArchiveIsReplacedThroughItsMark",
     "clam.cab",
     3,
     RAV_STATE_REBUILT,
     {{{"clam.exe", "clam.cab"}, "Zelorm.Test.Clam", WEXLOR_STATUS_DELETED}},
     "GetDeletedText clam.cab Zelorm.Test.Clam",
     "None text/plain b'Hello.\\n'\n"
     "DELETED0.TXT text/plain b'Removed: a virus was found.\\r\\n'\n"},
};

// Lets gtest print a case by its name.
void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

// The real-component fixture, run once per case.
class SinkAtLevel : public SinkOnRealComponent,
                    public ::testing::WithParamInterface<LevelCase> {};

TEST_P(SinkAtLevel, WalksTheMessage)
{
    const LevelCase& c = GetParam();
    // The named test file replaces the fixture's attachments in a new message.
    if (c.testFile) {
        ASSERT_EQ("", Shell("cp " + kTestFiles + c.testFile + " " + m_Dir.Path() + " 2>&1"));
        MakeMessage(c.testFile);
    }
    CScanResult* result = NewResult();
    // A sentinel, so a state the walk never writes is caught.
    uint16_t state = 99;
    std::string newName;
    // The walk returns 0 in every case.
    ASSERT_EQ(0, Walk(c.level, result, &state, &newName));
    EXPECT_EQ(c.state, state);
    std::vector<Finding> findings = FindingsOf(result);
    EXPECT_EQ(c.findings.size(), findings.size());
    for (size_t i = 0; i < findings.size() && i < c.findings.size(); ++i) {
        SCOPED_TRACE("finding " + std::to_string(i));
        EXPECT_EQ(c.findings[i].names, findings[i].names);
        EXPECT_EQ(c.findings[i].virus, findings[i].virus);
        // Real ids are not fixed here; only a nonzero id is required.
        EXPECT_NE(0, findings[i].id);
        EXPECT_EQ(c.findings[i].status, findings[i].status);
    }
    // A clean walk adds no reasons.
    EXPECT_EQ(0, result->GetReasonCount());
    result->Release();
    if (!c.lastCall.empty()) {
        ASSERT_FALSE(m_Callback.calls.empty());
        EXPECT_EQ(c.lastCall, m_Callback.calls.back());
    }
    // Read back with Python's email package.
    if (!c.parts.empty()) {
        // Parts also deletes the rebuilt file.
        EXPECT_EQ(c.parts, Parts(newName));
    }
}

// Test names come from each case's name.
INSTANTIATE_TEST_SUITE_P(Levels, SinkAtLevel, ::testing::ValuesIn(kLevelCases),
                         [](const ::testing::TestParamInfo<LevelCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
