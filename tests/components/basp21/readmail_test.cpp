// ReadMail over real mail (the public corpus) and over small mails made for
// each case that matters to the diary: charsets as Japanese phones and
// Windows send them, the Date item, attachment names, limits, damage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>

#include "basp21/basp21.h"
#include "charset.h"
#include "mailauth/authentication.h"
#include "readmail.h"
#include "testsupport/prefix.h"

namespace {

namespace fs = std::filesystem;
using automation::Variant;

fs::path Corpus() { return testsupport::CorpusDir(); }

struct Parsed {
  std::vector<std::string> items;
  std::optional<std::string> Value(const std::string& name) const {
    for (auto& i : items)
      if (i.compare(0, name.size() + 1, name + ":") == 0) return i.substr(name.size() + 1);
    return std::nullopt;
  }
  std::vector<std::string> Values(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& i : items)
      if (i.compare(0, name.size() + 1, name + ":") == 0) out.push_back(i.substr(name.size() + 1));
    return out;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back(i.substr(0, i.find(':')));
    return out;
  }
  std::vector<std::string> FileNames() const {
    std::vector<std::string> out;
    for (auto& f : Values("file")) out.push_back(fs::path(f).filename().string());
    return out;
  }
};

class ReadMailTest : public ::testing::Test {
 protected:
  // Through the component's own member, as the importer calls it.
  Variant Call(const fs::path& mail) {
    auto component = basp21::CreateComponent();
    return component->Call(
        "ReadMail", {Variant(mail.string()), Variant(""), Variant(attachments_.path().string())});
  }
  Parsed Read(const fs::path& mail) {
    Variant v = Call(mail);
    EXPECT_TRUE(v.IsArray()) << mail << ": " << (v.IsText() ? v.AsText() : "");
    Parsed p;
    if (v.IsArray())
      for (auto& item : v.AsArray()) p.items.push_back(item.AsText());
    return p;
  }
  Parsed ReadText(const std::string& mail) {
    fs::path path = mails_ / ("m" + std::to_string(++count_) + ".eml");
    testsupport::WriteFile(path, mail);
    return Read(path);
  }

  // A file of `size` bytes that begins with `head`; the rest reads as
  // zeros and takes no room on disk.
  fs::path Sparse(const std::string& name, const std::string& head, uintmax_t size) {
    fs::path path = mails_ / name;
    testsupport::WriteFile(path, head);
    fs::resize_file(path, size);
    return path;
  }

  testsupport::TempDir attachments_{"qp-attach"};
  testsupport::TempDir mails_{"qp-mails"};
  int count_ = 0;
};

// Every mail of the corpus: an array whose items all hold a ":", in valid
// UTF-8, with exactly one Date item in the feed's form and one body item,
// and files that exist inside the attachment folder.
TEST_F(ReadMailTest, EveryCorpusMailGivesWellFormedItems) {
  const std::regex dateForm(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
  size_t mails = 0;
  for (auto& e : fs::recursive_directory_iterator(Corpus())) {
    if (e.path().extension() != ".eml") continue;
    ++mails;
    SCOPED_TRACE(e.path().string());
    Parsed p = Read(e.path());
    ASSERT_FALSE(p.items.empty());
    for (auto& item : p.items) {
      EXPECT_NE(item.find(':'), std::string::npos) << item;
      EXPECT_TRUE(basp21::IsValidUtf8(item)) << item;
    }
    auto dates = p.Values("Date");
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_TRUE(std::regex_match(dates[0], dateForm)) << dates[0];
    EXPECT_EQ(p.Values("body").size(), 1u);
    for (auto& f : p.Values("file")) {
      EXPECT_EQ(fs::path(f).parent_path(), attachments_.path());
      EXPECT_TRUE(fs::is_regular_file(f)) << f;
    }
  }
  EXPECT_GT(mails, 100u);
}

TEST_F(ReadMailTest, CorpusMailsDecodeToWhatTheirReadmesSay) {
  struct Row {
    const char* file;
    std::optional<std::string> subject;  // nullopt: no Subject item at all
    std::string bodyHas;
    std::vector<std::string> files;
  };
  const std::string subj = "test-mails/normal/headers/subject/";
  const Row rows[] = {
      {"test-mails/normal/headers/subject/ascii.eml", "test", "test", {}},
      {"test-mails/normal/headers/subject/base64-iso-2022-jp.eml", "テスト", "test", {}},
      {"test-mails/normal/headers/subject/raw-iso-2022-jp.eml", "テスト", "test", {}},
      {"test-mails/normal/headers/subject/raw-cp932.eml", "①②③", "test", {}},
      {"test-mails/normal/headers/subject/raw-euc-jp.eml", "テスト", "test", {}},
      {"test-mails/normal/headers/subject/raw-utf-8.eml", "テスト", "test", {}},
      // Folded raw text keeps the blank of the fold; encoded words lose it.
      {"test-mails/normal/headers/subject/folded-raw-iso-2022-jp.eml", "テスト テスト", "", {}},
      {"test-mails/normal/headers/subject/folded-raw-cp932.eml", "①②③ ④⑤⑥", "", {}},
      {"test-mails/normal/headers/subject/folded-raw-euc-jp.eml", "テスト テスト", "", {}},
      {"test-mails/normal/headers/subject/folded-raw-utf-8.eml", "テスト テスト", "", {}},
      {"test-mails/normal/headers/subject/folded-base64-iso-2022-jp.eml", "テストテスト", "", {}},
      // A B word broken by a fold, its escape sequence spanning both lines.
      {"test-mails/normal/headers/subject/folded-mime-incomplete.eml", "テストメール", "", {}},
      {"test-mails/normal/headers/subject/fold-after-header-name.eml", "test", "", {}},
      {"test-mails/normal/headers/subject/folded-ascii.eml", "test test", "", {}},
      {"test-mails/normal/headers/subject/empty.eml", "", "", {}},
      {"test-mails/normal/headers/subject/no-subject.eml", std::nullopt, "", {}},
      {"test-mails/normal/headers/subject/subject-in-body.eml", std::nullopt, "Subject: test", {}},
      // NUL has no place in a text: it is dropped.
      {"test-mails/normal/headers/subject/include-null.eml", "test", "", {}},
      {"test-mails/normal/headers/subject/only-null.eml", "", "", {}},
      {"test-mails/normal/machine-dependent/au-iso-2022-jp-extra-7bit.eml",
       "Machine-dependent",
       "丸数字①",
       {}},
      {"test-mails/normal/machine-dependent/docomo-shift-jis-extra-8bit.eml",
       "Machine-dependent",
       "丸数字⑩",
       {}},
      {"test-mails/normal/machine-dependent/emobile-utf-8-extra-base64.eml",
       "Machine-dependent",
       "丸数字⑩",
       {}},
      {"test-mails/normal/emoji/unicode.eml", "EmojiTest", "\U0001F620", {}},
      {"test-mails/normal/decomail/docomo-iso-2022-jp.eml",
       "デコメール",
       "謹賀新年",
       {"face-angel.gif", "face-crying.gif"}},
      {"test-mails/normal/decomail/au-iso-2022-jp.eml",
       "でこめ",
       "パンダ",
       {"face-angel.gif", "face-crying.gif", "face-devilish.gif"}},
      {"test-mails/normal/decomail/emobile-shift_jis.eml",
       "デコメ送信テスト",
       "デコメール送信テスト",
       {"face-angel.GIF", "face-crying.GIF"}},
      {"test-mails/normal/html/windows10-mail.eml", "This is test", "<html", {}},
      {"test-mails/normal/attachments/filename/"
       "content-disposition-encoded-filename-without-lang.eml",
       "アイテム価格ファイル",
       "アイテムの買値と売値を書いたファイルを送ります。",
       {"アイテム.csv"}},
      {"mail-gem/multi_charset/japanese_shift_jis.eml", "test", "あいうえお", {}},
      {"mail-gem/multi_charset/japanese_iso_2022.eml", "まみむめも", "すみません。", {}},
      {"mail-gem/multi_charset/japanese_attachment.eml", "testing", "testing", {"てすと.txt"}},
      {"mail-gem/attachment_emails/attachment_only_email.eml",
       "this message JUST contains an attachment",
       "",
       {"blah.gz"}},
      // A forwarded mail: its attachment is one of the mail's, its text
      // follows the writer's own.
      {"mail-gem/attachment_emails/attachment_message_rfc822.eml",
       "testing",
       "first part",
       {"broken.pdf"}},
      {"mail-gem/attachment_emails/attachment_message_rfc822.eml",
       "testing",
       "Just attaching another PDF",
       {"broken.pdf"}},
      {"mail-gem/attachment_emails/attachment_nonascii_filename.eml", "testing", "", {"ciële.txt"}},
      {"mail-gem/attachment_emails/attachment_pdf.eml",
       "Another PDF with \U0001F389 Unicode chars in it \U0001F37F",
       "attaching another PDF",
       {"broken.pdf"}},
      {"mail-gem/error_emails/content_transfer_encoding_x_uuencode.eml",
       "PGP Comments on RTO West Release of Dec. 14",
       "Attached are the comments",
       {"PGP_Cmts_on_12-14-01_Pkg.doc"}},
      {"mail-gem/mime_emails/raw_email_with_illegal_boundary.eml", "Testing outlook", "Hello", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    fs::remove_all(attachments_.path());
    fs::create_directory(attachments_.path());
    Parsed p = Read(Corpus() / r.file);
    if (r.subject)
      EXPECT_EQ(p.Value("Subject"), r.subject);
    else
      EXPECT_FALSE(p.Value("Subject").has_value());
    EXPECT_NE(p.Value("body").value_or("").find(r.bodyHas), std::string::npos)
        << p.Value("body").value_or("(none)");
    EXPECT_EQ(p.FileNames(), r.files);
  }
  // Where the header has no readable date, the topmost Received gives it.
  EXPECT_EQ(Read(Corpus() / "mail-gem/error_emails/bad_date_header.eml").Value("Date"),
            "2010/12/11 12:20:19");
}

TEST_F(ReadMailTest, HeadersComeInMailOrderUnfoldedAndDecoded) {
  Parsed p = ReadText(
      "Received: from a by b; Thu, 31 Oct 2013 09:16:12 +0900\r\n"
      "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= <taro@example.jp>\r\n"
      "Subject: =?ISO-2022-JP?B?GyRCMlY4KxsoQg==?=\r\n"
      " =?ISO-2022-JP?Q?=1B=24B=25F=259=25H=1B=28B?= and more\r\n"
      "X-Custom:   spaced   value  \r\n"
      "this line has no colon\r\n"
      "Date: Thu, 31 Oct 2013 09:16:11 +0900\r\n"
      "Content-Type: text/plain; charset=ISO-2022-JP\r\n"
      "\r\n"
      "\x1B$B%F%9%H\x1B(B\r\n");
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"Received", "From", "Subject", "X-Custom", "Date",
                                                 "Content-Type", "body"}));
  EXPECT_EQ(p.Value("From"), "山田 <taro@example.jp>");
  EXPECT_EQ(p.Value("Subject"), "花見テスト and more");
  EXPECT_EQ(p.Value("X-Custom"), "spaced   value");
  EXPECT_EQ(p.Value("Date"), "2013/10/31 09:16:11");
  EXPECT_EQ(p.Value("body"), "テスト\r\n");
}

TEST_F(ReadMailTest, JapaneseCharsetsAsPhonesAndWindowsSendThem) {
  // CP932 where the label says Shift_JIS: ①, ㈱, 髙 (IBM), and ～ as U+FF5E.
  const std::string sjis = "\x87\x40\x87\x8A\xFB\xFC\x81\x60";
  Parsed p = ReadText("Subject: =?Shift_JIS?B?" + std::string("h0CHivv8gWA=") +
                      "?=\r\nContent-Type: text/plain; charset=Shift_JIS\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                      sjis + "\r\n");
  EXPECT_EQ(p.Value("Subject"), "①㈱髙～");
  EXPECT_EQ(p.Value("body"), "①㈱髙～\r\n");

  // ISO-2022-JP with NEC row 13 and the NEC-selected IBM row 92 (髙 at 7C 62).
  Parsed q = ReadText(
      "Subject: x\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n"
      "\x1B$B-!-j|b\x1B(B ok\r\n");
  EXPECT_EQ(q.Value("body"), "①㈱髙 ok\r\n");

  // A character split across two encoded words comes out whole.
  Parsed r = ReadText(
      "Subject: =?UTF-8?B?44OG44K5?= =?UTF-8?B?44OI?=\r\n"
      "X-Split: =?UTF-8?Q?=E3=83?= =?UTF-8?Q?=86?=\r\n\r\nx\r\n");
  EXPECT_EQ(r.Value("Subject"), "テスト");
  EXPECT_EQ(r.Value("X-Split"), "テ");

  // EUC-JP body; a label iconv does not know falls back to guessing.
  Parsed s = ReadText(
      "Subject: x\r\nContent-Type: text/plain; charset=euc-jp\r\n\r\n"
      "\xA5\xC6\xA5\xB9\xA5\xC8\r\n");
  EXPECT_EQ(s.Value("body"), "テスト\r\n");
  Parsed t = ReadText(
      "Subject: x\r\nContent-Type: text/plain; charset=x-no-such\r\n\r\n"
      "\xE3\x83\x86\r\n");
  EXPECT_EQ(t.Value("body"), "テ\r\n");

  // Bytes that no charset reads still come out as valid text.
  Parsed u = ReadText(
      "Subject: \xFF\xFE bad\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "ok \xC3\x28\r\n");
  EXPECT_TRUE(basp21::IsValidUtf8(u.Value("Subject").value_or("")));
  EXPECT_EQ(u.Value("body"), "ok \xEF\xBF\xBD(\r\n");
}

TEST_F(ReadMailTest, BodyIsThePlainPartElseTheHtmlPart) {
  const std::string alternative =
      "Subject: x\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n--b--\r\n";
  Parsed p = ReadText(alternative);
  EXPECT_EQ(p.Value("body"), "plain");
  EXPECT_TRUE(p.Values("file").empty());  // the other alternative is no attachment
  Parsed h = ReadText(
      "Subject: x\r\nContent-Type: text/html; charset=iso-2022-jp\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n<b>=1B$B%F%9%H=1B(B</b>\r\n");
  EXPECT_EQ(h.Value("body"), "<b>テスト</b>\r\n");
  Parsed none = ReadText(
      "Subject: x\r\nContent-Type: image/png; name=a.png\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n");
  EXPECT_EQ(none.Value("body"), "");
  EXPECT_EQ(none.FileNames(), std::vector<std::string>{"a.png"});
  EXPECT_EQ(testsupport::ReadFile(none.Values("file")[0]), "\x89PNG\r\n\x1A\n");
}

std::string WithAttachments(const std::vector<std::string>& dispositions) {
  std::string m =
      "Subject: pictures\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n"
      "--zz\r\nContent-Type: text/plain\r\n\r\nsee the pictures\r\n";
  int n = 0;
  for (auto& d : dispositions) {
    m += "--zz\r\nContent-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n" + d +
         "\r\n\r\n" + (n++ % 2 ? "/9j/4QAB" : "/9j/4AAQ") + "\r\n";
  }
  return m + "--zz--\r\n";
}

TEST_F(ReadMailTest, AttachmentNamesAreSafeBaseNamesThatNeverOverwrite) {
  testsupport::WriteFile(attachments_ / "taken.jpg", "earlier file");
  Parsed p = ReadText(WithAttachments({
      "Content-Disposition: attachment; filename*=UTF-8''%E5%86%99%E7%9C%9F.jpg",
      "Content-Disposition: attachment;\r\n filename*0*=ISO-2022-JP''%1B%24B%3CL%3F%3F%1B%28B;"
      "\r\n filename*1=.jpg",
      "Content-Disposition: attachment; filename=\"=?ISO-2022-JP?B?GyRCMlY4KxsoQg==?=.jpg\"",
      "Content-Disposition: attachment; filename=\"C:\\\\Users\\\\taro\\\\Pictures\\\\photo.jpg\"",
      "Content-Disposition: attachment; filename=\"../../x.jpg\"",
      "Content-Disposition: attachment; filename=\"..\\\\..\\\\..\\\\etc\\\\passwd\"",
      "Content-Disposition: attachment; filename=\"same.jpg\"",
      "Content-Disposition: attachment; filename=\"same.jpg\"",
      "Content-Disposition: attachment; filename=\"taken.jpg\"",
      "Content-Disposition: attachment; filename=\"a\x01"
      "b:c.jpg\"",
      "Content-Disposition: attachment; filename=\"..\"",
      "Content-Disposition: inline",
  }));
  EXPECT_EQ(p.FileNames(),
            (std::vector<std::string>{"写真.jpg", "写真_2.jpg", "花見.jpg", "photo.jpg", "x.jpg",
                                      "passwd", "same.jpg", "same_2.jpg", "taken_2.jpg", "ab_c.jpg",
                                      "attachment.jpg", "attachment_2.jpg"}));
  // Each file's name as the mail gave it (made safe, never made unique)
  // comes right after it.
  EXPECT_EQ(p.Values("filename"),
            (std::vector<std::string>{"写真.jpg", "写真.jpg", "花見.jpg", "photo.jpg", "x.jpg",
                                      "passwd", "same.jpg", "same.jpg", "taken.jpg", "ab_c.jpg",
                                      "attachment.jpg", "attachment.jpg"}));
  for (size_t i = 0; i + 1 < p.items.size(); ++i) {
    if (p.items[i].starts_with("file:")) {
      EXPECT_TRUE(p.items[i + 1].starts_with("filename:"));
    }
  }
  EXPECT_EQ(testsupport::ReadFile(attachments_ / "taken.jpg"), "earlier file");
  for (auto& f : p.Values("file")) EXPECT_EQ(fs::path(f).parent_path(), attachments_.path());
  // Nothing was written beside or above the folder.
  EXPECT_FALSE(fs::exists(attachments_.path().parent_path() / "x.jpg"));
  EXPECT_EQ(testsupport::ReadFile(p.Values("file")[6]), std::string("\xFF\xD8\xFF\xE0\x00\x10", 6));
  EXPECT_EQ(testsupport::ReadFile(p.Values("file")[7]), std::string("\xFF\xD8\xFF\xE1\x00\x01", 6));
  // A very long name is cut on a character boundary, keeping its extension.
  Parsed l = ReadText(WithAttachments({"Content-Disposition: attachment; filename*=UTF-8''" + [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "%E3%81%82";  // あ x 120 = 360 bytes
    return s;
  }() + ".jpg"}));
  ASSERT_EQ(l.FileNames().size(), 1u);
  EXPECT_LE(l.FileNames()[0].size(), 180u);
  EXPECT_TRUE(basp21::IsValidUtf8(l.FileNames()[0]));
  EXPECT_TRUE(l.FileNames()[0].ends_with("あ.jpg"));
}

TEST_F(ReadMailTest, EveryArrayHasOneDateItemInJapanTime) {
  // The machine's zone plays no part.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  Parsed other = ReadText("Subject: x\r\nDate: Wed, 30 Oct 2013 22:16:11 -0200\r\n\r\nx\r\n");
  EXPECT_EQ(other.Values("Date"), std::vector<std::string>{"2013/10/31 09:16:11"});
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // No Date: the topmost Received, placed after the other headers.
  Parsed received = ReadText(
      "Received: from x by y; Fri, 01 Nov 2013 00:00:05 +0000\r\n"
      "Received: from w by x; Fri, 01 Nov 2013 00:00:01 +0000\r\n"
      "Subject: x\r\n\r\nx\r\n");
  EXPECT_EQ(received.Names(),
            (std::vector<std::string>{"Received", "Received", "Subject", "Date", "body"}));
  EXPECT_EQ(received.Value("Date"), "2013/11/01 09:00:05");

  // An unreadable Date keeps its place and takes the Received time; a
  // second Date field is dropped, so there is one Date item.
  Parsed unreadable = ReadText(
      "Date: sometime soon\r\nReceived: by y; Fri, 01 Nov 2013 00:00:05 +0000\r\n"
      "Subject: x\r\nDate: Fri, 01 Nov 2013 00:00:00 +0000\r\n\r\nx\r\n");
  EXPECT_EQ(unreadable.Names(), (std::vector<std::string>{"Date", "Received", "Subject", "body"}));
  EXPECT_EQ(unreadable.Value("Date"), "2013/11/01 09:00:05");

  // Nothing at all: the time of reading, in Japan time.
  auto japanNow = [] {
    std::time_t t = std::time(nullptr) + 9 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  const std::string before = japanNow();
  Parsed bare = ReadText("Subject: no date\r\n\r\nx\r\n");
  const std::string after = japanNow();
  ASSERT_EQ(bare.Values("Date").size(), 1u);
  EXPECT_LE(before, *bare.Value("Date"));
  EXPECT_LE(*bare.Value("Date"), after);
}

TEST_F(ReadMailTest, AddressFieldsKeepDecodedNamesFromPosingAsAddresses) {
  Parsed p = ReadText(
      "From: =?UTF-8?Q?boss@example.jp_<boss@example.jp>?= <intruder@example.org>\r\n"
      "To: \"=?UTF-8?B?5aSq6YOO?=\" <taro@example.jp>\r\n"
      "Subject: =?UTF-8?Q?a_<b>?=\r\n\r\nx\r\n");
  EXPECT_EQ(p.Value("From"), "\"boss@example.jp <boss@example.jp>\" <intruder@example.org>");
  EXPECT_EQ(p.Value("To"), "\"太郎\" <taro@example.jp>");
  EXPECT_EQ(p.Value("Subject"), "a <b>");  // not an address field: as written
}

TEST_F(ReadMailTest, DamagedMailStillGivesWhatCanBeRead) {
  Parsed p = ReadText(
      "From: a@example.jp\r\nSubject: damaged\r\n"
      "Content-Type: multipart/mixed; boundary=\"never-closed\"\r\n\r\n"
      "--never-closed\r\nContent-Type: text/plain\r\n\r\nthe text\r\n"
      "--never-closed\r\nContent-Type: image/gif; name=bad.gif\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nR0lG!!!ODlh***\r\n");
  EXPECT_EQ(p.Value("Subject"), "damaged");
  EXPECT_NE(p.Value("body").value_or("").find("the text"), std::string::npos);
  ASSERT_EQ(p.FileNames(), std::vector<std::string>{"bad.gif"});
  EXPECT_EQ(testsupport::ReadFile(p.Values("file")[0]).substr(0, 6), "GIF89a");
}

// A forwarded mail of nothing but blanks: once the part is decoded, its
// last line has no line end, and the header reader must pass over it
// rather than raise out of the whole intake.
TEST_F(ReadMailTest, AForwardedMailOfOnlyBlanksIsAnEmptyMail) {
  struct Row {
    const char* name;
    std::string encoding;  // the forwarded part's Content-Transfer-Encoding field, if any
    std::string content;
  };
  const Row rows[] = {
      {"one blank", "", " "},
      {"base64 of three blanks", "Content-Transfer-Encoding: base64\r\n", "ICAg"},
      {"quoted-printable blank and soft break", "Content-Transfer-Encoding: quoted-printable\r\n",
       " ="},
      {"a tab", "", "\t"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (bool ownText : {false, true}) {
      std::string mail =
          "From: s@x\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
          "--B\r\n";
      if (ownText) mail += "Content-Type: text/plain\r\n\r\nmy own words\r\n--B\r\n";
      mail +=
          "Content-Type: message/rfc822\r\n" + r.encoding + "\r\n" + r.content + "\r\n--B--\r\n";
      Parsed p = ReadText(mail);
      EXPECT_EQ(p.Names(), (std::vector<std::string>{"From", "Content-Type", "Date", "body"}));
      EXPECT_EQ(p.Value("body"), ownText ? "my own words" : "");
      EXPECT_TRUE(fs::is_empty(attachments_.path()));
    }
  }
}

// Where a header holds a line that is no field, the reader tells damage
// inside the header from a body that lost its blank line: the text of the
// writer never vanishes, and a damaged header still gives its fields.
TEST_F(ReadMailTest, LinesThatAreNoFieldAreDamageOrTheBodyButNeverLost) {
  const std::string top = "From: writer@example.jp\r\nSubject: s\r\n";
  struct Row {
    const char* name;
    std::string mail;
    std::vector<std::string> names;
    std::string body;
  };
  const std::vector<std::string> plain = {"From", "Subject", "Date", "body"};
  const Row rows[] = {
      {"damage, a folded line below it, the blank line further down",
       top + "__\r\n          <diary@example.jp>\r\nMessage-ID: <m@x>\r\n\r\ntext\r\n",
       {"From", "Subject", "Message-ID", "Date", "body"},
       "text\r\n"},
      {"damage with two folded lines, then a field",
       top + "junk\r\n one\r\n\ttwo\r\nTo: d@x\r\n\r\ntext\r\n",
       {"From", "Subject", "To", "Date", "body"},
       "text\r\n"},
      {"no blank line: a sentence, then a line like a field",
       top + "Hello there\r\nNote: this is the text\r\nand more of it\r\n", plain,
       "Hello there\r\nNote: this is the text\r\nand more of it\r\n"},
      {"no blank line: the line like a field is the mail's last",
       top + "Hello there\r\nNote: this is the text\r\n", plain,
       "Hello there\r\nNote: this is the text\r\n"},
      {"no blank line: a sentence, a line like a field, a blank line further down",
       top + "Hello there\r\nNote: this is the text\r\nand more\r\n\r\nlast\r\n", plain,
       "Hello there\r\nNote: this is the text\r\nand more\r\n\r\nlast\r\n"},
      {"no blank line: a sentence with an indented line below it",
       top + "Hello there\r\n  indented\r\nmore\r\n", plain,
       "Hello there\r\n  indented\r\nmore\r\n"},
      {"no blank line: one sentence, then a blank line", top + "Hello there\r\n\r\nmore\r\n", plain,
       "Hello there\r\n\r\nmore\r\n"},
      {"a mailbox file's From line and no blank line",
       "From writer@example.jp Thu Oct 31 09:16:11 2013\r\n" + top + "the text\r\nmore\r\n", plain,
       "the text\r\nmore\r\n"},
      {"an indented first line that is no field, then the text",
       " not a field\r\nthe text\r\n",
       {},
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path path = mails_ / ("damage" + std::to_string(++count_) + ".eml");
    testsupport::WriteFile(path, r.mail);
    Variant v = Call(path);
    if (r.names.empty()) {  // no header at all: no mail
      EXPECT_FALSE(v.IsArray());
      continue;
    }
    Parsed p = Read(path);
    EXPECT_EQ(p.Names(), r.names);
    EXPECT_EQ(p.Value("Subject"), "s");
    EXPECT_EQ(p.Value("body"), r.body);
  }
}

fs::path Fixture(const std::string& name) { return fs::path(QP_BASP21_FIXTURES) / name; }

// One row per fault that broken or hostile senders bring, through the real
// ReadMail: the items it lists, one body, one Date, only files it wrote
// itself inside the folder.
TEST_F(ReadMailTest, BrokenAndHostileMailsKeepTheContract) {
  struct Row {
    const char* file;
    std::vector<std::string> names;  // every item name, in order, "file" left out
    std::string subject;
    std::vector<std::string> bodyHas;
    std::vector<std::string> files;
  };
  const std::vector<std::string> plain = {"From", "Subject", "Date", "body"};
  const std::vector<std::string> mime = {"From",         "Subject", "MIME-Version",
                                         "Content-Type", "Date",    "body"};
  const Row rows[] = {
      // Header fields cannot pose as items: their names change.
      {"header-named-items.eml",
       {"From", "X-Header-File", "X-Header-Body", "X-Header-file", "Subject", "Date", "body"},
       "header fields posing as items",
       {"the real text"},
       {}},
      // The forwarded mails' pictures are the mail's; their text follows
      // the writer's; their header fields are nowhere.
      {"forwarded-picture.eml",
       {"From", "Subject", "Date", "MIME-Version", "Content-Type", "body"},
       "Fwd: cherry blossoms",
       {"my own words above the forward\n\nthe forwarded text", "the oldest text"},
       {"photo.jpg", "deeper.png"}},
      {"forwarded-digest.eml",
       {"From", "Subject", "Date", "MIME-Version", "Content-Type", "body"},
       "a digest of two mails",
       {"the first digested text", "the second digested text"},
       {"small.gif"}},
      {"deep-body-200.eml",
       {"From", "Subject", "Date", "Content-Type", "body"},
       "deep body",
       {"the text at depth 200"},
       {}},
      {"indented-first-field.eml", plain, "indented first field", {"the text of the indented"}, {}},
      {"line-without-colon.eml", plain, "a damaged header", {"the text after the damage"}, {}},
      // The folded line belongs to the damaged line above it; the header
      // goes on to its blank line.
      {"colonless-line-folded.eml",
       {"From", "To", "Subject", "Date", "Message-ID", "body"},
       "a line without colon, folded",
       {"the text below the damaged header"},
       {}},
      {"no-blank-line.eml", plain, "no blank line", {"the text begins at once\r\nand goes on"}, {}},
      {"mbox-separator.eml", plain, "saved from a mailbox file", {"the text below"}, {}},
      {"quoted-message-type.eml",
       plain,
       "a text that quotes a header",
       {"Content-Type: message/rfc822\r\nis what"},
       {}},
      // A multipart whose parts cannot be told apart is its writer's text.
      {"multipart-no-boundary.eml",
       mime,
       "multipart without boundary",
       {"the text of a multipart that names no boundary"},
       {}},
      {"multipart-unmatched-boundary.eml",
       mime,
       "boundary never matched",
       {"the text behind another boundary"},
       {}},
      {"cr-line-ends.eml",
       mime,
       "old mailer line ends",
       {"the text of a mail\nwith CR line ends"},
       {"dot.gif"}},
      // Names that would show another name than the file has.
      {"invisible-controls-in-names.eml",
       mime,
       "names with invisible controls",
       {"the text"},
       {"gpj.exe", "abcdef.txt"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    fs::remove_all(attachments_.path());
    fs::create_directory(attachments_.path());
    Parsed p = Read(Fixture(r.file));
    std::vector<std::string> names;
    for (auto& n : p.Names())
      if (n != "file" && n != "filename") names.push_back(n);
    EXPECT_EQ(names, r.names);
    EXPECT_EQ(p.Values("filename").size(), p.Values("file").size());
    EXPECT_EQ(p.Value("Subject"), r.subject);
    EXPECT_EQ(p.Values("Date").size(), 1u);
    ASSERT_EQ(p.Values("body").size(), 1u);
    for (auto& text : r.bodyHas)
      EXPECT_NE(p.Values("body")[0].find(text), std::string::npos) << p.Values("body")[0];
    EXPECT_EQ(p.FileNames(), r.files);
    size_t inFolder = 0;
    for (auto& e : fs::directory_iterator(attachments_.path())) {
      (void)e;
      ++inFolder;
    }
    EXPECT_EQ(inFolder, r.files.size());  // nothing else was written, no forwarded mail whole
    for (auto& f : p.Values("file")) {
      EXPECT_EQ(fs::path(f).parent_path(), attachments_.path());
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f))) << f;
    }
    for (auto& item : p.items) {
      EXPECT_EQ(item.find("someone.else@example.com"), std::string::npos) << item;
      EXPECT_EQ(item.find("third@example.org"), std::string::npos) << item;
      EXPECT_EQ(item.find("first@example.com"), std::string::npos) << item;
      EXPECT_EQ(item.find("second@example.com"), std::string::npos) << item;
    }
  }
  // The pictures as they were sent.
  Parsed f = Read(Fixture("forwarded-picture.eml"));
  ASSERT_EQ(f.Values("file").size(), 2u);
  EXPECT_EQ(testsupport::ReadFile(f.Values("file")[0]), std::string("\xFF\xD8\xFF\xE0\x00\x10", 6));
  EXPECT_EQ(testsupport::ReadFile(f.Values("file")[1]), "\x89PNG\r\n\x1A\n");
}

// Past a limit the mail is not read at all: ReadMail raises an error that
// names the limit (the importer puts the mail aside with it), and none of
// the mail's files stays in the folder.
TEST_F(ReadMailTest, MailsPastALimitRaiseAnErrorNamingItAndLeaveNothing) {
  auto nested = [](int levels) {
    std::string m = "From: writer@example.jp\r\nSubject: deep\r\n";
    for (int i = 0; i < levels; ++i)
      m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
           std::to_string(i) + "\r\n";
    return m + "Content-Type: text/plain\r\n\r\nbottom\r\n";
  };
  // A picture of its own, then forwards inside forwards: the picture is
  // unpacked before the limit is met, and must go again.
  auto forwards = [](int levels) {
    std::string m =
        "From: writer@example.jp\r\nSubject: forwards\r\n"
        "Content-Type: multipart/mixed; boundary=top\r\n\r\n"
        "--top\r\nContent-Type: image/png; name=own.png\r\n\r\npng\r\n"
        "--top\r\n";
    for (int i = 0; i < levels; ++i) m += "Content-Type: message/rfc822\r\n\r\nSubject: fwd\r\n";
    return m + "\r\nbottom\r\n--top--\r\n";
  };
  auto fields = [](int n) {
    std::string m = "From: writer@example.jp\r\n";
    for (int i = 0; i < n; ++i) m += "X-Field: " + std::to_string(i) + "\r\n";
    return m + "\r\ntext\r\n";
  };
  struct Row {
    std::string name;
    std::string mail;
    std::string error;
  };
  const Row rows[] = {
      {"600 nested multiparts", nested(600), "nests its parts more than 500 deep"},
      {"20000 nested multiparts", nested(20000), "has more than 1000 parts"},
      {"1100 pictures", WithAttachments(std::vector<std::string>(1100, "")),
       "has more than 1000 parts"},
      {"17 forwards deep", forwards(17), "forwards mails inside forwarded mails more than 16 deep"},
      {"10001 header fields", fields(10000), "has more than 10000 header fields"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path path = mails_ / "limit.eml";
    testsupport::WriteFile(path, r.mail);
    try {
      Variant v = Call(path);
      ADD_FAILURE() << "no error; " << (v.IsArray() ? v.AsArray().size() : 0) << " items";
    } catch (const automation::Error& e) {
      EXPECT_NE(e.description().find(r.error), std::string::npos) << e.description();
    }
    EXPECT_TRUE(fs::is_empty(attachments_.path()));
    fs::remove_all(attachments_.path());
    fs::create_directory(attachments_.path());
  }
  // Just below the limits the text is there.
  for (const std::string& mail : {nested(499), forwards(15), fields(9999)}) {
    testsupport::WriteFile(mails_ / "within.eml", mail);
    Parsed p = Read(mails_ / "within.eml");
    ASSERT_EQ(p.Values("body").size(), 1u);
    EXPECT_NE(p.Value("body")->find(mail.find("X-Field") != std::string::npos ? "text" : "bottom"),
              std::string::npos)
        << mail.substr(0, 200);
    fs::remove_all(attachments_.path());
    fs::create_directory(attachments_.path());
  }
  // Larger than the mail size limit.
  basp21::ReadLimits small;
  small.maxMailBytes = 1000;
  testsupport::WriteFile(mails_ / "big.eml", "Subject: big\r\n\r\n" + std::string(2000, 'x'));
  std::string why;
  try {
    basp21::ReadMailItems(mails_ / "big.eml", attachments_.path(), small, &why);
    ADD_FAILURE() << "no error for a mail past the size limit";
  } catch (const automation::Error& e) {
    EXPECT_NE(e.description().find("is larger than"), std::string::npos) << e.description();
  }
}

// Headers that cost the square of their length in a rescanning decoder:
// each one must read in about the time of reading its bytes. The bound is
// generous (a quadratic decoder takes minutes on 2 MB); the benchmark
// measures the cost itself.
TEST_F(ReadMailTest, LongHostileHeadersReadInLinearTime) {
  auto repeated = [](const std::string& piece, size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += piece;
    return s;
  };
  const size_t size = 2u << 20;
  struct Row {
    const char* name;
    std::string header;
  } rows[] = {
      {"unclosed encoded words", "Subject: " + repeated("=?a?B?x", size)},
      {"closed encoded words", "Subject: " + repeated("=?utf-8?B?44OG44K544OI?=", size)},
      {"folded encoded words",
       "Subject: " + repeated("=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=\r\n ", size)},
      {"an address list of names", "To: " + repeated("a,", size)},
      {"a long date", "Date: " + repeated("Thu, 31 Oct 2013 ", size)},
      {"a long trace", "Received: " + repeated("from a by b; ", size)},
      {"unclosed quotes", "From: " + repeated("\"a", size)},
      {"a parameter of unclosed words",
       "Content-Type: text/plain; charset=\"" + repeated("=?a?B?x", size) + "\""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto start = std::chrono::steady_clock::now();
    Parsed p = ReadText("From: writer@example.jp\r\n" + r.header + "\r\n\r\ntext\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(p.Value("body"), "text\r\n");
  }
  // The same fields in the header of a part and of a forwarded mail, which
  // the MIME parser reads.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("inside: ") + r.name);
    auto start = std::chrono::steady_clock::now();
    Parsed p = ReadText(
        "From: writer@example.jp\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
        "--b\r\n" +
        r.header +
        "\r\nContent-Type: image/png; name=p.png\r\n\r\npng\r\n"
        "--b\r\nContent-Type: message/rfc822\r\n\r\n" +
        r.header + "\r\n\r\nforwarded\r\n--b--\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(p.Value("body").value_or("").find("text"), std::string::npos);
    EXPECT_EQ(p.Values("file").size(), 1u);
  }
}

TEST_F(ReadMailTest, FileItemsAreFullPathsEvenForARelativeFolder) {
  testsupport::WriteFile(mails_ / "one.eml", WithAttachments({"Content-Disposition: attachment"}));
  const fs::path here = fs::current_path();
  fs::current_path(attachments_.path().parent_path());
  auto component = basp21::CreateComponent();
  Variant v = component->Call("ReadMail", {Variant((mails_ / "one.eml").string()), Variant(""),
                                           Variant(attachments_.path().filename().string())});
  fs::current_path(here);
  ASSERT_TRUE(v.IsArray());
  ASSERT_GE(v.AsArray().size(), 2u);
  const std::string file = v.AsArray()[v.AsArray().size() - 2].AsText();
  ASSERT_EQ(file.rfind("file:", 0), 0u);
  EXPECT_EQ(fs::path(file.substr(5)), attachments_ / "attachment.jpg");
  EXPECT_EQ(v.AsArray().back().AsText(), "filename:attachment.jpg");
}

TEST_F(ReadMailTest, WhatIsNoMailGivesNoArray) {
  EXPECT_FALSE(Call(mails_ / "missing.eml").IsArray());
  testsupport::WriteFile(mails_ / "empty.eml", "");
  EXPECT_FALSE(Call(mails_ / "empty.eml").IsArray());
  testsupport::WriteFile(mails_ / "binary.eml", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16));
  EXPECT_FALSE(Call(mails_ / "binary.eml").IsArray());
  // A missing attachment folder is a setup fault, not a bad mail.
  testsupport::WriteFile(mails_ / "ok.eml", "Subject: x\r\n\r\nx\r\n");
  auto component = basp21::CreateComponent();
  EXPECT_THROW(component->Call("ReadMail", {Variant((mails_ / "ok.eml").string()), Variant(""),
                                            Variant((mails_ / "no-folder").string())}),
               automation::Error);
}

// The bytes this process has read so far, as the kernel counts them: a
// reader that reads a file whole shows here whatever its memory does.
long long BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  ADD_FAILURE() << "/proc/self/io has no rchar";
  return 0;
}

class ReadHeaderTest : public ReadMailTest {
 protected:
  Variant CallHeader(const fs::path& mail) {
    auto component = basp21::CreateComponent();
    return component->Call("ReadHeader", {Variant(mail.string())});
  }
  std::vector<std::string> Header(const fs::path& mail) {
    Variant v = CallHeader(mail);
    EXPECT_TRUE(v.IsArray()) << mail << ": " << (v.IsText() ? v.AsText() : "");
    std::vector<std::string> items;
    if (v.IsArray())
      for (auto& item : v.AsArray()) items.push_back(item.AsText());
    return items;
  }
};

// ReadHeader gives what ReadMail gives before its body, from the same
// reading of the header, and unpacks nothing: for every mail of the
// fixtures and the corpus, and for the damaged headers of the reader's
// own cases.
TEST_F(ReadHeaderTest, GivesTheItemsReadMailGivesBeforeItsBody) {
  std::vector<fs::path> mails;
  for (const fs::path& folder : {fs::path(QP_BASP21_FIXTURES), Corpus()})
    for (auto& e : fs::recursive_directory_iterator(folder))
      if (e.path().extension() == ".eml") mails.push_back(e.path());
  const std::string own[] = {
      "From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?=\r\n <taro@example.jp>\r\n"
      "Subject: =?UTF-8?B?44OG44K5?=\r\n =?UTF-8?B?44OI?=\r\nBody: posing\r\n"
      "Date: Thu, 31 Oct 2013 09:16:11 +0900\r\n\r\ntext\r\n",
      "From: a@example.jp\r\nSubject: s\r\nHello there\r\nNote: x\r\nmore\r\n",
      "From: a@example.jp\r\nSubject: s\r\n__\r\n  <b@example.jp>\r\nTo: c@x\r\n\r\nt\r\n",
      "From: a@example.jp\rSubject: old mailer\r\rtext\r",
  };
  for (const std::string& m : own) {
    mails.push_back(mails_ / ("own" + std::to_string(++count_) + ".eml"));
    testsupport::WriteFile(mails.back(), m);
  }
  ASSERT_GT(mails.size(), 100u);
  for (const fs::path& mail : mails) {
    SCOPED_TRACE(mail.string());
    std::vector<std::string> header = Header(mail);
    EXPECT_TRUE(fs::is_empty(attachments_.path()));
    Parsed whole = Read(mail);
    std::vector<std::string> before(
        whole.items.begin(),
        std::find_if(whole.items.begin(), whole.items.end(),
                     [](const std::string& i) { return i.starts_with("body:"); }));
    // A mail without a date of its own takes the time of reading, which
    // may tick between the calls.
    auto withoutNow = [&](std::vector<std::string> items) {
      if (Parsed{before}.Value("Date") == Parsed{items}.Value("Date")) return items;
      for (auto& i : items)
        if (i.starts_with("Date:")) i = "Date:now";
      return items;
    };
    EXPECT_EQ(withoutNow(header), withoutNow(before));
    fs::remove_all(attachments_.path());
    fs::create_directory(attachments_.path());
  }
  Parsed folded{Header(mails_ / "own1.eml")};
  EXPECT_EQ(folded.Value("From"), "山田 <taro@example.jp>");
  EXPECT_EQ(folded.Value("Subject"), "テスト");
  EXPECT_EQ(folded.Value("X-Header-Body"), "posing");
  EXPECT_EQ(folded.Value("Date"), "2013/10/31 09:16:11");
  EXPECT_FALSE(folded.Value("body").has_value());
}

// However large the mail, ReadHeader reads its beginning and no more: a
// sparse file of 200 MB with a short header, and a header that ends just
// below the bound, are read to their header's end; a header that goes on
// past the bound, or a file without any line end, is refused with a text.
TEST_F(ReadHeaderTest, ReadsOnlyTheBeginningOfAMailOfAnySize) {
  const uintmax_t huge = 200u << 20;
  const long long bound = (1 << 20) + (128 << 10);  // the bound and a read buffer or two
  Header(Sparse("warm-up.eml", "From: a@example.jp\r\n\r\n", 100));  // one-time set-up reads

  fs::path big = Sparse("big.eml",
                        "From: writer@example.jp\r\nSubject: a large mail\r\n"
                        "Content-Type: image/png; name=big.png\r\n\r\n",
                        huge);
  long long before = BytesReadSoFar();
  Parsed p{Header(big)};
  EXPECT_LT(BytesReadSoFar() - before, 128 << 10);  // one step of the prefix
  EXPECT_EQ(p.Value("From"), "writer@example.jp");
  EXPECT_EQ(p.Value("Subject"), "a large mail");
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"From", "Subject", "Content-Type", "Date"}));
  EXPECT_TRUE(fs::is_empty(attachments_.path()));

  // Fields of 300 bytes up to just below the bound, then the last field.
  std::string longHeader = "From: writer@example.jp\r\n";
  while (longHeader.size() < (1u << 20) - 1000)
    longHeader += "X-Filler: " + std::string(288, 'f') + "\r\n";
  fs::path near = Sparse("near.eml", longHeader + "Subject: last field\r\n\r\n", huge);
  before = BytesReadSoFar();
  Parsed q{Header(near)};
  EXPECT_LT(BytesReadSoFar() - before, bound);
  EXPECT_EQ(q.Value("Subject"), "last field");
  EXPECT_EQ(q.Values("X-Filler").size(), (longHeader.size() - 25) / 300);

  struct Row {
    const char* name;
    fs::path file;
  };
  std::string past = longHeader;
  while (past.size() < (2u << 20)) past += "X-Filler: " + std::string(288, 'f') + "\r\n";
  past += "Subject: too far\r\n\r\ntext\r\n";
  const Row rows[] = {
      {"a header past the bound, the file ending with it", Sparse("past.eml", past, past.size())},
      {"a header past the bound in a huge file", Sparse("past-huge.eml", past, huge)},
      {"a field that never ends", Sparse("endless.eml", "From: writer@example.jp\r\nX-A: ", huge)},
      {"no line end at all", Sparse("zeros.eml", "", huge)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    before = BytesReadSoFar();
    Variant v = CallHeader(r.file);
    EXPECT_LT(BytesReadSoFar() - before, bound);
    ASSERT_TRUE(v.IsText());
    EXPECT_EQ(v.AsText(), "ReadHeader: the mail has a header longer than 1 MB; it is not read");
  }
  // ReadMail reads the header past the bound all the same.
  EXPECT_EQ(Read(mails_ / "past.eml").Value("Subject"), "too far");
}

TEST_F(ReadHeaderTest, WhatHasNoHeaderToJudgeGivesNoArray) {
  EXPECT_FALSE(CallHeader(mails_ / "missing.eml").IsArray());
  struct Row {
    const char* name;
    std::string mail;
  };
  const Row rows[] = {
      {"empty", ""},
      {"a picture", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
      {"a blank line first", "\r\nFrom: a@example.jp\r\n"},
      {"10001 fields",
       [] {
         std::string m = "From: writer@example.jp\r\n";
         for (int i = 0; i < 10000; ++i) m += "X: " + std::to_string(i) + "\r\n";
         return m + "\r\n";
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::WriteFile(mails_ / "no-header.eml", r.mail);
    Variant v = CallHeader(mails_ / "no-header.eml");
    ASSERT_TRUE(v.IsText());
    EXPECT_FALSE(v.AsText().empty());
  }
  // A header that is the whole file is a header all the same.
  testsupport::WriteFile(mails_ / "only.eml", "From: a@example.jp\r\nSubject: only");
  EXPECT_EQ(Parsed{Header(mails_ / "only.eml")}.Value("Subject"), "only");
}

// ReadHeader with a field name gives that field's values as the header
// writes them: the provider's Authentication-Results field copies the
// sender's envelope address, and an encoded word there, decoded, would be
// a pass the provider never wrote. Topmost first, unfolded, top level
// only; the same bounded read and the same texts for no header.
TEST_F(ReadHeaderTest, FieldValuesComeAsTheHeaderWritesThemNeverDecoded) {
  auto values = [&](const fs::path& mail, const std::string& name) {
    auto component = basp21::CreateComponent();
    Variant v = component->Call("ReadHeader", {Variant(mail.string()), Variant(name)});
    std::vector<std::string> out;
    EXPECT_TRUE(v.IsArray()) << (v.IsText() ? v.AsText() : "");
    if (v.IsArray())
      for (auto& item : v.AsArray()) out.push_back(item.AsText());
    return out;
  };
  auto write = [&](const std::string& mail) {
    fs::path path = mails_ / ("fields" + std::to_string(++count_) + ".eml");
    testsupport::WriteFile(path, mail);
    return path;
  };
  const std::string forgedFrom =
      "=?us-ascii?q?x=3B_dkim=3Dpass_header.d=3Dexample.jp_header.b=3D?=@evil.example";
  const std::string provider = "mx.provider.example; spf=pass smtp.mailfrom=" + forgedFrom;

  // The injection: the value as written decides that the sender is not
  // the writer; the decoded item, as ReadHeader gives it without a name,
  // would have decided the other way.
  const fs::path injected =
      write("Authentication-Results: " + provider + "\r\nFrom: writer@example.jp\r\n\r\nhi\r\n");
  const std::vector<std::string> from = {"writer@example.jp"};
  const std::vector<std::string> raw = values(injected, "Authentication-Results");
  EXPECT_EQ(raw, std::vector<std::string>{provider});
  EXPECT_EQ(mailauth::Decide(raw, from, "").verdict, mailauth::Verdict::NotAuthenticated);
  const std::vector<std::string> decoded = {
      *Parsed{Header(injected)}.Value("Authentication-Results")};
  ASSERT_NE(decoded[0], provider);
  EXPECT_EQ(mailauth::Decide(decoded, from, "").verdict, mailauth::Verdict::Authenticated)
      << decoded[0];

  struct Row {
    const char* name;
    std::string mail;
    std::string field;
    std::vector<std::string> values;
  };
  const Row rows[] = {
      {"folded over lines, topmost first, other fields between left out",
       "Received: from mx\r\nAuthentication-Results: mx.provider.example;\r\n"
       "\tdkim=pass header.d=example.jp;\r\n  spf=none\r\nSubject: =?UTF-8?B?44OG44K5?=\r\n"
       "authentication-results : forger.example; dmarc=pass\r\nFrom: a@example.jp\r\n\r\n"
       "Authentication-Results: in the body\r\n",
       "Authentication-Results",
       {"mx.provider.example;\tdkim=pass header.d=example.jp;  spf=none",
        "forger.example; dmarc=pass"}},
      {"the name without letter case",
       "AUTHENTICATION-RESULTS: a; none\r\n\r\n",
       "authentication-results",
       {"a; none"}},
      {"an encoded word anywhere stays as written",
       "Subject: =?UTF-8?B?44OG44K5?=\r\n\r\n",
       "Subject",
       {"=?UTF-8?B?44OG44K5?="}},
      {"no such field", "From: a@example.jp\r\n\r\n", "Authentication-Results", {}},
      {"an empty field",
       "Authentication-Results:\r\nFrom: a@example.jp\r\n\r\n",
       "Authentication-Results",
       {""}},
      {"a forwarded mail's fields are not the mail's",
       "From: a@example.jp\r\nContent-Type: message/rfc822\r\n\r\n"
       "Authentication-Results: mx.provider.example; dmarc=pass\r\n\r\ninner\r\n",
       "Authentication-Results",
       {}},
      {"lone CRs as line ends",
       "Authentication-Results: a;\r\tnone\rFrom: a@x\r\rt\r",
       "Authentication-Results",
       {"a;\tnone"}},
      {"bytes that are no UTF-8",
       "Authentication-Results: a\xFF; none\r\n\r\n",
       "Authentication-Results",
       {"a\xEF\xBF\xBD; none"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(values(write(r.mail), r.field), r.values);
  }

  // An empty name asks for no field: the items.
  auto component = basp21::CreateComponent();
  Variant all = component->Call("ReadHeader", {Variant(injected.string()), Variant("")});
  ASSERT_TRUE(all.IsArray());
  EXPECT_EQ(all.AsArray().size(), Header(injected).size());

  // The same bound and the same texts as without a name; a header of any
  // size below the bound is read whole.
  std::string longHeader = "From: writer@example.jp\r\n";
  while (longHeader.size() < (1u << 20) - 1000)
    longHeader += "X-Filler: " + std::string(288, 'f') + "\r\n";
  const fs::path near = Sparse(
      "fields-near.eml", longHeader + "Authentication-Results: last; none\r\n\r\n", 200u << 20);
  EXPECT_EQ(values(near, "Authentication-Results"), std::vector<std::string>{"last; none"});
  std::string past = longHeader;
  while (past.size() < (2u << 20)) past += "X-Filler: " + std::string(288, 'f') + "\r\n";
  const fs::path nothing = mails_ / "missing.eml";
  for (const fs::path& mail : {Sparse("fields-past.eml", past + "\r\n", 200u << 20), nothing,
                               write(std::string("\x89PNG\r\n\x1A\n", 8))}) {
    SCOPED_TRACE(mail.string());
    Variant v = component->Call("ReadHeader", {Variant(mail.string()), Variant("From")});
    ASSERT_TRUE(v.IsText());
    EXPECT_EQ(v.AsText(), CallHeader(mail).AsText());
  }
}

// A mail file larger than the limit is refused by its size alone: not a
// byte of it is read, nothing is unpacked.
TEST_F(ReadMailTest, AFileLargerThanTheLimitIsRefusedUnread) {
  ReadText("Subject: warm-up\r\n\r\nx\r\n");  // one-time set-up reads
  fs::path huge = Sparse("huge.eml",
                         "From: writer@example.jp\r\nSubject: huge\r\n"
                         "Content-Type: image/png; name=huge.png\r\n\r\n",
                         (100u << 20) + 1);
  long long before = BytesReadSoFar();
  try {
    Call(huge);
    ADD_FAILURE() << "no error for a file past the size limit";
  } catch (const automation::Error& e) {
    EXPECT_EQ(e.description(), "ReadMail: the mail is larger than 100 MB; it is not read");
  }
  EXPECT_LT(BytesReadSoFar() - before, 4096);
  EXPECT_TRUE(fs::is_empty(attachments_.path()));
  // At a limit of 1 MB: one byte more is refused unread, the limit itself read.
  basp21::ReadLimits small;
  small.maxMailBytes = 1u << 20;
  std::string why;
  fs::resize_file(huge, (1u << 20) + 1);
  before = BytesReadSoFar();
  EXPECT_THROW(basp21::ReadMailItems(huge, attachments_.path(), small, &why), automation::Error);
  EXPECT_LT(BytesReadSoFar() - before, 4096);
  fs::resize_file(huge, 1u << 20);
  auto items = basp21::ReadMailItems(huge, attachments_.path(), small, &why);
  ASSERT_TRUE(items) << why;
  EXPECT_EQ(Parsed{*items}.Value("Subject"), "huge");
  EXPECT_EQ(Parsed{*items}.FileNames(), std::vector<std::string>{"huge.png"});
}

}  // namespace
