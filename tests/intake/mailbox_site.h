// A site whose POP3 settings name a real Dovecot on loopback, started once
// for each test suite and emptied before each test: a pass receives what
// the test delivered.
#pragma once

#include <string>

#include "intake_fixture.h"
#include "testsupport/dovecot.h"

namespace intake_test {

class MailboxSite : public Site {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::Dovecot();
    server_->UseCaBundle();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    Site::SetUp();
    server_->Clear();
    Setting("POP3ServerHost", server_->address());
    Setting("POP3ServerPort", std::to_string(server_->pop3Port()));
    Setting("POP3ServerUserName", server_->user());
    Setting("POP3ServerPassword", server_->password());
    Setting("POP3ServerPasswordFlg", "0");
  }

  inline static testsupport::Dovecot* server_ = nullptr;
};

}  // namespace intake_test
