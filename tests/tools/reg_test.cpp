/*
 * Runs the reg tool as a child process and checks its exit status, its text and what it did to the
 * hive. A TempPrefix stays alive around both the tool runs and the direct hive calls, so the two
 * meet in the same hive.sqlite. The steps within a test build on one another through that hive and
 * through .reg files in a TempDir. Whole keys are compared as Tree snapshots, so an extra, missing
 * or altered value shows as a difference.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hive/hive.h"
#include "run.h"
#include "testsupport/prefix.h"

namespace {

using hive::Value;
using hive::ValueType;
using toolstest::RunTool;
using namespace std::string_literals;

// Spelled with the long root name because the listings and exported headers print it that way,
// even when the command was typed with HKLM.
constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\Software\\Quillpost3";

// Goes through Default() again on each call; tests change the prefix several times within one
// process, so no reference is kept from one test to the next.
hive::Hive& H() { return hive::Hive::Default(); }

// Everything under a key, by key path and value name, for whole comparisons.
using Tree = std::map<std::string, std::map<std::string, Value>>;
// Indexing the map first enters the key even when it has no values, so an empty key is part of the
// comparison too. SubKeys gives bare names, which are joined to the parent's path before the
// descent. The paths begin with the spelling passed in, so two trees can be equal only when both
// were started from the same spelling.
void Collect(const std::string& key, Tree& tree) {
  auto& values = tree[key];
  for (auto& [name, value] : H().Values(key)) values[name] = value;
  for (auto& sub : H().SubKeys(key)) Collect(key + "\\" + sub, tree);
}
Tree TreeOf(const std::string& key) {
  Tree t;
  Collect(key, t);
  return t;
}

// One hive is carried through the whole test: each step relies on what the earlier ones wrote, and
// the deletions at the end go from one value to all values to the key.
TEST(Reg, AddQueryDeleteFromAShell) {
  testsupport::TempPrefix prefix;
  // The newcomer's line, exactly as the README gives it.
  auto r =
      RunTool("reg", {"add", "HKLM\\Software\\Quillpost3", "/v", "POP3Interval", "/d", "5", "/f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The operation completed successfully.\n");
  EXPECT_EQ(H().GetValue(kKey, "POP3Interval"), Value::String("5"));

  // Key and value name are typed in lower case and still found; the listing gives the stored
  // spelling of both and the long root name.
  r = RunTool("reg", {"query", "hklm\\software\\quillpost3", "/v", "pop3interval"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nHKEY_LOCAL_MACHINE\\Software\\Quillpost3\n    POP3Interval    REG_SZ    5\n");

  // /ve addresses the unnamed value, which the hive stores under the empty name and the listing
  // shows as (Default), ahead of the named one.
  ASSERT_EQ(RunTool("reg", {"add", "HKLM\\Software\\Quillpost3", "/ve", "/d", "既定", "/f"}).status,
            0);
  // No /f here: X is new, so there is nothing to overwrite and nothing to confirm. The missing key
  // Sub is created on the way.
  ASSERT_EQ(RunTool("reg", {"add", "HKLM\\Software\\Quillpost3\\Sub", "/v", "X", "/d", "1"}).status,
            0);
  // Without /s a subkey appears by its path alone, after the values. The exact comparison proves
  // that X, which lies in Sub, is left out.
  r = RunTool("reg", {"query", "HKLM\\Software\\Quillpost3"});
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Quillpost3\n"
            "    (Default)    REG_SZ    既定\n"
            "    POP3Interval    REG_SZ    5\n"
            "\nHKEY_LOCAL_MACHINE\\Software\\Quillpost3\\Sub\n");
  // With /s the same subkey is listed with its values, so its header is now followed by X.
  r = RunTool("reg", {"query", "HKLM\\Software\\Quillpost3", "/s"});
  EXPECT_NE(r.out.find("\nHKEY_LOCAL_MACHINE\\Software\\Quillpost3\\Sub\n    X    REG_SZ    1\n"),
            std::string::npos)
      << r.out;

  // Missing things fail with the message and status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", "HKLM\\Software\\Quillpost3", "/v", "Nope"},
        {"query", "HKLM\\Software\\NoSuchKey"},
        {"delete", "HKLM\\Software\\Quillpost3", "/v", "Nope", "/f"}}) {
    r = RunTool("reg", args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("unable to find"), std::string::npos) << r.err;
  }

  // Deleting asks; with nobody to answer it refuses and deletes nothing.
  r = RunTool("reg", {"delete", "HKLM\\Software\\Quillpost3", "/v", "POP3Interval"});
  // RunTool supplies an empty pipe as standard input, so no answer can come; the message has to
  // name /f as the way to go on.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/f"), std::string::npos) << r.err;
  EXPECT_TRUE(H().GetValue(kKey, "POP3Interval"));
  ASSERT_EQ(
      RunTool("reg", {"delete", "HKLM\\Software\\Quillpost3", "/v", "POP3Interval", "/f"}).status,
      0);
  EXPECT_FALSE(H().GetValue(kKey, "POP3Interval"));
  // /va empties the key but leaves the key and its subkeys standing; the unnamed value, still
  // there from the /ve step, goes with it.
  ASSERT_EQ(RunTool("reg", {"delete", "HKLM\\Software\\Quillpost3", "/va", "/f"}).status, 0);
  EXPECT_TRUE(H().Values(kKey).empty());
  EXPECT_TRUE(H().KeyExists(std::string(kKey) + "\\Sub"));
  // With no value option the deletion takes the key itself and the subkeys below it.
  ASSERT_EQ(RunTool("reg", {"delete", "HKLM\\Software\\Quillpost3", "/f"}).status, 0);
  EXPECT_FALSE(H().KeyExists(kKey));
  EXPECT_FALSE(H().KeyExists(std::string(kKey) + "\\Sub"));
}

// A query or an export to standard output only reads: it mends no mode and
// leaves no file in the prefix, and a missing hive is named as missing.
TEST(Reg, QueryAndExportOnlyRead) {
  testsupport::TempPrefix prefix;
  ASSERT_EQ(
      RunTool("reg", {"add", "HKLM\\Software\\Quillpost3", "/v", "POP3Interval", "/d", "5", "/f"})
          .status,
      0);
  // The modes are widened by hand so that a reading command which set them back to something
  // tighter would make the folder differ from the snapshot.
  ASSERT_EQ(::chmod((prefix / "hive.sqlite").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(prefix.path().c_str(), 0755), 0);
  // Taken after the add and both chmod calls, so that only the reading commands run between this
  // snapshot and the second one.
  const auto before = testsupport::FolderState(prefix.path());
  // One output check serves all three rows, because the single query, the recursive listing and
  // the exported text each contain the value's name.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"query", kKey, "/v", "POP3Interval"},
        {"query", "HKLM\\Software", "/s"},
        {"export", kKey, "-"}}) {
    auto r = RunTool("reg", args);
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
    EXPECT_NE(r.out.find("POP3Interval"), std::string::npos) << r.out;
  }
  EXPECT_EQ(testsupport::FolderState(prefix.path()), before);

  // Only the hive file goes, the folder stays. A reading command that created its database on
  // opening would therefore succeed in doing so, and the last check of the loop would catch it.
  std::filesystem::remove(prefix / "hive.sqlite");
  for (const char* command : {"query", "export"}) {
    // The s suffix makes this a comparison of text; two plain char pointers would be compared by
    // address. Export needs a target as well, and "-" keeps it from writing a file.
    auto r = command == "query"s ? RunTool("reg", {command, kKey})
                                 : RunTool("reg", {command, kKey, "-"});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("cannot open the hive " + (prefix / "hive.sqlite").string()),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(prefix / "hive.sqlite"));
  }
}

// The same add, without /f, meets an existing value three times: with "yes" in a pipe, with "no"
// at a terminal and with "Yes" at a terminal. Only the last may change the hive, so the old text
// is checked after each refusal.
TEST(Reg, OverwriteNeedsForceOrAYesAtTheTerminal) {
  testsupport::TempPrefix prefix;
  H().SetValue(kKey, "SaveXMLFile", Value::String("/srv/diary.xml"));
  const std::vector<std::string> add = {"add", kKey, "/v", "SaveXMLFile", "/d", "/srv/new.xml"};

  auto r = RunTool("reg", add, "yes\n");  // a pipe is not a person: no question is asked
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/f"), std::string::npos) << r.err;
  EXPECT_EQ(H().GetValue(kKey, "SaveXMLFile"), Value::String("/srv/diary.xml"));

  r = toolstest::RunAtTerminal("reg", add, "no\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("overwrite"), std::string::npos) << r.err;
  EXPECT_EQ(H().GetValue(kKey, "SaveXMLFile"), Value::String("/srv/diary.xml"));

  // The capital letter matters: the answer, like the options, is accepted without regard to case.
  r = toolstest::RunAtTerminal("reg", add, "Yes\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(H().GetValue(kKey, "SaveXMLFile"), Value::String("/srv/new.xml"));

  auto forced = add;
  // Index 5 is the data, after add, the key, /v, the value name and /d at 0 to 4. Inserting an
  // argument into `add` would move it.
  forced[5] = "/srv/forced.xml";
  forced.push_back("/F");  // options compare without case
  EXPECT_EQ(RunTool("reg", forced).status, 0);
  EXPECT_EQ(H().GetValue(kKey, "SaveXMLFile"), Value::String("/srv/forced.xml"));
}

// Every accepted row is checked twice, once in the hive for type and data and once through reg
// query for the text shown. A refused row must report an error and leave no value behind.
TEST(Reg, AddTakesEveryTypeAndRefusesDataThatDoesNotFit) {
  testsupport::TempPrefix prefix;
  struct Row {
    std::vector<std::string> extra;  // after "add KEY /v V"
    std::optional<Value> expected;   // nullopt: refused
    std::string shown;               // reg query's data column
  };
  // Leaving out /d gives the empty value of the type: "" for text, 0 for a number, no bytes for
  // binary. An explicit empty /d is still refused for REG_DWORD. The number limits are tried on
  // both sides: 4294967295 is stored as 0xffffffff, while 4294967296 is refused rather than
  // wrapped to 0. List items are split at the two characters \0 unless /s names another separator,
  // and "x,,y" keeps its empty middle item. Binary data needs whole pairs of hex digits, so "abc"
  // fails.
  const std::vector<Row> rows = {
      {{"/d", "パスワード"}, Value::String("パスワード"), "パスワード"},
      {{"/t", "REG_SZ"}, Value::String(""), ""},
      {{"/t", "reg_expand_sz", "/d", "%HOME%/diary"},
       Value::String("%HOME%/diary", ValueType::ExpandString),
       "%HOME%/diary"},
      {{"/t", "REG_DWORD", "/d", "42"}, Value::DWord(42), "0x2a"},
      {{"/t", "REG_DWORD", "/d", "0xFFFFFFFF"}, Value::DWord(0xffffffffu), "0xffffffff"},
      {{"/t", "REG_DWORD", "/d", "4294967295"}, Value::DWord(0xffffffffu), "0xffffffff"},
      {{"/t", "REG_DWORD"}, Value::DWord(0), "0x0"},
      {{"/t", "REG_QWORD", "/d", "18446744073709551615"},
       Value::QWord(~uint64_t{0}),
       "0xffffffffffffffff"},
      {{"/t", "REG_MULTI_SZ", "/d", "a\\0日本\\0c"},
       Value::Multi({"a", "日本", "c"}),
       "a\\0日本\\0c"},
      {{"/t", "REG_MULTI_SZ", "/s", ",", "/d", "x,,y"}, Value::Multi({"x", "", "y"}), "x\\0\\0y"},
      {{"/t", "REG_MULTI_SZ", "/d", ""}, Value::Multi({}), ""},
      {{"/t", "REG_BINARY", "/d", "00ff7A"}, Value::Binary({0x00, 0xff, 0x7a}), "00FF7A"},
      {{"/t", "REG_BINARY"}, Value::Binary({}), ""},
      // Refused, and nothing written.
      {{"/t", "REG_DWORD", "/d", "4294967296"}, std::nullopt, ""},
      {{"/t", "REG_DWORD", "/d", "-1"}, std::nullopt, ""},
      {{"/t", "REG_DWORD", "/d", "five"}, std::nullopt, ""},
      {{"/t", "REG_DWORD", "/d", ""}, std::nullopt, ""},
      {{"/t", "REG_DWORD", "/d", "0x"}, std::nullopt, ""},
      {{"/t", "REG_QWORD", "/d", "18446744073709551616"}, std::nullopt, ""},
      {{"/t", "REG_BINARY", "/d", "abc"}, std::nullopt, ""},
      {{"/t", "REG_BINARY", "/d", "0g"}, std::nullopt, ""},
      {{"/t", "REG_NONE", "/d", "x"}, std::nullopt, ""},
      {{"/t", "REG_SZ", "/s", ",", "/d", "x"}, std::nullopt, ""},
      {{"/d"}, std::nullopt, ""},
      {{"/d", "1", "/d", "2"}, std::nullopt, ""},
      {{"/x"}, std::nullopt, ""},
  };
  int i = 0;
  for (const auto& row : rows) {
    // Each row writes a name of its own, V0, V1 and so on. No row meets an existing value, so none
    // needs /f, and a failure can be traced to its row.
    const std::string name = "V" + std::to_string(i++);
    std::vector<std::string> args = {"add", "HKLM\\Software\\Quillpost3", "/v", name};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    auto r = RunTool("reg", args);
    SCOPED_TRACE(name + " " + (row.extra.empty() ? "" : row.extra.back()));
    if (!row.expected) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("ERROR"), std::string::npos) << r.err;
      // KeyExists is asked first, so GetValue is called only on a key that is there.
      EXPECT_FALSE(H().KeyExists(kKey) && H().GetValue(kKey, name));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(H().GetValue(kKey, name), row.expected);
    auto q = RunTool("reg", {"query", kKey, "/v", name});
    // The line is four blanks, name, four blanks, type, four blanks, data. With empty data the
    // last four blanks remain, so V1 must give "    V1    REG_SZ    " and a line end.
    EXPECT_EQ(q.out, "\n" + std::string(kKey) + "\n    " + name + "    " +
                         hive::ValueTypeName(row.expected->type) + "    " + row.shown + "\n");
  }
}

TEST(Reg, BadKeysAndCommandsFailClearly) {
  testsupport::TempPrefix prefix;
  // The first rows are mistakes of form: no command, an unknown one, a key without a root, a value
  // directly under a root, and /v together with /ve. The last ones have too few or too many
  // operands. Among the names, the bytes C2 85 are valid UTF-8 for U+0085, a control character
  // outside ASCII, and FF can never occur in UTF-8 at all.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"frobnicate", kKey},
      {"add", "Software\\Quillpost3", "/v", "X", "/d", "1", "/f"},
      {"add", "HKLM", "/v", "X", "/d", "1", "/f"},
      {"add", kKey, "/v", "X", "/ve", "/f"},
      // Names with control characters: a listing would show them garbled.
      {"add", kKey, "/v", "Allow\x01List", "/d", "1", "/f"},
      {"add", kKey, "/v", "Tab\tName", "/d", "1", "/f"},
      {"add", std::string(kKey) + "\\Line\nBreak", "/f"},
      {"add", std::string(kKey) + "\\C1\xC2\x85", "/v", "x", "/d", "1", "/f"},
      {"add", kKey, "/v", "Not\xFFUtf8", "/d", "1", "/f"},
      {"query"},
      {"query", kKey, kKey},
      {"export", kKey},
      {"import"},
  };
  for (const auto& args : rows) {
    auto r = RunTool("reg", args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(r.err.empty());
  }
  // Checked once for all rows: had any of the refused adds created the key before failing, it
  // would still be here.
  EXPECT_FALSE(H().KeyExists(kKey));
  // Asking for help is not an error, unlike the empty command line in the first row.
  EXPECT_EQ(RunTool("reg", {"/?"}).status, 0);
}

// A tree with every type and the awkward cases of the format.
void FillEveryKind() {
  const std::string k = kKey;
  // The empty name is the key's default value, written as @ in a .reg file.
  H().SetValue(k, "", Value::String("既定の値"));
  H().SetValue(k, "POP3ServerHost", Value::String("pop.example.jp"));
  H().SetValue(k, "Title", Value::String("花見の日記"));
  // Quotes and backslashes stand in both the name and the data, since the file has to escape them
  // on both sides of the equals sign.
  H().SetValue(k, "Quotes \"and\" back\\slashes", Value::String("C:\\temp\\\"x\""));
  H().SetValue(k, "Empty", Value::String(""));
  // A CR LF and a bare LF within one text: both must come back as they were, although the file
  // ends its own lines with CR LF.
  H().SetValue(k, "Lines", Value::String("one\r\ntwo\nthree"));
  H().SetValue(k, "Emoji", Value::String("🌸 sakura"));
  H().SetValue(k, "Path", Value::String("%HOME%/日記", ValueType::ExpandString));
  H().SetValue(k, "Count", Value::DWord(0xdeadbeef));
  H().SetValue(k, "Big", Value::QWord(0x0123456789abcdefull));
  H().SetValue(k, "List", Value::Multi({"a", "", "日本語", "z"}));
  H().SetValue(k, "NoItems", Value::Multi({}));
  // A list holding one empty item must not come back as the list without items above; the tree
  // comparison tells the two apart.
  H().SetValue(k, "OneEmptyItem", Value::Multi({""}));
  std::vector<uint8_t> bytes;
  // The cast keeps the low eight bits, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
  // first 256 steps pass through every byte value once.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  H().SetValue(k, "Bytes", Value::Binary(bytes));
  H().SetValue(k, "NoBytes", Value::Binary({}));
  // Sub gets no value of its own and exists only as the parent of Deeper, so it appears in the
  // tree with an empty map.
  H().SetValue(k + "\\Sub\\Deeper", "名前", Value::String("値"));
  // With neither values nor subkeys, this key has only its own path to carry it through the file.
  H().CreateKey(k + "\\EmptyKey");
}

TEST(Reg, ExportThenImportIntoAnEmptyPrefixGivesBackTheSameValues) {
  std::string exported;
  Tree before;
  // Declared outside the block below, so the exported file outlives the prefix it came from.
  testsupport::TempDir files("qp-regfiles");
  {
    testsupport::TempPrefix prefix;
    FillEveryKind();
    // A neighbour of the exported key, there to show that the export stops at the key it was asked
    // for.
    H().SetValue("HKLM\\Software\\Other", "NotExported", Value::String("x"));
    // Taken while the first prefix is still in place; after the block ends, kKey refers to another
    // hive.
    before = TreeOf(kKey);
    // Typed in another case: the file keeps the spelling of the hive.
    auto r = RunTool("reg", {"export", "hklm\\SOFTWARE\\quillpost3", (files / "q.reg").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    exported = testsupport::ReadFile(files / "q.reg");
  }
  // Plain UTF-8 text: the Japanese stands in it as it is.
  EXPECT_EQ(exported.rfind("Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Quillpost3]\r\n",
                           0),
            0u);
  EXPECT_NE(exported.find("\"Title\"=\"花見の日記\"\r\n"), std::string::npos) << exported;
  // In the file a backslash goes before every quote and backslash of the name and the data, so the
  // data C:\temp\"x" is written as C:\\temp\\\"x\".
  EXPECT_NE(exported.find("\"Quotes \\\"and\\\" back\\\\slashes\"=\"C:\\\\temp\\\\\\\"x\\\"\""),
            std::string::npos);
  EXPECT_NE(exported.find("\"Count\"=dword:deadbeef\r\n"), std::string::npos);
  EXPECT_EQ(exported.find("NotExported"), std::string::npos);

  // A UTF-16LE copy with its byte order mark, as other editors save it, made
  // by iconv, a converter of its own.
  const std::string utf16 = (files / "q16.reg").string();
  // The octal 377 376 are the bytes FF FE. iconv writes no mark when the byte order is named, so
  // printf puts it down first and iconv appends. The && makes the status tell of a failure in
  // either step.
  auto conv = testsupport::RunCommand("printf '\\377\\376' > '" + utf16 +
                                      "' && iconv -f UTF-8 -t UTF-16LE '" +
                                      (files / "q.reg").string() + "' >> '" + utf16 + "'");
  ASSERT_EQ(conv.status, 0);

  for (const std::string& file : {(files / "q.reg").string(), utf16}) {
    SCOPED_TRACE(file);
    // Each round imports into a hive of its own; otherwise the second file would find the values
    // of the first already there and prove nothing.
    testsupport::TempPrefix empty;
    auto r = RunTool("reg", {"import", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TreeOf(kKey), before);
    EXPECT_FALSE(H().KeyExists("HKLM\\Software\\Other"));
    // And the same file again: it exports back byte for byte.
    ASSERT_EQ(RunTool("reg", {"export", kKey, (files / "again.reg").string(), "/y"}).status, 0);
    // Both rounds write the same again.reg, hence the /y. The UTF-16 copy is held to the same
    // UTF-8 text, so the encoding of the imported file leaves no trace in the hive.
    EXPECT_EQ(testsupport::ReadFile(files / "again.reg"), exported);
  }
}

TEST(Reg, ExportLeavesAnExistingFileUnlessTold) {
  testsupport::TempPrefix prefix;
  testsupport::TempDir files("qp-regfiles");
  H().SetValue(kKey, "A", Value::String("1"));
  // The content is no .reg text, so even a partly done export would show in the comparison that
  // follows.
  testsupport::WriteFile(files / "keep.reg", "mine");
  auto r = RunTool("reg", {"export", kKey, (files / "keep.reg").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/y"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::ReadFile(files / "keep.reg"), "mine");
  EXPECT_EQ(RunTool("reg", {"export", kKey, (files / "keep.reg").string(), "/y"}).status, 0);
  EXPECT_NE(testsupport::ReadFile(files / "keep.reg").find("\"A\"=\"1\""), std::string::npos);
  // Standard output by "-"; a pipe is written into, never replaced by a file.
  auto out = RunTool("reg", {"export", kKey, "-"});
  EXPECT_EQ(out.status, 0);
  // The hive has not changed since the file was written, so both targets must get identical bytes.
  EXPECT_EQ(out.out, testsupport::ReadFile(files / "keep.reg"));
  const auto fifo = files / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string piped;
  // Opening a pipe for reading waits for a writer and opening it for writing waits for a reader,
  // so the two ends need a thread and a process running at the same time. The export that follows
  // passes no /y: a pipe already at the path does not count as a file to overwrite.
  std::thread reader([&] { piped = testsupport::ReadFile(fifo); });
  out = RunTool("reg", {"export", kKey, fifo.string()});
  // Should reg never have opened the pipe, this frees the reader.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  // The thread fills `piped`, so it must have ended before the text is compared. The non-blocking
  // open above fails at once when no reader is left, so it cannot hang after a normal run.
  reader.join();
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(piped, testsupport::ReadFile(files / "keep.reg"));
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  // A link keeps pointing at its file, which gets the new text.
  std::filesystem::create_symlink(files / "keep.reg", files / "link.reg");
  // A second value makes the new text differ from the old, so the check on keep.reg shows that the
  // export went through the link.
  H().SetValue(kKey, "B", Value::String("2"));
  ASSERT_EQ(RunTool("reg", {"export", kKey, (files / "link.reg").string(), "/y"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(files / "link.reg"));
  EXPECT_NE(testsupport::ReadFile(files / "keep.reg").find("\"B\"=\"2\""), std::string::npos);
  // /y permits replacing a file, but a folder as the target still fails.
  EXPECT_EQ(RunTool("reg", {"export", kKey, files.path().string(), "/y"}).status, 1);

  EXPECT_EQ(
      RunTool("reg", {"export", "HKLM\\Software\\Missing", (files / "m.reg").string()}).status, 1);
  // A key that does not exist must be noticed before the target is created, or an empty file would
  // stay behind.
  EXPECT_FALSE(std::filesystem::exists(files / "m.reg"));
}

TEST(Reg, ImportReadsHandWrittenFiles) {
  testsupport::TempPrefix prefix;
  testsupport::TempDir files("qp-regfiles");
  // This value and the key after it exist beforehand so that the two deletions in the file have
  // something to remove.
  H().SetValue(kKey, "Old", Value::String("to be removed"));
  H().SetValue("HKLM\\Software\\Stale", "X", Value::String("to be removed"));
  // A byte order mark, LF line ends, comments, blanks around "=", upper-case
  // hex, data over several lines and both kinds of deletion.
  testsupport::WriteFile(files / "hand.reg",
                         "\xEF\xBB\xBF"
                         "Windows Registry Editor Version 5.00\n"
                         "\n"
                         "; the settings of the diary\n"
                         "[hklm\\Software\\Quillpost3]\n"
                         "\"POP3Interval\" = \"5\"\n"
                         "\"Count\"=dword:0000002A\n"
                         "\"Bytes\"=hex:01,02,\\\n"
                         "    03,FF\n"
                         "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
                         "\"Old\"=-\n"
                         "@=\"default\"\n"
                         "\n"
                         "[-HKEY_LOCAL_MACHINE\\Software\\Stale]\n");
  auto r = RunTool("reg", {"import", (files / "hand.reg").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(H().GetValue(kKey, "POP3Interval"), Value::String("5"));
  // The digits after dword: are hexadecimal: 2A is 2 * 16 + 10 = 42.
  EXPECT_EQ(H().GetValue(kKey, "Count"), Value::DWord(42));
  // The backslash at the line's end joins 01,02 with the indented 03,FF into four bytes.
  EXPECT_EQ(H().GetValue(kKey, "Bytes"), Value::Binary({1, 2, 3, 0xff}));
  // The bytes are UTF-16LE units in pairs: 61 00 is "a", 00 00 ends it, 62 00 is "b", 00 00 ends
  // that, and the last 00 00 ends the list.
  EXPECT_EQ(H().GetValue(kKey, "List"), Value::Multi({"a", "b"}));
  EXPECT_EQ(H().GetValue(kKey, ""), Value::String("default"));
  EXPECT_FALSE(H().GetValue(kKey, "Old"));
  EXPECT_FALSE(H().KeyExists("HKLM\\Software\\Stale"));
}

// ASCII text as UTF-16LE with its byte order mark.
std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xff\xfe";
  // Runs over the string's length, so a NUL inside the text becomes two zero bytes instead of
  // ending it. The zero high byte is right only for characters below 0x80.
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(Reg, ImportOfABadFileSaysWhereAndChangesNothing) {
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[" + std::string(kKey) +
                           "]\r\n\"Fine\"=\"written first\"\r\n";
  struct Row {
    // Rows with a NUL need the s suffix on their literal, or the length in the constructor; a
    // plain literal would be cut at the NUL and test something else.
    std::string file;
    std::string where;  // in the message
  };
  // Some faults are easy to miss in the listing. C:\temp stands in the file with a single
  // backslash, which is no valid escape there. The dword has nine digits, hex(b) has seven of its
  // eight bytes, and hex(2) has half of a UTF-16 unit. After a deleted key a value has no key to
  // go to, which is noticed one line later, at 6. The literals split before a B are split because
  // \x01B would be read as one escape.
  const std::vector<Row> rows = {
      {"", "empty"},
      {"[HKEY_LOCAL_MACHINE\\Software\\Quillpost3]\r\n\"A\"=\"1\"\r\n", "line 1"},
      {"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillpost3]\r\n", "REGEDIT4"},
      {"Windows Registry Editor Version 5.00\r\n\"A\"=\"1\"\r\n", "line 2"},
      {head + "\"Path\"=\"C:\\temp\"\r\n", "line 5"},
      {head + "\"A\"=\"no end\r\n", "line 5"},
      {head + "\"A\"=dword:123456789\r\n", "line 5"},
      {head + "\"A\"=dword:12xz\r\n", "line 5"},
      {head + "\"A\"=hex:01,2g\r\n", "line 5"},
      {head + "\"A\"=hex:01,\\\r\n", "line 5"},
      {head + "\"A\"=hex(b):01,02,03,04,05,06,07\r\n", "line 5"},
      {head + "\"A\"=hex(0):\r\n", "line 5"},
      {head + "\"A\"=hex(2):41\r\n", "line 5"},
      {head + "\"A\"=\"\xff\xfe\"\r\n", "line 5"},
      {head + "\"A\"=true\r\n", "line 5"},
      {head + "\"A\" \"1\"\r\n", "line 5"},
      {head + "A=\"1\"\r\n", "line 5"},
      {head + "[NOROOT\\Software]\r\n", "line 5"},
      {head + "[HKEY_LOCAL_MACHINE]\r\n\"A\"=\"1\"\r\n", "line 5"},
      {head + "[-HKEY_LOCAL_MACHINE\\Software\\X]\r\n\"A\"=\"1\"\r\n", "line 6"},
      {std::string("\xff\xfe", 2) + "W\0i\0n", "UTF-16"},  // odd length
      // A NUL or a control character in a name: what a listing and an export
      // would show of it is another name (an export cut at the NUL set the
      // real allow-list when imported again).
      {head + "\"POP3AllowMailAddress\0evil\"=\"x@example.jp\"\r\n"s,
       "line 5: the value name \"POP3AllowMailAddress<U+0000>evil\" holds a NUL character"},
      {Utf16Le(head + "\"POP3AllowMailAddress\0evil\"=\"x\"\r\n"s),
       "line 5: the value name \"POP3AllowMailAddress<U+0000>evil\" holds a NUL character"},
      {head + "\"A\x01"
              "B\"=\"1\"\r\n",
       "line 5: the value name \"A<U+0001>B\" holds the control"},
      {head + "\"A\tB\"=\"1\"\r\n", "line 5: the value name \"A<U+0009>B\" holds the control"},
      {head + "\"A\x7f\"=\"1\"\r\n", "line 5: the value name \"A<U+007F>\" holds the control"},
      {head + "\"A\xC2\x85\"=\"1\"\r\n", "line 5: the value name \"A<U+0085>\" holds the control"},
      {head + "\"Good\"=\"2\"\r\n\"Bad\x1b\"=\"3\"\r\n", "line 6: the value name"},
      {head + "[HKEY_LOCAL_MACHINE\\Software\\A\x1b"
              "B]\r\n",
       "line 5: the key name holds the control"},
      {head + "[HKEY_LOCAL_MACHINE\\Software\\A\0B]\r\n"s, "line 5: the key name holds a NUL"},
  };
  testsupport::TempDir files("qp-regfiles");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    // Each row gets a fresh hive holding "Fine" with another text than the one in the file, so one
    // value imported too early is enough to fail the comparison below.
    testsupport::TempPrefix prefix;
    H().SetValue(kKey, "Fine", Value::String("as it was"));
    testsupport::WriteFile(files / "bad.reg", row.file);
    auto r = RunTool("reg", {"import", (files / "bad.reg").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(row.where), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was imported"), std::string::npos) << r.err;
    // Comparing the whole tree also catches values or subkeys added beside "Fine".
    EXPECT_EQ(TreeOf(kKey), (Tree{{kKey, {{"Fine", Value::String("as it was")}}}}));
  }
  testsupport::TempPrefix prefix;
  auto r = RunTool("reg", {"import", (files / "missing.reg").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such file"), std::string::npos) << r.err;
}

}  // namespace

namespace {
// A name that a .reg file could not carry back (written by another program
// through the hive) stops the export with its key and character, and no
// file is written that would import as something else.
TEST(Reg, ExportRefusesNamesItCouldNotReadBack) {
  struct Row {
    std::string key, name;
    // Starts at the last part of the key's path, so the match does not depend on how the message
    // writes what comes before it.
    std::string said;
  } rows[] = {
      {kKey, "Allow\x01List", "Quillpost3\\Allow<U+0001>List: its name holds the control"},
      {std::string(kKey) + "\\Sub\x1b", "x", "Quillpost3\\Sub<U+001B>: its name holds the control"},
      {kKey, "Bad\xff", "Quillpost3\\Bad<FF>: its name is not UTF-8"},
  };
  testsupport::TempDir files("qp-regfiles");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.said);
    testsupport::TempPrefix prefix;
    // Written straight into the hive because reg add refuses such names itself.
    H().SetValue(r.key, r.name, Value::String("1"));
    // The export starts at kKey in each row, so in the second one the bad name is met in a subkey.
    // With /y given, an existing file cannot be the reason for the failure.
    auto out = RunTool("reg", {"export", kKey, (files / "x.reg").string(), "/y"});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find(r.said), std::string::npos) << out.err;
    EXPECT_FALSE(std::filesystem::exists(files / "x.reg"));
  }
}
}  // namespace
