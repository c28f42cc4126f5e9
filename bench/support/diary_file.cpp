/*
 * Collects UTF-8 text from the callback in one buffer, converting and writing it out in chunks.
 */
#include "diary_file.h"

#include <fstream>

#include "xml/text.h"

namespace bench {

void WriteDiaryFile(const std::filesystem::path& path, int entries,
                    const std::function<void(std::string& text, int i)>& appendEntry) {
  std::ofstream out(path, std::ios::binary);
  std::string text = "<?xml version='1.0' encoding='Shift_JIS'?><xmldocument>";
  for (int i = 0; i < entries; ++i) {
    appendEntry(text, i);
    // Checked only between entries, so no multibyte character is split across two conversions.
    if (text.size() > (1 << 20)) {
      out << xml::EncodeDocument(text, "Shift_JIS");
      text.clear();
    }
  }
  text += "</xmldocument>";
  out << xml::EncodeDocument(text, "Shift_JIS");
}

}  // namespace bench
