// The walker of the decomposition component: what the sink is asked, in
// which order, and how its answers rebuild messages and containers.

#include "maker/ravel.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <thread>

#include "core/tests/support/temp_dir.h"
#include "maker/mime_message.h"
#include "maker/rav_engines.h"
#include "maker/rav_files.h"
#include "maker/tests/support/recording_sink.h"

namespace {

using ravtest::Decision;
using ravtest::RecordingSink;

// Names come back in readdir order with "." and ".." dropped. A path that opendir cannot open,
// such as a missing directory or a regular file, gives an empty list and no error.
std::vector<std::string> DirEntries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Whether path is an empty regular file named as a spare ("spare-N").
bool IsEmptySpare(const std::string& dir, const std::string& name) {
    struct stat st;
    // lstat judges the entry itself, so a symbolic link or a directory that has taken a spare's
    // name fails S_ISREG even when the link points at an empty file. rfind with position 0 is a
    // prefix test.
    return name.rfind("spare-", 0) == 0 && lstat((dir + "/" + name).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size == 0;
}

// What a walk left in dir: a walker's kept directory counts only when it
// holds more than emptied spare files.
std::vector<std::string> LeftOver(const std::string& dir) {
    std::vector<std::string> left;
    for (const std::string& name : DirEntries(dir)) {
        // Only names beginning "rav-" can be clean, so any other entry, such as a rebuilt message,
        // is always left over. A rav- entry stays clean only while every inner entry is an empty
        // spare. An empty rav- directory therefore counts as clean, and so does a rav- regular
        // file, since DirEntries lists nothing inside it.
        bool clean = name.rfind("rav-", 0) == 0;
        for (const std::string& inner : DirEntries(dir + "/" + name))
            clean = clean && IsEmptySpare(dir + "/" + name, inner);
        if (!clean) left.push_back(name);
    }
    return left;
}

// The inode number of path, 0 when it cannot be read.
ino_t InodeOf(const std::string& path) {
    struct stat st;
    // Returning 0 on failure lets callers erase or count a missing path without a branch.
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gets base64 text from the MIME code itself. A one-part message whose header asks for base64 is
// parsed, and RebuildMime replaces part 0's body X with data, encoding it. Everything after the
// first blank line is then returned as the encoded body.
std::string Base64(const std::string& data) {
    rav::MimeParse parse;
    std::string message = "Content-Transfer-Encoding: base64\n\nX";
    rav::ParseMime(message, 10, parse);
    std::string out;
    rav::RebuildMime(message, parse, {{0, false, data, "", ""}}, out);
    return out.substr(out.find("\n\n") + 2);
}

// Writes the archive through the test writer into tmp.arc in the fixture directory and returns its
// bytes. Every call overwrites that one file, so only the returned string keeps an archive. Later
// checks compare a rebuilt member with a fresh Arc call, which holds only if equal member lists
// give equal bytes.
std::string Arc(const std::vector<std::pair<std::string, std::string>>& members,
                const testsupport::TempDir& dir) {
    ravtest::WriteTestArc(dir.Path("tmp.arc"), members);
    return ravtest::ReadFile(dir.Path("tmp.arc"));
}

class RavelTest : public ::testing::Test {
protected:
    // Every test starts with a writable TESTARC; tests that need a container which cannot change
    // call Engines(false) again.
    void SetUp() override { Engines(true); }

    // The ID and MIME engines and TESTARC, writable or read-only.
    void Engines(bool writableArc) {
        // A new CRavel is made before the old engines are cleared. The previous walker, which was
        // given raw pointers to them, is therefore destroyed while they still exist. m_Engines
        // keeps ownership; AddEngine only receives get().
        m_Ravel = std::make_unique<rav::CRavel>();
        m_Engines.clear();
        m_Engines.push_back(std::make_unique<rav::CIdEngine>());
        m_Engines.push_back(std::make_unique<rav::CMimeEngine>());
        // Both flags of the test archive engine follow writableArc. Engines are added in the order
        // ID, MIME, TESTARC.
        m_Engines.push_back(std::make_unique<rav::CFormatEngineAdapter>(
            ravtest::MakeTestArcEngine(writableArc, writableArc), "TESTARC", RAV_TYPE_ARCHIVE));
        for (auto& e : m_Engines) m_Ravel->AddEngine(e.get());
        // Work files and rebuilt results go under the fixture's tmp directory, which LeftOver and
        // DirEntries inspect after walks.
        m_Ravel->SetTempDir(m_Dir.Path("tmp").c_str());
    }

    // Walks the file; returns Process's answer, fills state and new name.
    int32_t Walk(const std::string& path, RecordingSink& sink) {
        IRavObject* file = nullptr;
        // The path is given both as the file to read and as the name reported to the sink, which
        // is why the top object's expected name is path.
        EXPECT_EQ(rav::NewFileObject(path.c_str(), path.c_str(), &file), 0);
        char newName[RAV_PATH_SIZE];
        // Preset on every walk so a state left from an earlier walk of the same fixture cannot
        // satisfy a later check.
        m_State = 99;
        int32_t rc = m_Ravel->Process(file, &sink, &m_State, newName, sizeof newName);
        // newName is read unconditionally, so the checks rely on Process leaving a terminated
        // string in it on every path, including abort, where the empty string is expected.
        m_NewName = newName;
        // The caller keeps ownership of the file object and deletes it once Process returns.
        delete file;
        return rc;
    }

    // Outer multipart with boundary b and CRLF lines holds three parts. First comes an unnamed
    // text part, then a.arc carrying the archive in base64. Last is a message/rfc822 part whose
    // own multipart, boundary c, holds deep.exe unencoded. The tests refer to the unnamed parts as
    // part1.txt and part3.eml.
    std::string Message(const std::string& arc) {
        return "From: a@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
               "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
               "Content-Type: application/octet-stream; name=\"a.arc\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               Base64(arc) +
               "\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
               "From: inner@example.com\r\nContent-Type: multipart/mixed; boundary=\"c\"\r\n\r\n"
               "--c\r\nContent-Type: application/octet-stream; name=\"deep.exe\"\r\n\r\n"
               "MZ deep\r\n--c--\r\n--b--\r\n";
    }

    // Always writes msg.eml, so each call replaces the previous message.
    std::string WriteMessage(const std::string& arc) {
        ravtest::WriteFile(m_Dir.Path("msg.eml"), Message(arc));
        return m_Dir.Path("msg.eml");
    }

    // Each leaf part of a rebuilt message: name -> decoded bytes.
    std::map<std::string, std::string> PartsOf(const std::string& path) {
        // Parts are keyed by PartName, so two parts with one name keep only the later one's bytes.
        // Bodies are cut by bodyStart and bodyEnd and decoded with the part's own transfer
        // encoding. A message/rfc822 part stays one entry holding its whole inner message, as the
        // count of three in the rebuild test shows.
        std::string message = ravtest::ReadFile(path);
        rav::MimeParse parse;
        rav::ParseMime(message, 100, parse);
        std::map<std::string, std::string> parts;
        for (std::size_t i = 0; i < parse.parts.size(); ++i) {
            const rav::MimePart& p = parse.parts[i];
            parts[rav::PartName(p, i)] = rav::DecodeBody(
                std::string_view(message).substr(p.bodyStart, p.bodyEnd - p.bodyStart), p.encoding);
        }
        return parts;
    }

    // Owns every file a test writes: msg.eml, tmp.arc and the walker's tmp directory.
    testsupport::TempDir m_Dir;
    std::unique_ptr<rav::CRavel> m_Ravel;
    std::vector<std::unique_ptr<IRavEngine>> m_Engines;
    uint16_t m_State = 0;
    std::string m_NewName;
};

// An untouched walk: the sink changes nothing, so the state stays unchanged. The expected order is
// depth first, each object before its members. The message is at depth 0, its parts at 1, and
// archive members and the inner message's part at 2.
TEST_F(RavelTest, AsksAboutEveryObjectBeforeItsMembers) {
    std::string arc = Arc({{"x.txt", "ex"}, {"y.bin", "why"}}, m_Dir);
    std::string path = WriteMessage(arc);
    RecordingSink sink;
    ASSERT_EQ(Walk(path, sink), 0);
    EXPECT_EQ(m_State, RAV_STATE_UNCHANGED);
    struct Want {
        std::string name;
        int32_t type, depth;
    };
    const std::vector<Want> want = {
        {path, RAV_TYPE_MESSAGE, 0},      {"part1.txt", RAV_TYPE_FILE, 1},
        {"a.arc", RAV_TYPE_ARCHIVE, 1},   {"x.txt", RAV_TYPE_FILE, 2},
        {"y.bin", RAV_TYPE_FILE, 2},      {"part3.eml", RAV_TYPE_MESSAGE, 1},
        {"deep.exe", RAV_TYPE_FILE, 2},
    };
    std::vector<ravtest::Call> objects;
    // Every object call must directly follow an enter call with the same name and type. The sink
    // therefore hears of each object's identification before it is handed the object.
    for (std::size_t i = 0; i < sink.calls.size(); ++i) {
        if (sink.calls[i].kind != "object") continue;
        // Identified and entered just before.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(sink.calls[i - 1].kind, "enter");
        EXPECT_EQ(sink.calls[i - 1].name, sink.calls[i].name);
        EXPECT_EQ(sink.calls[i - 1].type, sink.calls[i].type);
        objects.push_back(sink.calls[i]);
    }
    // The exact count means no further object is reported, for instance for the inner message's
    // multipart body.
    ASSERT_EQ(objects.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(objects[i].name, want[i].name);
        EXPECT_EQ(objects[i].type, want[i].type) << want[i].name;
        EXPECT_EQ(objects[i].depth, want[i].depth) << want[i].name;
    }
    // Data is the decoded content: a.arc arrives as the archive bytes, not as its base64 text.
    EXPECT_EQ(sink.Find("object", "x.txt")->data, "ex");
    EXPECT_EQ(sink.Find("object", "a.arc")->data, arc);
    EXPECT_EQ(sink.Find("object", "deep.exe")->data, "MZ deep");
    // An unchanged walk leaves at most an emptied work directory.
    EXPECT_TRUE(LeftOver(m_Dir.Path("tmp")).empty());
}

// Three walks on one thread, then one on another, and each walk must leave exactly one entry in
// tmp. Walk 1 must reuse walk 0's directory by name. Walk 2, after that directory was deleted,
// must still succeed and leave a fresh one.
TEST_F(RavelTest, AThreadKeepsOneEmptiedWorkDirectoryBetweenWalks) {
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}}, m_Dir));
    std::vector<std::string> kept;
    for (int walk = 0; walk < 3; ++walk) {
        if (walk == 2)  // removed meanwhile (the gateway empties its scan folder at start)
            rav::RemoveTree(m_Dir.Path("tmp/" + kept.at(0)));
        RecordingSink sink;
        ASSERT_EQ(Walk(path, sink), 0);
        ASSERT_NE(sink.Find("object", "x.txt"), nullptr);
        EXPECT_EQ(sink.Find("object", "x.txt")->data, "ex");
        EXPECT_TRUE(LeftOver(m_Dir.Path("tmp")).empty());
        std::vector<std::string> now = DirEntries(m_Dir.Path("tmp"));
        ASSERT_EQ(now.size(), 1u);
        if (walk == 1) {
            // kept is assigned after this check, so walk 1 compares with the single name walk 0
            // left.
            EXPECT_EQ(now, kept);
        }
        kept = now;
    }
    // Another thread walks in a directory of its own.
    std::thread other([&] {
        // The same CRavel is shared across threads, and an ASSERT failing here returns only from
        // the lambda. Afterwards tmp holds two entries, one work directory per thread, both clean.
        RecordingSink sink;
        uint16_t state = 0;
        char newName[RAV_PATH_SIZE];
        IRavObject* top = nullptr;
        ASSERT_EQ(rav::NewFileObject(path.c_str(), path.c_str(), &top), 0);
        EXPECT_EQ(m_Ravel->Process(top, &sink, &state, newName, sizeof newName), 0);
        delete top;
        EXPECT_NE(sink.Find("object", "x.txt"), nullptr);
    });
    other.join();
    EXPECT_EQ(DirEntries(m_Dir.Path("tmp")).size(), 2u);
    EXPECT_TRUE(LeftOver(m_Dir.Path("tmp")).empty());
}

// Walk one leaves the work directory holding only empty spares with distinct inodes, kSpareFiles
// of them. Three spares are then tampered with. The second walk must reuse the kSpareFiles minus
// three untouched ones for its members, while writing nothing through the other three.
TEST_F(RavelTest, AWalkTakesTheEmptiedFilesOfTheLastOneForItsMembers) {
    // Thirteen files a walk: more members than spares.
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 10; ++i) members.push_back({"m" + std::to_string(i), "data" + std::to_string(i)});
    std::string path = WriteMessage(Arc(members, m_Dir));
    RecordingSink first;
    ASSERT_EQ(Walk(path, first), 0);
    std::vector<std::string> dirs = DirEntries(m_Dir.Path("tmp"));
    ASSERT_EQ(dirs.size(), 1u);
    const std::string kept = m_Dir.Path("tmp/" + dirs[0]);
    std::set<ino_t> spares;
    for (const std::string& name : DirEntries(kept)) {
        EXPECT_TRUE(IsEmptySpare(kept, name)) << name;
        spares.insert(InodeOf(kept + "/" + name));
    }
    // The set counts distinct inodes, so an equal size proves every spare is its own file.
    EXPECT_EQ(spares.size(), static_cast<std::size_t>(rav::kSpareFiles));

    // Between walks a spare's name is taken by things that are not plain
    // files of the walk: a directory, and a link to a file outside; and a
    // spare is written into, which must not leave its bytes in a member.
    const std::string written = kept + "/spare-0";
    // Each tampered spare's inode leaves the expected set before its name is changed, since after
    // unlink the name would yield another inode, or 0.
    spares.erase(InodeOf(written));
    // Written in place, spare-0 keeps its inode but now holds 100 bytes of Z; every member checked
    // below must still read its own data.
    ravtest::WriteFile(written, std::string(100, 'Z'));
    ravtest::WriteFile(m_Dir.Path("outside"), "keep me");
    const std::string linked = kept + "/spare-" + std::to_string(rav::kSpareFiles - 1);
    spares.erase(InodeOf(linked));
    ASSERT_EQ(unlink(linked.c_str()), 0);
    // The link points at outside, whose content is checked unchanged after the walk.
    ASSERT_EQ(symlink(m_Dir.Path("outside").c_str(), linked.c_str()), 0);
    const std::string dirName = kept + "/spare-" + std::to_string(rav::kSpareFiles - 2);
    spares.erase(InodeOf(dirName));
    ASSERT_EQ(unlink(dirName.c_str()), 0);
    ASSERT_EQ(mkdir(dirName.c_str(), 0700), 0);

    RecordingSink second;
    std::set<ino_t> used;
    // Records the inode of each data file the sink is handed, to see which spares were reused.
    second.inspect = [&](IRavObject*, const std::string& dataFile, Decision&) {
        used.insert(InodeOf(dataFile));
    };
    ASSERT_EQ(Walk(path, second), 0);
    for (const auto& [name, data] : members) {
        ASSERT_NE(second.Find("object", name), nullptr) << name;
        EXPECT_EQ(second.Find("object", name)->data, data);
    }
    std::size_t reused = 0;
    // used is a set, so each reused spare counts once, and reused must equal the number of
    // untouched spares.
    for (ino_t inode : used) reused += spares.count(inode);
    EXPECT_EQ(reused, spares.size());
    EXPECT_EQ(ravtest::ReadFile(m_Dir.Path("outside")), "keep me");
    EXPECT_TRUE(LeftOver(m_Dir.Path("tmp")).empty());
    // The tampered names are refilled: the kept directory again holds kSpareFiles entries.
    // LeftOver finds only empty regular spares, so neither the directory nor the link remains at a
    // spare name.
    EXPECT_EQ(DirEntries(kept).size(), static_cast<std::size_t>(rav::kSpareFiles));
}

// For each way of answering a.arc, its member x.txt is never entered. A skip also suppresses the
// object call for a.arc, so it is decided before that call, while replace and remove still see it.
// deep.exe is still reached, so the answer affects only a.arc's subtree.
TEST_F(RavelTest, SkippedOrChangedContainersAreNotOpened) {
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}}, m_Dir));
    for (const char* how : {"skip", "replace", "remove"}) {
        RecordingSink sink;
        // decisions is keyed by name; the reference writes into the entry the sink reads for
        // a.arc.
        Decision& d = sink.decisions["a.arc"];
        d.skip = std::string(how) == "skip";
        d.replace = std::string(how) == "replace";
        d.remove = std::string(how) == "remove";
        ASSERT_EQ(Walk(path, sink), 0) << how;
        EXPECT_EQ(sink.Find("enter", "x.txt"), nullptr) << how;
        EXPECT_EQ(sink.Find("object", "a.arc") != nullptr, !d.skip) << how;
        EXPECT_NE(sink.Find("object", "deep.exe"), nullptr) << how;
    }
}

// A removal asked for the top message is not applied: the state stays unchanged and its parts are
// still walked.
TEST_F(RavelTest, TheTopMailObjectIsNeverRemoved) {
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}}, m_Dir));
    RecordingSink sink;
    sink.decisions[path].remove = true;
    ASSERT_EQ(Walk(path, sink), 0);
    EXPECT_EQ(m_State, RAV_STATE_UNCHANGED);
    EXPECT_NE(sink.Find("object", "x.txt"), nullptr);  // its parts are still walked
}

// One walk applies four answers. part1.txt becomes a text part with a new name and content type.
// y.bin is dropped and x.txt rewritten inside a.arc, and deep.exe is dropped from the inner
// message. The result must be a rebuilt file under tmp.
TEST_F(RavelTest, ReplacesRemovesAndBlocksPartsAndMembers) {
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}, {"y.bin", "why"}}, m_Dir));
    RecordingSink sink;
    sink.decisions["part1.txt"] = {.replace = true, .text = "blocked\r\n",
                                   .newName = "DELETED0.TXT", .contentType = "plain/text"};
    sink.decisions["y.bin"].remove = true;
    // Empty newName and contentType keep x.txt's own name, as the comparison with a fresh
    // one-member archive shows.
    sink.decisions["x.txt"] = {.replace = true, .text = "repaired", .newName = "", .contentType = ""};
    sink.decisions["deep.exe"].remove = true;
    ASSERT_EQ(Walk(path, sink), 0);
    ASSERT_EQ(m_State, RAV_STATE_REBUILT);
    ASSERT_EQ(m_NewName.rfind(m_Dir.Path("tmp") + "/", 0), 0u);
    std::map<std::string, std::string> parts = PartsOf(m_NewName);
    // Three leaf parts remain: the replaced text, the rebuilt archive and the inner message.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["DELETED0.TXT"], "blocked\r\n");
    EXPECT_EQ(parts["a.arc"], Arc({{"x.txt", "repaired"}}, m_Dir));
    // The message/rfc822 part was rebuilt without its only attachment.
    EXPECT_EQ(parts["part3.eml"].find("deep.exe"), std::string::npos);
    EXPECT_EQ(parts["part3.eml"].find("From: inner@example.com"), 0u);
    // Python's email package agrees.
    std::string python = ravtest::RunCommand(
        "python3 -c '\nimport email, sys\n"
        "m = email.message_from_binary_file(open(sys.argv[1], \"rb\"))\n"
        "print([(p.get_content_type(), p.get_filename()) for p in m.walk() if not p.is_multipart()])\n"
        "' " + m_NewName);
    // python3 lists each non-multipart part with its content type and file name. The inner
    // multipart, left with no parts, is listed as a leaf without a file name.
    EXPECT_EQ(python,
              "[('plain/text', 'DELETED0.TXT'), ('application/octet-stream', 'a.arc'), "
              "('multipart/mixed', None)]\n");
    // Only the result is left in the temporary directory.
    EXPECT_EQ(LeftOver(m_Dir.Path("tmp")).size(), 1u);
}

// With TESTARC read-only, dropping x.txt cannot be written into a.arc, so the sink is asked about
// a.arc with RAVERR_CANNOT_CHANGE. With no answer, the whole archive leaves the rebuilt message
// while part1.txt stays.
TEST_F(RavelTest, ARemovalAContainerCannotMakeDropsTheContainer) {
    Engines(false);  // TESTARC is read-only now
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}, {"y.bin", "why"}}, m_Dir));
    {
        RecordingSink sink;
        sink.decisions["x.txt"].remove = true;
        ASSERT_EQ(Walk(path, sink), 0);
        ASSERT_EQ(m_State, RAV_STATE_REBUILT);
        const ravtest::Call* asked = sink.Find("objectError", "a.arc");
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->code, RAVERR_CANNOT_CHANGE);
        std::map<std::string, std::string> parts = PartsOf(m_NewName);
        EXPECT_EQ(parts.count("a.arc"), 0u);
        EXPECT_EQ(parts.count("part1.txt"), 1u);
    }
    {
        // The sink may replace the container by a text instead.
        RecordingSink sink;
        sink.decisions["x.txt"].remove = true;
        // replaceOnError answers that error by putting a text part in the archive's place.
        sink.decisions["a.arc"] = {.replaceOnError = true, .text = "gone",
                                   .newName = "DELETED0.TXT", .contentType = "plain/text"};
        ASSERT_EQ(Walk(path, sink), 0);
        std::map<std::string, std::string> parts = PartsOf(m_NewName);
        EXPECT_EQ(parts["DELETED0.TXT"], "gone");
        EXPECT_EQ(parts.count("a.arc"), 0u);
    }
}

// x.txt sits in inner.arc, which sits in a.arc; only a.arc is marked with replaceOnError.
TEST_F(RavelTest, ARenameRequestReachesTheMarkedAncestor) {
    std::string inner = Arc({{"x.txt", "ex"}}, m_Dir);
    std::string path = WriteMessage(Arc({{"inner.arc", inner}, {"y.bin", "why"}}, m_Dir));
    RecordingSink sink;
    sink.decisions["x.txt"].renameAncestor = true;
    sink.decisions["a.arc"] = {.replaceOnError = true, .text = "replaced",
                               .newName = "DELETED0.TXT", .contentType = "plain/text"};
    ASSERT_EQ(Walk(path, sink), 0);
    // Reported for each container from the member's parent outward, until
    // the marked one took it.
    std::vector<std::string> asked;
    // The request reaches inner.arc first, which has no answer, then a.arc, which takes it, so the
    // list stops there.
    for (const auto& c : sink.calls)
        if (c.kind == "objectError" && c.code == RAVERR_RENAME_REQUEST) asked.push_back(c.name);
    EXPECT_EQ(asked, (std::vector<std::string>{"inner.arc", "a.arc"}));
    // The rest of the replaced container is not walked.
    EXPECT_EQ(sink.Find("enter", "y.bin"), nullptr);
    ASSERT_EQ(m_State, RAV_STATE_REBUILT);
    std::map<std::string, std::string> parts = PartsOf(m_NewName);
    EXPECT_EQ(parts["DELETED0.TXT"], "replaced");
}

// part1.txt's replacement is answered before x.txt asks to abort, and part3.eml is never entered.
// Process keeps the state unchanged, gives no name, and leaves the message's bytes as they were
// and no work files, so the pending replacement is dropped.
TEST_F(RavelTest, AbortChangesNothingAndLeavesNothing) {
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}}, m_Dir));
    std::string before = ravtest::ReadFile(path);
    RecordingSink sink;
    sink.decisions["part1.txt"].replace = true;
    sink.decisions["x.txt"].abort = true;
    EXPECT_EQ(Walk(path, sink), RAVERR_ABORT);
    EXPECT_EQ(m_State, RAV_STATE_UNCHANGED);
    EXPECT_EQ(m_NewName, "");
    EXPECT_EQ(sink.Find("enter", "part3.eml"), nullptr);
    EXPECT_EQ(ravtest::ReadFile(path), before);
    EXPECT_TRUE(LeftOver(m_Dir.Path("tmp")).empty());
}

// Member names ../../x and /etc/evil must reach the sink as given, with their data. Nothing may be
// created at m_Dir/x, where ../../x would land if joined to a work directory under tmp.
TEST_F(RavelTest, HostileContainersAreBoundedAndNamesStayLabels) {
    // A member named like a path, nesting past the walker's bound, and a
    // damaged archive.
    std::string nested = Arc({{"core", "x"}}, m_Dir);
    // Twenty wrappings around core. If every level is identified as an archive, depths run message
    // 0, a.arc 1, nested 2, level19 3, down to level0 22 and core 23. The deepest reported object
    // must nevertheless stop at maxDepth.
    for (int i = 0; i < 20; ++i) nested = Arc({{"level" + std::to_string(i), nested}}, m_Dir);
    std::string damaged = Arc({{"ok.txt", "fine"}, {"cut.bin", "0123456789"}}, m_Dir);
    // Dropping the last four bytes leaves ok.txt readable, as checked below.
    damaged.resize(damaged.size() - 4);
    std::string path = WriteMessage(
        Arc({{"../../x", "escape"}, {"/etc/evil", "abs"}, {"nested", nested}, {"damaged", damaged}},
            m_Dir));
    RecordingSink sink;
    ASSERT_EQ(Walk(path, sink), 0);
    EXPECT_EQ(sink.Find("object", "../../x")->data, "escape");
    EXPECT_EQ(sink.Find("object", "/etc/evil")->data, "abs");
    // ls prints nothing when m_Dir/x does not exist, its error going to /dev/null, so an empty
    // result means nothing was written there.
    EXPECT_FALSE(ravtest::RunCommand("ls " + m_Dir.Path("x") + " 2>/dev/null").size());
    int32_t deepest = 0;
    for (const auto& c : sink.calls)
        if (c.kind == "object") deepest = std::max(deepest, c.depth);
    // No limits are set in this test, so the deepest object must sit exactly at a default
    // WalkLimits' maxDepth.
    EXPECT_EQ(deepest, rav::WalkLimits().maxDepth);
    bool depthReported = false, damageReported = false;
    for (const auto& c : sink.calls) {
        depthReported |= c.kind == "objectError" && c.code == RAVERR_DEPTH;
        damageReported |= c.kind == "objectError" && c.code == RAVERR_DAMAGED && c.name == "damaged";
    }
    EXPECT_TRUE(depthReported);
    EXPECT_TRUE(damageReported);
    EXPECT_EQ(sink.Find("object", "ok.txt")->data, "fine");  // what could be read was read
    EXPECT_TRUE(LeftOver(m_Dir.Path("tmp")).empty());
}

// Only the byte budget is lowered. The limit must be reported on a.arc, big must never be handed
// to the sink, and the walk must continue after the archive.
TEST_F(RavelTest, ExtractionStopsAtTheWalkBounds) {
    rav::WalkLimits limits;
    limits.maxWalkBytes = 7000;  // the archive fits, its big member does not
    m_Ravel->SetLimits(limits);
    std::string path = WriteMessage(
        Arc({{"small", "s"}, {"big", std::string(5000, 'z')}, {"after", "a"}}, m_Dir));
    RecordingSink sink;
    ASSERT_EQ(Walk(path, sink), 0);
    const ravtest::Call* limit = nullptr;
    // limit keeps the last matching call, which is expected to be on a.arc.
    for (const auto& c : sink.calls)
        if (c.kind == "objectError" && c.code == RAVERR_LIMIT) limit = &c;
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->name, "a.arc");
    EXPECT_EQ(sink.Find("object", "big"), nullptr);
    // The rest of the message is still walked.
    EXPECT_NE(sink.Find("object", "deep.exe"), nullptr);
}

// With a 1000-byte member bound, a.arc, holding 3000 bytes of x, is over it. It is reported once,
// as RAVERR_LIMIT on the top message containing it, and no other error appears. a.arc is never
// entered, while the small parts are still walked.
TEST_F(RavelTest, MembersOverTheBoundAreReportedOnceOnTheirContainer) {
    rav::WalkLimits limits;
    limits.container.maxMemberBytes = 1000;  // a.arc is over, the rest under
    m_Ravel->SetLimits(limits);
    std::string path = WriteMessage(Arc({{"x.txt", std::string(3000, 'x')}}, m_Dir));
    RecordingSink sink;
    ASSERT_EQ(Walk(path, sink), 0);
    std::vector<std::string> reported;
    for (const auto& c : sink.calls)
        if (c.kind == "objectError") reported.push_back(c.name + " " + std::to_string(c.code));
    EXPECT_EQ(reported, std::vector<std::string>{path + " " + std::to_string(RAVERR_LIMIT)});
    EXPECT_EQ(sink.Find("enter", "a.arc"), nullptr);
    EXPECT_NE(sink.Find("object", "part1.txt"), nullptr);
    EXPECT_NE(sink.Find("object", "deep.exe"), nullptr);
}

// The message has LF line ends, an unquoted boundary, a first part with no headers and no closing
// --b--. The last part runs to the end of the file, so its data keeps the trailing newline.
TEST_F(RavelTest, AMessageWithoutItsClosingBoundaryIsWalkedToTheEnd) {
    ravtest::WriteFile(m_Dir.Path("open.eml"),
                       "From: a\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\ntext\n--b\n"
                       "Content-Type: application/octet-stream; name=last.bin\n\nMZ last\n");
    RecordingSink sink;
    ASSERT_EQ(Walk(m_Dir.Path("open.eml"), sink), 0);
    ASSERT_NE(sink.Find("object", "last.bin"), nullptr);
    EXPECT_EQ(sink.Find("object", "last.bin")->data, "MZ last\n");
}

// The length 19 is given so the bytes after the embedded NUL stay in the string. An unrecognised
// top file reaches the sink whole as part1.txt at depth 1.
TEST_F(RavelTest, ATopFileNothingRecognisesReachesTheSinkAsAPart) {
    const std::string bytes("MZ\x90\x00 not a message\n", 19);
    ravtest::WriteFile(m_Dir.Path("plain.bin"), bytes);
    RecordingSink sink;
    ASSERT_EQ(Walk(m_Dir.Path("plain.bin"), sink), 0);
    ASSERT_NE(sink.Find("object", "part1.txt"), nullptr);
    EXPECT_EQ(sink.Find("object", "part1.txt")->data, bytes);
    EXPECT_EQ(sink.Find("object", "part1.txt")->depth, 1);
}

// A read-only archive inside a message is dropped from the rebuilt message. Here the archive is
// the top file itself, and the walk ends with RAV_STATE_DELETE and no new name.
TEST_F(RavelTest, ATopArchiveThatCannotDropAMemberIsToBeDeleted) {
    Engines(false);
    ravtest::WriteTestArc(m_Dir.Path("top.arc"), {{"x.txt", "ex"}});
    RecordingSink sink;
    sink.decisions["x.txt"].remove = true;
    ASSERT_EQ(Walk(m_Dir.Path("top.arc"), sink), 0);
    EXPECT_EQ(m_State, RAV_STATE_DELETE);
    EXPECT_EQ(m_NewName, "");
}

// SetTempDir names a path with several missing levels. The removal forces a rebuilt file, which
// must appear under that path, so Process created it.
TEST_F(RavelTest, TheTemporaryDirectoryIsCreatedWhenMissing) {
    m_Ravel->SetTempDir(m_Dir.Path("made/on/demand").c_str());
    std::string path = WriteMessage(Arc({{"x.txt", "ex"}}, m_Dir));
    RecordingSink sink;
    sink.decisions["x.txt"].remove = true;
    ASSERT_EQ(Walk(path, sink), 0);
    EXPECT_EQ(m_NewName.rfind(m_Dir.Path("made/on/demand") + "/", 0), 0u);
}

// Output pointers are preset to 1, a non-null value, so the checks see the entry points reset them
// to nullptr on failure. A directory is refused like a missing file.
TEST(RavelEntryPoints, RefuseWhatTheyCannotDo) {
    IRavObject* object = reinterpret_cast<IRavObject*>(1);
    EXPECT_EQ(RavNewFileObject("/nonexistent/file", "x", &object), RAVERR_CANNOT_OPEN);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(RavNewFileObject("/tmp", "x", &object), RAVERR_CANNOT_OPEN);
    for (auto create : {&RavNewSSEngine, &RavNewAMGEngine}) {
        IRavEngine* engine = reinterpret_cast<IRavEngine*>(1);
        EXPECT_EQ(create(&engine), RAVERR_NOT_AVAILABLE);
        EXPECT_EQ(engine, nullptr);
    }
    IRavel* ravel = nullptr;
    ASSERT_EQ(RavNewRavel(&ravel), 0);
    uint16_t state;
    char name[16];
    // A null object and a null sink are refused with RAVERR_BAD_ARGUMENT; the walker from
    // RavNewRavel is released with RavDeleteRavel.
    EXPECT_EQ(ravel->Process(nullptr, nullptr, &state, name, sizeof name), RAVERR_BAD_ARGUMENT);
    RavDeleteRavel(ravel);
}

}  // namespace
