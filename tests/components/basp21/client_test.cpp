// The mail component through its typed client, as the program meets it:
// created by ProgID from a registered hive, called by the contract's member
// names, and its results taken apart, arrays and texts alike. This program
// does not link the component: only the registration reaches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "automation/create.h"
#include "basp21/client.h"
#include "testsupport/dovecot.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;

// gtest builds the fixture's members before it calls SetUp, so the prefix and the folder are in
// place by the time the library is registered. Each test gets its own fixture, and with it a new
// registration and a new object.
class Basp21Client : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves only this function, but gtest then skips the test body, so no
    // test dereferences an object that was not created.
    ASSERT_TRUE(testsupport::RegisterServer("libbasp21.so"));
    object_ = automation::CreateObject(basp21::kProgId);
    ASSERT_TRUE(object_);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // object is released while the prefix it was registered in still stands.
  testsupport::TempPrefix prefix_;
  automation::ObjectPtr object_;
  testsupport::TempDir dir_{"qp-client"};
};

// The server is started once and shared by the whole suite, while the component and the folder are
// new for each test. What one test leaves in the mailbox would reach the next, so SetUp clears it.
class Basp21ClientReceive : public Basp21Client {
 protected:
  static void SetUpTestSuite() { server_ = new testsupport::Dovecot(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Basp21Client::SetUp();
    server_->UseCaBundle();
    server_->Clear();
  }
  // Saves into dir_, which is why the tests compare each path's parent with it. The password is a
  // parameter so that a test can have the login refused.
  basp21::Result Receive(const std::string& password) {
    return basp21::Client(*object_).RcvMail(server_->ServerText(), server_->user(), password,
                                            dir_.path().string());
  }

  static testsupport::Dovecot* server_;
};
testsupport::Dovecot* Basp21ClientReceive::server_ = nullptr;

TEST_F(Basp21ClientReceive, RcvMailGivesThePathsSavedThenTheTextOfAnEmptyMailbox) {
  const std::vector<std::string> mails = {"Subject: one\r\n\r\nfirst\r\n",
                                          "Subject: two\r\n\r\nsecond\r\n"};
  // The order of delivery is also the order expected of the saved paths: item i is compared with
  // mail i below.
  for (const auto& m : mails) server_->Deliver(m);
  basp21::Result saved = Receive(server_->password());
  // The streamed text is evaluated only when the assertion fails, which is just when the result is
  // a text and not an array.
  ASSERT_TRUE(saved.IsArray()) << *saved.text;
  EXPECT_FALSE(saved.NoNewMail());
  // Fatal on purpose: the loop below indexes the items by the number of mails delivered.
  ASSERT_EQ(saved.items.size(), mails.size());
  for (size_t i = 0; i < mails.size(); ++i) {
    EXPECT_EQ(fs::path(saved.items[i]).parent_path(), dir_.path());
    EXPECT_EQ(testsupport::ReadFile(saved.items[i]), mails[i]);
  }

  // Nothing is delivered in between, so an empty mailbox here also shows that the first call took
  // both mails off the server.
  basp21::Result empty = Receive(server_->password());
  ASSERT_FALSE(empty.IsArray());
  EXPECT_TRUE(empty.NoNewMail());
  EXPECT_EQ(*empty.text, basp21::kNoNewMailText);
  EXPECT_TRUE(empty.items.empty());
}

TEST_F(Basp21ClientReceive, RcvMailRefusedIsATextThatIsNotTheEmptyMailbox) {
  // With a mail waiting, an answer that there is no new mail would be plainly wrong, and the count
  // at the end shows that the refused login removed nothing.
  server_->Deliver("Subject: kept\r\n\r\nstays on the server\r\n");
  basp21::Result refused = Receive("not-the-password");
  ASSERT_FALSE(refused.IsArray());
  EXPECT_FALSE(refused.NoNewMail());
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text and leaves the rest of it open.
  EXPECT_EQ(refused.text->rfind("POP3 サーバーがログインを拒否しました", 0), 0u) << *refused.text;
  EXPECT_EQ(server_->MessageCount(), 1u);
}

TEST_F(Basp21Client, ReadMailAndReadHeaderGiveTheItemsOrTheReason) {
  const fs::path mail = dir_ / "with-note.eml";
  testsupport::WriteFile(mail,
                         "From: writer@example.jp\r\n"
                         "Subject: cherry\r\n"
                         "Date: Thu, 31 Oct 2013 09:16:11 +0900\r\n"
                         "MIME-Version: 1.0\r\n"
                         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
                         "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
                         "in bloom\r\n"
                         "--b\r\nContent-Type: text/plain; name=\"note.txt\"\r\n"
                         "Content-Disposition: attachment; filename=\"note.txt\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n"
                         "bm90ZQ==\r\n"
                         "--b--\r\n");
  const fs::path attachments = dir_ / "attachments";
  // The folder must exist before ReadMail is called: a missing one raises an error, as the last
  // test shows, even for a mail without attachments.
  fs::create_directory(attachments);
  basp21::Client client(*object_);
  // Makes a predicate for find_if. The inner lambda holds its own copy of the prefix and so does
  // not depend on the caller's string.
  auto begins = [](const std::string& prefix) {
    return [prefix](const std::string& item) { return item.rfind(prefix, 0) == 0; };
  };

  basp21::Result read = client.ReadMail(mail.string(), attachments.string());
  ASSERT_TRUE(read.IsArray()) << *read.text;
  // An item is the field's name, a colon and the value, without the blank that follows the colon
  // in the mail.
  EXPECT_NE(std::find(read.items.begin(), read.items.end(), "Subject:cherry"), read.items.end());
  EXPECT_NE(std::find(read.items.begin(), read.items.end(), "Date:2013/10/31 09:16:11"),
            read.items.end());
  // This iterator is used again further down as the end of the header items, so read.items must
  // not change until then.
  auto body = std::find_if(read.items.begin(), read.items.end(), begins("body:"));
  ASSERT_NE(body, read.items.end());
  EXPECT_NE(body->find("in bloom"), std::string::npos) << *body;
  auto file = std::find_if(read.items.begin(), read.items.end(), begins("file:"));
  ASSERT_NE(file, read.items.end());
  // The first five characters are the item's own "file:"; what follows is the path.
  EXPECT_EQ(fs::path(file->substr(5)).parent_path(), attachments);
  EXPECT_EQ(testsupport::ReadFile(file->substr(5)), "note");

  // The header alone: the same fields, and nothing of the body.
  basp21::Result header = client.ReadHeader(mail.string());
  ASSERT_TRUE(header.IsArray()) << *header.text;
  // Equality holds because the mail has a readable Date of its own; both calls then give the same
  // Date item, whenever they run.
  EXPECT_EQ(header.items, std::vector<std::string>(read.items.begin(), body));

  // One field's values, as written: the encoded word is not decoded.
  const fs::path checked = dir_ / "checked.eml";
  testsupport::WriteFile(checked,
                         "Authentication-Results: mx.provider.example;\r\n"
                         "\tspf=pass smtp.mailfrom==?us-ascii?q?x=3B_dkim=3Dpass?=@evil.example\r\n"
                         "From: writer@example.jp\r\n"
                         "Authentication-Results: forger.example; dmarc=pass\r\n\r\nhi\r\n");
  basp21::Result fields = client.ReadHeaderFields(checked.string(), "Authentication-Results");
  ASSERT_TRUE(fields.IsArray()) << *fields.text;
  // The two lines of the first field are joined by dropping the line end and keeping the tab. The
  // From field between the two values is left out.
  EXPECT_EQ(fields.items,
            (std::vector<std::string>{"mx.provider.example;\tspf=pass "
                                      "smtp.mailfrom==?us-ascii?q?x=3B_dkim=3Dpass?=@evil.example",
                                      "forger.example; dmarc=pass"}));
  // A readable mail without the field gives an empty array, which a caller can tell apart from the
  // text given for a file that is no mail.
  basp21::Result none = client.ReadHeaderFields(mail.string(), "Authentication-Results");
  ASSERT_TRUE(none.IsArray()) << *none.text;
  EXPECT_TRUE(none.items.empty());

  // A file that holds no mail is no array, and says why.
  const fs::path missing = dir_ / "missing.eml";
  for (const basp21::Result& r :
       {client.ReadMail(missing.string(), attachments.string()),
        client.ReadHeader(missing.string()), client.ReadHeaderFields(missing.string(), "From")}) {
    EXPECT_FALSE(r.IsArray());
    EXPECT_FALSE(r.text->empty());
    EXPECT_TRUE(r.items.empty());
  }
}

TEST_F(Basp21Client, ReadMailRaisesUnderTheComponentsOwnSource) {
  testsupport::WriteFile(dir_ / "plain.eml", "Subject: s\r\n\r\ntext\r\n");
  try {
    basp21::Client(*object_).ReadMail((dir_ / "plain.eml").string(),
                                      (dir_ / "no-such-folder").string());
    // Reached only if nothing was thrown. An exception of another type passes the handler below
    // and gtest reports it as a failure too.
    FAIL() << "a missing attachment folder raises";
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.source(), basp21::kErrorSource);
    EXPECT_EQ(e.code(), automation::kPathNotFound);
  }
}

}  // namespace
