#include "conversion.h"

#include "intake/program.h"

namespace intake {

std::optional<MailItem> SplitItem(std::string_view item) {
  size_t colon = item.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return MailItem{std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))};
}

std::string ConvertBodyLineBreaks(std::string_view body) {
  // The four replacements collapse into one walk: CRs vanish, and what is
  // left of each run of LFs gives one CR LF per pair.
  std::string out;
  out.reserve(body.size());
  size_t run = 0;
  auto flush = [&] {
    for (size_t i = 0; i < run / 2; ++i) out += "\r\n";
    run = 0;
  };
  for (char c : body) {
    if (c == '\r') continue;
    if (c == '\n') {
      ++run;
      continue;
    }
    flush();
    out += c;
  }
  flush();
  return out;
}

std::string FileNameOfPath(const std::string& path) {
  // Mail clients send Windows paths as attachment names, so both separators
  // count.
  size_t sep = path.find_last_of("/\\");
  std::string last = sep == std::string::npos ? path : path.substr(sep + 1);
  size_t colon = last.find(':');
  if (colon != std::string::npos) last.resize(colon);
  return last;
}

}  // namespace intake
