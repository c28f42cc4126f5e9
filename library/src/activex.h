// Inside QuillpostDLL: the class ActiveX and its operations as plain
// functions. Only the library's own sources and its tests include this.
#pragma once

#include "automation/object.h"
#include "diary/reader.h"

namespace quillpostdll {

using automation::Variant;

automation::ObjectPtr NewActiveX();

// Reads the registry value named by iBase followed directly by iStr, as
// text. Never fails: every failure, and a value with no text form (a list
// of texts, raw bytes), gives the empty text.
Variant myRegRead(const Variant& iBase, const Variant& iStr);

// The node value of iObj as text; the empty text for a node without a
// value, for anything that is not a node, and on any failure.
Variant myGetXMLObjData(const Variant& iObj);

// Appends to iObj an element iName that holds the text iText, or "NoData"
// for an empty text. The nodes are made by the document iDOMObj. Raises
// what the document raises; steps done before a failure stay done.
void WriteXMLSub(const Variant& iDOMObj, const Variant& iObj, const Variant& iName,
                 const Variant& iText);

// Builds the feed file iRSSFileName from the diary iXMlFile (feed.h).
// `options` choose how the diary is read; the tests hold the quick way
// against the full parse with them.
void CreateRSSFile2(const Variant& iRSSFileName, const Variant& iXMlFile, const Variant& iTitle,
                    const Variant& iLink, const Variant& iPre, const Variant& iRSSListCountMax,
                    diary::ReadOptions options = {});

}  // namespace quillpostdll
