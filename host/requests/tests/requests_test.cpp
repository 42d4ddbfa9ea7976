#include "host/requests/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings/settings.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;

TEST(RequestArgumentsTest, NumbersAreDigitsAndCategoriesShortAlphanumerics) {
  for (const char* good : {"201", "0", "1234567890123456"}) {
    EXPECT_NO_THROW(ValidateDirectoryNumber(good)) << good;
  }
  for (const char* bad : {"", "20a", "201,CAT=1", "201;", "12345678901234567", " 201", "-1"}) {
    EXPECT_THROW(ValidateDirectoryNumber(bad), SettingsError) << bad;
  }
  for (const char* good : {"1", "20", "A7", "abcd1234"}) {
    EXPECT_NO_THROW(ValidateCategory(good)) << good;
  }
  for (const char* bad : {"", "1;", "1,DIR=2", "toolongcat", "č", "1 2"}) {
    EXPECT_THROW(ValidateCategory(bad), SettingsError) << bad;
  }
}

TEST(RequestArgumentsTest, AVerdictWordInTheCommandIsRefused) {
  // An exchange that echoes sends the command back; a verdict word in it
  // would read as the exchange's answer.
  EXPECT_EQ(RequestArgumentsProblem("201", "5"), "");
  EXPECT_EQ(RequestArgumentsProblem("201", "EXECUTE"), "");
  EXPECT_EQ(RequestArgumentsProblem("201", "executed"), "") << "the words are case-sensitive";
  EXPECT_THAT(RequestArgumentsProblem("201", "EXECUTED"), HasSubstr("verdict word \"EXECUTED\""));
  EXPECT_THAT(RequestArgumentsProblem("201", "xEXECUTED"), HasSubstr("must be 1 to 8"));
  EXPECT_THROW(ValidateRequestArguments("201", "EXECUTED"), SettingsError);
  // Rows put in by hand are checked with the same rules, texts shown escaped.
  EXPECT_THAT(RequestArgumentsProblem("201", "NOT ACCEPTED"), HasSubstr("category \"NOT ACCEPTED\""));
  EXPECT_THAT(RequestArgumentsProblem("20\n1", "5"), HasSubstr("\"20\\n1\""));
}

TEST(QueueRequestTest, QueuesTheCheckedRequestWithItsCode) {
  testing::TestDir dir;
  OpenOptions open;
  open.create = true;
  open.exchange = "main";
  const std::unique_ptr<Store> store = OpenStore(dir / "pbxhost.db", open);
  const QueuedRequest permit = QueueRequest(*store, "main", "permit", "201", "5");
  EXPECT_EQ(permit.message, "request #" + std::to_string(permit.id) +
                                " queued for exchange main: permit 201, category 5");
  QueueRequest(*store, "main", "bar", "202", "9");
  const struct {
    const char* action;
    const char* number;
    const char* category;
    const char* message;
  } kRefused[] = {
      {"allow", "201", "5", "action \"allow\" must be permit or bar"},
      {"bar", "20x", "5", "directory number \"20x\" must be 1 to 16 digits"},
      {"bar", "201", "EXECUTED", "verdict word \"EXECUTED\""},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.message);
    try {
      QueueRequest(*store, "main", c.action, c.number, c.category);
      ADD_FAILURE() << "queued";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  const std::vector<Request> queued = store->ListRequests("");
  ASSERT_EQ(queued.size(), 2u) << "nothing refused was queued";
  std::vector<std::string> codes;
  for (const Request& r : queued) {
    codes.push_back(r.code + " " + r.directory_number + " " + r.category);
  }
  EXPECT_THAT(codes, ::testing::UnorderedElementsAre("66 201 5", "67 202 9"));
  EXPECT_EQ(RequestAction("66"), "permit");
  EXPECT_EQ(RequestAction("67"), "bar");
  EXPECT_EQ(RequestAction("68"), "68");
}

}  // namespace
}  // namespace pbxhost
