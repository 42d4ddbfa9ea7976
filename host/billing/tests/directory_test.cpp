// The directory's rules against a real store: the files an import refuses,
// each with its line and nothing changed; the files it takes; a change and
// a removal of one entry; what an entry may hold.
#include "host/billing/directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/billing/output.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kHeader = "extension,name,department,cost_centre,email\r\n";

// GoogleTest makes a new fixture object for each test, so each starts with its own directory and a
// newly opened store, and no entry passes from one test to the next.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "central";
    store = OpenStore(dir / "pbxhost.db", open);
  }

  // Each entry as "EXCHANGE/EXTENSION name|department|cost centre|email".
  std::vector<std::string> Entries() {
    // The entries stay in the order ListDirectory gives, and the ElementsAre checks depend on it:
    // by extension first, then by exchange. So "/202" comes before "branch/202", and both before
    // "/203". An entry of the shared list has an empty exchange and starts with the slash.
    std::vector<std::string> out;
    for (const DirectoryEntry& e : store->ListDirectory()) {
      out.push_back(e.exchange + "/" + e.extension + " " + e.name + "|" + e.department + "|" +
                    e.cost_centre + "|" + e.email);
    }
    return out;
  }

  // Declared before the store on purpose of lifetime: members are destroyed in reverse order, so
  // the store goes before the directory its database file is in.
  testing::TestDir dir;
  std::unique_ptr<Store> store;
};

TEST_F(DirectoryTest, ABadFileIsRefusedWithItsLineAndNothingChanges) {
  // The one entry that must survive each refused file below. Its exchange is empty, which puts it
  // in the shared list, the same list the files are imported into.
  store->SetDirectoryEntry({"", "201", "Ana Horvat", "Sales", "", ""});
  // A valid row put ahead of a bad one. If an import saved rows as it read them, extension 202
  // would be left in the store after the refusal, and the check of the entries would show it.
  const std::string good = "202,Ben,Sales,4100,ben@example.com\r\n";
  const struct {
    const char* what;
    std::string text;
    int line;
    const char* reason;
  } kCases[] = {
      {"an empty file", "", 1, "no header row"},
      {"another header", "ext,name,department,cost_centre,email\n" + good, 1,
       "the header row must be extension,name,department,cost_centre,email"},
      {"a column short in the header", "extension,name,department,cost_centre\n", 1,
       "the header row must be"},
      {"a bad extension", std::string(kHeader) + good + "20x,Cvita,,,\r\n", 3,
       "the extension \"20x\" must be 1 to 16 digits, '*' or '#'"},
      {"an extension too long", std::string(kHeader) + "12345678901234567,A,,,\n", 2,
       "must be 1 to 16 digits"},
      {"no extension", std::string(kHeader) + ",Nobody,,,\n", 2, "the extension \"\" must be"},
      {"a field too few", std::string(kHeader) + good + "203,Cvita,Sales\r\n", 3,
       "3 fields, not the 5 of the header"},
      {"a field too many", std::string(kHeader) + "203,A,B,C,a@example.com,x\n", 2,
       "6 fields, not the 5"},
      {"an extension twice", std::string(kHeader) + good + "203,Cvita,,,\n" + good, 4,
       "the extension 202 is on line 2 already"},
      {"the same extension with spaces", std::string(kHeader) + "204,A,,,\n 204 ,B,,,\n", 3,
       "the extension 204 is on line 2 already"},
      {"a bad e-mail", std::string(kHeader) + "205,Dora,,,dora@localhost\n", 2,
       "the e-mail \"dora@localhost\" is not an address"},
      {"a tab in a name", std::string(kHeader) + "205,Dora\tD,,,\n", 2,
       "the name \"Dora\\tD\" holds a control character"},
      {"a line end in a quoted department", std::string(kHeader) + "205,Dora,\"Sales\nNorth\",,\n", 2,
       "the department \"Sales\\nNorth\" holds a control character"},
      {"a C1 control", std::string(kHeader) + "205,Dora,,\xC2\x85,\n", 2, "the cost centre"},
      {"Windows-1250", std::string(kHeader) + good + "205,\x8Aime,,,\n", 3, "not UTF-8"},
      {"a name too long", std::string(kHeader) + "205," + std::string(101, 'a') + ",,,\n", 2,
       "longer than 100 characters"},
      {"a quote never closed, after a line end in quotes",
       std::string(kHeader) + "205,\"Dora\nDurić\",,,\n206,\"Eva,,,\n", 4,
       "a quoted field that is never closed"},
      {"a stray quote", std::string(kHeader) + "205,Dora \"D\",,,\n", 2, "a quote inside a field"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      ImportDirectory(*store, c.text, "");
      ADD_FAILURE() << "imported";
    } catch (const DirectoryError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_THAT(e.reason(), HasSubstr(c.reason));
      EXPECT_THAT(e.what(), HasSubstr("line " + std::to_string(c.line) + ": "));
    }
    // Checked after each case and outside the try block, so it also runs when an import wrongly
    // succeeds. The store is shared by all the cases, so a row let in by one would show up in the
    // later ones as well.
    EXPECT_THAT(Entries(), ElementsAre("/201 Ana Horvat|Sales||")) << "nothing changed";
  }
}

TEST_F(DirectoryTest, AnImportReplacesTheRowsItHasAndKeepsTheRest) {
  // The starting state has one entry the file will replace (201), one it does not mention (209),
  // and a 202 that belongs to branch and must not be mixed up with the shared 202 of the file.
  store->PutDirectoryEntries({{"", "201", "Ana Horvat", "Sales", "4100", ""},
                              {"", "209", "Ivo", "Stores", "", ""},
                              {"branch", "202", "Ema", "", "", ""}});
  // As a spreadsheet writes it: a byte-order mark, CRLF, quotes where they
  // must be, UTF-8; the last line without its end.
  const std::string file =
      "\xEF\xBB\xBF" "Extension, Name ,Department,Cost_Centre,Email\r\n"
      "201,\"Horvat, Ana\",Sales,4100,ana.horvat@example.com\r\n"
      "202,\"Ben \"\"the boss\"\" Babić\",\"Finance, Treasury\",,\r\n"
      "\r\n"
      "*21#,Night line,,,\r\n"
      "  203  , Đurđa Šimić ,Uprava,,d.simic@poduzece.hr";
  const DirectoryImport done = ImportDirectory(*store, file, "");
  // New in the shared list are 202, *21# and 203. The 202 of branch is in another list, so the
  // file's 202 counts as added and not as replaced; 201 is the one replaced.
  EXPECT_EQ(done.added, 3u);
  EXPECT_EQ(done.replaced, 1u);
  // The header was matched despite its capitals and the spaces around Name, and the spaces around
  // 203 and its name are gone. The empty line made no entry, and 209, which the file lacks, is
  // still there. The extension *21# sorts first because '*' comes before the digits.
  EXPECT_THAT(Entries(), ElementsAre("/*21# Night line|||", "/201 Horvat, Ana|Sales|4100|ana.horvat@example.com",
                                     "/202 Ben \"the boss\" Babić|Finance, Treasury||",
                                     "branch/202 Ema|||", "/203 Đurđa Šimić|Uprava||d.simic@poduzece.hr",
                                     "/209 Ivo|Stores||"));

  // Into an exchange's own list: the shared one stays as it is.
  const DirectoryImport own =
      ImportDirectory(*store, std::string(kHeader) + "202,Eva,Support,,\n204,Fran,,,\n", "branch");
  // Counted within branch alone: 204 is new there and 202 replaces Ema. The shared list also has a
  // 202, which keeps its name, and gets no 204.
  EXPECT_EQ(own.added, 1u);
  EXPECT_EQ(own.replaced, 1u);
  EXPECT_EQ(store->GetDirectoryEntry("branch", "202")->name, "Eva");
  EXPECT_EQ(store->GetDirectoryEntry("", "202")->name, "Ben \"the boss\" Babić");
  EXPECT_EQ(store->GetDirectoryEntry("branch", "204")->name, "Fran");
  EXPECT_FALSE(store->GetDirectoryEntry("", "204"));

  // What pbxhost's CSV writer guards from a spreadsheet reads back as it was.
  ImportDirectory(*store,
                  std::string(kHeader) + "207," + CsvField(SpreadsheetSafe("=Ivo, Jr")) + "," +
                      SpreadsheetSafe("-") + "," + SpreadsheetSafe("+385") + ",\n208,'Ivo,'',,\n",
                  "");
  // The apostrophe that SpreadsheetSafe puts before a leading '=', '-' or '+' is taken off again
  // by the import. The name passes through both steps on the way out: guarded as '=Ivo, Jr and
  // then quoted for its comma.
  EXPECT_EQ(*store->GetDirectoryEntry("", "207"),
            (DirectoryEntry{"", "207", "=Ivo, Jr", "-", "+385", ""}));
  try {
    ImportDirectory(*store, std::string(kHeader) + "209,,,," + SpreadsheetSafe("@x") + "\n", "");
    ADD_FAILURE() << "imported";
  } catch (const DirectoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the e-mail \"@x\" is not an address")) << "checked unguarded";
  }
  // An apostrophe is taken off only as a guard. Before a letter, as in 'Ivo, or before another
  // apostrophe, it is part of the text and stays.
  EXPECT_EQ(store->GetDirectoryEntry("", "208")->name, "'Ivo");
  EXPECT_EQ(store->GetDirectoryEntry("", "208")->department, "''");
  // Six entries after the first import, one more from branch's 204, and then 207 and 208. The
  // refused file with 209 added nothing and left that entry alone.
  EXPECT_EQ(store->ListDirectory().size(), 9u);
  ASSERT_TRUE(store->RemoveDirectoryEntry("", "207"));
  ASSERT_TRUE(store->RemoveDirectoryEntry("", "208"));

  // A header alone changes nothing.
  EXPECT_EQ(ImportDirectory(*store, kHeader, "").added, 0u);
  EXPECT_EQ(Entries().size(), 7u);
}

TEST_F(DirectoryTest, AChangeSetsTheFieldsGivenAndKeepsTheOthers) {
  // The exchange is not set here, which means the shared list. Fields that are not set are left as
  // they are in the store, so each change below names just what it touches.
  DirectoryChange change;
  change.extension = "201";
  change.name = " Ana Horvat ";
  change.department = "Sales";
  ChangedEntry made = ChangeDirectoryEntry(*store, change);
  EXPECT_TRUE(made.added);
  EXPECT_EQ(made.entry.name, "Ana Horvat");

  DirectoryChange more;
  more.extension = "201";
  more.email = "ana@example.com";
  more.cost_centre = "4100";
  EXPECT_FALSE(ChangeDirectoryEntry(*store, more).added);
  DirectoryChange clear;
  clear.extension = "201";
  // An empty text is a value and clears the field, unlike a field that is not set. The entry
  // returned shows both: the department is now empty, while name, cost centre and e-mail are kept
  // from the earlier changes.
  clear.department = "";
  EXPECT_EQ(ChangeDirectoryEntry(*store, clear).entry,
            (DirectoryEntry{"", "201", "Ana Horvat", "", "4100", "ana@example.com"}));

  DirectoryChange own;  // branch's own entry of the same extension
  own.exchange = "branch";
  own.extension = "201";
  own.name = "Dora";
  EXPECT_TRUE(ChangeDirectoryEntry(*store, own).added);
  EXPECT_THAT(Entries(), ElementsAre("/201 Ana Horvat||4100|ana@example.com", "branch/201 Dora|||"));

  // A bad field changes nothing.
  DirectoryChange bad;
  bad.extension = "201";
  // A valid name beside a bad e-mail. If the change were saved field by field, the name would turn
  // from "Ana Horvat" into "Ana", which the last check of this entry would catch.
  bad.name = "Ana";
  bad.email = "ana at example.com";
  try {
    ChangeDirectoryEntry(*store, bad);
    ADD_FAILURE() << "changed";
  } catch (const DirectoryError& e) {
    // There is no file behind a single change, so the line is 0 and the message starts with the
    // reason itself, without the "line N: " that an import error has.
    EXPECT_EQ(e.line(), 0);
    EXPECT_EQ(std::string(e.what()),
              "the e-mail \"ana at example.com\" is not an address such as ana.horvat@example.com");
  }
  // The middle character is the letter O, not a zero.
  bad.extension = "2O1";
  EXPECT_THROW(ChangeDirectoryEntry(*store, bad), DirectoryError);
  DirectoryChange elsewhere;
  elsewhere.exchange = "a b";
  elsewhere.extension = "201";
  try {
    ChangeDirectoryEntry(*store, elsewhere);
    ADD_FAILURE() << "changed";
  } catch (const DirectoryError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the exchange \"a b\" must be 1 to 64 letters"));
  }
  EXPECT_EQ(store->GetDirectoryEntry("", "201")->name, "Ana Horvat");

  // True when there was an entry to remove, false when there was none. An extension that could not
  // exist, such as one with a space, is an error instead of a false. The entry of the same
  // extension in branch is not touched.
  EXPECT_TRUE(RemoveFromDirectory(*store, "", "201"));
  EXPECT_FALSE(RemoveFromDirectory(*store, "", "201"));
  EXPECT_THROW(RemoveFromDirectory(*store, "", "20 1"), DirectoryError);
  EXPECT_THAT(Entries(), ElementsAre("branch/201 Dora|||"));
}

TEST(EmailTest, APlainCheckOfAnAddress) {
  for (const char* good : {"ana@example.com", "ana.horvat+billing@mail.example.co.uk",
                           "a_b-c@x-y.example", "o'brien@example.ie", "ivo@poduzeće.hr",
                           "x@1.2"}) {
    EXPECT_TRUE(IsEmailAddress(good)) << good;
  }
  for (const char* bad : {"", "ana", "ana@", "@example.com", "ana@example", "ana@@example.com",
                          "an a@example.com", "ana@exa mple.com", ".ana@example.com",
                          "ana.@example.com", "an..a@example.com", "ana@example..com",
                          "ana@-example.com", "ana@example-.com", "ana@example.com.",
                          "a@b@example.com", "ana(x)@example.com", "<ana@example.com>"}) {
    EXPECT_FALSE(IsEmailAddress(bad)) << bad;
  }
  // The part before the @ may have 64 characters and no more, so the two lines test each side of
  // the limit.
  EXPECT_FALSE(IsEmailAddress(std::string(65, 'a') + "@example.com"));
  EXPECT_TRUE(IsEmailAddress(std::string(64, 'a') + "@example.com"));
}

}  // namespace
}  // namespace pbxhost
