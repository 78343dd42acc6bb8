// The generated-mail writer under its three option sets: the same faults
// (a gateway address that does not parse, a refused write, a queue that
// refuses the message) give each kind of mail its own error record, and
// leave nothing in the spool; a queued message is recorded or not as its
// options say; each kind's Message-Id names the host the gateway announces.
// The rest of the messages' bytes are shown by the tests of the callers
// (bounce_step_test, delivery_notices_test, message_scan_test).
#include "gateway/generated_mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/support/files.h"
#include "gateway/pipeline_records.h"
#include "gateway/queued_message.h"
#include "gateway/spool_queue.h"
#include "gateway/tests/support/activity_lines.h"
#include "gateway/tests/support/spool_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kGateway = "Velmar_RazoVidez_Dozoruve@gw.example";
// The name the gateway announces; not the gateway address's domain, so that
// a Message-Id taken from the wrong one shows.
constexpr const char* kOwnHost = "mx1.gw.example";

enum Fault { kNoFault, kBadGateway, kWriteRefused, kQueueRefuses };

class GeneratedMailTest : public spooltest::SpoolTest {
protected:
    void SetUp() override {
        SpoolTest::SetUp();
        m_LogFile = gatewaytest::StartActivityDay(m_Dir, &m_Now);
    }

    // The records written since the last call: "19 <what> <kind>" for an
    // error, "5 <kind>" for a queued message.
    std::vector<std::string> Records() {
        std::vector<std::string> out;
        for (auto& r : gatewaytest::ReadActivityRecords(m_LogFile, &m_Read))
            out.push_back(r[2] + " " + r[100] + (r[2] == "19" ? " " + r[101] : ""));
        return out;
    }

    CPipelineRecords m_Records;
    std::string m_LogFile;
    size_t m_Read = 0;
};

TEST_F(GeneratedMailTest, EachKindRecordsTheSameFaultsUnderItsOwnNumbers) {
    struct Case {
        const char* what;
        const GeneratedMailOptions& options;
        Fault fault;
        std::vector<std::string> records;
    } cases[] = {
        {"DSN queued", kDsnMail, kNoFault, {"5 M392"}},
        {"notice queued", kNoticeMail, kNoFault, {"5 M393"}},
        {"virus notice queued", kVirusNoticeMail, kNoFault, {}},
        {"DSN, bad gateway address", kDsnMail, kBadGateway, {"19 M376 M392"}},
        {"notice, bad gateway address", kNoticeMail, kBadGateway, {"19 M376 M393"}},
        {"virus notice, bad gateway address", kVirusNoticeMail, kBadGateway, {"19 M370 M392"}},
        {"DSN, write refused", kDsnMail, kWriteRefused, {"19 M368 M392"}},
        {"notice, write refused", kNoticeMail, kWriteRefused, {"19 M368 M393"}},
        {"virus notice, write refused", kVirusNoticeMail, kWriteRefused, {"19 M370 M392"}},
        {"DSN, queue refuses", kDsnMail, kQueueRefuses, {"19 M371 M392"}},
        {"notice, queue refuses", kNoticeMail, kQueueRefuses, {"19 M371 M393"}},
        {"virus notice, queue refuses", kVirusNoticeMail, kQueueRefuses, {"19 M371 M393"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A spool of its own, so that what a case leaves behind is its own.
        const std::string spool = m_Spool + "/" + std::to_string(++n);
        ASSERT_TRUE(fs::create_directory(spool));
        chmod(spool.c_str(), 0700);
        CMessageQueue fast("fastq", spool.c_str());
        if (c.fault == kQueueRefuses) {
            ASSERT_TRUE(fs::create_directory(spool + "/fastq"));
        }
        int wakes = 0;
        CGeneratedMail writer(c.options, m_Records, spool.c_str(),
                              c.fault == kBadGateway ? "a@" : kGateway, kOwnHost, &fast,
                              [&] { ++wakes; });

        CQueuedMessage* mail = writer.Create(kMessageNotice, {"a@x.org", "b@x.org"});
        ASSERT_EQ(c.fault == kBadGateway, mail == nullptr);
        int result = 1;
        std::string name;
        if (mail != nullptr) {
            name = mail->GetName();
            if (c.fault == kWriteRefused)
                (void)mail->CloseBody();
            result = writer.Write(mail, "Subject: s\r\n\r\ntext\r\n");
            if (result == 0)
                result = writer.Queue(mail, "a@x.org", "M1");
            if (result != 0)
                CGeneratedMail::Discard(mail);
            else
                delete mail;
        }

        EXPECT_EQ(c.fault == kNoFault ? 0 : 1, result);
        EXPECT_EQ(c.fault == kNoFault ? 1 : 0, wakes);
        EXPECT_EQ(c.records, Records());
        int messages = 0;
        for (const auto& entry : fs::directory_iterator(spool))
            messages += entry.path().extension() == ".env" ? 1 : 0;
        EXPECT_EQ(c.fault == kNoFault ? 1 : 0, messages) << "a failed mail left files behind";
        if (c.fault == kNoFault) {
            const std::string body = testsupport::ReadWhole(spool + "/" + name + ".mes");
            EXPECT_NE(std::string::npos,
                      body.find("\r\nMessage-Id: <" + name + "@" + kOwnHost + ">\r\n"))
                << body;
        }
    }
}

}  // namespace
