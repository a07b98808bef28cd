// Every transaction a client may send, with an empty field list, to the server's
// application over loopback: each absent field reads as absent (the sanitizer build
// runs this too), every request that expects a reply gets one, and nothing in the
// server's folders is lost.
#include "protocol/catalogue.h"
#include "transfer_harness.h"

namespace {

using namespace cv;
using cvtest::TestClient;
namespace fs = std::filesystem;

class EmptyFields : public cvtest::Transfers {};

TEST_F(EmptyFields, EveryRequestTypeWithNoFieldsIsAnsweredAndLosesNothing) {
  Start();
  // As a user who holds every privilege, so that each handler goes past its checks, and
  // as the guest, who is refused most.
  for (const char* who : {"admin", "guest"}) {
    SCOPED_TRACE(who);
    TestClient c;
    Connect(c, who);
    for (const STransactionInfo& t : UCatalogue::Transactions()) {
      if (t.direction != EDirection::ClientToServer) continue;
      SCOPED_TRACE(std::string(t.name));
      if (t.expectsReply) {
        Uint32 code = 99;
        EXPECT_TRUE(c.Request(t.type, {}, nullptr, &code));
        EXPECT_LE(code, 1u);
      } else {
        c.Post(t.type, {});
      }
    }
    // Still served afterwards.
    UFieldData users;
    ASSERT_TRUE(c.Request(trn::GetOnlineUsers, {}, &users));
    EXPECT_GE(users.GetFieldCount(), 1u);
  }
  EXPECT_EQ(cvtest::ReadFile(files_ + "/small.txt"), "hello, world");
  EXPECT_EQ(cvtest::ReadFile(files_ + "/My Uploads/report.doc"), "done");
  EXPECT_TRUE(fs::is_directory(files_ + "/Public Drop Box/Inner"));
  EXPECT_TRUE(app_->Accounts().Exists("admin"));
  EXPECT_TRUE(app_->Accounts().Exists("guest"));
  EXPECT_EQ(app_->ErrorCount(), 0u);
}

}  // namespace
