// The virus engine reads ClamAV's database formats as clamscan does: one set
// with a signature in each format (hash, PE section, body, logical, YARA,
// container metadata, an unsigned container from sigtool) plus allow and
// ignore lists, a sample for each, and the verdicts, names and signature
// count of clamscan on the same directory as the reference. clamscan runs
// once over all samples, with its archive and mail parsing off as the
// engine's are (containers are the decomposition component's work).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/tests/support/temp_dir.h"
#include "maker/api/zel_engine.h"
#include "maker/tests/support/recording_sink.h"

// libclamav 1.4 leaks an OpenSSL hash context (cl_hash_init, inside
// cl_load) each time it loads an unsigned container (.cud): a fault of the
// library, not of the engine. The recorded stack ends in libcrypto (it has
// no frame pointers), so that is what is suppressed, in this program only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

namespace {

const std::string kTestFiles = "/usr/share/clamav-testfiles/";

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Digest(const std::string& bytes, const EVP_MD* md) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
    return Hex(std::string(reinterpret_cast<char*>(out), size));
}

// "<hash>:<size>:<name>", the line of the hash formats and of the allow lists.
std::string HashLine(const std::string& bytes, const EVP_MD* md, const std::string& name) {
    return Digest(bytes, md) + ":" + std::to_string(bytes.size()) + ":" + name + "\n";
}

uint32_t Le(const std::string& b, size_t at, int width) {
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    return v;
}

// The raw bytes of a PE file's first section as libclamav hashes them for
// .mdb/.msb: from the raw offset rounded down to 512, as the Windows loader
// reads it, SizeOfRawData bytes.
std::string FirstSection(const std::string& pe) {
    size_t header = Le(pe, 0x3c, 4);
    size_t table = header + 24 + Le(pe, header + 20, 2);
    size_t size = Le(pe, table + 16, 4);
    size_t offset = Le(pe, table + 20, 4) & ~size_t{511};
    return pe.substr(offset, size);
}

// The engine's verdict: the name found, "" when clean, "error N" when the
// scan failed.
std::string EngineVerdict(ZELHANDLE engine, const std::string& path) {
    ZELVIRUS virus = nullptr;
    int32_t rc = ZELScanFile(engine, path.c_str(), "", 0, &virus);
    if (rc != 0)
        return "error " + std::to_string(rc);
    if (!virus)
        return "";
    char name[260];
    int32_t size = sizeof name;
    ZELGetVirusInfo(virus, ZEL_INFO_NAME, name, &size);
    ZELFreeVirusHandle(virus);
    return name;
}

std::string Unofficial(std::string name) {
    const std::string suffix = ".UNOFFICIAL";
    if (name.size() > suffix.size() && name.ends_with(suffix))
        name.resize(name.size() - suffix.size());
    return name;
}

struct Sample {
    const char* file;
    std::string bytes;
    const char* expected;  // "" for clean
};

class EngineFormats : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, system("command -v clamscan >/dev/null && command -v sigtool >/dev/null"))
            << "clamscan and sigtool come with Debian's clamav package";
        ravtest::RunCommand("mkdir -p " + Set() + " " + Samples());
        std::string clam = ravtest::ReadFile(kTestFiles + "clam.exe");
        ASSERT_FALSE(clam.empty());
        std::string changed = clam;
        changed.at(0x30) = 'Z';  // inside the first section: another section hash

        m_Samples = {
            {"hdb.txt", "zelorm md5 sample\n", "Zel.Hdb"},
            {"hsb.txt", "zelorm sha256 sample\n", "Zel.Hsb"},
            {"ndb.txt", "body ZELNDBMARK sample\n", "Zel.Ndb"},
            {"ldb.txt", "left ZELLDBLEFT and ZELLDBRIGHT\n", "Zel.Ldb"},
            {"ldb-half.txt", "only ZELLDBLEFT\n", ""},  // the logic needs both
            {"mdb.exe", clam, "Zel.Mdb"},
            {"msb.exe", changed, "Zel.Msb"},
            {"yara.txt", "yara ZELYARAMARK\n", "YARA.zel_yara"},
            {"cud.txt", "zelorm unsigned container sample\n", "Zel.Cud"},
            // Matched by Zel.Ndb, allowed by MD5 (.fp) and by SHA-256 (.sfp).
            {"fp.txt", "allowed ZELNDBMARK\n", ""},
            {"sfp.txt", "allowed by sha ZELNDBMARK\n", ""},
            // Matched by Zel.Ignored, which the .ign2 names.
            {"ign.txt", "ignored ZELIGNMARK\n", ""},
            // A PUA database: clamscan loads none by default.
            {"ndu.txt", "pua ZELPUAMARK\n", ""},
            // The .cdb signature names clam.zip's member; with archive
            // parsing off neither engine nor clamscan sees members.
            {"clam.zip", ravtest::ReadFile(kTestFiles + "clam.zip"), ""},
            {"clean.txt", "nothing at all\n", ""},
        };
        for (const Sample& s : m_Samples) ravtest::WriteFile(Samples() + "/" + s.file, s.bytes);

        const std::map<std::string, std::string> files = {
            {"t.hdb", HashLine(Bytes("hdb.txt"), EVP_md5(), "Zel.Hdb")},
            {"t.hsb", HashLine(Bytes("hsb.txt"), EVP_sha256(), "Zel.Hsb")},
            {"t.ndb",
             "Zel.Ndb:0:*:" + Hex("ZELNDBMARK") + "\nZel.Ignored:0:*:" + Hex("ZELIGNMARK") + "\n"},
            {"t.ldb", "Zel.Ldb;Engine:51-255,Target:0;0&1;" + Hex("ZELLDBLEFT") + ";" +
                          Hex("ZELLDBRIGHT") + "\n"},
            {"t.mdb", "512:" + Digest(FirstSection(clam), EVP_md5()) + ":Zel.Mdb\n"},
            {"t.msb", "512:" + Digest(FirstSection(changed), EVP_sha256()) + ":Zel.Msb\n"},
            {"t.yar", "rule zel_yara { strings: $a = \"ZELYARAMARK\" condition: $a }\n"},
            {"t.cdb", "Zel.Cdb:CL_TYPE_ZIP:*:clam\\.exe:*:*:*:*:*:*\n"},
            {"t.ndu", "Zel.Pua:0:*:" + Hex("ZELPUAMARK") + "\n"},
            {"t.fp", HashLine(Bytes("fp.txt"), EVP_md5(), "Zel.Ndb")},
            {"t.sfp", HashLine(Bytes("sfp.txt"), EVP_sha256(), "Zel.Ndb")},
            // Named to sort after t.ndb: the list must still come first.
            {"zz.ign2", "Zel.Ignored\n"},
            // The store's own files beside the databases.
            {"VirScan1.dat", std::string("ZLD1\x07\0\0\0\x03\x0f\x7e", 11)},
            {"CATALOG.DAT", "[Files]\nt.hdb\n"},
        };
        for (const auto& [name, text] : files) ravtest::WriteFile(Set() + "/" + name, text);

        // An unsigned container (.cud) as sigtool builds it: it asks for the
        // builder's name and wants a COPYING file where it runs.
        std::string build = m_Dir.Path("build");
        ravtest::RunCommand("mkdir -p " + build);
        ravtest::WriteFile(build + "/pack.hdb", HashLine(Bytes("cud.txt"), EVP_md5(), "Zel.Cud"));
        ravtest::WriteFile(build + "/COPYING", "test\n");
        ravtest::RunCommand("cd " + build +
                            " && echo tester | sigtool --build=pack.cud --unsigned" +
                            " --cvd-version=1 --datadir=" + build + " >/dev/null 2>&1");
        m_Cud = ravtest::ReadFile(build + "/pack.cud");
        ASSERT_EQ(m_Cud.rfind("ClamAV-VDB:", 0), 0u) << "sigtool built no .cud";
        ravtest::WriteFile(Set() + "/pack.cud", m_Cud);
    }

    std::string Set() const { return m_Dir.Path("20261211.001"); }
    std::string Samples() const { return m_Dir.Path("samples"); }
    std::string Bytes(const std::string& file) const {
        for (const Sample& s : m_Samples)
            if (file == s.file)
                return s.bytes;
        return "";
    }

    testsupport::TempDir m_Dir;
    std::vector<Sample> m_Samples;
    std::string m_Cud;
};

TEST_F(EngineFormats, VerdictsNamesAndCountEqualClamscans) {
    // clamscan over every sample at once: "<path>: <name> FOUND" or
    // "<path>: OK", then the summary with the number of signatures.
    std::istringstream out(ravtest::RunCommand("clamscan --scan-archive=no --scan-mail=no -d " +
                                               Set() + " " + Samples() + "/* 2>&1"));
    std::map<std::string, std::string> reference;
    std::string known;
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("Known viruses: ", 0) == 0)
            known = line.substr(15);
        size_t colon = line.rfind(": ");
        if (colon == std::string::npos || line.rfind(Samples(), 0) != 0)
            continue;
        std::string file = line.substr(Samples().size() + 1, colon - Samples().size() - 1);
        std::string verdict = line.substr(colon + 2);
        if (verdict.ends_with(" FOUND"))
            reference[file] = Unofficial(verdict.substr(0, verdict.size() - 6));
        else if (verdict == "OK")
            reference[file] = "";
        else
            reference[file] = "clamscan: " + verdict;
    }

    // Level 1: heuristic alerts on, as clamscan's default.
    int32_t error = -1;
    ZELHANDLE engine = ZELEngineInit(Set().c_str(), "", 0, 1, 0, &error);
    ASSERT_NE(engine, nullptr) << error;
    for (const Sample& s : m_Samples) {
        ASSERT_TRUE(reference.count(s.file)) << s.file << " not in clamscan's output";
        EXPECT_EQ(reference[s.file], s.expected) << s.file << ": clamscan";
        EXPECT_EQ(EngineVerdict(engine, Samples() + "/" + s.file), reference[s.file]) << s.file;
    }
    uint32_t count = 0;
    ZELGetVirusDefCount(engine, &count);
    EXPECT_EQ(std::to_string(count), known);
    ZELEngineClose(engine);
}

TEST_F(EngineFormats, TheListsAreWhatSuppresses) {
    // Without the allow and ignore lists the same samples are found.
    for (const char* list : {"t.fp", "t.sfp", "zz.ign2"})
        ASSERT_EQ(0, std::remove((Set() + "/" + list).c_str())) << list;
    int32_t error = -1;
    ZELHANDLE engine = ZELEngineInit(Set().c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(engine, nullptr) << error;
    EXPECT_EQ(EngineVerdict(engine, Samples() + "/fp.txt"), "Zel.Ndb");
    EXPECT_EQ(EngineVerdict(engine, Samples() + "/sfp.txt"), "Zel.Ndb");
    EXPECT_EQ(EngineVerdict(engine, Samples() + "/ign.txt"), "Zel.Ignored");
    ZELEngineClose(engine);
}

std::string LastError() {
    char text[4096];
    int32_t size = sizeof text;
    EXPECT_EQ(ZELGetLastErrorText(text, &size), 0);
    return text;
}

TEST_F(EngineFormats, RefusesASetWithAFileLibclamavRejectsAndNamesIt) {
    // libclamav checks the digital signature of a .cvd and a .cld; an
    // unsigned container under those names is refused, as by clamscan.
    struct Case {
        const char* file;
        std::string bytes;
        const char* detail;  // part of libclamav's reason
    };
    const Case cases[] = {
        {"daily.cvd", m_Cud, ""},
        {"daily.cld", m_Cud, ""},
        {"broken.ldb", "Zel.Bad;Engine:51-255,Target:0;0&1;41\n", "line 1"},
        {"broken.hsb", "not-a-hash:12:Zel.Bad\n", ""},
    };
    for (const Case& c : cases) {
        std::string path = Set() + "/" + c.file;
        ravtest::WriteFile(path, c.bytes);
        int32_t error = -1;
        EXPECT_EQ(ZELEngineInit(Set().c_str(), "", 0, 0, 0, &error), nullptr) << c.file;
        EXPECT_EQ(error, ZEL_ERR_DEFS) << c.file;
        std::string why = LastError();
        EXPECT_NE(why.find(path), std::string::npos) << c.file << ": " << why;
        EXPECT_NE(why.find(c.detail), std::string::npos) << c.file << ": " << why;
        EXPECT_NE(0, system(("clamscan --no-summary -d " + Set() + " " + Samples() +
                             "/clean.txt >/dev/null 2>&1")
                                .c_str()))
            << c.file << ": clamscan loads it";
        std::remove(path.c_str());
    }
    // The set loads again, and a success clears the text.
    int32_t error = -1;
    ZELHANDLE engine = ZELEngineInit(Set().c_str(), "", 0, 0, 0, &error);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(LastError(), "");
    ZELEngineClose(engine);
}

}  // namespace
