// The diary file: its template, the names of its elements and attributes,
// the text that stands for an empty value and how element names and
// attachment texts are made. EntryBuilder (entry.h) writes entries with
// these names for the mail conversion; the feed writer and the web pages
// read them.
//
//   <?xml version='1.0' encoding='Shift_JIS'?>
//   <xmldocument>                          no attributes; entries only, oldest first
//     <MailMessage>                        no attributes; elements only, each with one text
//       <M_From>..</M_From> ...            header prefix + item name, one per kept item
//       <M_file originPath="a.jpg">41.a.jpg</M_file>   one per attachment
//       <RcvTime>..</RcvTime>
//       <MailID>42</MailID>
//     </MailMessage>
//   </xmldocument>
//
// No white space stands between the elements: readers take every child of
// the root as an entry and every child of an entry as a field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace diary {

// A diary that does not exist yet starts from exactly this text; the feed
// writer starts its own document from it too.
inline constexpr std::string_view kTemplate =
    "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument/>";
inline constexpr std::string_view kEncoding = "Shift_JIS";

inline constexpr std::string_view kRoot = "xmldocument";
inline constexpr std::string_view kEntry = "MailMessage";
inline constexpr std::string_view kReceivedTime = "RcvTime";
inline constexpr std::string_view kMailId = "MailID";
inline constexpr std::string_view kOriginPath = "originPath";  // attribute of a file element

// Mail items with a meaning of their own (names lower-cased).
inline constexpr std::string_view kFileItem = "file";
inline constexpr std::string_view kBodyItem = "body";

// Field names the feed writer looks for, after the header prefix and in
// upper case (it upper-cases each element name before comparing).
inline constexpr std::string_view kSubjectField = "SUBJECT";
inline constexpr std::string_view kDateField = "DATE";
inline constexpr std::string_view kMailIdField = "MAILID";
// Read by the web pages, which show the body.
inline constexpr std::string_view kBodyField = "BODY";

// The default header prefix (setting preHeaderName).
inline constexpr std::string_view kDefaultHeaderPrefix = "M_";

// Written in place of an empty text, so that every element holds a text.
inline constexpr std::string_view kNoData = "NoData";

// The prefix rule: an item's element is the header prefix followed by the
// item's name, trimmed of spaces and with its case as given.
inline std::string FieldName(std::string_view prefix, std::string_view trimmedItemName) {
  return std::string(prefix) + std::string(trimmedItemName);
}

// The text of an attachment element, which is also the stored file's name
// in the published folder: "<number>.<file name>". Attachments and entries
// take their numbers from the one counter, so a number names one of them.
inline std::string AttachmentText(int32_t number, std::string_view fileName) {
  return std::to_string(number) + "." + std::string(fileName);
}

}  // namespace diary
