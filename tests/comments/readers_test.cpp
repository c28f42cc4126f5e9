// The plain scan against the full reader: the file as the writer leaves it
// is read by the scan alone, and every other file (edited by another
// program, in another layout, broken) reads exactly as the full reader reads
// it, whether the difference is at the start, in the middle or at the end,
// and wherever the pieces the file is read in are cut.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "comments/comments.h"
#include "comments/writer.h"
#include "filesystem/fso.h"
#include "readers.h"
#include "testsupport/prefix.h"
#include "xml/text.h"

namespace {

namespace fs = std::filesystem;
using comments::Reply;

// What a reader made of a file: its replies, or the error it raised.
struct Outcome {
  std::vector<Reply> replies;
  uint64_t count = 0;
  bool failed = false;
  comments::Error::Kind kind{};
  std::string what;
};

void ExpectSame(const Outcome& fast, const Outcome& full, const std::string& where) {
  ASSERT_EQ(fast.failed, full.failed) << where << ": " << fast.what << full.what;
  if (full.failed) {
    EXPECT_EQ(fast.kind, full.kind) << where;
    EXPECT_EQ(fast.what, full.what) << where;
    return;
  }
  EXPECT_EQ(fast.count, full.count) << where;
  ASSERT_EQ(fast.replies.size(), full.replies.size()) << where;
  for (size_t i = 0; i < full.replies.size(); ++i)
    EXPECT_EQ(fast.replies[i], full.replies[i]) << where << ", reply " << i;
}

Outcome Collect(const std::function<uint64_t(const comments::EachReply&)>& read) {
  Outcome o;
  try {
    o.count = read([&](Reply&& r) { o.replies.push_back(std::move(r)); });
  } catch (const comments::Error& e) {
    o.failed = true;
    o.kind = e.kind();
    o.what = e.what();
  }
  return o;
}

Outcome Full(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome o = Collect([&](const comments::EachReply& each) {
    return comments::internal::FullRead(fd, path, each);
  });
  close(fd);
  return o;
}

// ForEachReply's own way with `piece` bytes at a time.
Outcome Pieces(const std::string& path, size_t piece, bool& plain) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome o = Collect([&](const comments::EachReply& each) {
    return comments::internal::ReadFile(fd, path, each, piece, &plain);
  });
  close(fd);
  return o;
}

// The MailIDs of the entries a page shows.
const std::set<std::string> kShown = {"m", "20260402123456.6@example.jp", "13", "shown"};

Outcome Shown(const Outcome& all) {
  Outcome o = all;
  o.replies.clear();
  for (const Reply& r : all.replies)
    if (kShown.count(r.mailId)) o.replies.push_back(r);
  return o;
}

Outcome PiecesShown(const std::string& path, size_t piece, bool trusted, bool& plain) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome o = Collect([&](const comments::EachReply& each) {
    return comments::internal::ReadFileTo(fd, path, kShown, trusted, each, piece, &plain);
  });
  close(fd);
  return o;
}

Reply Make(uint64_t seq, std::string mailId, std::string name, std::string text,
           std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.sequence = seq;
  r.mailId = std::move(mailId);
  r.time = "2026-04-02T21:34:56+09:00";
  r.name = std::move(name);
  r.text = std::move(text);
  r.headers = std::move(headers);
  return r;
}

// Replies that hold what the writer escapes or writes as references: markup
// characters, quotes, white space in a value, characters strict Shift_JIS
// lacks or reads otherwise, half-width kana, DEL, an empty name, no headers
// and an empty header.
std::vector<Reply> Replies(int n) {
  std::vector<Reply> all;
  for (int i = 1; i <= n; ++i) {
    switch (i % 4) {
      case 0:
        all.push_back(Make(i * 3, "id<" + std::to_string(i) + ">&\"'\t\n", "",
                           "一行目 & <b>\n①髙～ \xF0\x9F\x8C\xB8 \"end\"\r\n\ttab", {}));
        break;
      case 1:
        all.push_back(Make(i * 3, std::to_string(i), "読者" + std::to_string(i),
                           "ｱｲｳ \\ ~ ¥ \xEE\x80\x80 \x7F ＼ — " + std::string(i * 7, 'x'),
                           {{"REMOTE_ADDR", "192.0.2.1"}, {"HTTP_USER_AGENT", ""}}));
        break;
      case 2:
        all.push_back(Make(i * 3, "20260402123456." + std::to_string(i) + "@example.jp", "名前",
                           "とても良い写真ですね。", {{"REMOTE_ADDR", "2001:db8::1"}}));
        break;
      default:
        all.push_back(Make(i * 3, "m", "a", "", {{"HTTP_REFERER", "http://x/?a=1&b=<2>"}}));
    }
  }
  return all;
}

// The text in the comment file's encoding.
std::string Sjis(std::string_view utf8) {
  return xml::EncodeDocument(utf8, "Shift_JIS", xml::ShiftJisReaders::kStrict);
}

// The same with bytes as they stand in the file.
std::string ReplaceBytes(std::string s, const std::string& from, const std::string& to, bool all) {
  if (s.find(from) == std::string::npos) ADD_FAILURE() << "not in the file: " << from;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    if (!all) break;
  }
  return s;
}

// `from` by `to` in the file's bytes (both given in UTF-8); a row whose
// change is not made would test nothing.
std::string Replace(std::string s, std::string_view fromText, std::string_view toText,
                    bool all = false) {
  return ReplaceBytes(std::move(s), Sjis(fromText), Sjis(toText), all);
}

// The start of the n-th reply (from 0) in the writer's bytes.
size_t ReplyAt(const std::string& bytes, int n) {
  size_t at = bytes.find("<Reply ");
  for (int i = 0; i < n; ++i) at = bytes.find("<Reply ", at + 1);
  return at;
}

std::string InsertAt(std::string s, size_t at, std::string_view what) {
  return s.insert(at, Sjis(what));
}

TEST(CommentReaders, TheScanReadsWhatTheFullReaderReadsWhateverTheFileHolds) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  const std::string written = comments::FileBytes(Replies(24));
  const size_t middle = ReplyAt(written, 12);
  const std::string decl = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n";
  struct Row {
    const char* what;
    std::string bytes;
    bool plain;  // the writer's layout: the scan alone reads it
  };
  const std::vector<Row> rows = {
      {"as the writer leaves it", written, true},
      {"no replies", comments::FileBytes({}), true},
      {"references in hexadecimal and named ones the writer does not use",
       Replace(Replace(written, "&#9312;", "&#x2460;", true), "&gt;", "&#62;&apos;", true), true},
      // Edited by another program, but well-formed: the rest is read by the
      // full reader.
      {"a comment between replies", InsertAt(written, middle, "<!-- 手で直した -->\n"), false},
      {"a text in a CDATA section",
       Replace(written, "<Text>とても良い写真ですね。</Text>",
               "<Text><![CDATA[<良い> & 写真]]></Text>"),
       false},
      {"the attributes the other way round",
       Replace(written, "<Reply MailID=\"m\" Seq=\"45\">", "<Reply Seq=\"45\" MailID=\"m\">"),
       false},
      {"line ends CR LF", Replace(written, "\n", "\r\n", true), false},
      {"a raw '>' in a text", Replace(written, "&gt;", ">", true), false},
      {"a raw tab and line break in a MailID", Replace(written, "&#9;&#10;", "\t\n", true), false},
      {"an entity of its own",
       Replace(written, decl, decl + "<!DOCTYPE Replies [<!ENTITY me \"私\">]>\n") + "", false},
      {"a byte order mark", "\xEF\xBB\xBF" + written, false},
      {"white space after the root", written + "\n \n", false},
      {"an element the reader does not know inside a reply",
       Replace(written, "<Name>名前</Name>\n", "<Name>名前</Name>\n<Mood>晴れ</Mood>\n"), false},
      {"an empty element for a name", Replace(written, "<Name></Name>", "<Name/>"), false},
      {"another element beside the replies", InsertAt(written, middle, "<Note>x</Note>\n"), false},
      // A reply the page does not show, holding what looks like the end of
      // it and a reply it does show: read as the full reader reads it.
      {"a reply commented out inside a reply",
       Replace(written, "<Name>読者5</Name>\n",
               "<Name>読者5</Name>\n<!-- </Reply>\n<Reply MailID=\"shown\" Seq=\"1000\">\n"
               "<Time></Time>\n<Name></Name>\n<Text>x</Text>\n</Reply>\n -->\n"),
       false},
      {"an end tag in a CDATA section",
       Replace(written, "<Text>とても良い写真ですね。</Text>",
               "<Text><![CDATA[</Reply>\n<Reply MailID=\"shown\" Seq=\"1001\">]]></Text>"),
       false},
      {"a Seq with leading zeros", Replace(written, "Seq=\"45\"", "Seq=\"0045\""), true},
      {"a Seq as a reference", Replace(written, "Seq=\"45\"", "Seq=\"&#52;5\""), false},
      {"a text longer than the scan takes",
       Replace(written, "<Text></Text>",
               "<Text>" + std::string(comments::internal::kMaxPlainValue + 1, 'y') + "</Text>"),
       false},
      {"UTF-8 without a declaration",
       "<Replies><Reply MailID=\"1\" Seq=\"1\"><Text>手で直した</Text></Reply></Replies>", false},
      // Broken: the error is the full reader's, wherever the scan stopped.
      {"cut short inside a reply", written.substr(0, middle + 40), false},
      {"cut short before the root's end", written.substr(0, written.size() - 11), false},
      {"something after the root", written + "<Replies/>\n", false},
      {"Seq going back in the middle", Replace(written, "Seq=\"45\"", "Seq=\"2\""), false},
      {"an empty MailID", Replace(written, "MailID=\"m\"", "MailID=\"\""), false},
      {"a lead byte before markup",
       ReplaceBytes(written, Sjis("名前</Name>"), Sjis("名前") + "\x81</Name>", false), false},
      {"a control character",
       ReplaceBytes(written, Sjis("名前"), Sjis("名") + "\x01" + Sjis("前"), false), false},
      {"a reference to U+0000", Replace(written, "&#9312;", "&#0;"), false},
      {"a reference the format does not know", Replace(written, "&#9312;", "&#X2460;"), false},
      {"an undeclared entity", Replace(written, "&amp;", "&nbsp;"), false},
      {"a lone ampersand", Replace(written, "&amp;", "& "), false},
      {"]]> in a text", Replace(written, "&gt;", "]]>"), false},
      {"a byte that is not Shift_JIS",
       ReplaceBytes(written, Sjis("名前"), Sjis("名") + "\xA0" + Sjis("前"), false), false},
  };
  for (const Row& row : rows) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << row.bytes; }
    const Outcome full = Full(path);
    ExpectSame(
        Collect([&](const comments::EachReply& e) { return comments::ForEachReply(path, e); }),
        full, row.what);
    const Outcome fullIn = Collect([&](const comments::EachReply& e) {
      return comments::internal::FullReadIn(row.bytes, path, e);
    });
    ExpectSame(Collect([&](const comments::EachReply& e) {
                 return comments::ForEachReplyIn(row.bytes, path, e);
               }),
               fullIn, std::string(row.what) + " (in memory)");
    // The replies a page shows: all of it checked, and, for a file as
    // whole as the last writer's (its record trusted), the others passed
    // over.
    const Outcome shown = Shown(full);
    ExpectSame(Collect([&](const comments::EachReply& e) {
                 return comments::ForEachReplyTo(path, kShown, e);
               }),
               shown, std::string(row.what) + ", the replies shown");
    // Every cut of the pieces, for the small files; the large one in a
    // few.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      if (piece < 4096 && row.bytes.size() > 200000) continue;
      const std::string where = std::string(row.what) + ", pieces of " + std::to_string(piece);
      bool plain = false;
      ExpectSame(Pieces(path, piece, plain), full, where);
      EXPECT_EQ(plain, row.plain) << where;
      for (bool trusted : {false, true}) {
        if (trusted && full.failed) continue;  // a broken file is never trusted
        ExpectSame(PiecesShown(path, piece, trusted, plain), shown,
                   where + (trusted ? ", the replies shown, trusted" : ", the replies shown"));
        // Trusted, what is unlike the writer's layout in a reply not shown
        // is passed over with it.
        if (trusted)
          EXPECT_TRUE(plain || !row.plain) << where;
        else
          EXPECT_EQ(plain, row.plain) << where;
      }
    }
  }
  // The replies themselves survive the trip.
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << written; }
  EXPECT_EQ(comments::ReadReplies(path), Replies(24));
}

TEST(CommentReaders, TheWritersFileIsTheScansAfterEveryKindOfReply) {
  // What the writer appends, reply after reply (the file's bytes before
  // the new reply copied as they were), stays in the scan's layout.
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  const std::vector<Reply> replies = Replies(9);
  for (const Reply& r : replies) {
    comments::NewReply fresh;
    fresh.reply = r;
    comments::AppendReply(path, fresh, 0);
  }
  bool plain = false;
  const Outcome read = Pieces(path, 3, plain);
  EXPECT_TRUE(plain);
  ASSERT_EQ(read.replies.size(), replies.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    Reply expected = replies[i];
    expected.sequence = i + 1;  // the writer numbers them
    // The writer mends nothing here but a CR, which it writes as a
    // reference and which reads back as it was.
    EXPECT_EQ(read.replies[i], expected) << i;
  }
}

TEST(CommentReaders, AFileChangedSinceTheLastWriterIsCheckedWholeForThePage) {
  testsupport::TempDir dir;
  const std::string path = dir / "comments.xml";
  for (const Reply& r : Replies(9)) {
    comments::NewReply fresh;
    fresh.reply = r;
    comments::AppendReply(path, fresh, 0);
  }
  const auto shown = [&] {
    return Collect(
        [&](const comments::EachReply& e) { return comments::ForEachReplyTo(path, kShown, e); });
  };
  ExpectSame(shown(), Shown(Full(path)), "as the writer left it");
  ASSERT_FALSE(Shown(Full(path)).replies.empty());
  // Another program breaks a reply the page does not show, in place, with
  // the size and times as they were: the page says the file is broken.
  std::string bytes = filesystem::ReadWholeFile(path);
  const size_t at = bytes.find(Sjis("読者5"));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = '\x7F';  // no trail byte
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  { std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes; }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  const Outcome broken = shown();
  EXPECT_TRUE(broken.failed);
  EXPECT_EQ(broken.kind, comments::Error::Kind::kBroken);
  ExpectSame(broken, Full(path), "broken in place");
}

}  // namespace
