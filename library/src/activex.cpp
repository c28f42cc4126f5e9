#include "activex.h"

#include <sys/stat.h>

#include <filesystem>

#include "automation/create.h"
#include "diary/format.h"
#include "diary/reader.h"
#include "feed.h"
#include "filesystem/fso.h"
#include "hive/hive.h"
#include "quillpostdll/activex.h"
#include "quillpostdll/errors.h"
#include "xml/text.h"

namespace quillpostdll {
namespace {

using automation::Error;

class ActiveX : public automation::Dispatch {
 public:
  // Registered in the order of the interface's function table (kMembers).
  ActiveX() {
    Method(kMyRegRead, [](const Args& a) { return myRegRead(a[0], a[1]); });
    Method(kMyGetXMLObjData, [](const Args& a) { return myGetXMLObjData(a[0]); });
    Method(kWriteXMLSub, [](const Args& a) {
      WriteXMLSub(a[0], a[1], a[2], a[3]);
      return Variant();
    });
    Method(kCreateRSSFile, [](const Args& a) {
      CreateRSSFile2(a[0], a[1], a[2], a[3], a[4], Variant("100"));
      return Variant();
    });
    Method(kCreateRSSFile2, [](const Args& a) {
      CreateRSSFile2(a[0], a[1], a[2], a[3], a[4], a[5]);
      return Variant();
    });
  }
  std::string TypeName() const override { return std::string(kInterfaceName); }
};

}  // namespace

automation::ObjectPtr NewActiveX() { return std::make_shared<ActiveX>(); }

Variant myRegRead(const Variant& iBase, const Variant& iStr) {
  try {
    std::string path = iBase.ToText();
    path += iStr.ToText();
    auto shell = automation::CreateObject("WScript.Shell");
    return Variant(shell->Call("RegRead", {Variant(path)}).ToText());
  } catch (...) {
    // A missing value, a refused read, a list or bytes without a text form:
    // every caller takes the empty text as "not set".
    return Variant(std::string());
  }
}

Variant myGetXMLObjData(const Variant& iObj) {
  try {
    if (!iObj.IsObject() || !iObj.AsObject()) return Variant(std::string());
    return Variant(iObj.AsObject()->Get("NodeValue").ToText());
  } catch (...) {
    return Variant(std::string());
  }
}

namespace {
automation::ObjectPtr ObjectOf(const Variant& v, const char* what) {
  if (!v.IsObject() || !v.AsObject())
    throw Error(errors::kObjectRequired, std::string("Object required: ") + what,
                "QuillpostDLL.ActiveX.WriteXMLSub");
  return v.AsObject();
}
}  // namespace

void WriteXMLSub(const Variant& iDOMObj, const Variant& iObj, const Variant& iName,
                 const Variant& iText) {
  std::string text = iText.ToText();
  if (text.empty()) text = diary::kNoData;
  std::string name = iName.ToText();
  auto doc = ObjectOf(iDOMObj, "iDOMObj");
  Variant element = doc->Call("CreateElement", {Variant(name)});
  Variant textNode = doc->Call("createTextNode", {Variant(text)});
  ObjectOf(iObj, "iObj")->Call("appendChild", {element});
  ObjectOf(element, "the new element")->Call("appendChild", {textNode});
}

namespace {
constexpr const char* kFeedSource = "QuillpostDLL.ActiveX.CreateRSSFile2";

// The feed is written beside the file its path finally names and put in
// that file's place: a feed path that names the diary, through a link or as
// a second name of the same file, would replace the diary with the feed.
// A path that names nothing yet names no diary either, since the diary
// exists.
void RefuseTheDiaryAsFeed(const std::string& rssFile, const std::string& diaryFile) {
  struct stat feed {
  }, diary{};
  if (::stat(rssFile.c_str(), &feed) != 0 || ::stat(diaryFile.c_str(), &diary) != 0) return;
  if (feed.st_dev == diary.st_dev && feed.st_ino == diary.st_ino)
    throw Error(errors::kFeedIsTheDiary, "The feed file " + rssFile + " is the diary file " +
                                             diaryFile +
                                             " itself; the feed is not written over it");
}

void WriteFeed(const Variant& iRSSFileName, const Variant& iXMlFile, const Variant& iTitle,
               const Variant& iLink, const Variant& iPre, const Variant& iRSSListCountMax,
               diary::ReadOptions options) {
  const std::string rssFile = iRSSFileName.ToText();
  const std::string diaryFile = iXMlFile.ToText();
  const std::string prefix = iPre.ToText();
  const feed::FeedText text{iTitle.ToText(), iLink.ToText()};
  if (rssFile.empty()) return;
  std::error_code ec;
  if (diaryFile.empty() || !std::filesystem::is_regular_file(diaryFile, ec)) return;
  RefuseTheDiaryAsFeed(rssFile, diaryFile);

  // The list maximum is read after the diary; its failure, if any, comes
  // second. Reading needs it first, to keep only the newest entries.
  std::optional<int32_t> n;
  std::optional<Error> badMaximum;
  try {
    if (auto number = automation::ParseNumber(iRSSListCountMax.ToText())) {
      n = automation::RoundToInt32(*number);
      if (!n) throw Error(errors::kOverflow, "Overflow: the list maximum does not fit 32 bits");
    }
  } catch (const Error& e) {
    badMaximum = e;
  }
  // The feed goes out as it is written and is put in place in one step: a
  // reader finds the old feed or the new one, and a failure leaves the old
  // feed.
  if (!badMaximum && !(n && *n >= 1)) {
    // Every entry is listed: each goes into the feed as it is read. The
    // first failing entry fails the call, once the whole diary has shown
    // that it can be read.
    feed::FeedWriter writer(rssFile, text, 0);
    std::optional<Error> failed;
    diary::StreamEntries(
        diaryFile, prefix,
        [&](diary::Entry&& e) {
          if (failed) return;
          try {
            writer.Add(e);
          } catch (const Error& x) {
            failed = x;
          }
        },
        [&] {
          writer.Restart();
          failed.reset();
        },
        options);
    if (failed) throw *failed;
    writer.Commit();
  } else {
    // The newest n + 1 entries are all that can be listed. The diary mostly
    // grows at its end between two feeds: where the last reading stopped is
    // kept in the prefix folder, beside the program's other state.
    size_t keep = badMaximum ? 1 : static_cast<size_t>(*n) + 1;
    if (options.checkpoint.empty() && !options.fullParse) {
      try {
        options.checkpoint = (hive::Hive::PrefixFolder() / diary::kCheckpointName).string();
      } catch (const std::exception&) {
        // No prefix folder: every reading scans the whole diary.
      }
    }
    diary::NewestEntries entries = diary::ReadNewestEntries(diaryFile, prefix, keep, options);
    if (badMaximum) throw *badMaximum;
    int64_t start = feed::FirstListed(n, entries.count);
    while (entries.count - static_cast<int64_t>(entries.newest.size()) < start)
      entries.newest.pop_front();
    feed::FeedWriter writer(rssFile, text, start);
    for (const auto& e : entries.newest) writer.Add(e);
    writer.Commit();
  }
}

}  // namespace

void CreateRSSFile2(const Variant& iRSSFileName, const Variant& iXMlFile, const Variant& iTitle,
                    const Variant& iLink, const Variant& iPre, const Variant& iRSSListCountMax,
                    diary::ReadOptions options) {
  try {
    WriteFeed(iRSSFileName, iXMlFile, iTitle, iLink, iPre, iRSSListCountMax, options);
  } catch (const Error& e) {
    if (!e.source().empty()) throw;
    throw Error(e.code(), e.description(), kFeedSource);
  }
}

}  // namespace quillpostdll
