// "Microsoft.XMLDom": a W3C-style document object model over libxml2,
// called late-bound like every automation object. Creating the ProgID loads
// this library; NewDocument gives the same object to code that links it.
//
// What it promises beyond the plain DOM:
// - Names are used as given: "rdf:RDF" and "dc:date" are plain names with no
//   namespace, and "xmlns" attributes are ordinary attributes (after a load
//   they come first among an element's attributes).
// - Load drops text made only of white space when it stands between other
//   nodes; white space that is an element's whole content stays.
// - Load reads no DTD, no external entity and nothing from the network. A
//   file that cannot be read or parsed gives false and an empty document;
//   parseError tells why.
// - Save writes the document whole, without added indentation, in the
//   encoding its declaration names (see xml/text.h), and replaces the file in
//   one step: readers find the old file or the new one, and a failed save
//   leaves the old file as it was.
// - Every text that enters the document is mended (xml::MendText), so a
//   saved file always loads again.
// - Node objects keep their document alive; nodes that were made but never
//   appended are freed with it.
#pragma once

#include "automation/object.h"

namespace xml {

automation::ObjectPtr NewDocument();

// Makes libxml2 read every Shift_JIS name as code page 932. Runs when this
// library is loaded; code that parses with libxml2 itself calls it to be sure.
void RegisterEncodings();

}  // namespace xml
